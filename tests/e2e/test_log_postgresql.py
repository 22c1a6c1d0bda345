"""The log in PostgreSQL, with real front-ends.

A farm: three Apache front-ends (two event, one prefork) publish into the
same site and mirrors and log into one PostgreSQL; sixteen clients spread
over them write while PostgreSQL is stopped for five seconds and started
again. Every answer is 2xx within busy_ms, every answered write has its row
exactly once with the front-end that took it, and the log command of every
front-end lists them all.

A database the front-end cannot use (nobody listening, a wrong password, a
.pgpass that libpq refuses to read): the server starts all the same, writes
are answered and their rows spooled, the log answers an empty listing that
says so, health says so, the error log says why once, and no password
appears anywhere. A machine without libpq: the start-up fails with the
reason."""
import http.client
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

from httpd_harness import IS_ROOT, RAVLIN, Httpd, make_dirs, server_owns
from postgres_harness import Postgres

BUSY_MS = 5000
CLIENTS = 16
PER_CLIENT = 400  # bounds a fast machine's rows below a listing's 10,000
# A client's writes are spread over the whole run (the outage begins 2 s in
# and ends 7 s in or later), so a fast machine cannot finish them before it.
PACE = 0.04
BODY = b"r" * 4096
PASSWORD = "farm-Secret-8r"
PREFORK = """StartServers 4
MinSpareServers 4
MaxSpareServers 8
MaxRequestWorkers 16
"""


class FrontEnd:
    """ravlin in one Apache, serving site, mirroring into targets, logging
    into uri under the name name, spooling beside itself."""

    def __init__(self, name, uri, site, targets, mpm="event", logger_extra=""):
        self.name = name
        self.server = Httpd("", mpm=mpm)
        self.server.site = site
        root = self.server.root
        self.lib = os.path.join(root, "lib")
        self.spool_dir = os.path.join(root, "spool")
        self.spool = os.path.join(self.spool_dir, name + ".pending")
        make_dirs(self.lib, self.spool_dir)
        shutil.copy(RAVLIN, os.path.join(self.lib, "ravlin.so"))
        target_lines = "".join(f"<target path='{t}'/>" for t in targets)
        self.write_settings(f"""<?xml version='1.0' encoding='utf-8'?>
<setting>
  <destination name='docs'>{target_lines}</destination>
  <logger src='{uri}' server='{name}' spool='{self.spool}' busy_ms='{BUSY_MS}'
          checkpath='/opcheck' checkenc='utf-8' {logger_extra}/>
</setting>
""")
        self.server.body = f'IsapiFilter "{self.lib}/ravlin.so"\n' + \
            (PREFORK if mpm == "prefork" else "")

    def write_settings(self, text):
        with open(os.path.join(self.lib, "ravlin.setting"), "w") as f:
            f.write(text)

    def listing(self, query="rules=all&ss=1&se=1&ps=10000&fields=all"):
        status, _, body = self.server.request("GET", "/opcheck?command=log&" + query)
        assert status == 200, (status, body)
        return ElementTree.fromstring(body)

    def health(self):
        _, _, body = self.server.request("GET", "/opcheck?command=health")
        return body.decode()


def lines_with(log, text):
    return [line for line in log.splitlines() if text in line]


class Farm(unittest.TestCase):
    def test_three_front_ends_one_database_and_an_outage(self):
        pg = Postgres().start()
        self.addCleanup(pg.cleanup)
        pg.sql(f"CREATE ROLE farm LOGIN PASSWORD '{PASSWORD}'")
        pg.sql("CREATE DATABASE farm OWNER farm")
        uri = pg.uri("farm", "farm", PASSWORD)
        shared = Httpd("")  # a folder for the site and the mirrors, served by no one
        self.addCleanup(shared.cleanup)
        site = shared.site
        targets = [shared.path("mirror1"), shared.path("mirror2")]
        make_dirs(os.path.join(site, "docs"), *targets, mode=0o777)
        nodes = [FrontEnd("fe1", uri, site, targets),
                 FrontEnd("fe2", uri, site, targets),
                 FrontEnd("fe3", uri, site, targets, mpm="prefork")]
        for node in nodes:
            self.addCleanup(node.server.cleanup)
            node.server.start()

        answers = []  # (node, uri, status or None, seconds)
        lock = threading.Lock()
        stop = threading.Event()

        began_all = time.monotonic()

        def client(n):
            node = nodes[n % len(nodes)]
            conn = None
            for i in range(PER_CLIENT):
                stop.wait(began_all + i * PACE - time.monotonic())
                if stop.is_set():
                    break
                path = f"/docs/c{n}-{i}.txt"
                began = time.monotonic()
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", node.server.port,
                                                          timeout=30)
                    conn.request("PUT", path, body=BODY)
                    response = conn.getresponse()
                    response.read()
                    status = response.status
                except (OSError, http.client.HTTPException):
                    status = None
                    conn = None
                with lock:
                    answers.append((node.name, path, status, time.monotonic() - began))
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(2)
        pg.stop()
        stopped = len(answers)
        time.sleep(5)
        pg.start()
        during = len(answers) - stopped
        time.sleep(3)
        stop.set()
        for t in threads:
            t.join(60)

        ok = {(name, path) for name, path, status, _ in answers if status in (201, 204)}
        failed = [a for a in answers if a[2] not in (201, 204)]
        slowest = max(seconds for *_, seconds in answers)
        print(f"\nfarm: {len(answers)} writes, {during} while the database was away, "
              f"slowest {slowest * 1000:.0f} ms")
        self.assertEqual(failed, [])
        self.assertGreater(during, 0, "no write while the database was away")
        self.assertLess(slowest, BUSY_MS / 1000)

        # What the spools kept is sent without another request.
        rows = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            rows = pg.sql("SELECT Server, URI FROM DistributionLog WHERE Method = 'PUT'"
                          " ORDER BY ID", "farm")
            if len(rows) >= len(ok):
                break
            time.sleep(0.5)
        logged = [(server, path) for server, path in rows]
        self.assertEqual(len(logged), len(set(logged)), "a row written twice")
        self.assertEqual(set(logged), ok, "rows lost, or rows of no answered write")

        for node in nodes:
            listed = {(e.findtext("server"), e.findtext("uri"))
                      for e in node.listing().iter("log") if e.findtext("method") == "PUT"}
            self.assertEqual(listed, ok, node.name)
            log = node.server.read_error_log()
            self.assertNotIn(PASSWORD, log)
            spooled = lines_with(log, "until the database can be written (")
            sent = lines_with(log, f"rows from {node.spool} written to the log")
            self.assertLessEqual(len(spooled), 1, log)
            self.assertEqual(len(sent), len(spooled), log)
            print(f"{node.name} ({node.server.mpm}): " + " / ".join(
                line.split("] ", 2)[-1] for line in spooled + sent))
        # The page, in a browser, on the prefork front-end: every row, with
        # its server.
        from browser import Browser
        browser = Browser()
        self.addCleanup(browser.close)
        browser.open(nodes[2].server.url("/opcheck?command=view&rules=all&ss=1&se=1&ps=10000"))
        state = browser.wait_for("var s = document.getElementById('state'); "
                                 "return s.textContent !== 'Loading...' ? s.textContent : null;",
                                 timeout=60)
        shown = browser.run("""return Array.from(document.querySelectorAll('#log tbody tr'))
            .map(function (r) { return [r.cells[9].textContent, r.cells[4].textContent,
                                        r.cells[9].hidden]; });""")
        self.assertTrue(state.startswith(f"{len(ok)} entries"), state)
        self.assertEqual({(server, path) for server, path, _ in shown}, ok)
        self.assertFalse(any(hidden for *_, hidden in shown), "the Server column is hidden")


class RestartUnderLoad(unittest.TestCase):
    """apache2 -k restart, then graceful-stop, while eight clients write, in
    prefork (where a child's exit runs inside the signal handler): no child
    hangs on its connection to the database, and every answered write has
    its row, once."""

    def test_prefork(self):
        pg = Postgres().start()
        self.addCleanup(pg.cleanup)
        pg.sql("CREATE DATABASE log")
        shared = Httpd("")
        self.addCleanup(shared.cleanup)
        make_dirs(os.path.join(shared.site, "docs"), shared.path("mirror"), mode=0o777)
        node = FrontEnd("fe1", pg.uri("log"), shared.site, [shared.path("mirror")], mpm="prefork")
        self.addCleanup(node.server.cleanup)
        node.server.start()
        parent = node.server.process.pid
        answers = []
        stop = threading.Event()
        lock = threading.Lock()

        def write(n):
            for i in range(PER_CLIENT):
                if stop.is_set():
                    return
                path = f"/docs/w{n}-{i}.txt"
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", node.server.port, timeout=20)
                    conn.request("PUT", path, body=b"x" * 512)
                    status = conn.getresponse().status
                    conn.close()
                except (OSError, http.client.HTTPException):
                    status = None
                    time.sleep(0.01)
                with lock:
                    answers.append((path, status))

        clients = [threading.Thread(target=write, args=(n,)) for n in range(8)]
        for c in clients:
            c.start()
        time.sleep(1.5)
        os.kill(parent, signal.SIGHUP)  # apache2 -k restart
        time.sleep(3)
        os.kill(parent, signal.SIGWINCH)  # apache2 -k graceful-stop
        try:
            node.server.process.wait(timeout=5)
            gone = True
        except subprocess.TimeoutExpired:
            gone = False
        stop.set()
        for c in clients:
            c.join(30)
        log = node.server.read_error_log()
        self.assertTrue(gone, "httpd still ran 5 s after graceful-stop:\n" + log[-3000:])
        self.assertNotIn("AH00045", log)
        self.assertNotIn("AH00046", log)
        # What a stopped child left in the spool goes in with the next start.
        node.server.start()
        node.listing()
        node.server.stop()
        ok = {path for path, status in answers if status in (201, 204)}
        unanswered = {path for path, status in answers if status is None}
        rows = [r[0] for r in pg.sql("SELECT URI FROM DistributionLog WHERE Method = 'PUT'",
                                     "log")]
        print(f"\nprefork restart: {len(ok)} answered, {len(rows)} rows")
        self.assertEqual(len(rows), len(set(rows)), "a row written twice")
        self.assertLessEqual(ok, set(rows), "an answered write without its row")
        self.assertLessEqual(set(rows) - ok, unanswered)


@unittest.skipUnless(os.environ.get("RAVLIN_SYNC"), "RAVLIN_SYNC names the ravlin-sync binary")
class SyncWithTheSharedLog(unittest.TestCase):
    def test_failures_read_from_and_repairs_written_to_postgresql(self):
        pg = Postgres().start()
        self.addCleanup(pg.cleanup)
        pg.sql("CREATE DATABASE log")
        shared = Httpd("")
        self.addCleanup(shared.cleanup)
        mirror = shared.path("mirror")
        make_dirs(os.path.join(shared.site, "docs"), mirror, mode=0o777)
        node = FrontEnd("fe1", pg.uri("log"), shared.site, [mirror])
        self.addCleanup(node.server.cleanup)
        node.server.start()
        os.chmod(mirror, 0o555)
        if IS_ROOT:
            os.chown(mirror, 0, 0)
        # A mirror that cannot be written: in filter mode the client is told.
        self.assertEqual(node.server.request("PUT", "/docs/a.txt", body=b"alpha")[0], 500)
        os.chmod(mirror, 0o777)
        command = [os.environ["RAVLIN_SYNC"], "--site", shared.site, "--apply",
                   "--failed-since", "2000-01-01", os.path.join(node.lib, "ravlin.setting")]
        if IS_ROOT:
            command[1:1] = ["--as", "www-data"]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 failed path repaired", done.stdout)
        with open(os.path.join(mirror, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"alpha")
        rows = pg.sql("SELECT Method, URI, StatusCode, Server FROM DistributionLog ORDER BY ID",
                      "log")
        self.assertEqual(rows[0][:2], ["PUT", "/docs/a.txt"])
        self.assertNotEqual(rows[0][2], "0")
        self.assertEqual(rows[-1], ["SYNC", "/docs/", "0", "fe1"])


class Unusable(unittest.TestCase):
    """A database the front-end cannot use: nothing is lost, nothing hangs,
    everything says why, no password shows."""

    def front_end(self, uri, pg=None, extra=""):
        shared = Httpd("")
        self.addCleanup(shared.cleanup)
        make_dirs(os.path.join(shared.site, "docs"), shared.path("mirror"), mode=0o777)
        node = FrontEnd("fe1", uri, shared.site, [shared.path("mirror")], logger_extra=extra)
        self.addCleanup(node.server.cleanup)
        node.server.start()
        return node

    def check_away(self, node, reason, secret):
        began = time.monotonic()
        status, _, _ = node.server.request("PUT", "/docs/while-away.txt", body=b"x")
        self.assertEqual(status, 201)
        self.assertLess(time.monotonic() - began, BUSY_MS / 1000)
        listing = node.listing()
        self.assertEqual(listing.get("error"), "log database unreachable")
        self.assertEqual(list(listing.iter("log")), [])
        self.assertIn('"reachable":false', node.health())
        with open(node.spool) as f:
            self.assertIn("/docs/while-away.txt", f.read())
        log = node.server.read_error_log()
        told = lines_with(log, "cannot be used now (")
        self.assertTrue(told, log)
        self.assertIn(reason, told[0])
        self.assertNotIn(secret, log + node.health() + ElementTree.tostring(listing).decode())

    def test_nobody_listening(self):
        pg = Postgres()
        self.addCleanup(pg.cleanup)
        pg.port = 1  # nothing listens there
        node = self.front_end(pg.uri("log", "ravlin", "no-such-Secret"))
        self.check_away(node, "Connection refused", "no-such-Secret")
        # The page says so too, in a browser.
        from browser import Browser
        browser = Browser()
        self.addCleanup(browser.close)
        browser.open(node.server.url("/opcheck?command=view"))
        state = browser.wait_for("var s = document.getElementById('state'); "
                                 "return s.textContent !== 'Loading...' ? s.textContent : null;")
        self.assertEqual(state, "log database unreachable")

    def test_a_wrong_password_then_the_right_one(self):
        pg = Postgres().start()
        self.addCleanup(pg.cleanup)
        pg.sql("CREATE ROLE writer LOGIN PASSWORD 'right-Secret'")
        pg.sql("CREATE DATABASE log OWNER writer")
        node = self.front_end(pg.uri("log", "writer", "wrong-Secret"))
        self.check_away(node, "password authentication failed", "wrong-Secret")
        # The administrator mends it: rows spooled meanwhile go in on the
        # next start, once.
        node.server.stop()
        with open(os.path.join(node.lib, "ravlin.setting")) as f:
            text = f.read()
        node.write_settings(text.replace("wrong-Secret", "right-Secret"))
        node.server.start()
        status, _, _ = node.server.request("PUT", "/docs/after.txt", body=b"x")
        self.assertEqual(status, 201)
        uris = [r[0] for r in pg.sql("SELECT URI FROM DistributionLog ORDER BY ID", "log")]
        self.assertEqual(uris, ["/docs/while-away.txt", "/docs/after.txt"])

    def test_a_pgpass_others_may_read(self):
        pg = Postgres().start()
        self.addCleanup(pg.cleanup)
        pg.sql("CREATE ROLE writer LOGIN PASSWORD 'file-Secret'")
        pg.sql("CREATE DATABASE log OWNER writer")
        shared = Httpd("")
        self.addCleanup(shared.cleanup)
        passfile = shared.path("pgpass")
        with open(passfile, "w") as f:
            f.write(f"127.0.0.1:{pg.port}:log:writer:file-Secret\n")
        server_owns(passfile)
        os.chmod(passfile, 0o644)  # libpq ignores it, and says so
        node = self.front_end(pg.uri("log", "writer") + f"?passfile={passfile}")
        self.check_away(node, "no password supplied", "file-Secret")
        # As libpq wants it: the same front-end, restarted, uses it.
        os.chmod(passfile, 0o600)
        node.server.stop()
        node.server.start()
        self.assertEqual(node.server.request("PUT", "/docs/now.txt", body=b"x")[0], 201)
        uris = [r[0] for r in pg.sql("SELECT URI FROM DistributionLog ORDER BY ID", "log")]
        self.assertEqual(uris, ["/docs/while-away.txt", "/docs/now.txt"])

    @unittest.skipUnless(IS_ROOT and shutil.which("unshare"), "needs root to hide libpq")
    def test_without_libpq_the_start_fails_with_the_reason(self):
        libpq = subprocess.run(["sh", "-c", "ldconfig -p | awk '/libpq.so.5 /{print $NF; exit}'"],
                               capture_output=True, text=True).stdout.strip()
        self.assertTrue(libpq, "libpq.so.5 is not installed")
        pg = Postgres()
        self.addCleanup(pg.cleanup)
        pg.port = 5432
        shared = Httpd("")
        self.addCleanup(shared.cleanup)
        node = FrontEnd("fe1", pg.uri("log"), shared.site, [shared.path("mirror")])
        self.addCleanup(node.server.cleanup)
        # httpd, and ravlin-check, in a mount namespace where libpq is an
        # empty file.
        hide = f"mount --bind /dev/null {libpq} && exec \"$@\""
        node.server.write_conf()
        with open(node.server.path("stdout.log"), "w") as out:
            node.server.process = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", hide, "hide",
                 shutil.which("apache2") or "/usr/sbin/apache2", "-f", node.server.conf,
                 "-DFOREGROUND"], stdout=out, stderr=subprocess.STDOUT, env=node.server.env,
                start_new_session=True)
        status = None
        for _ in range(100):
            try:
                status = node.server.request("PUT", "/docs/a.txt", body=b"x")[0]
                break
            except OSError:
                time.sleep(0.1)
        self.assertEqual(status, 500)
        log = node.server.read_error_log()
        failed = lines_with(log, "Ravlin failed to load (logger)")
        self.assertEqual(len(failed), 1, log)
        self.assertIn("libpq.so.5 cannot be loaded", failed[0])

        check = os.environ.get("RAVLIN_CHECK")
        if check:
            done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", hide,
                                   "hide", check, node.lib], capture_output=True, text=True)
            self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
            self.assertIn("error: libpq.so.5 cannot be loaded", done.stdout)

if __name__ == "__main__":
    unittest.main()
