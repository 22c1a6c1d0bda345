"""ravlin in Apache httpd with mod_dav, as filter and as extension: the five
methods mirrored with one log row each, refusals, failed targets, the command
URL. Who mirrored requests act as is tested in test_identity."""
import os
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from httpd_harness import RavlinSite, file_tree


def summary(rows):
    return [(r["Method"], r["URI"], r["HTTPStatus"], r["StatusCode"]) for r in rows]


class FilterMode(unittest.TestCase):
    mode = "IsapiFilter"
    # What the client gets when a target fails after the request ran.
    failed_target_status = 500

    @classmethod
    def setUpClass(cls):
        cls.site = RavlinSite(cls.mode).start()
        cls.server = cls.site.server

    @classmethod
    def tearDownClass(cls):
        cls.site.server.cleanup()

    def new_rows(self, before):
        return summary(self.site.rows()[before:])

    def dest(self, path):
        return {"Destination": self.server.url(path)}

    def test_five_methods_are_mirrored_with_one_row_each(self):
        before = len(self.site.rows())
        steps = [("MKCOL", "/docs/five", None, {}, 201),
                 ("PUT", "/docs/five/a.txt", b"alpha", {}, 201),
                 ("PUT", "/docs/five/a.txt", b"alpha two", {}, 204),
                 ("MKCOL", "/docs/five/sub", None, {}, 201),
                 ("PUT", "/docs/five/sub/in.txt", b"inner", {}, 201),
                 ("COPY", "/docs/five/sub", None, self.dest("/docs/five/sub2"), 201),
                 ("COPY", "/docs/five/a.txt", None, self.dest("/docs/five/sub/b.txt"), 201),
                 ("MOVE", "/docs/five/sub/b.txt", None, self.dest("/docs/five/c.txt"), 201),
                 ("DELETE", "/docs/five/a.txt", None, {}, 204),
                 ("DELETE", "/docs/five/sub2", None, {}, 204)]
        for method, url, body, headers, expected in steps:
            status, _, _ = self.server.request(method, url, body=body, headers=headers)
            self.assertEqual(status, expected, (method, url))
        self.assertEqual(self.new_rows(before),
                         [(m, u, s, 0) for m, u, _, _, s in steps])
        self.assertEqual(file_tree(os.path.join(self.server.site, "docs", "five")),
                         {"sub": None, "sub/in.txt": b"inner", "c.txt": b"alpha two"})
        served = self.site.served("docs")
        for target in self.site.targets["docs"]:
            self.assertEqual(file_tree(target), served, target)

    def test_refusals_answer_500_with_their_row(self):
        cases = [("PUT", "/docs/", {}, 11001),
                 ("DELETE", "/ro/kept.txt", {}, 12005),
                 ("COPY", "/ro/kept.txt", self.dest("/ro/copy.txt"), 12002),
                 ("MOVE", "/docs/x.txt", self.dest("/ro/x.txt"), 13002)]
        self.assertEqual(self.server.request("PUT", "/ro/kept.txt", body=b"k")[0], 201)
        self.assertEqual(self.server.request("PUT", "/docs/x.txt", body=b"x")[0], 201)
        before = len(self.site.rows())
        for method, url, headers, code in cases:
            status, head, body = self.server.request(method, url, headers=headers)
            self.assertEqual((status, body), (500, b""), (method, url))
        self.assertEqual([(r[0], r[3]) for r in self.new_rows(before)],
                         [(c[0], c[3]) for c in cases])
        self.assertTrue(all(r[2] == 0 for r in self.new_rows(before)))
        self.assertEqual(self.site.served("ro"), {"kept.txt": b"k"})
        self.assertEqual(file_tree(self.site.targets["ro"][0]), {"kept.txt": b"k"})

    def test_a_failed_target(self):
        before = len(self.site.rows())
        status, _, _ = self.server.request("PUT", "/broken/a.txt", body=b"a")
        self.assertEqual(status, self.failed_target_status)
        self.assertEqual(self.new_rows(before), [("PUT", "/broken/a.txt", 201, 22005)])
        self.assertIn("Could not create a file(", self.site.rows()[-1]["Message"])
        # The server's own change stays.
        self.assertEqual(self.site.served("broken"), {"a.txt": b"a"})

    def test_put_into_a_missing_folder(self):
        before = len(self.site.rows())
        status, _, _ = self.server.request("PUT", "/docs/nowhere/a.txt", body=b"a")
        self.assertEqual(status, 409)
        self.assertEqual(self.new_rows(before), [])
        for target in self.site.targets["docs"]:
            self.assertFalse(os.path.exists(os.path.join(target, "nowhere")))

    def test_command_url(self):
        self.server.request("PUT", "/docs/listed.txt", body=b"l")
        for command, root in [("clientip", "<clientip>"), ("dirs", "<dirs>"),
                              ("log&dn=docs&ss=1&se=1&ps=50", "<logs>"), ("rules", "<rules>")]:
            status, head, body = self.server.request("GET", "/opcheck?command=" + command)
            self.assertEqual(status, 200, command)
            self.assertEqual(head["Content-Type"], "text/xml;charset=utf-8")
            self.assertEqual(int(head["Content-Length"]), len(body))
            self.assertTrue(body.startswith(b'<?xml version="1.0" ?>' + root.encode()), body)
        self.assertIn(b"127.0.0.1", self.server.request("GET", "/opcheck?command=clientip")[2])
        self.assertIn(b"/docs/listed.txt", self.server.request(
            "GET", "/opcheck?command=log&dn=docs&ss=1&se=1&ps=50")[2])
        status, head, body = self.server.request("GET", "/opcheck?command=nothing")
        self.assertEqual((status, body, head["Content-Length"]), (200, b"", "0"))

    def test_rules_list_what_was_loaded_but_not_the_database(self):
        status, _, body = self.server.request("GET", "/opcheck?command=rules")
        self.assertEqual(status, 200)
        answer = ElementTree.fromstring(body)
        rules = {r.findtext("name"): r for r in answer.iter("rule")}
        self.assertEqual(sorted(rules), ["broken", "docs", "ro"])
        self.assertEqual([t.text for t in rules["docs"].iter("target")], self.site.targets["docs"])
        self.assertEqual([(p.tag, p.text) for p in rules["ro"].find("permission")],
                         [("mkcol", "true"), ("copy", "false"), ("move", "false"),
                          ("put", "true"), ("delete", "false")])
        self.assertEqual([(e.tag, e.text) for e in answer.find("logger")],
                         [("checkpath", "/opcheck"), ("checkenc", "utf-8"), ("expires", "0")])
        self.assertNotIn(self.site.db.encode(), body)

    def test_log_answers_parse_whatever_the_uri_holds(self):
        for url in ["/docs/a%01b.txt", "/docs/bad%FF.txt", "/docs/%ED%A0%80.txt"]:
            self.assertIn(self.server.request("PUT", url, body=b"x")[0], (201, 204), url)
        status, _, body = self.server.request("GET", "/opcheck?command=log&dn=docs&ss=1&se=1&ps=50")
        uris = [e.findtext("uri") for e in ElementTree.fromstring(body).iter("log")]
        for uri in ["/docs/a\ufffdb.txt", "/docs/bad\ufffd.txt", "/docs/\ufffd\ufffd\ufffd.txt"]:
            self.assertIn(uri, uris)
        with_bytes = [r["URI"] for r in self.site.rows()]  # the table keeps the bytes
        self.assertIn("/docs/a\x01b.txt", with_bytes)
        self.assertIn("/docs/bad\udcff.txt", with_bytes)


class ExtensionMode(FilterMode):
    mode = "IsapiExtension"
    # The client already has the executed request's answer.
    failed_target_status = 201


class WhoAndWhereFilter(unittest.TestCase):
    """Rows name the user who logged in with Basic authentication, the
    destination of a MOVE, and the server named in the settings."""
    mode = "IsapiFilter"

    def test_rows_name_user_destination_and_server(self):
        auth = """<LocationMatch "^/(docs|ro)/">
  AuthType Basic
  AuthName ravlin
  AuthUserFile @ROOT@/htpasswd
  Require valid-user
  IsapiUser server
</LocationMatch>"""
        site = RavlinSite(self.mode, extra=auth, logger=None)
        self.addCleanup(site.server.cleanup)
        settings = os.path.join(site.lib, "ravlin.setting")
        with open(settings) as f:
            text = f.read().replace("checkenc='utf-8'/>", "checkenc='utf-8' server='web-a'/>")
        with open(settings, "w") as f:
            f.write(text)
        subprocess.run(["htpasswd", "-cb", site.server.path("htpasswd"), "alice", "pw"],
                       check=True, capture_output=True)
        site.start()
        server = site.server
        alice = ("alice", "pw")
        steps = [("PUT", "/docs/a.txt", {}, alice, 201),
                 ("MOVE", "/docs/a.txt", {"Destination": server.url("/docs/b%20c.txt")}, alice,
                  201),
                 ("DELETE", "/ro/b.txt", {}, alice, 500),  # refused by the rule
                 ("PUT", "/docs/anonymous.txt", {}, None, 401),  # no row: never ran
                 ("PUT", "/broken/x.txt", {}, None, None)]  # anonymous, failed mirror
        for method, url, headers, user, expected in steps:
            status = server.request(method, url, body=b"x" if method == "PUT" else None,
                                    headers=headers, user=user)[0]
            if expected is not None:
                self.assertEqual(status, expected, (method, url))
        rows = [(r["Method"], r["URI"], r["UserName"], r["Destination"], r["Server"])
                for r in site.rows()]
        self.assertEqual(rows, [("PUT", "/docs/a.txt", "alice", "", "web-a"),
                                ("MOVE", "/docs/a.txt", "alice", "/docs/b c.txt", "web-a"),
                                ("DELETE", "/ro/b.txt", "alice", "", "web-a"),
                                ("PUT", "/broken/x.txt", "", "", "web-a")])


class WhoAndWhereExtension(WhoAndWhereFilter):
    mode = "IsapiExtension"


class CommandUrlWithoutLog(unittest.TestCase):
    def test_404_in_both_modes(self):
        for mode, body in [("IsapiFilter", b"404 Not Found"),
                           ("IsapiExtension", b"404 Not Found\n")]:
            with self.subTest(mode):
                site = RavlinSite(mode, logger="<logger checkpath='/opcheck'/>")
                self.addCleanup(site.server.cleanup)
                site.start()
                for command in ("clientip", "log"):
                    status, _, answer = site.server.request("GET", "/opcheck?command=" + command)
                    self.assertEqual((status, answer), (404, body))


class StartUpFailure(unittest.TestCase):
    def test_unreadable_settings_make_every_request_answer_500(self):
        for mode in ("IsapiFilter", "IsapiExtension"):
            with self.subTest(mode):
                site = RavlinSite(mode)
                self.addCleanup(site.server.cleanup)
                with open(os.path.join(site.lib, "ravlin.setting"), "w") as f:
                    f.write("<setting><destination")
                site.start()
                for method in ("GET", "PUT"):
                    status, _, _ = site.server.request(method, "/docs/a.txt", body=b"a")
                    self.assertEqual(status, 500, method)
                self.assertEqual(site.served("docs"), {})
                site.server.stop()
                self.assertIn("the library did not start (the lines above say why)", site.server.read_error_log())


if __name__ == "__main__":
    unittest.main()
