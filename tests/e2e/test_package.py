"""The Debian package on this machine: installed with dpkg -i, enabled with
a2enmod, checked by apache2ctl configtest, serving a site with mirrors on a
loopback port, then purged without a trace but the operation log, which a
reinstall finds again."""
import fcntl
import os
import shutil
import subprocess
import time
import unittest

import httpd_harness
from httpd_harness import Httpd, make_dirs

DEB = os.environ.get("RAVLIN_DEB", "")
ENABLED = "/etc/apache2/mods-enabled"


def run(*command):
    # dpkg refuses at once while another dpkg runs (an upgrade, a test in
    # another checkout): wait for it, a minute at most.
    deadline = time.monotonic() + 60
    while True:
        done = subprocess.run(list(command), capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        output = done.stdout + done.stderr
        if "dpkg frontend lock" not in output or time.monotonic() > deadline:
            return done.returncode, output
        time.sleep(0.5)


def enabled(module):
    return os.path.exists(os.path.join(ENABLED, module + ".load"))


def machine_lock(path="/run/lock/ravlin-package-test.lock", seconds=120):
    """The package is installed machine-wide: two test runs on one machine
    (two checkouts) take turns instead of purging each other's install."""
    handle = open(path, "w")
    deadline = time.monotonic() + seconds
    while True:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return handle
        except BlockingIOError:
            if time.monotonic() > deadline:
                handle.close()
                raise
            time.sleep(0.5)


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
class Package(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(DEB), f"no package at {DEB!r}")
        self.lock = machine_lock()
        self.addCleanup(self.lock.close)
        # a2enmod enables what the module depends on; what was off before is
        # switched off again at the end.
        self.was_enabled = {m: enabled(m) for m in ("dav", "dav_fs")}
        self.had_log_folder = os.path.exists("/var/lib/ravlin")
        self.server = None

    def tearDown(self):
        if self.server is not None:
            self.server.cleanup()
        run("dpkg", "--purge", "ravlin")
        if not self.had_log_folder:
            shutil.rmtree("/var/lib/ravlin", ignore_errors=True)
        for module, was in self.was_enabled.items():
            if not was and enabled(module):
                run("a2dismod", "-q", "-f", module)

    def test_install_enable_check_serve_purge(self):
        code, output = run("dpkg-deb", "-f", DEB, "Suggests")
        self.assertEqual(output.strip(), "sqlite3, libpq5")
        code, output = run("dpkg", "-i", DEB)
        self.assertEqual(code, 0, output)
        for path in ("/usr/lib/ravlin/ravlin.so", "/usr/lib/ravlin/ravlin.setting",
                     "/etc/ravlin/ravlin.setting", "/usr/lib/apache2/modules/mod_isapi_bridge.so",
                     "/etc/apache2/mods-available/isapi_bridge.load",
                     "/etc/apache2/mods-available/isapi_bridge.conf", "/usr/bin/ravlin-check",
                     "/usr/bin/ravlin-sync",
                     "/usr/share/doc/ravlin/copyright", "/var/lib/ravlin"):
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual(os.path.realpath("/usr/lib/ravlin/ravlin.setting"),
                         "/etc/ravlin/ravlin.setting")

        code, output = run("a2enmod", "isapi_bridge")
        self.assertEqual(code, 0, output)
        self.assertTrue(enabled("isapi_bridge"))
        code, output = run("apache2ctl", "configtest")
        self.assertEqual(code, 0, output)
        self.assertIn("Syntax OK", output)

        # A site whose rule docs mirrors into two folders; the settings are
        # the package's conffile, the log its folder under /var/lib.
        server = self.server = Httpd("")
        mirrors = [server.path("mirror", "m1"), server.path("mirror", "m2")]
        make_dirs(server.path("mirror"), *mirrors, os.path.join(server.site, "docs"), mode=0o777)
        settings = f"""<?xml version='1.0' encoding='utf-8'?>
<setting>
  <destination name='docs'>
    <target path='{mirrors[0]}'/>
    <target path='{mirrors[1]}'/>
    <permission mkcol='true' copy='true' move='true' put='true' delete='false'/>
  </destination>
  <logger src='/var/lib/ravlin/ravlin.db' checkpath='/opcheck'/>
</setting>
"""
        with open("/etc/ravlin/ravlin.setting", "w") as f:
            f.write(settings)
        code, output = run("ravlin-check")
        self.assertEqual(code, 0, output)
        with open(os.path.join(ENABLED, "isapi_bridge.load")) as f:
            self.assertIn("/usr/lib/apache2/modules/mod_isapi_bridge.so", f.read())
        httpd_harness.BRIDGE = "/usr/lib/apache2/modules/mod_isapi_bridge.so"
        server.body = "IsapiFilter /usr/lib/ravlin/ravlin.so\n"
        code, output = server.check_config()
        self.assertEqual(code, 0, output)
        server.start()
        status, _, _ = server.request("PUT", "/docs/a.txt", body=b"mirrored")
        self.assertEqual(status, 201)
        for mirror in mirrors:
            with open(os.path.join(mirror, "a.txt"), "rb") as f:
                self.assertEqual(f.read(), b"mirrored")
        status, _, _ = server.request("DELETE", "/docs/a.txt")
        self.assertEqual(status, 500)
        status, _, body = server.request("GET", "/opcheck?command=log&dn=docs&ss=1&se=1&ps=50")
        self.assertEqual(status, 200)
        self.assertIn(b"12005", body)
        server.stop()

        code, purged = run("dpkg", "--purge", "ravlin")
        self.assertEqual(code, 0, purged)
        for path in ("/usr/lib/ravlin", "/etc/ravlin", "/usr/bin/ravlin-check",
                     "/usr/lib/apache2/modules/mod_isapi_bridge.so",
                     "/etc/apache2/mods-available/isapi_bridge.load"):
            self.assertFalse(os.path.lexists(path), path)
        self.assertFalse(enabled("isapi_bridge"))
        code, output = run("dpkg-query", "-W", "ravlin")
        self.assertNotEqual(code, 0, output)
        # The audit log stays, and the purge says where.
        self.assertIn("the operation log in /var/lib/ravlin is kept", purged)
        self.assertTrue(os.path.isfile("/var/lib/ravlin/ravlin.db"))

        # A reinstall finds it: its rows are listed again.
        code, output = run("dpkg", "-i", DEB)
        self.assertEqual(code, 0, output)
        with open("/etc/ravlin/ravlin.setting", "w") as f:
            f.write(settings)
        server.start()
        status, _, body = server.request("GET", "/opcheck?command=log&dn=docs&ss=1&se=1&ps=50")
        self.assertEqual(status, 200)
        self.assertIn(b"12005", body)
        server.stop()


if __name__ == "__main__":
    unittest.main()
