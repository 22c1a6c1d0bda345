"""litmus, the WebDAV conformance suite, through ravlin on a rule with two
mirrors, compared with plain mod_dav.

Extension mode passes exactly as plain mod_dav, and afterwards the mirrors
hold what the served tree holds. Filter mode differs in three copymove tests,
by design of the mirroring: a COPY of a file onto an existing collection and
a MOVE onto an existing name (Overwrite: T) succeed on the server, but the
mirror's plain file copy and move do not replace what is there, so the filter
answers 500 and logs the failure; litmus then stops after that suite."""
import re
import subprocess
import tempfile
import unittest

from httpd_harness import Httpd, RavlinSite, file_tree, make_dirs

OVERWRITING_TESTS = {"copy_overwrite", "move", "move_coll"}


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

    def test_extension_mode_passes_as_plain_mod_dav_and_mirrors_match(self):
        site = self.site("IsapiExtension")
        suites, _, output = run_litmus(site.server.url("/docs/"))
        self.assertEqual(suites, self.expected, output)
        served = site.served("docs")
        for target in site.targets["docs"]:
            self.assertEqual(file_tree(target), served, target)

    def test_filter_mode_fails_only_the_overwriting_copy_and_moves(self):
        site = self.site("IsapiFilter")
        suites, failed, output = run_litmus(site.server.url("/docs/"))
        self.assertLessEqual(failed, OVERWRITING_TESTS, output)
        failures = {(r["Method"], r["StatusCode"]) for r in site.rows() if r["StatusCode"]}
        if not failed:
            self.assertEqual(suites, self.expected, output)
            return
        self.assertEqual(suites["basic"], self.expected["basic"])
        run, passed = suites["copymove"]
        self.assertEqual((run, passed), (self.expected["copymove"][0], run - len(failed)))
        self.assertTrue(failures)
        self.assertLessEqual(failures, {("COPY", 22003), ("MOVE", 22004)})

if __name__ == "__main__":
    unittest.main()
