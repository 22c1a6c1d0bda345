"""What an administrator sees: the settings check under "apache2 -t", the
start-up outcome once in the error log, and a line per refusal at info."""
import os
import shutil
import time
import unittest

from httpd_harness import RavlinSite

CHECK = os.environ.get("RAVLIN_CHECK", "")


def site_with(settings, log_level="warn"):
    """A ravlin site whose ravlin.setting is settings ($ROOT: the server's
    folder), with ravlin-check beside the library as the package installs it."""
    site = RavlinSite()
    site.server.log_level = log_level
    shutil.copy(CHECK, os.path.join(site.lib, "ravlin-check"))
    with open(os.path.join(site.lib, "ravlin.setting"), "w") as f:
        f.write(settings.replace("$ROOT", site.server.root))
    return site


def lines_with(site, text):
    """The error log's lines holding text, once there is one: the first child
    to start writes them, maybe just after another child answered."""
    deadline = time.time() + 5
    while True:
        log = site.server.read_error_log()
        found = [l for l in log.splitlines() if text in l]
        if found or time.time() > deadline:
            return found, log
        time.sleep(0.05)


SOUND = """<?xml version='1.0' encoding='utf-8'?>
<setting>
  <destination name='docs' continue_on_fail='false'>
    <target path='$ROOT/mirror/docs1'/>
  </destination>
  <destination name='ro'>
    <target path='$ROOT/mirror/ro'/>
    <permission mkcol='true' copy='false' move='false' put='true' delete='false'/>
  </destination>
  <logger src='$ROOT/log/ravlin.db' checkpath='/opcheck'/>
</setting>
"""


# The ten broken files: (in the sound file, replaced by, the cause the
# settings check gives, the cause the start-up gives in the error log).
BROKEN = [
    ("<permission ", "<permision ",
     "unknown element <permision> is ignored (did you mean permission?)", None),
    ("target path='$ROOT/mirror/docs1'", "target pth='$ROOT/mirror/docs1'",
     "unknown attribute pth of <target> is ignored (did you mean path?)", None),
    ("put='true'", "put='yes'", "<permission> put=\"yes\" is neither", None),
    ("continue_on_fail='false'", "continue_on_fail='yes'",
     "<destination> continue_on_fail=\"yes\" is neither", None),
    ("checkpath='/opcheck'", "checkpath='opcheck'",
     "checkpath \"opcheck\" does not begin with '/'", None),
    ("<destination name='ro'>", "<destination name='docs'>",
     "rule \"docs\" is defined again", None),
    ("$ROOT/mirror/docs1", "$ROOT/mirror/nowhere", "cannot be used: No such file",
     "is missing or not a folder"),
    ("  </destination>\n  <logger", "  <logger", "not well-formed XML: mismatched tag", None),
    ("<setting>", "<settings>", "the root element is <settings>", None),
    ("$ROOT/log/ravlin.db", "$ROOT/nolog/ravlin.db", "the module will not start",
     "unable to open database file (No such file or directory)"),
]


class ConfigTest(unittest.TestCase):
    def test_each_broken_file_fails_the_configuration_test_with_its_cause(self):
        for old, new, cause, _ in BROKEN:
            with self.subTest(cause):
                self.assertIn(old, SOUND)
                site = site_with(SOUND.replace(old, new))
                try:
                    code, output = site.server.check_config()
                    self.assertNotEqual(code, 0, output)
                    self.assertIn(cause, output)
                    self.assertIn("ravlin.setting:", output)
                finally:
                    site.server.cleanup()

    def test_sound_file_passes(self):
        site = site_with(SOUND)
        try:
            code, output = site.server.check_config()
            self.assertEqual(code, 0, output)
            self.assertIn("Syntax OK", output)
        finally:
            site.server.cleanup()

    def test_missing_file_fails(self):
        site = site_with(SOUND)
        try:
            os.remove(os.path.join(site.lib, "ravlin.setting"))
            code, output = site.server.check_config()
            self.assertNotEqual(code, 0, output)
            self.assertIn("cannot read the settings file: No such file or directory", output)
        finally:
            site.server.cleanup()


class StartUpReport(unittest.TestCase):
    def test_each_broken_file_is_reported_once_at_start_up(self):
        for old, new, cause, start_cause in BROKEN:
            start_cause = start_cause or cause
            with self.subTest(start_cause):
                site = site_with(SOUND.replace(old, new))
                try:
                    site.start()
                    told, log = lines_with(site, start_cause)
                    self.assertEqual(len(told), 1, log)
                    self.assertIn("[isapi_bridge:", told[0])
                finally:
                    site.server.cleanup()

    def test_failure_is_logged_once_with_its_reason(self):
        site = site_with(SOUND.replace("  </destination>\n  <logger", "  <logger"))
        try:
            site.start()
            status, _, _ = site.server.request("PUT", "/docs/a.txt", body=b"x")
            self.assertEqual(status, 500)
            failed, log = lines_with(site, "Ravlin failed to load (xml syntax)")
            self.assertEqual(len(failed), 1, log)
            self.assertIn(f"{site.lib}/ravlin.setting:10:3: not well-formed XML: mismatched tag",
                          failed[0])
            self.assertIn("[isapi_bridge:error]", failed[0])
        finally:
            site.server.cleanup()

    def test_success_warnings_and_refusals_reach_the_error_log(self):
        site = site_with(SOUND.replace("<destination name='docs' continue_on_fail='false'>",
                                       "<destination name='docs' continue_on_fail='no'>"),
                         log_level="warn isapi_bridge:info")
        try:
            site.start()
            status, _, _ = site.server.request("DELETE", "/ro/x.txt")
            self.assertEqual(status, 500)
            lines_with(site, "rule ro: targets")
            log = site.server.read_error_log()
            lines = log.splitlines()
            loaded = [l for l in lines if "Ravlin loaded successfully" in l]
            self.assertEqual(len(loaded), 1, log)
            self.assertIn("2 rule(s) docs, ro", loaded[0])
            self.assertEqual(len([l for l in lines if "rule ro: targets" in l and
                                  "permitted: MKCOL PUT; continue_on_fail false" in l]), 1, log)
            warned = [l for l in lines if "continue_on_fail=\"no\" is neither" in l]
            self.assertEqual(len(warned), 1, log)
            self.assertIn("[isapi_bridge:warn]", warned[0])
            refused = [l for l in lines if "refused: rule ro, DELETE /ro/x.txt" in l]
            self.assertEqual(len(refused), 1, log)
            self.assertIn("code 12005 (DELETE not permitted)", refused[0])
            self.assertIn("[isapi_bridge:info]", refused[0])
        finally:
            site.server.cleanup()


if __name__ == "__main__":
    unittest.main()
