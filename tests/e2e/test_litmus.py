"""litmus, the WebDAV conformance suite, through ravlin with mirroring on:
it must pass exactly as against plain mod_dav, and afterwards the mirrors
hold what the served tree holds."""
import os
import re
import subprocess
import tempfile
import unittest

from httpd_harness import Httpd, RavlinSite, file_tree, make_dirs


def run_litmus(url):
    """litmus's per-suite summaries: {suite: (run, passed)} and its output."""
    with tempfile.TemporaryDirectory() as work:  # litmus writes its logs here
        done = subprocess.run(["litmus", url], cwd=work, capture_output=True, text=True,
                              timeout=90)
    output = done.stdout + done.stderr
    suites = {m.group(1): (int(m.group(2)), int(m.group(3)))
              for m in re.finditer(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed",
                                   output)}
    return suites, output


class Litmus(unittest.TestCase):
    def test_ravlin_passes_as_plain_mod_dav_and_mirrors_match(self):
        plain = Httpd("")
        self.addCleanup(plain.cleanup)
        make_dirs(plain.path("site", "docs"))
        plain.start()
        expected, plain_output = run_litmus(plain.url("/docs/"))
        plain.stop()
        self.assertTrue(expected, plain_output)

        site = RavlinSite("IsapiFilter").start()
        self.addCleanup(site.server.cleanup)
        suites, output = run_litmus(site.server.url("/docs/"))
        self.assertEqual(suites, expected, output)
        served = site.served("docs")
        for target in site.targets["docs"]:
            self.assertEqual(file_tree(target), served, target)
        # Every file-changing request litmus made left a successful row.
        failed = [r for r in site.rows() if r["StatusCode"] != 0]
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
