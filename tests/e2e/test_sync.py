"""ravlin-sync against mirrors that drifted under a real Apache httpd: a full
disk, a target that was offline, a new empty target, and a mirror that failed
in extension mode, where the client already had its 2xx. After one repair the
mirrors equal the served tree byte for byte."""
import http.client
import json
import os
import pty
import pwd
import socket
import subprocess
import threading
import time
import unittest

from httpd_harness import IS_ROOT, SERVER_USER, RavlinSite, file_tree, make_dirs

SYNC = os.environ.get("RAVLIN_SYNC", "")


def mount_tmpfs(path, size):
    """A small tmpfs on path; False where this machine may not mount one."""
    os.makedirs(path, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0777", "tmpfs", path],
                          capture_output=True)
    return done.returncode == 0


def codes(rows):
    return [(r["Method"], r["URI"], r["StatusCode"]) for r in rows]


@unittest.skipUnless(SYNC, "RAVLIN_SYNC names the ravlin-sync binary")
class SyncRepairsDrift(unittest.TestCase):
    def make_site(self, mode, targets, continue_on_fail):
        site = RavlinSite(mode)
        self.addCleanup(site.server.cleanup)
        self.settings = os.path.join(site.lib, "ravlin.setting")
        self.write_settings(site, targets, continue_on_fail)
        return site

    def write_settings(self, site, targets, continue_on_fail="true", excludes=()):
        lines = "\n".join([f"    <target path='{t}'/>" for t in targets] +
                          [f"    <exclude name='{e}'/>" for e in excludes])
        with open(self.settings, "w") as f:
            f.write(f"""<?xml version='1.0' encoding='utf-8'?>
<setting>
  <destination name='docs' continue_on_fail='{continue_on_fail}'>
{lines}
  </destination>
  <logger src='{site.db}' checkpath='/opcheck' checkenc='utf-8'/>
</setting>
""")

    def sync(self, site, *args, json_out=True, **run):
        command = [SYNC, "--site", site.server.site, *(["--json"] if json_out else []), *args,
                   self.settings]
        if IS_ROOT:
            command[1:1] = ["--as", SERVER_USER]
        run.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=120, **run)

    def put(self, site, url, body):
        status, _, _ = site.server.request("PUT", url, body=body)
        return status

    def assert_mirrors_equal(self, site, targets):
        served = site.served("docs")
        for target in targets:
            self.assertEqual(file_tree(target), served, target)

    def test_full_disk_offline_target_and_new_target_in_filter_mode(self):
        site = self.make_site("IsapiFilter", [], "true")
        root = site.server.root
        m1, full, offline, new = (os.path.join(root, "mirror", n) for n in ("m1", "full", "off", "new"))
        make_dirs(m1, offline, mode=0o777)
        if not mount_tmpfs(full, "512k"):
            self.skipTest("cannot mount a tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", "-l", full])
        self.write_settings(site, [m1, full, offline])
        site.start()

        self.assertEqual(site.server.request("MKCOL", "/docs/sub")[0], 201)
        self.assertEqual(self.put(site, "/docs/sub/early.txt", b"early"), 201)
        # The disk of one mirror fills up (something else wrote there).
        with open(os.path.join(full, "filler.bin"), "wb") as f:
            f.write(b"\0" * (512 * 1024 - 16 * 1024))
        big = os.urandom(200 * 1024)
        self.assertEqual(self.put(site, "/docs/sub/big.bin", big), 500)
        # Another mirror goes offline for a while.
        os.rename(offline, offline + ".away")
        self.assertEqual(site.server.request("MKCOL", "/docs/later")[0], 500)
        self.assertEqual(self.put(site, "/docs/later/x.txt", b"x" * 1000), 500)
        # Nothing to delete in a missing mirror: it keeps its copy.
        self.assertEqual(site.server.request("DELETE", "/docs/sub/early.txt")[0], 204)
        os.rename(offline + ".away", offline)
        failures = [r for r in site.rows() if r["StatusCode"] != 0]
        self.assertEqual(len(failures), 3, codes(site.rows()))
        self.assertIn("'" + full + "/sub/big.bin'", failures[0]["Message"])

        # A third mirror is added to the rule, empty.
        make_dirs(new, mode=0o777)
        self.write_settings(site, [m1, full, offline, new])

        verify = self.sync(site)
        self.assertEqual(verify.returncode, 1, verify.stderr)
        states = {t["path"]: t["state"] for t in json.loads(verify.stdout)["rules"][0]["targets"]}
        self.assertEqual(states, {m1: "equal", full: "different", offline: "different",
                                  new: "different"})
        before = len(site.rows())
        repair = self.sync(site, "--apply", "--delete")
        self.assertEqual(repair.returncode, 0, repair.stdout + repair.stderr)
        self.assert_mirrors_equal(site, [m1, full, offline, new])
        self.assertEqual(codes(site.rows()[before:]), [("SYNC", "/docs/", 0)] * 3)
        # Each row names the target it repaired, and the machine that did,
        self.assertEqual(sorted(r["Detail"] for r in site.rows()[before:]),
                         sorted([full, offline, new]))
        self.assertEqual({r["Server"] for r in site.rows()[before:]},
                         {socket.gethostname().split(".")[0]})
        # and says what was done to it.
        self.assertEqual([r["Message"].split(":")[0] for r in site.rows()[before:]],
                         [f"Repaired '{t}'" for t in (full, offline, new)])
        self.assertIn("copied 2 (", site.rows()[-1]["Message"])
        if IS_ROOT:
            uid = pwd.getpwnam(SERVER_USER).pw_uid
            self.assertEqual(os.stat(os.path.join(new, "sub", "big.bin")).st_uid, uid)
        again = self.sync(site)
        self.assertEqual(again.returncode, 0, again.stdout)

    def test_failed_mirror_in_extension_mode_repaired_from_the_log(self):
        site = self.make_site("IsapiExtension", [], "false")
        root = site.server.root
        m1, m2 = (os.path.join(root, "mirror", n) for n in ("e1", "e2"))
        make_dirs(m1, m2, mode=0o777)
        self.write_settings(site, [m1, m2], "false")
        site.start()
        self.assertEqual(self.put(site, "/docs/kept.txt", b"kept"), 201)
        # A mirror turned read-only: the client still gets its 201.
        os.chmod(m1, 0o555)
        if IS_ROOT:
            os.chown(m1, 0, 0)
        self.assertEqual(self.put(site, "/docs/a.txt", b"alpha"), 201)
        self.assertEqual(site.server.request("MKCOL", "/docs/d")[0], 201)
        self.assertEqual(self.put(site, "/docs/d/b.txt", b"bravo"), 201)
        self.assertEqual(codes(site.rows()), [
            ("PUT", "/docs/kept.txt", 0), ("PUT", "/docs/a.txt", 22005),
            ("MKCOL", "/docs/d", 22001), ("PUT", "/docs/d/b.txt", 22005)])
        # The second target was never tried (continue_on_fail is false).
        self.assertEqual(file_tree(m2), {"kept.txt": b"kept"})
        os.chmod(m1, 0o777)
        # A file outside the failed paths that differs stays as it is: only
        # the paths of failure rows are looked at.
        with open(os.path.join(m2, "kept.txt"), "wb") as f:
            f.write(b"hand edit")
        repair = self.sync(site, "--apply", "--failed-since", "2000-01-01", json_out=False)
        self.assertEqual(repair.returncode, 0, repair.stdout + repair.stderr)
        self.assertEqual(file_tree(m2)["kept.txt"], b"hand edit")
        # It says what it compared, and not that the mirrors are equal.
        self.assertIn(f"docs -> {m1}: 2 failed paths repaired, ", repair.stdout)
        self.assertIn(f"docs -> {m2}: 2 failed paths repaired, ", repair.stdout)
        self.assertIn("; the rest not verified\n", repair.stdout)
        self.assertNotIn("equal", repair.stdout)
        self.assertEqual(file_tree(m1), site.served("docs"))
        # A whole-tree repair brings the hand edit back in line too.
        repair = self.sync(site, "--apply")
        self.assertEqual(repair.returncode, 0, repair.stdout + repair.stderr)
        self.assert_mirrors_equal(site, [m1, m2])
        self.assertEqual(codes(site.rows()[4:]), [("SYNC", "/docs/", 0)] * 3)
        self.assertEqual(self.sync(site).returncode, 0)
    def test_errors_exit_2_before_touching_anything(self):
        site = self.make_site("IsapiFilter", [], "true")
        target = os.path.join(site.server.root, "mirror", "t")
        make_dirs(target, mode=0o777)
        self.write_settings(site, [target])
        with open(os.path.join(site.server.site, "docs", "a.txt"), "wb") as f:
            f.write(b"a")
        cases = [(["--rule", "nosuch", "--apply"], "no rule named nosuch"),
                 (["--apply", "--failed-since", "soon"], "not a date"),
                 (["--apply", "--as", "no-such-user-here"], "no such user")]
        for args, said in cases:
            done = self.sync(site, *args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(said, done.stderr, args)
        missing = subprocess.run([SYNC, "--site", site.server.site, "--apply",
                                  os.path.join(site.server.root, "none.setting")],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(missing.returncode, 2)
        self.assertIn("cannot read the settings", missing.stderr)
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(subprocess.run([SYNC, "--help"], capture_output=True).returncode, 0)

    def test_equal_after_properties_were_set(self):
        """The server keeps dead properties in .DAV folders beside the
        files; they are not part of the published tree."""
        site = self.make_site("IsapiFilter", [], "true")
        target = os.path.join(site.server.root, "mirror", "p")
        make_dirs(target, mode=0o777)
        self.write_settings(site, [target])
        site.start()
        proppatch = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:x">'
                     b'<D:set><D:prop><Z:note>kept</Z:note></D:prop></D:set>'
                     b'</D:propertyupdate>')
        self.assertEqual(site.server.request("MKCOL", "/docs/sub")[0], 201)
        self.assertEqual(self.put(site, "/docs/sub/a.txt", b"alpha"), 201)
        for url in ("/docs/sub/a.txt", "/docs/sub"):
            status, _, body = site.server.request("PROPPATCH", url, body=proppatch,
                                                  headers={"Content-Type": "text/xml"})
            self.assertEqual(status, 207, body)
        self.assertTrue(os.path.isdir(os.path.join(site.server.site, "docs", "sub", ".DAV")))
        verify = self.sync(site)
        self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_equal_after_mixed_use(self):
        """Every method that writes a file leaves the mirrors with the
        served file's times as well as its bytes: a verify right after finds
        nothing, in both modes. The pauses put each write in another tick of
        the clock, so a copy that kept its source's time would show."""
        for mode in ("IsapiFilter", "IsapiExtension"):
            with self.subTest(mode=mode):
                site = self.make_site(mode, [], "true")
                targets = [os.path.join(site.server.root, "mirror", n) for n in ("m1", "m2")]
                make_dirs(*targets, mode=0o777)
                self.write_settings(site, targets)
                site.start()
                url = site.server.url
                steps = [
                    ("MKCOL", "/docs/a", None, {}),
                    ("MKCOL", "/docs/a/b", None, {}),
                    ("PUT", "/docs/a/one.txt", b"one", {}),
                    ("PUT", "/docs/a/b/two.txt", b"two", {}),
                    ("PUT", "/docs/top.txt", b"top", {}),
                    ("PUT", "/docs/gone.txt", b"gone", {}),
                    None,
                    ("PUT", "/docs/top.txt", b"top, rewritten", {}),
                    ("COPY", "/docs/top.txt", None, {"Destination": url("/docs/copy.txt")}),
                    ("COPY", "/docs/a", None, {"Destination": url("/docs/c")}),
                    ("COPY", "/docs/a/one.txt", None,
                     {"Destination": url("/docs/top.txt"), "Overwrite": "T"}),
                    None,
                    ("MOVE", "/docs/copy.txt", None, {"Destination": url("/docs/c/moved.txt")}),
                    ("MOVE", "/docs/c/b", None, {"Destination": url("/docs/b")}),
                    ("COPY", "/docs/b", None,
                     {"Destination": url("/docs/a/b"), "Overwrite": "T"}),
                    ("DELETE", "/docs/gone.txt", None, {}),
                    ("DELETE", "/docs/c/one.txt", None, {}),
                    ("PUT", "/docs/c/new.txt", b"new", {}),
                ]
                for step in steps:
                    if step is None:
                        time.sleep(1.1)
                        continue
                    method, path, body, headers = step
                    status, _, _ = site.server.request(method, path, body=body, headers=headers)
                    self.assertIn(status, (201, 204), step)
                self.assertEqual([r["StatusCode"] for r in site.rows()], [0] * len(
                    [s for s in steps if s is not None]))
                self.assert_mirrors_equal(site, targets)
                verify = self.sync(site)
                self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_equal_after_copies_at_each_depth(self):
        """A folder copied at Depth 0 is copied without what it holds, also
        onto a folder that held something and into itself; Depth infinity
        copies the tree, a file is copied at any Depth, and a Depth the
        server refuses changes nothing. In both modes the mirrors then equal
        the served tree."""
        for mode in ("IsapiFilter", "IsapiExtension"):
            with self.subTest(mode=mode):
                site = self.make_site(mode, [], "true")
                targets = [os.path.join(site.server.root, "mirror", n) for n in ("m1", "m2")]
                make_dirs(*targets, mode=0o777)
                self.write_settings(site, targets)
                site.start()
                url = site.server.url
                for method, path, body in [("MKCOL", "/docs/a", None), ("MKCOL", "/docs/a/b", None),
                                           ("PUT", "/docs/a/one.txt", b"one"),
                                           ("PUT", "/docs/a/b/two.txt", b"two"),
                                           ("MKCOL", "/docs/old", None),
                                           ("PUT", "/docs/old/keep.txt", b"keep")]:
                    self.assertEqual(site.server.request(method, path, body=body)[0], 201)
                before = len(site.rows())
                for path, to, depth, expected in [
                        ("/docs/a", "/docs/empty", "0", 201),
                        ("/docs/a", "/docs/old", "0", 204),
                        ("/docs/a", "/docs/a/b", "0", 204),
                        ("/docs/a", "/docs/a/inner", "0", 201),
                        ("/docs/a", "/docs/tree", "infinity", 201),
                        ("/docs/a/one.txt", "/docs/one.txt", "0", 201),
                        ("/docs/a", "/docs/refused", "1", 400)]:
                    status, _, _ = site.server.request(
                        "COPY", path, headers={"Destination": url(to), "Depth": depth})
                    self.assertEqual(status, expected, (path, to, depth))
                served = site.served("docs")
                for folder in ("empty", "old", "a/b", "a/inner"):
                    self.assertEqual([k for k in served if k.startswith(folder + "/")], [], folder)
                self.assertEqual(served["tree/one.txt"], b"one")
                self.assertEqual([r["StatusCode"] for r in site.rows()[before:]], [0] * 6)
                self.assert_mirrors_equal(site, targets)
                verify = self.sync(site)
                self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_excluded_names_through_the_server(self):
        """An editor's lock file and its save through a temporary name: the
        lock is never mirrored, the saved document is, and a verify finds
        the mirrors equal."""
        site = self.make_site("IsapiFilter", [], "true")
        mirror = os.path.join(site.server.root, "mirror", "x")
        make_dirs(mirror, mode=0o777)
        self.write_settings(site, [mirror], excludes=["~$*", "*.tmp", "Thumbs.db"])
        site.start()
        before = len(site.rows())
        for method, url, body, headers in [
                ("PUT", "/docs/report.docx", b"first draft", {}),
                ("PUT", "/docs/~$report.docx", b"lock", {}),
                ("PUT", "/docs/~WRL0001.tmp", b"second draft", {}),
                ("MOVE", "/docs/~WRL0001.tmp", None,
                 {"Destination": site.server.url("/docs/report.docx"), "Overwrite": "T"}),
                ("DELETE", "/docs/~$report.docx", None, {}),
                ("MKCOL", "/docs/Thumbs.db", None, {}),
                ("PUT", "/docs/Thumbs.db/a.jpg", b"thumb", {})]:
            status, _, _ = site.server.request(method, url, body=body, headers=headers)
            self.assertIn(status, (201, 204), (method, url))
        self.assertEqual(file_tree(mirror), {"report.docx": b"second draft"})
        self.assertEqual([(r["Method"], r["StatusCode"], r["Message"])
                          for r in site.rows()[before:]],
                         [("PUT", 0, ""), ("PUT", 0, 'Not mirrored: excluded by "~$*"'),
                          ("PUT", 0, 'Not mirrored: excluded by "*.tmp"'), ("MOVE", 0, ""),
                          ("DELETE", 0, 'Not mirrored: excluded by "~$*"'),
                          ("MKCOL", 0, 'Not mirrored: excluded by "Thumbs.db"'),
                          ("PUT", 0, 'Not mirrored: excluded by "Thumbs.db"')])
        verify = self.sync(site)
        self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_unwritable_target_is_one_line_before_the_walk(self):
        site = self.make_site("IsapiFilter", [], "true")
        good, locked = (os.path.join(site.server.root, "mirror", n) for n in ("good", "locked"))
        make_dirs(good, mode=0o777)
        os.makedirs(locked)
        self.write_settings(site, [locked, good])
        for i in range(20):
            with open(os.path.join(site.server.site, "docs", f"f{i}.txt"), "wb") as f:
                f.write(b"x")
        # Read-only for the identity the repair runs as.
        os.chmod(locked, 0o555)
        repair = self.sync(site, "--apply", json_out=False)
        self.assertEqual(repair.returncode, 2, repair.stdout + repair.stderr)
        self.assertEqual(repair.stderr, "")
        self.assertIn(f"docs -> {locked}: unwritable (cannot write in the target folder: "
                      "Permission denied)\n", repair.stdout)
        self.assertNotIn("denied", repair.stdout.replace("Permission denied)\n", ""))
        self.assertEqual(len(os.listdir(good)), 20)
        self.assertEqual(os.listdir(locked), [])

    def test_delete_beside_clients_that_put(self):
        """Uploads mirrored while a repair with --delete runs stay in the
        mirrors."""
        site = self.make_site("IsapiFilter", [], "true")
        mirror = os.path.join(site.server.root, "mirror", "live")
        make_dirs(mirror, mode=0o777)
        self.write_settings(site, [mirror])
        served = os.path.join(site.server.site, "docs")
        # Large folders: the longer a folder takes to list, the more uploads
        # land between two listings of it.
        for d in range(4):
            make_dirs(os.path.join(served, f"d{d}"), mode=0o777)
            for i in range(3000):
                with open(os.path.join(served, f"d{d}", f"old{i:03}.txt"), "wb") as f:
                    f.write(b"old")
        site.start()
        first = self.sync(site, "--apply", "--delete")
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        stop = threading.Event()
        failed = []

        def client(n):
            conn = http.client.HTTPConnection("127.0.0.1", site.server.port, timeout=30)
            for i in range(100000):
                if stop.is_set():
                    break
                conn.request("PUT", f"/docs/d{i % 4}/new-{n}-{i}.txt", body=b"new")
                response = conn.getresponse()
                response.read()
                if response.status != 201:
                    failed.append(response.status)
            conn.close()

        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for c in clients:
            c.start()
        try:
            deadline = time.time() + 6
            runs, deleted = 0, []
            while time.time() < deadline or runs < 3:
                done = self.sync(site, "--apply", "--delete")
                self.assertIn(done.returncode, (0, 1), done.stdout + done.stderr)
                runs += 1
                # Clients only add files: whatever a run took for an extra
                # (and deleted) was a mirrored upload. A later run copies it
                # back, so each run is looked at.
                target = json.loads(done.stdout)["rules"][0]["targets"][0]
                deleted += [d["path"] for d in target["differences"] if d["kind"] == "extra"]
        finally:
            stop.set()
            for c in clients:
                c.join()
        self.assertEqual(failed, [])
        self.assertEqual(deleted, [], f"{len(deleted)} mirrored uploads deleted in {runs} runs")
        self.assert_mirrors_equal(site, [mirror])

    def test_check_for_monitoring(self):
        site = self.make_site("IsapiFilter", [], "true")
        m1, gone = (os.path.join(site.server.root, "mirror", n) for n in ("c1", "gone"))
        make_dirs(m1, mode=0o777)
        self.write_settings(site, [m1])
        with open(os.path.join(site.server.site, "docs", "a.txt"), "wb") as f:
            f.write(b"alpha")

        def check(*args, settings=None):
            command = [SYNC, "--site", site.server.site, "--check", *args,
                       settings or self.settings]
            done = subprocess.run(command, capture_output=True, text=True, timeout=60)
            lines = done.stdout.splitlines()
            self.assertEqual(len(lines), 1, done.stdout)
            return done.returncode, lines[0]

        code, line = check()
        self.assertEqual(code, 1, line)
        self.assertRegex(line, r"^RAVLIN-SYNC WARNING - 1 of 1 differ: docs -> .* \| targets=1;;;0 "
                               r"differing=1;0;;0 unreadable=0;;0;0 missing=1;;;0 ")
        self.assertEqual(self.sync(site, "--apply").returncode, 0)
        code, line = check()
        self.assertEqual(code, 0, line)
        self.assertTrue(line.startswith("RAVLIN-SYNC OK - 1 target equal"), line)
        self.write_settings(site, [m1, gone])
        code, line = check()
        self.assertEqual(code, 2, line)
        self.assertIn("CRITICAL - 1 could not be read: docs -> " + gone, line)
        code, line = check("--apply")
        self.assertEqual(code, 3, line)
        self.assertTrue(line.startswith("RAVLIN-SYNC UNKNOWN - --check only verifies"), line)
        code, line = check(settings=os.path.join(site.server.root, "none.setting"))
        self.assertEqual((code, line.split(":")[0]),
                         (3, "RAVLIN-SYNC UNKNOWN - cannot read the settings " +
                          os.path.join(site.server.root, "none.setting")))

    def test_terminal_gets_progress_and_lines_only_with_verbose(self):
        site = self.make_site("IsapiFilter", [], "true")
        target = os.path.join(site.server.root, "mirror", "tty")
        make_dirs(target, mode=0o777)
        self.write_settings(site, [target])
        for i in range(3000):
            with open(os.path.join(site.server.site, "docs", f"f{i:04}.txt"), "wb") as f:
                f.write(b"x" * 100)

        def on_terminal(*args):
            # The terminal is read while the program runs: a slow run redraws
            # its progress more often than a terminal's buffer holds, and a
            # reader that waited for the end would block its writes for good.
            parent, child = pty.openpty()
            seen = []

            def read_terminal():
                while True:
                    try:
                        chunk = os.read(parent, 65536)
                    except OSError:
                        return  # the last holder of the other side closed it
                    if not chunk:
                        return
                    seen.append(chunk)

            reader = threading.Thread(target=read_terminal)
            reader.start()
            try:
                done = self.sync(site, *args, json_out=False, stderr=child)
            finally:
                os.close(child)
                reader.join(30)
                os.close(parent)
            return done, b"".join(seen).decode()

        done, terminal = on_terminal()
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.count("\n"), 1, done.stdout)  # the summary alone
        self.assertIn("ETA", terminal)
        self.assertIn("entries/s", terminal)
        self.assertIn(target + "  ", terminal)
        self.assertTrue(terminal.endswith("\x1b[J"), repr(terminal[-40:]))  # cleared at the end
        done, _ = on_terminal("-v")
        self.assertEqual(done.stdout.count("\nmissing docs: "), 2999, done.stdout[-300:])
        done, terminal = on_terminal("-q", "--apply")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(terminal, "")


if __name__ == "__main__":
    unittest.main()
