"""ravlin-sync against mirrors that drifted under a real Apache httpd: a full
disk, a target that was offline, a new empty target, and a mirror that failed
in extension mode, where the client already had its 2xx. After one repair the
mirrors equal the served tree byte for byte."""
import json
import os
import pwd
import socket
import subprocess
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

    def write_settings(self, site, targets, continue_on_fail="true"):
        lines = "\n".join(f"    <target path='{t}'/>" for t in targets)
        with open(self.settings, "w") as f:
            f.write(f"""<?xml version='1.0' encoding='utf-8'?>
<setting>
  <destination name='docs' continue_on_fail='{continue_on_fail}'>
{lines}
  </destination>
  <logger src='{site.db}' checkpath='/opcheck' checkenc='utf-8'/>
</setting>
""")

    def sync(self, site, *args):
        command = [SYNC, "--site", site.server.site, "--json", *args, self.settings]
        if IS_ROOT:
            command[1:1] = ["--as", SERVER_USER]
        return subprocess.run(command, capture_output=True, text=True, timeout=120)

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
        # Each row names the target it repaired, and the machine that did.
        self.assertEqual(sorted(r["Detail"] for r in site.rows()[before:]),
                         sorted([full, offline, new]))
        self.assertEqual({r["Server"] for r in site.rows()[before:]},
                         {socket.gethostname().split(".")[0]})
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
        repair = self.sync(site, "--apply", "--failed-since", "2000-01-01")
        self.assertEqual(repair.returncode, 0, repair.stdout + repair.stderr)
        self.assertEqual(file_tree(m2)["kept.txt"], b"hand edit")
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


if __name__ == "__main__":
    unittest.main()
