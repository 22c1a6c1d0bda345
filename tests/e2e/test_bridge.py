"""The Apache bridge with the stub library: every host operation a library
relies on, seen through a real httpd, in filter and in extension mode."""
import os
import pwd
import re
import time
import unittest

from httpd_harness import IS_ROOT, SERVER_USER, STUB, Httpd, make_dirs


def parse_answer(body):
    return dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def server_identity():
    if not IS_ROOT:
        return f"{os.geteuid()}:{os.getegid()}"
    entry = pwd.getpwnam(SERVER_USER)
    return f"{entry.pw_uid}:{entry.pw_gid}"


class BridgeCase(unittest.TestCase):
    mode = "IsapiFilter"

    @classmethod
    def setUpClass(cls):
        cls.server = Httpd(f"{cls.mode} {STUB}")
        cls.calls = cls.server.path("calls.log")
        cls.server.env["STUB_ISAPI_LOG"] = cls.calls
        open(cls.calls, "w").close()
        os.chmod(cls.calls, 0o666)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def calls_since(self, mark):
        return read_lines(self.calls)[mark:]

    def mark(self):
        return len(read_lines(self.calls))

    def answer(self, query="", headers=None):
        status, head, body = self.server.request("GET", "/answer" + query, headers=headers)
        self.assertEqual((status, head[":reason"]), (200, "Stub Answer"))
        self.assertEqual(head.get("X-Stub"), "yes")
        self.assertTrue(head.get("Content-Type", "").startswith("text/plain"))
        self.assertEqual(int(head["Content-Length"]), len(body))
        return parse_answer(body)


class FilterMode(BridgeCase):
    mode = "IsapiFilter"

    def test_server_variables_and_normalisation(self):
        long_value = "v" * 3000
        answer = self.answer("?n=%2FAb%2Fc%2F.%2Fd&x=1",
                             {"Destination": "http://h/a%20b", "X-Stub-Probe": long_value})
        site = self.server.site
        expected = {
            "REQUEST_METHOD": "GET",
            "SCRIPT_NAME": "/answer",
            "SCRIPT_TRANSLATED": site + "/answer",
            "APPL_PHYSICAL_PATH": site + "/",
            "QUERY_STRING": "n=%2FAb%2Fc%2F.%2Fd&x=1",
            "REMOTE_ADDR": "127.0.0.1",
            "HTTP_DESTINATION": "http://h/a%20b",
            "HTTP_X_STUB_PROBE": "!122",  # the filter's fixed 2048-byte buffer is too small
            "NO_SUCH_VARIABLE": "!1413",
            "normalized": "/Ab/c/d",
            "token": server_identity(),  # anonymous: the server's own identity
        }
        for name, value in expected.items():
            self.assertEqual(answer.get(name), value, name)

    def test_normalisation_refuses_paths_above_the_root(self):
        self.assertEqual(self.answer("?n=%2Fa%2F..%2F..%2Fb")["normalized"], "!87")
        self.assertEqual(self.answer("?n=bad%zz")["normalized"], "!87")

    def test_put_runs_and_the_library_sees_201_then_204(self):
        mark = self.mark()
        self.assertEqual(self.server.request("PUT", "/f1.txt", body=b"one")[0], 201)
        self.assertEqual(self.server.request("PUT", "/f1.txt", body=b"two")[0], 204)
        self.assertEqual(self.server.request("DELETE", "/f1.txt")[0], 204)
        self.assertEqual(self.server.request("DELETE", "/f1.txt")[0], 404)
        sends = [line.split(" token=")[0] for line in self.calls_since(mark)
                 if line.startswith("send ")]
        self.assertEqual(sends, ["send 201 PUT /f1.txt", "send 204 PUT /f1.txt",
                                 "send 204 DELETE /f1.txt", "send 404 DELETE /f1.txt"])
        # The token slot stored at authentication is there at send-response.
        self.assertTrue(all(line.endswith("token=" + server_identity())
                            for line in self.calls_since(mark)))

    def test_refusal_before_the_request_runs(self):
        make_dirs(self.server.path("site", "refuse"))
        status, head, body = self.server.request("PUT", "/refuse/x.txt", body=b"data")
        self.assertEqual((status, body, head.get("Content-Length")), (500, b"", "0"))
        self.assertFalse(os.path.exists(self.server.path("site", "refuse", "x.txt")))

    def test_replacement_after_the_request_ran(self):
        make_dirs(self.server.path("site", "fail-after"))
        status, head, body = self.server.request("PUT", "/fail-after/x.txt", body=b"data")
        self.assertEqual((status, body), (500, b""))
        self.assertNotIn("Location", head)
        # The server's own change stays.
        self.assertTrue(os.path.exists(self.server.path("site", "fail-after", "x.txt")))
        status, _, _ = self.server.request("DELETE", "/fail-after/x.txt")
        self.assertEqual(status, 500)  # 204 from the error path is replaced too

    def test_children_start_and_terminate_the_library(self):
        parent = self.server.process.pid
        started = [line for line in read_lines(self.calls) if line.startswith("version filter")]
        self.assertTrue(started)
        self.assertNotIn(f"pid={parent}", started)


class ExtensionMode(BridgeCase):
    mode = "IsapiExtension"

    def test_server_variables_with_the_size_protocol(self):
        long_value = "v" * 3000
        answer = self.answer("?n=%41b", {"X-Stub-Probe": long_value})
        self.assertEqual(answer["HTTP_X_STUB_PROBE"], long_value)
        self.assertEqual(answer["HTTP_DESTINATION"], "!1413")
        self.assertEqual(answer["NO_SUCH_VARIABLE"], "!1413")
        self.assertEqual(answer["SCRIPT_TRANSLATED"], self.server.site + "/answer")
        self.assertEqual(answer["normalized"], "Ab")

    def test_execution_then_completion_with_the_final_status(self):
        mark = self.mark()
        cases = [("PUT", "/e1.txt", {}, 201), ("PUT", "/e1.txt", {}, 204),
                 ("MKCOL", "/ed", {}, 201),
                 ("COPY", "/e1.txt", {"Destination": self.server.url("/ed/e2.txt")}, 201),
                 ("MOVE", "/ed/e2.txt", {"Destination": self.server.url("/e3.txt")}, 201),
                 ("DELETE", "/ed", {}, 204), ("GET", "/missing", {}, 404)]
        for method, url, headers, expected in cases:
            status, _, _ = self.server.request(method, url, body=b"x" if method == "PUT" else None,
                                               headers=headers)
            self.assertEqual(status, expected, (method, url))
        done = [line.split(" dest=")[0] for line in self.calls_since(mark)
                if line.startswith("done ")]
        self.assertEqual(done, [f"done {c[3]} {c[0]} {c[1]}" for c in cases])
        with open(self.server.path("site", "e3.txt"), "rb") as f:
            self.assertEqual(f.read(), b"x")

    def test_refusal_with_the_header_block_sent_as_client_data(self):
        make_dirs(self.server.path("site", "refuse"))
        status, head, body = self.server.request("PUT", "/refuse/x.txt", body=b"data")
        self.assertEqual((status, body, head.get("Content-Length")), (500, b"", "0"))
        self.assertEqual(head.get("Connection"), "close")
        self.assertFalse(os.path.exists(self.server.path("site", "refuse", "x.txt")))


class Configuration(unittest.TestCase):
    def run_server(self, body, env=None):
        server = Httpd(body, env=env)
        self.addCleanup(server.cleanup)
        return server

    def test_one_library_as_filter_and_extension_is_refused(self):
        server = self.run_server(f"IsapiFilter {STUB}\n<Location /x>\nIsapiExtension {STUB}\n"
                                 "</Location>")
        code, output = server.check_config()
        self.assertNotEqual(code, 0)
        self.assertIn("already named by IsapiFilter", output)

    def test_unusable_libraries_make_their_locations_answer_500(self):
        cases = [("missing library", "IsapiFilter @ROOT@/no-such.so", {}, "cannot load"),
                 ("refused start", f"IsapiExtension {STUB}", {"STUB_ISAPI_FAIL_START": "1"},
                  "the library did not start (the lines above say why)")]
        for name, body, env, message in cases:
            with self.subTest(name):
                server = self.run_server(
                    "<Location /guarded>\n" + body + "\n</Location>", env).start()
                self.assertEqual(server.request("PUT", "/guarded", body=b"x")[0], 500)
                self.assertEqual(server.request("PUT", "/open.txt", body=b"x")[0], 201)
                self.assertFalse(os.path.exists(server.path("site", "guarded")))
                server.stop()
                self.assertIn(message, server.read_error_log())

    def test_terminate_runs_in_each_child_that_started(self):
        server = self.run_server(f"IsapiFilter {STUB}")
        calls = server.path("calls.log")
        server.env["STUB_ISAPI_LOG"] = calls
        open(calls, "w").close()
        os.chmod(calls, 0o666)
        server.start()
        server.request("GET", "/answer")
        server.stop()
        lines = read_lines(calls)
        started = {re.sub(".*pid=", "", l) for l in lines if l.startswith("version")}
        ended = {re.sub(".*pid=", "", l) for l in lines if l.startswith("terminate")}
        self.assertTrue(started)
        self.assertEqual(started, ended)


if __name__ == "__main__":
    unittest.main()
