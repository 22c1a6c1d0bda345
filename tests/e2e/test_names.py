"""Names as the server's file system has them, through Apache httpd and
mod_dav, as filter and as extension: URLs of 2, 4 and 8 KB (deep folders of
non-Latin names) are mirrored like short ones, and a '\\' is part of a name
on Linux, so the mirrors hold "sub\\f.txt" where the server does."""
import os
import unittest
from urllib.parse import quote, unquote

from httpd_harness import RavlinSite, file_tree

# A request line and a Destination of 8 KB and more are past httpd's defaults.
LIMITS = "LimitRequestLine 32768\nLimitRequestFieldSize 32768\n"
# 15 bytes, 43 once percent-encoded; 15 of them make a name of 225 bytes.
NAME = "каталог-" * 15


def deep_folders(top, url_bytes):
    """The folders below top, outermost first, of a URL path of about url_bytes."""
    folders, path, number = [], top, 0
    while len(path) < url_bytes:
        number += 1
        path += "/" + quote(f"{number:02d}{NAME}")
        folders.append(path)
    return folders


def modification_times(top):
    """{relative path: st_mtime_ns} of every file under top."""
    return {os.path.relpath(os.path.join(folder, name), top):
            os.stat(os.path.join(folder, name)).st_mtime_ns
            for folder, _, names in os.walk(top) for name in names}


class Names(unittest.TestCase):
    mode = "IsapiFilter"

    @classmethod
    def setUpClass(cls):
        cls.site = RavlinSite(cls.mode, extra=LIMITS).start()
        cls.server = cls.site.server

    @classmethod
    def tearDownClass(cls):
        cls.site.server.cleanup()

    def check_mirrored(self, folder, steps):
        """Runs steps in the new folder /docs/<folder>; then each mirror's copy
        of it equals the server's."""
        steps = [("MKCOL", "/docs/" + folder, None, {})] + steps
        before = len(self.site.rows())
        for method, url, body, headers in steps:
            status, _, _ = self.server.request(method, url, body=body, headers=headers)
            self.assertTrue(200 <= status < 300, (method, len(url), status))
        rows = self.site.rows()[before:]
        self.assertEqual([(r["Method"], r["URI"], r["StatusCode"]) for r in rows],
                         [(m, unquote(u), 0) for m, u, _, _ in steps])
        served = self.site.served(os.path.join("docs", folder))
        served_times = modification_times(os.path.join(self.server.site, "docs", folder))
        for target in self.site.targets["docs"]:
            self.assertEqual(file_tree(os.path.join(target, folder)), served, target)
            # A COPY's mirror copies take the times the server gave its own.
            self.assertEqual(modification_times(os.path.join(target, folder)), served_times)
        return served

    def test_urls_of_kilobytes_are_mirrored_whole(self):
        for size in (2048, 4096, 8192):
            with self.subTest(size=size):
                folders = deep_folders(f"/docs/kb{size}", size)
                self.assertGreaterEqual(len(folders[-1]) + len("/f.txt"), size)
                file = folders[-1] + "/f.txt"
                copy = folders[-1] + "/" + quote("копия") + ".txt"
                steps = [("MKCOL", f, None, {}) for f in folders]
                steps += [("PUT", file, b"deep", {}),
                          ("COPY", file, None, {"Destination": self.server.url(copy)}),
                          ("DELETE", file, None, {}),
                          ("DELETE", folders[0], None, {})]
                self.check_mirrored(f"kb{size}", steps)

    def test_a_backslash_is_part_of_a_name(self):
        steps = [("MKCOL", "/docs/bs/sub", None, {}),
                 ("PUT", "/docs/bs/sub/f.txt", b"folder's", {}),
                 ("PUT", "/docs/bs/sub%5Cf.txt", b"backslash", {}),
                 ("COPY", "/docs/bs/sub%5Cf.txt", None,
                  {"Destination": self.server.url("/docs/bs/sub%5Cg.txt")}),
                 ("DELETE", "/docs/bs/sub%5Cf.txt", None, {})]
        served = self.check_mirrored("bs", steps)
        self.assertEqual(served, {"sub": None, "sub/f.txt": b"folder's",
                                  "sub\\g.txt": b"backslash"})


class ExtensionNames(Names):
    mode = "IsapiExtension"


if __name__ == "__main__":
    unittest.main()
