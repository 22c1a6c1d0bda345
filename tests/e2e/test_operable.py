"""What an administrator sees: the settings check under "apache2 -t", the
start-up outcome once in the error log, and a line per refusal at info; a
typo that fails closed at every start; refusals clients understand."""
import json
import os
import shutil
import subprocess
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


# The broken files: (in the sound file, replaced by, the cause the settings
# check gives, the cause the start-up gives in the error log).
BROKEN = [
    ("<permission ", "<permision ",
     "unknown element <permision> (did you mean permission?): rule ro refuses every change "
     "until this is fixed", None),
    ("target path='$ROOT/mirror/docs1'", "target pth='$ROOT/mirror/docs1'",
     "unknown attribute pth of <target> (did you mean path?): rule docs refuses", None),
    ("put='true'", "put='yes'", "<permission> put=\"yes\" is neither", None),
    ("continue_on_fail='false'", "continue_on_fail='yes'",
     "<destination> continue_on_fail=\"yes\" is neither", None),
    ("checkpath='/opcheck'", "checkpath='opcheck'",
     "checkpath \"opcheck\" does not begin with '/'", None),
    ("<destination name='ro'>", "<destination name='docs'>",
     "rule \"docs\" is defined again", None),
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

    def test_a_mirror_share_that_is_down_is_a_warning(self):
        """A target folder that is missing (a network share not mounted) must
        not fail the test: apache2ctl graceful runs it first, and the whole
        server, unrelated sites included, could not reload."""
        site = site_with(SOUND.replace("$ROOT/mirror/docs1", "$ROOT/share-down/docs"))
        try:
            code, output = site.server.check_config()
            self.assertEqual(code, 0, output)
            self.assertIn("warning: rule docs: target", output)
            self.assertIn("cannot be used: No such file or directory; its mirrors fail until it "
                          "is back", output)
            self.assertIn("Syntax OK", output)
            # ravlin-check alone keeps it an error.
            alone = subprocess.run([CHECK, os.path.join(site.lib, "ravlin.setting")],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(alone.returncode, 2, alone.stdout)
            # Meanwhile the rule's requests fail in that target, as always.
            site.start()
            status, _, _ = site.server.request("PUT", "/docs/a.txt", body=b"x")
            self.assertEqual(status, 500)
            self.assertEqual(site.server.request("PUT", "/ro/a.txt", body=b"x")[0], 201)
        finally:
            site.server.cleanup()

    def test_the_check_runs_as_the_workers_user_and_only_beside_the_library(self):
        """The test runs as root: the check beside the library runs as the
        workers' user; a program of the same name on PATH is never run."""
        site = site_with(SOUND)
        try:
            spy = os.path.join(site.server.root, "bin")
            os.makedirs(spy)
            with open(os.path.join(spy, "ravlin-check"), "w") as f:
                f.write("#!/bin/sh\necho PATH-CHECK-RAN\nexit 2\n")
            os.chmod(os.path.join(spy, "ravlin-check"), 0o755)
            beside = os.path.join(site.lib, "ravlin-check")
            shutil.move(beside, beside + ".real")
            with open(beside, "w") as f:
                f.write(f"#!/bin/sh\necho \"check ran as $(id -un)\"\nexec {beside}.real \"$@\"\n")
            os.chmod(beside, 0o755)
            site.server.env["PATH"] = spy + ":" + os.environ.get("PATH", "")
            code, output = site.server.check_config()
            self.assertEqual(code, 0, output)
            if os.geteuid() == 0:
                self.assertIn("check ran as www-data", output)
            os.remove(beside)
            code, output = site.server.check_config()
            self.assertEqual(code, 0, output)
            self.assertNotIn("PATH-CHECK-RAN", output)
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

    def test_a_start_is_one_notice_at_the_default_log_level(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm):
                site = site_with(SOUND)
                site.server.mpm = mpm
                try:
                    site.start()
                    lines_with(site, "Ravlin loaded successfully")
                    time.sleep(0.5)  # the other children have started too
                    log = site.server.read_error_log()
                    ours = [l for l in log.splitlines() if "[isapi_bridge:" in l]
                    self.assertEqual(len(ours), 1, log)
                    self.assertIn("[isapi_bridge:notice]", ours[0])
                    self.assertIn(f"{site.lib}/ravlin.setting: 2 rule(s) docs, ro; operation log "
                                  f"{site.db}; command URL /opcheck", ours[0])
                finally:
                    site.server.cleanup()

    def test_success_warnings_and_refusals_reach_the_error_log(self):
        site = site_with(SOUND.replace("checkpath='/opcheck'",
                                       "checkpath='/opcheck' journal='no'"),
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
            warned = [l for l in lines if "journal=\"no\" is none of" in l]
            self.assertEqual(len(warned), 1, log)
            self.assertIn("[isapi_bridge:warn]", warned[0])
            refused = [l for l in lines if "refused: rule ro, DELETE /ro/x.txt" in l]
            self.assertEqual(len(refused), 1, log)
            self.assertIn("code 12005 (DELETE not permitted)", refused[0])
            self.assertIn("[isapi_bridge:info]", refused[0])
        finally:
            site.server.cleanup()


class FailClosed(unittest.TestCase):
    """A typo in a rule refuses that rule's changes at every start (a cold
    start as systemd and a reboot do it, not only under configtest); the
    other rules serve as before; reads pass."""

    def test_a_typo_refuses_its_rule_at_a_cold_start(self):
        site = site_with(SOUND)
        try:
            # The file the administrator edits lies elsewhere; a link stands
            # beside the library, as the Debian package has it.
            edited = os.path.join(site.server.root, "etc", "ravlin.setting")
            os.makedirs(os.path.dirname(edited))
            shutil.move(os.path.join(site.lib, "ravlin.setting"), edited)
            os.symlink(edited, os.path.join(site.lib, "ravlin.setting"))
            docs = os.path.join(site.server.site, "docs")
            for folder in (docs, *site.targets["docs"]):
                with open(os.path.join(folder, "keep.txt"), "w") as f:
                    f.write("kept")
            site.start()
            self.assertEqual(site.server.request("DELETE", "/docs/gone.txt")[0], 404)
            site.server.stop()
            with open(edited) as f:
                text = f.read()
            with open(edited, "w") as f:
                f.write(text.replace("<target path='$ROOT/mirror/docs1'/>".replace(
                    "$ROOT", site.server.root),
                    f"<target path='{site.targets['docs'][0]}'/>\n"
                    "    <permision delete='false'/>"))
            site.start()  # stop; start
            self.assertEqual(site.server.request("DELETE", "/docs/keep.txt")[0], 500)
            self.assertEqual(site.server.request("PUT", "/docs/new.txt", body=b"n")[0], 500)
            self.assertEqual(site.server.request("GET", "/docs/keep.txt")[0], 200)
            self.assertEqual(site.server.request("PUT", "/ro/a.txt", body=b"a")[0], 201)
            self.assertTrue(os.path.exists(os.path.join(docs, "keep.txt")))
            self.assertEqual(site.served("docs"), {"keep.txt": b"kept"})
            self.assertEqual([(r["Method"], r["URI"], r["StatusCode"]) for r in site.rows()],
                             [("DELETE", "/docs/keep.txt", 12005),
                              ("PUT", "/docs/new.txt", 12004), ("PUT", "/ro/a.txt", 0)])
            told, log = lines_with(site, "unknown element <permision>")
            self.assertEqual(len(told), 1, log)
            self.assertIn("[isapi_bridge:error]", told[0])
            self.assertIn(f"{edited}:5:5: unknown element <permision> (did you mean "
                          "permission?): rule docs refuses every change until this is fixed",
                          told[0])
            self.assertNotIn(f"{site.lib}/ravlin.setting", log)
        finally:
            site.server.cleanup()


class Refusal403(unittest.TestCase):
    """<setting refusal='403'>: clients take the answer for a refusal and do
    not retry it."""

    def site(self):
        site = site_with(SOUND.replace("<setting>", "<setting refusal='403'>"))
        with open(os.path.join(site.server.site, "ro", "x.txt"), "w") as f:
            f.write("x")
        return site.start()

    def test_curl_reads_the_rule_and_the_reason(self):
        site = self.site()
        try:
            done = subprocess.run(["curl", "-s", "-i", "-X", "DELETE",
                                   site.server.url("/ro/x.txt")],
                                  capture_output=True, timeout=30)
            head, _, body = done.stdout.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 403 Forbidden"), head)
            self.assertIn(b"Content-Type: text/plain; charset=utf-8", head)
            self.assertEqual(body, b"Refused by rule ro: DELETE not permitted\n")
            self.assertEqual(len(site.rows()), 1)
        finally:
            site.server.cleanup()

    @unittest.skipUnless(shutil.which("rclone"), "rclone is not installed")
    def test_rclone_gives_up_at_once(self):
        site = self.site()
        try:
            remote = f":webdav,url='{site.server.url('/')}':"
            started = time.monotonic()
            done = subprocess.run(["rclone", "delete", "--config", "/dev/null",
                                   remote + "ro/x.txt"], capture_output=True, text=True,
                                  timeout=120)
            elapsed = time.monotonic() - started
            self.assertNotEqual(done.returncode, 0, done.stderr)
            self.assertIn("403", done.stderr)
            # Each of rclone's whole-command attempts (--retries 3) asks
            # once; a 500 was retried ten times in each, with back-off.
            self.assertLess(elapsed, 10, done.stderr)
            self.assertLessEqual(len(site.rows()), 3, site.rows())
            self.assertTrue(os.path.exists(os.path.join(site.server.site, "ro", "x.txt")))
        finally:
            site.server.cleanup()


class Health(unittest.TestCase):
    """command=health, as a monitor reads it: 200 while every target can be
    written by the workers and the log is open, 503 with what is wrong."""

    def test_a_target_down_and_back(self):
        site = site_with(SOUND)
        try:
            share = site.targets["docs"][0]
            site.start()
            url = site.server.url("/opcheck?command=health")

            def health():
                done = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", url],
                                      capture_output=True, text=True, timeout=30)
                body, _, code = done.stdout.rpartition("\n")
                return int(code), json.loads(body)

            code, answer = health()
            self.assertEqual((code, answer["status"]), (200, "ok"), answer)
            self.assertTrue(answer["log"]["open"])
            shutil.rmtree(share)  # the share goes away
            site.server.request("PUT", "/docs/a.txt", body=b"x")
            code, answer = health()
            self.assertEqual((code, answer["status"]), (503, "failing"), answer)
            docs = [r for r in answer["rules"] if r["name"] == "docs"][0]
            down = [t for t in docs["targets"] if t["path"] == share][0]
            self.assertFalse(down["present"])
            self.assertEqual(down["problem"], "cannot be opened: No such file or directory")
            os.makedirs(share)  # and comes back
            os.chmod(share, 0o777)
            code, answer = health()
            self.assertEqual(code, 200, answer)
            self.assertEqual(os.listdir(share), [])  # the probe left nothing
        finally:
            site.server.cleanup()


if __name__ == "__main__":
    unittest.main()
