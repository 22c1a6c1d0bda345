"""Mirrors stay equal to the served tree and sealed: a folder copied or moved
onto a folder replaces it in every mirror as on the server, and a link in a
mirror never leads a request outside it."""
import os
import unittest

from httpd_harness import RavlinSite, file_tree


class SealedMirrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = RavlinSite("IsapiFilter").start()
        cls.server = cls.site.server

    @classmethod
    def tearDownClass(cls):
        cls.site.server.cleanup()

    def send(self, method, url, body=None, destination=None, expected=None):
        headers = {"Destination": self.server.url(destination), "Overwrite": "T"} \
            if destination else {}
        status, _, _ = self.server.request(method, url, body=body, headers=headers)
        if expected is not None:
            self.assertEqual(status, expected, (method, url))
        return status

    def assert_mirrors_equal_served(self):
        served = self.site.served("docs")
        for target in self.site.targets["docs"]:
            self.assertEqual(file_tree(target), served, target)

    def test_a_folder_copied_or_moved_onto_a_folder_replaces_it(self):
        for method, name in (("COPY", "c"), ("MOVE", "m")):
            with self.subTest(method):
                d, e = f"/docs/{name}d/", f"/docs/{name}e/"
                self.send("MKCOL", d, expected=201)
                self.send("PUT", d + "a.txt", b"a", expected=201)
                self.send("MKCOL", e, expected=201)
                self.send("PUT", e + "extra.txt", b"extra", expected=201)
                self.send(method, d, destination=e, expected=204)
                self.assertEqual(self.site.served("docs")[f"{name}e/a.txt"], b"a")
                self.assertNotIn(f"{name}e/extra.txt", self.site.served("docs"))
                self.assert_mirrors_equal_served()

    def test_a_link_in_a_mirror_leads_nowhere(self):
        outside = os.path.join(self.server.root, "elsewhere")
        # Open to every user, so that only the link check stands in the way.
        os.makedirs(outside)
        os.chmod(outside, 0o777)
        with open(os.path.join(outside, "victim.txt"), "wb") as f:
            f.write(b"victim")
        os.chmod(os.path.join(outside, "victim.txt"), 0o666)
        self.send("MKCOL", "/docs/sub/", expected=201)
        self.send("PUT", "/docs/sub/victim.txt", b"served", expected=201)
        first = self.site.targets["docs"][0]
        os.rename(os.path.join(first, "sub"), os.path.join(first, "sub-moved"))
        os.symlink(outside, os.path.join(first, "sub"))
        before = len(self.site.rows())
        self.assertEqual(self.send("PUT", "/docs/sub/x.txt", b"x"), 500)
        self.assertEqual(self.send("DELETE", "/docs/sub/victim.txt"), 500)
        rows = self.site.rows()[before:]
        self.assertEqual([(r["Method"], r["StatusCode"]) for r in rows],
                         [("PUT", 22005), ("DELETE", 22007)])
        self.assertTrue(all(f"Link:{first}/sub" in r["Message"] for r in rows), rows)
        self.assertEqual(file_tree(outside), {"victim.txt": b"victim"})


if __name__ == "__main__":
    unittest.main()
