"""The log on its bad days, in a real httpd: a full disk under the log
folder, the refusals on_failure="refuse" asks for, and a log folder the
workers cannot write. No row is lost in silence: httpd's error log says
what happened, and rows come back when the disk does."""
import os
import subprocess
import time
import unittest

from httpd_harness import IS_ROOT, RavlinSite, server_owns


def fill(folder):
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"f" * 4096)
        except OSError:
            pass
    with open(os.path.join(folder, "crumbs"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"c")
        except OSError:
            pass


def unfill(folder):
    for name in ("filler", "crumbs"):
        os.remove(os.path.join(folder, name))


@unittest.skipUnless(IS_ROOT, "mounting a small file system needs root")
class LogFaults(unittest.TestCase):
    def site_on_small_disk(self, logger_extra="", mode="IsapiFilter"):
        site = RavlinSite(mode)
        self.addCleanup(site.server.cleanup)
        folder = os.path.dirname(site.db)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        server_owns(folder)
        os.chmod(folder, 0o750)
        settings = os.path.join(site.lib, "ravlin.setting")
        with open(settings) as f:
            text = f.read().replace("checkenc='utf-8'", "checkenc='utf-8' " + logger_extra)
        with open(settings, "w") as f:
            f.write(text)
        return site.start(), folder

    def test_a_full_log_disk_keeps_the_rows_and_says_so(self):
        site, folder = self.site_on_small_disk()
        server = site.server
        self.assertEqual(server.request("PUT", "/docs/before.txt", body=b"b")[0], 201)
        fill(folder)
        for n in range(5):
            self.assertEqual(server.request("PUT", f"/docs/full{n}.txt", body=b"x")[0], 201)
        log = server.read_error_log()
        self.assertIn("rows can be written neither to " + site.db, log)
        self.assertIn("No space left on device", log)
        unfill(folder)
        time.sleep(0.3)
        self.assertEqual(server.request("PUT", "/docs/after.txt", body=b"a")[0], 201)
        # Each worker process writes what it held with its next row.
        for n in range(20):
            server.request("PUT", f"/docs/more{n}.txt", body=b"m")
        server.stop(graceful=True)
        uris = {r["URI"] for r in site.rows()}
        for n in range(5):
            self.assertIn(f"/docs/full{n}.txt", uris)
        self.assertIn("rows can be made durable again", server.read_error_log())

    def test_on_failure_refuse_refuses_while_rows_cannot_be_kept(self):
        site, folder = self.site_on_small_disk("on_failure='refuse'", mode="IsapiExtension")
        server = site.server
        fill(folder)
        # The first write finds the disk full; from then on writes are refused.
        statuses = [server.request("PUT", f"/docs/r{n}.txt", body=b"x")[0] for n in range(6)]
        self.assertTrue(any(s >= 400 for s in statuses), statuses)
        refused = [n for n, s in enumerate(statuses) if s >= 400]
        for n in refused:
            self.assertNotIn(f"r{n}.txt", site.served("docs"))
        unfill(folder)
        time.sleep(0.3)
        deadline = time.time() + 10
        while server.request("PUT", "/docs/again.txt", body=b"a")[0] >= 400:
            self.assertLess(time.time(), deadline, "still refused with room on the disk")
            time.sleep(0.3)
        server.stop(graceful=True)
        codes = {r["URI"]: r["StatusCode"] for r in site.rows()}
        for n in refused:
            self.assertEqual(codes.get(f"/docs/r{n}.txt"), 14001)

    def test_a_log_folder_the_workers_cannot_write_fails_the_start_up(self):
        site = RavlinSite("IsapiFilter")
        self.addCleanup(site.server.cleanup)
        folder = os.path.dirname(site.db)
        os.chown(folder, 0, 0)
        os.chmod(folder, 0o755)
        open(site.db, "wb").close()
        server_owns(site.db)  # the database is theirs, its folder is not
        site.start()
        status = site.server.request("PUT", "/docs/a.txt", body=b"a")[0]
        log = site.server.read_error_log()
        self.assertEqual(status, 500, log)
        self.assertIn("the folder " + folder + " of the log database", log)
        self.assertIn("Permission denied", log)
        self.assertEqual(site.rows(), [])


if __name__ == "__main__":
    unittest.main()
