"""Who a mirrored request acts as, in a real httpd started as root: the
authenticated user's account, the worker itself or one named account; reads
never need an account; system accounts are never taken on; workers hold no
effective capability between requests; a thread that keeps a user's identity
ends its child."""
import http.client
import os
import pwd
import re
import signal
import subprocess
import threading
import time
import unittest

from httpd_harness import IS_ROOT, SERVER_USER, STUB, Httpd, RavlinSite, file_tree

USER = "nobody"  # a local account above the minimum uid
PASSWORD = "pw"
# Web logins: one that is a local account, one without any, and system ones.
LOGINS = (USER, "ghost-without-account", "root", "daemon")
IDENTITY_CAPABILITIES = (1 << 6) | (1 << 7)  # CAP_SETGID, CAP_SETUID


def uid_of(name):
    return pwd.getpwnam(name).pw_uid


def children_of(parent):
    """The pids whose parent is parent."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found.append(int(entry))
    return found


def worker_capabilities(pid):
    """{thread id: (CapEff, CapPrm)} of every thread of pid that runs as the
    worker user (a child that has just been forked is still root until it
    drops its privileges); {} for a process that has gone."""
    worker = str(uid_of(SERVER_USER))
    sets = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return sets
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":\t", 1) for line in f.read().splitlines()
                              if ":\t" in line)
        except OSError:
            continue
        if status["Uid"].split()[0] == worker:
            sets[int(tid)] = (int(status["CapEff"], 16), int(status["CapPrm"], 16))
    return sets


def wait_until(predicate, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@unittest.skipUnless(IS_ROOT, "acting as other users needs httpd started as root")
class Identity(unittest.TestCase):
    def site(self, keep_caps, directives=""):
        """ravlin as filter; /docs asks for Basic authentication against an
        htpasswd file holding every login of LOGINS."""
        auth = f"""<Location /docs>
  AuthType Basic
  AuthName ravlin
  AuthUserFile @ROOT@/htpasswd
  Require valid-user
  {directives}
</Location>"""
        site = RavlinSite("IsapiFilter", keep_caps=keep_caps, extra=auth)
        self.addCleanup(site.server.cleanup)
        htpasswd = site.server.path("htpasswd")
        for login in LOGINS:
            flag = "-cb" if not os.path.exists(htpasswd) else "-b"
            subprocess.run(["htpasswd", flag, htpasswd, login, PASSWORD], check=True,
                           capture_output=True)
        return site

    def request(self, site, method, path, login, body=None, headers=None):
        return site.server.request(method, path, body=body, headers=headers,
                                   user=(login, PASSWORD))[0]

    def mirrored_owners(self, site, name):
        """The owner of name in each mirror of docs; None where it is missing."""
        owners = []
        for target in site.targets["docs"]:
            path = os.path.join(target, name)
            owners.append(os.stat(path).st_uid if os.path.exists(path) else None)
        return owners

    def test_mirrors_act_as_the_user_and_reads_need_no_account(self):
        site = self.site(keep_caps=True).start()
        self.assertEqual(self.request(site, "PUT", "/docs/own.txt", USER, b"mine"), 201)
        self.assertEqual(self.mirrored_owners(site, "own.txt"), [uid_of(USER)] * 2)
        # Reads pass for every login, with or without an account.
        for login in LOGINS:
            self.assertEqual(self.request(site, "GET", "/docs/own.txt", login), 200, login)
            self.assertEqual(self.request(site, "PROPFIND", "/docs/", login,
                                          headers={"Depth": "1"}), 207, login)
        # A name without a local account, root and a system account are
        # refused before the request runs: nothing is written anywhere.
        for login in LOGINS[1:]:
            self.assertEqual(self.request(site, "PUT", f"/docs/{login}.txt", login, b"x"), 500,
                             login)
            self.assertEqual(self.mirrored_owners(site, f"{login}.txt"), [None, None])
            self.assertNotIn(f"{login}.txt", site.served("docs"))
        # Each refusal has its row (the error log has the reason as well).
        self.assertEqual(
            [(r["Method"], r["URI"], r["StatusCode"], r["Message"]) for r in site.rows()],
            [("PUT", "/docs/own.txt", 0, "")] +
            [("PUT", f"/docs/{login}.txt", 22005, f"Could not act as the request's user({login})")
             for login in LOGINS[1:]])
        if "Detail" in site.rows()[0]:
            self.assertEqual(site.rows()[1]["Detail"],
                             "no local account for ghost-without-account")
        # Between requests no worker thread holds an effective capability;
        # the two it switches with stay permitted.
        threads = {(pid, tid): sets for pid in children_of(site.server.process.pid)
                   for tid, sets in worker_capabilities(pid).items()}
        self.assertTrue(threads)
        for thread, (effective, permitted) in threads.items():
            self.assertEqual(effective, 0, thread)
            self.assertEqual(permitted, IDENTITY_CAPABILITIES, thread)
        site.server.stop()
        log = site.server.read_error_log()
        self.assertIn("ghost-without-account has no local account", log)
        self.assertRegex(log, r"user daemon \(uid 1, gid 1\) is below IsapiMinUid 1000")

    def test_without_capabilities_reads_pass_and_writes_are_refused_before_they_run(self):
        site = self.site(keep_caps=False).start()
        self.assertEqual(self.request(site, "PUT", "/docs/own.txt", USER, b"mine"), 500)
        self.assertEqual(site.served("docs"), {})
        self.assertEqual(self.mirrored_owners(site, "own.txt"), [None, None])
        with open(os.path.join(site.server.site, "docs", "there.txt"), "w") as f:
            f.write("t")
        self.assertEqual(self.request(site, "GET", "/docs/there.txt", USER), 200)
        site.server.stop()
        self.assertIn("IsapiKeepCapabilities is off", site.server.read_error_log())

    def test_isapi_user_server_mirrors_as_the_worker_without_capabilities(self):
        site = self.site(keep_caps=False, directives="IsapiUser server").start()
        login = "ghost-without-account"
        url = site.server.url
        steps = [("PUT", "/docs/a.txt", b"a", {}, 201),
                 ("GET", "/docs/a.txt", None, {}, 200),
                 ("MKCOL", "/docs/sub", None, {}, 201),
                 ("MOVE", "/docs/a.txt", None, {"Destination": url("/docs/sub/b.txt")}, 201),
                 ("DELETE", "/docs/sub/b.txt", None, {}, 204),
                 ("PUT", "/docs/c.txt", b"c", {}, 201)]
        for method, path, body, headers, expected in steps:
            self.assertEqual(self.request(site, method, path, login, body, headers), expected,
                             (method, path))
        served = site.served("docs")
        self.assertEqual(served, {"sub": None, "c.txt": b"c"})
        for target in site.targets["docs"]:
            self.assertEqual(file_tree(target), served)
        self.assertEqual(self.mirrored_owners(site, "c.txt"), [uid_of(SERVER_USER)] * 2)

    def test_isapi_user_names_one_account_above_the_minimum(self):
        cases = [("", 201, uid_of(USER)), ("IsapiMinUid 70000", 500, None)]
        for global_directive, expected, owner in cases:
            with self.subTest(global_directive or "default minimum"):
                site = self.site(keep_caps=True, directives=f"IsapiUser {USER}")
                site.server.body = global_directive + "\n" + site.server.body
                site.start()
                self.assertEqual(
                    self.request(site, "PUT", "/docs/n.txt", "ghost-without-account", b"n"),
                    expected)
                self.assertEqual(self.mirrored_owners(site, "n.txt"), [owner] * 2)

    def test_an_unknown_account_is_a_configuration_error(self):
        site = self.site(keep_caps=False, directives="IsapiUser no-such-account-here")
        code, output = site.server.check_config()
        self.assertNotEqual(code, 0)
        self.assertIn("IsapiUser no-such-account-here: no local account", output)

    def test_workers_killed_while_copying_leave_no_temporaries(self):
        """kill -9 of every child during 1 MiB PUTs that act as the user, while
        folders are deleted and made again beside them: no mirror holds a
        temporary of an interrupted copy afterwards."""
        site = self.site(keep_caps=True).start()
        body = os.urandom(1 << 20)
        for run in range(3):
            stop = threading.Event()

            def client(number):
                for i in range(10000):
                    if stop.is_set():
                        return
                    folder = f"/docs/k{number % 2}"
                    try:
                        if number == 3:
                            self.request(site, "DELETE", folder, USER)
                            self.request(site, "MKCOL", folder, USER)
                        else:
                            self.request(site, "MKCOL", folder, USER)
                            self.request(site, "PUT", f"{folder}/f{number}-{i}.bin", USER, body)
                    except (OSError, http.client.HTTPException):
                        pass  # the child serving it was killed

            clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
            for c in clients:
                c.start()
            for _ in range(4):
                time.sleep(0.25)
                for pid in children_of(site.server.process.pid):
                    os.kill(pid, signal.SIGKILL)
            stop.set()
            for c in clients:
                c.join()
        left = [os.path.join(folder, name) for target in site.targets["docs"]
                for folder, _, names in os.walk(target) for name in names
                if name.startswith(".ravlin-")]
        self.assertEqual(left, [])



@unittest.skipUnless(IS_ROOT, "switching a worker thread needs httpd started as root")
class ThreadKeepsAUser(unittest.TestCase):
    """A library whose revert failed leaves its thread acting as the user (the
    stub does that for real on /keep-user/): the child answers the request,
    closes its connection and ends; a new child serves on."""

    def test_the_child_ends_after_the_request(self):
        server = Httpd(f"IsapiFilter {STUB}", keep_caps=True)
        self.addCleanup(server.cleanup)
        calls = server.path("calls.log")
        server.env["STUB_ISAPI_LOG"] = calls
        open(calls, "w").close()
        os.chmod(calls, 0o666)
        os.makedirs(server.path("site", "keep-user"))
        os.chown(server.path("site", "keep-user"), uid_of(SERVER_USER), -1)
        server.start()
        status, head, _ = server.request("PUT", "/keep-user/x.txt", body=b"x")
        self.assertEqual(status, 201)
        self.assertEqual(head.get("Connection"), "close")
        with open(calls) as f:
            kept = re.search(r"kept user pid=(\d+) fsuid=65534", f.read())
        self.assertIsNotNone(kept)
        pid = int(kept.group(1))
        self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{pid}")
                                   or pid not in children_of(server.process.pid)),
                        "the child did not end")
        # Another child answers.
        self.assertTrue(wait_until(lambda: server.request("GET", "/answer")[0] == 200))
        server.stop()
        self.assertIn(f"ending child pid {pid}", server.read_error_log())


if __name__ == "__main__":
    unittest.main()
