"""The log page in a real browser: ravlin in Apache (as filter, then as
extension), mirrored, moved, refused (one of them retried) and failed
requests, two of them with hostile names, under Basic authentication; the
page opened in headless Chromium on the whole site, a rule picked through its
form; the rows it shows are the `log` answer's for the same address, with
who sent them and where a MOVE went, identical retries folded into one; its
CSV and JSON exports hold the same rows. Screenshots are left in the build
folder (RAVLIN_SCREENSHOT_DIR) for a person to look at."""
import csv
import io
import json
import os
import sqlite3
import subprocess
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

from browser import Browser
from httpd_harness import RavlinSite

# A client's URI that would run script if the page let log text become markup.
HOSTILE = "<img src=x onerror=alert(1)>.txt"

PASSWORD = "page-test"
# Publishing needs a login; the mirrors are written as the server itself,
# whoever logged in.
AUTH = "".join(f"""<Location /{rule}>
  AuthType Basic
  AuthName ravlin
  AuthUserFile @ROOT@/htpasswd
  Require valid-user
  IsapiUser server
</Location>
""" for rule in ("docs", "ro"))

# Each row of the table: its class, how many entries it stands for, and the
# text of its cells.
ROWS = """return Array.from(document.querySelectorAll('#log tbody tr')).map(function (r) {
  return {cls: r.className, count: Number(r.dataset.count),
          cells: Array.from(r.cells).map(function (c) { return c.textContent; })};
});"""
BACKGROUND = "return getComputedStyle(document.querySelector('#log tbody tr.' + arguments[0]))" \
             ".backgroundColor;"
# The page has finished once its status line no longer says it is loading.
SETTLED = "var s = document.getElementById('state'); " \
          "return s.textContent !== 'Loading...' ? s.textContent : null;"
# Column of each cell in a row's cells.
ID, DATE, CLIENT, METHOD, URI, HTTP, CODE, OUTCOME, MESSAGE, SERVER = range(10)


class LogPage(unittest.TestCase):
    mode = "IsapiFilter"
    # What the client gets when a target fails after the request ran, and
    # what the page's HTTP column says of it.
    failed_target_status = 500
    failed_target_http = "201 \u2192 500"
    screenshot = "log-page.png"

    @classmethod
    def setUpClass(cls):
        cls.site = RavlinSite(cls.mode, extra=AUTH)
        cls.server = cls.site.server
        try:
            htpasswd = cls.server.path("htpasswd")
            for flag, login in (("-cb", "alice"), ("-b", "bob")):
                subprocess.run(["htpasswd", flag, htpasswd, login, PASSWORD], check=True,
                               capture_output=True, timeout=30)
            cls.site.start()
            cls.browser = Browser()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.cleanup()

    def answer(self, query):
        status, head, body = self.server.request("GET", "/opcheck?" + query)
        self.assertEqual(status, 200, query)
        return head, body

    def log_ids(self, page_url):
        """The IDs of the `log` answer for the page address's own query."""
        query = urllib.parse.urlsplit(page_url).query
        _, body = self.answer("command=log&" + query)
        return [e.findtext("id") for e in ElementTree.fromstring(body).iter("log")]

    def show(self, url=None):
        """Opens url (or waits for the page the form led to) and returns its
        rows, checked against the log answer for its address: each row is
        the newest of the entries it stands for."""
        if url is not None:
            self.browser.open(url)
        self.browser.wait_for(SETTLED)
        rows = self.browser.run(ROWS)
        ids = self.log_ids(self.browser.url())
        at = 0
        for row in rows:
            self.assertEqual(row["cells"][ID], ids[at], rows)
            at += row["count"]
        self.assertEqual(at, len(ids))
        return rows

    def test_the_page_shows_the_site_folds_retries_and_keeps_log_text_as_text(self):
        alice, bob = ("alice", PASSWORD), ("bob", PASSWORD)
        moved_to = {"Destination": self.server.url("/docs/b.txt")}
        requests = [("PUT", "/docs/a.txt", alice, None, 201),
                    ("MOVE", "/docs/a.txt", alice, moved_to, 201),
                    ("PUT", "/docs/" + urllib.parse.quote(HOSTILE), alice, None, 201),
                    ("PUT", "/docs/bad%FF.txt", alice, None, 201),
                    ("MKCOL", "/docs/", alice, None, 500)] + \
                   [("DELETE", "/ro/kept.txt", bob, None, 500)] * 3 + \
                   [("PUT", "/broken/%3Cb%3E%22x%22.txt", None, None, self.failed_target_status)]
        for method, url, user, headers, expected in requests:
            self.assertEqual(self.server.request(method, url, body=b"x", headers=headers,
                                                 user=user)[0], expected, url)

        status, head, page = self.server.request("GET", "/opcheck?command=view")
        self.assertEqual((status, head["Content-Type"]), (200, "text/html;charset=utf-8"))
        self.assertIn("default-src 'none'", head["Content-Security-Policy"])

        # A first visit shows the whole site, and the address says so.
        rows = self.show(self.server.url("/opcheck?command=view"))
        self.assertTrue(self.browser.url().endswith("?command=view&rules=all&ss=1&se=1&ps=100"),
                        self.browser.url())
        self.assertEqual([(r["cls"], r["count"], r["cells"][CLIENT], r["cells"][METHOD],
                           r["cells"][URI], r["cells"][CODE]) for r in rows],
                         [("failed", 1, "127.0.0.1", "PUT", '/broken/<b>"x".txt', "22005"),
                          ("failed", 3, "127.0.0.1bob", "DELETE", "/ro/kept.txt", "12005"),
                          ("failed", 1, "127.0.0.1alice", "MKCOL", "/docs/", "11001"),
                          ("ok", 1, "127.0.0.1alice", "PUT", "/docs/bad\ufffd.txt", "0"),
                          ("ok", 1, "127.0.0.1alice", "PUT", "/docs/" + HOSTILE, "0"),
                          ("ok", 1, "127.0.0.1alice", "MOVE", "/docs/a.txt\u2192 /docs/b.txt", "0"),
                          ("ok", 1, "127.0.0.1alice", "PUT", "/docs/a.txt", "0")])
        broken, retried = rows[0]["cells"], rows[1]["cells"]
        # What the client was answered when the target failed, and why it failed.
        self.assertEqual(broken[HTTP], self.failed_target_http)
        _, body = self.answer("command=log&rules=all&fields=all&ps=1")
        self.assertEqual(broken[OUTCOME], "PUT failed in a target" +
                         ElementTree.fromstring(body).find("log").findtext("detail"))
        self.assertIn('<b>"x".txt', broken[MESSAGE])  # the message names the paths
        # Three refusals of one client, one row.
        self.assertEqual(retried[OUTCOME], "DELETE not permitted\u00d73")
        self.assertIn("since ", retried[DATE])
        self.assertEqual(retried[HTTP], "500")  # refused before it ran
        self.assertIn("9 entries in 7 rows, 5 refusals or failures", self.browser.run(SETTLED))
        # One server wrote every row: no column for it.
        self.assertEqual(self.browser.run("return document.querySelector('#log th.server').hidden;"),
                         True)
        self.assertEqual(self.browser.run("return document.querySelectorAll('img').length;"), 0)
        self.assertNotEqual(self.browser.run(BACKGROUND, "ok"), self.browser.run(BACKGROUND, "failed"))

        # The rule is picked from the loaded rules.
        options = self.browser.run("return Array.from(document.querySelectorAll("
                                   "'#filter select[name=dn] option')).map(function (o) {"
                                   " return [o.value, o.textContent]; });")
        self.assertEqual(options, [["", "All rules"], ["broken", "broken"], ["docs", "docs"],
                                   ["ro", "ro"]])
        self.browser.click(self.browser.find("#filter select[name=dn] option[value=docs]"))
        self.browser.click(self.browser.find("#filter input[name=ss]"))  # failures only
        self.browser.click(self.browser.find("#filter button"))
        self.browser.wait_for("return location.search.indexOf('dn=docs') >= 0 && "
                              "document.getElementById('state').textContent !== 'Loading...';")
        self.assertTrue(self.browser.url().endswith("?command=view&dn=docs&ps=100&se=1"),
                        self.browser.url())
        rows = self.show()
        self.assertEqual([(r["cells"][URI], r["cells"][OUTCOME]) for r in rows],
                         [("/docs/", "Edit of a rule's root refused")])

        # A bookmarked address of one rule: the caller's own failures.
        rows = self.show(self.server.url("/opcheck?command=view&dn=ro&ps=10"))
        self.assertEqual([(r["cls"], r["count"], r["cells"][METHOD], r["cells"][URI]) for r in rows],
                         [("failed", 3, "DELETE", "/ro/kept.txt")])

        # The exports hold the same rows as the table's address, as files.
        self.show(self.server.url("/opcheck?command=view"))
        ids = self.log_ids(self.browser.url())
        for kind in ("csv", "json"):
            href = self.browser.run(f"return document.getElementById('export-{kind}')"
                                    ".getAttribute('href');")
            head, body = self.answer(href.lstrip("?"))
            self.assertEqual(head["Content-Disposition"],
                             f'attachment; filename="operation-log.{kind}"')
            if kind == "csv":
                self.assertEqual(head["Content-Type"], "text/csv;charset=utf-8;header=present")
                records = list(csv.DictReader(io.StringIO(body.decode("utf-8"), newline="")))
            else:
                self.assertEqual(head["Content-Type"], "application/json")
                records = json.loads(body)
            self.assertEqual([str(r["id"]) for r in records], ids, kind)
            self.assertIn("/docs/" + HOSTILE, [r["uri"] for r in records])
            moved = [r for r in records if r["method"] == "MOVE"]
            self.assertEqual([(r["user"], r["destination"]) for r in moved],
                             [("alice", "/docs/b.txt")], kind)

        self.browser.run("document.querySelectorAll('details').forEach(function (d) { d.open = true; });")
        shot = os.path.join(os.environ.get("RAVLIN_SCREENSHOT_DIR", self.server.root),
                            self.screenshot)
        self.browser.screenshot(shot)
        self.assertGreater(os.path.getsize(shot), 1000)

        # A row from another front-end, with the system's reason: the page
        # then names the server of every row.
        with sqlite3.connect(self.site.db, timeout=30) as db:
            db.execute("INSERT INTO DistributionLog (Date, ClientIP, Method, URI, HTTPStatus, "
                       "StatusCode, Message, UserName, Destination, Server, Detail) VALUES "
                       "(datetime('now'), '192.0.2.1', 'PUT', '/docs/z.txt', 201, 22005, 'm', '', "
                       "'', 'web-2', 'Permission denied')")
        rows = self.show(self.server.url("/opcheck?command=view"))
        self.assertEqual(self.browser.run("return document.querySelector('#log th.server').hidden;"),
                         False)
        self.assertEqual(rows[0]["cells"][OUTCOME], "PUT failed in a targetPermission denied")
        self.assertEqual(rows[0]["cells"][SERVER], "web-2")
        self.assertNotEqual(rows[1]["cells"][SERVER], "")  # this server's own name

        # An address without a rule shows every rule.
        rows = self.show(self.server.url("/opcheck?command=view&dn=&ss=1&se=1&ps=2"))
        self.assertIn("rules=all", self.browser.url())
        self.assertEqual(len(rows), 2)
        self.assertIn("There may be more", self.browser.run(SETTLED))


class LogPageOfTheExtension(LogPage):
    mode = "IsapiExtension"
    failed_target_status = 201  # the client already has the executed request's answer
    failed_target_http = "201"
    screenshot = "log-page-extension.png"


if __name__ == "__main__":
    unittest.main()
