"""A restart under write load: in prefork, where a child's exit runs inside
the signal handler, and in event. No child hangs on the log, the site
answers again at once, graceful-stop is obeyed, and every answered write
has its row, once."""
import os
import signal
import threading
import time
import unittest
import http.client

from httpd_harness import RavlinSite

CLIENTS = 8
PREFORK = """StartServers 8
MinSpareServers 8
MaxSpareServers 16
MaxRequestWorkers 16
"""


class RestartUnderLoad(unittest.TestCase):
    def test_prefork(self):
        self.restart_then_graceful_stop_with_eight_writers("prefork", PREFORK)

    def test_event(self):
        self.restart_then_graceful_stop_with_eight_writers("event", "")

    def restart_then_graceful_stop_with_eight_writers(self, mpm, extra):
        site = RavlinSite("IsapiFilter", mpm=mpm, extra=extra)
        self.addCleanup(site.server.cleanup)
        site.start()
        server = site.server
        parent = server.process.pid
        answers = []  # (time answered, uri, status); None: no answer
        stop = threading.Event()
        lock = threading.Lock()

        def write(n):
            for i in range(100000):
                if stop.is_set():
                    return
                uri = f"/docs/c{n}-{i}.txt"
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
                    conn.request("PUT", uri, body=b"x" * 512)
                    status = conn.getresponse().status
                    conn.close()
                except (OSError, http.client.HTTPException):
                    status = None
                    time.sleep(0.01)
                with lock:
                    answers.append((time.monotonic(), uri, status))

        clients = [threading.Thread(target=write, args=(n,)) for n in range(CLIENTS)]
        for c in clients:
            c.start()
        time.sleep(1.5)
        restarted = time.monotonic()
        os.kill(parent, signal.SIGHUP)  # apache2 -k restart
        time.sleep(3)
        stopping = time.monotonic()
        os.kill(parent, signal.SIGWINCH)  # apache2 -k graceful-stop
        try:
            server.process.wait(timeout=5)
            gone = time.monotonic() - stopping
        except Exception:
            gone = None
        stop.set()
        for c in clients:
            c.join(30)
        log = server.read_error_log()
        answered = sorted(t for t, _, s in answers if s is not None and t < stopping)
        # From the restart to graceful-stop, the longest time without an answer.
        window = [restarted] + [t for t in answered if t >= restarted] + [stopping]
        pauses = [b - a for a, b in zip(window, window[1:])]
        longest = max(pauses) if pauses else 0
        print(f"\n{mpm} restart: {len(answered)} answers, longest pause {longest * 1000:.0f} ms, "
              f"graceful-stop took {gone if gone is None else round(gone, 2)} s, "
              f"{log.count('AH00045')} AH00045, {log.count('AH00046')} AH00046")
        self.assertIsNotNone(gone, "httpd still ran 5 s after graceful-stop:\n" + log[-3000:])
        self.assertNotIn("AH00045", log)  # still did not exit, sending a SIGTERM
        self.assertNotIn("AH00046", log)  # ... sending a SIGKILL
        self.assertLess(longest, 1.0)

        ok = {u for _, u, s in answers if s in (201, 204)}
        unanswered = {u for _, u, s in answers if s is None}
        rows = [r["URI"] for r in site.rows() if r["Method"] == "PUT"]
        self.assertEqual(len(rows), len(set(rows)), "a row written twice")
        self.assertLessEqual(ok, set(rows), "an answered write without its row")
        # A row beyond the answers: the request was done, the client cut off.
        self.assertLessEqual(set(rows) - ok, unanswered)
        print(f"rows {len(rows)}, 2xx answers {len(ok)}, cut off {len(unanswered)}")


if __name__ == "__main__":
    unittest.main()
