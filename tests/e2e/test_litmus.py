"""litmus, the WebDAV conformance suite, through ravlin on a rule with two
mirrors, compared with plain mod_dav: in both modes it passes exactly as plain
mod_dav, and afterwards the mirrors hold what the served tree holds."""
import re
import subprocess
import tempfile
import unittest

from httpd_harness import Httpd, RavlinSite, file_tree, make_dirs


def run_litmus(url):
    """({suite: (run, passed)}, names of failed tests, output)."""
    with tempfile.TemporaryDirectory() as work:  # litmus writes its logs here
        done = subprocess.run(["litmus", url], cwd=work, capture_output=True, text=True,
                              timeout=90)
    output = done.stdout + done.stderr
    suites = {m.group(1): (int(m.group(2)), int(m.group(3)))
              for m in re.finditer(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed",
                                   output)}
    failed = set(re.findall(r"^\s*\d+\.\s+(\w+)\.+ FAIL", output, re.M))
    return suites, failed, output


class Litmus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        plain = Httpd("")
        make_dirs(plain.path("site", "docs"))
        try:
            plain.start()
            cls.expected, _, cls.plain_output = run_litmus(plain.url("/docs/"))
        finally:
            plain.cleanup()

    def setUp(self):
        self.assertEqual(sum(run for run, _ in self.expected.values()), 104, self.plain_output)

    def site(self, mode):
        site = RavlinSite(mode).start()
        self.addCleanup(site.server.cleanup)
        return site

    def check_mode(self, mode):
        site = self.site(mode)
        suites, _, output = run_litmus(site.server.url("/docs/"))
        self.assertEqual(suites, self.expected, output)
        # In extension mode the client has its answer before the replication
        # of its request has run: the mirrors are compared once every
        # request has ended.
        site.server.stop(graceful=True)
        served = site.served("docs")
        for target in site.targets["docs"]:
            self.assertEqual(file_tree(target), served, target)
        self.assertEqual([r for r in site.rows() if r["StatusCode"]], [])

    def test_extension_mode_passes_as_plain_mod_dav_and_mirrors_match(self):
        self.check_mode("IsapiExtension")

    def test_filter_mode_passes_as_plain_mod_dav_and_mirrors_match(self):
        self.check_mode("IsapiFilter")


if __name__ == "__main__":
    unittest.main()
