"""The log held by another program (an admin's sqlite3 holding BEGIN
EXCLUSIVE): httpd starts, requests are answered once busy_ms has passed, and
every row is in the table after the lock ends; reported once."""
import os
import subprocess
import threading
import time
import unittest

from httpd_harness import RavlinSite


class ExternalLock:
    """The sqlite3 command-line shell holding the database exclusively."""

    def __init__(self, db):
        self.cli = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        self.cli.stdin.write(".timeout 10000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n")
        self.cli.stdin.flush()
        if self.cli.stdout.readline().strip() != "held":
            raise RuntimeError("sqlite3 could not lock " + db)

    def release(self):
        if self.cli is None:
            return
        self.cli.stdin.write("COMMIT;\n.quit\n")
        self.cli.stdin.close()
        self.cli.wait(timeout=10)
        self.cli = None


class LogBusy(unittest.TestCase):
    def test_start_up_and_requests_under_a_lock_lose_no_row(self):
        site = RavlinSite("IsapiFilter")
        self.addCleanup(site.server.cleanup)
        settings = os.path.join(site.lib, "ravlin.setting")
        with open(settings) as f:
            text = f.read()
        with open(settings, "w") as f:
            f.write(text.replace("checkenc='utf-8'/>", "checkenc='utf-8' busy_ms='1500'/>"))
        db = site.db
        events = site.server.path("run", "events.txt")
        site.server.env["RAVLIN_EVENT_LOG"] = events
        # The database exists (made by the server), then is held while the
        # server starts again: its start-up must not fail.
        site.start()
        self.assertEqual(site.server.request("PUT", "/docs/before.txt", body=b"b")[0], 201)
        site.server.stop()
        lock = ExternalLock(db)
        self.addCleanup(lock.release)
        site.start()
        self.assertEqual(site.server.request("GET", "/docs/before.txt")[0], 200)

        answers = {}

        def put(n):
            start = time.monotonic()
            status = site.server.request("PUT", f"/docs/held-{n}.txt", body=b"x")[0]
            answers[n] = (status, time.monotonic() - start)

        clients = [threading.Thread(target=put, args=(n,)) for n in range(4)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        # Answered after busy_ms, while the lock is still held.
        self.assertEqual(sorted(s for s, _ in answers.values()), [201] * 4, answers)
        self.assertTrue(all(1.2 < t < 8 for _, t in answers.values()), answers)
        self.assertIsNone(lock.cli.poll(), "the lock ended too early")
        lock.release()

        self.assertEqual(site.server.request("PUT", "/docs/after.txt", body=b"a")[0], 201)
        uris = sorted(r["URI"] for r in site.rows())
        self.assertEqual(uris, sorted(["/docs/before.txt", "/docs/after.txt"] +
                                      [f"/docs/held-{n}.txt" for n in range(4)]))
        with open(db + ".spool") as f:  # emptied: its generation line only
            self.assertRegex(f.read(), r"\A#ravlin-spool \S+\n\Z")
        with open(events) as f:
            spooled = [line for line in f if "\t21\t" in line]
        self.assertEqual(len(spooled), 1, spooled)


if __name__ == "__main__":
    unittest.main()
