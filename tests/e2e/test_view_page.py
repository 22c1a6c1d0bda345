"""The log page in a real browser: ravlin in Apache (as filter, then as
extension), a mirrored, a refused and a failed request (two of them with
hostile names), the page opened in headless Chromium, a filter applied
through its form; the rows it shows are the `log` answer's for the same
address. Screenshots are left in the build folder (RAVLIN_SCREENSHOT_DIR) for
a person to look at."""
import os
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

from browser import Browser
from httpd_harness import RavlinSite

# A client's URI that would run script if the page let log text become markup.
HOSTILE = "<img src=x onerror=alert(1)>.txt"

ROWS = """return Array.from(document.querySelectorAll('#log tbody tr')).map(function (r) {
  return [r.className].concat(Array.from(r.cells).map(function (c) { return c.textContent; }));
});"""
BACKGROUND = "return getComputedStyle(document.querySelector('#log tbody tr.' + arguments[0]))" \
             ".backgroundColor;"
# The page has finished once its status line no longer says it is loading.
SETTLED = "var s = document.getElementById('state'); " \
          "return s.textContent !== 'Loading...' ? s.textContent : null;"


class LogPage(unittest.TestCase):
    mode = "IsapiFilter"
    # What the client gets when a target fails after the request ran.
    failed_target_status = 500
    screenshot = "log-page.png"

    @classmethod
    def setUpClass(cls):
        cls.site = RavlinSite(cls.mode).start()
        cls.server = cls.site.server
        try:
            cls.browser = Browser()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.cleanup()

    def log_ids(self, page_url):
        """The IDs of the `log` answer for the page address's own query."""
        query = urllib.parse.urlsplit(page_url).query
        status, _, body = self.server.request("GET", "/opcheck?command=log&" + query)
        self.assertEqual(status, 200)
        return [e.findtext("id") for e in ElementTree.fromstring(body).iter("log")]

    def show(self, url=None):
        """Opens url (or waits for the page the form led to) and returns its
        rows as [class, id, date, client, method, URI, HTTP, code, outcome,
        message], checked against the log answer for its address."""
        if url is not None:
            self.browser.open(url)
        self.browser.wait_for(SETTLED)
        rows = self.browser.run(ROWS)
        self.assertEqual([r[1] for r in rows], self.log_ids(self.browser.url()))
        return rows

    def test_the_page_shows_filters_and_marks_failures_keeping_log_text_as_text(self):
        requests = [("PUT", "/docs/a.txt", 201),
                    ("PUT", "/docs/" + urllib.parse.quote(HOSTILE), 201),
                    ("PUT", "/docs/bad%FF.txt", 201),
                    ("MKCOL", "/docs/", 500),
                    ("DELETE", "/ro/kept.txt", 500),
                    ("PUT", "/broken/%3Cb%3E%22x%22.txt", self.failed_target_status)]
        for method, url, expected in requests:
            self.assertEqual(self.server.request(method, url, body=b"x")[0], expected, url)

        status, head, page = self.server.request("GET", "/opcheck?command=view")
        self.assertEqual((status, head["Content-Type"]), (200, "text/html;charset=utf-8"))
        self.assertIn("default-src 'none'", head["Content-Security-Policy"])

        # A first visit: the first rule and a page size come into the address.
        rows = self.show(self.server.url("/opcheck?command=view"))
        self.assertTrue(self.browser.url().endswith("?command=view&dn=broken&ps=50"),
                        self.browser.url())
        self.assertEqual([r[4:] for r in rows],
                         [["PUT", '/broken/<b>"x".txt', "201", "22005",
                           "PUT failed in a target", rows[0][9]]])
        self.assertEqual(rows[0][0], "failed")
        self.assertIn('<b>"x".txt', rows[0][9])  # the message names the paths

        # The form: another rule, successes too.
        form = self.browser.find("#filter input[name=dn]")
        self.browser.clear(form)
        self.browser.type(form, "docs")
        self.browser.click(self.browser.find("#filter input[name=ss]"))
        self.browser.click(self.browser.find("#filter button"))
        self.browser.wait_for("return location.search.indexOf('dn=docs') >= 0 && "
                              "document.getElementById('state').textContent !== 'Loading...';")
        rows = self.show()
        self.assertIn("ss=1", self.browser.url())
        # Failures stand out.
        self.assertEqual([(r[0], r[5], r[7], r[8]) for r in rows],
                         [("failed", "/docs/", "11001", "Edit of a rule's root refused"),
                          ("ok", "/docs/bad\ufffd.txt", "0", "Mirrored"),
                          ("ok", "/docs/" + HOSTILE, "0", "Mirrored"),
                          ("ok", "/docs/a.txt", "0", "Mirrored")])
        self.assertEqual(self.browser.run("return document.querySelectorAll('img').length;"), 0)
        self.assertNotEqual(self.browser.run(BACKGROUND, "ok"), self.browser.run(BACKGROUND, "failed"))

        # A bookmarked address with another rule's refusal.
        rows = self.show(self.server.url("/opcheck?command=view&dn=ro&ps=10"))
        self.assertEqual([(r[0], r[4], r[5], r[7], r[8]) for r in rows],
                         [("failed", "DELETE", "/ro/kept.txt", "12005", "DELETE not permitted")])
        self.browser.open(self.server.url("/opcheck?command=view&dn=docs&ss=1&se=1&ps=10"))
        self.browser.wait_for(SETTLED)
        self.browser.run("document.querySelectorAll('details').forEach(function (d) { d.open = true; });")
        shot = os.path.join(os.environ.get("RAVLIN_SCREENSHOT_DIR", self.server.root),
                            self.screenshot)
        self.browser.screenshot(shot)
        self.assertGreater(os.path.getsize(shot), 1000)

        rows = self.show(self.server.url("/opcheck?command=view&dn=&ss=1&se=1&ps=0"))
        self.assertEqual(rows, [])
        self.assertIn("Choose a rule", self.browser.run(SETTLED))


class LogPageOfTheExtension(LogPage):
    mode = "IsapiExtension"
    failed_target_status = 201  # the client already has the executed request's answer
    screenshot = "log-page-extension.png"


if __name__ == "__main__":
    unittest.main()
