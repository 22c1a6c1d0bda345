"""Headless Chromium for end-to-end tests, driven through chromedriver's W3C
WebDriver interface (plain HTTP and JSON on a loopback port, so the standard
library is enough). Both programs come from Debian's chromium and
chromium-driver packages; the browser gets a fresh profile and reaches
nothing but the addresses a test opens."""
import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from httpd_harness import free_port

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# The element reference key of the W3C protocol.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class BrowserError(RuntimeError):
    pass


class Browser:
    """One browser session. Every wait is bounded; close() stops both
    programs by their pids."""

    def __init__(self, width=1280, height=1000):
        self.profile = tempfile.mkdtemp(prefix="ravlin-chromium-")
        self.port = free_port()
        self.log = open(os.path.join(self.profile, "chromedriver.log"), "w")
        self.driver = subprocess.Popen(
            [CHROMEDRIVER, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.session = None
        try:
            self._wait_for_driver()
            args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage",
                    f"--user-data-dir={os.path.join(self.profile, 'profile')}",
                    f"--window-size={width},{height}"]
            if os.geteuid() == 0:
                args.append("--no-sandbox")  # Chromium's sandbox refuses root
            answer = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "pageLoadStrategy": "normal",
                "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
                "timeouts": {"pageLoad": 60000, "script": 30000, "implicit": 0},
            }}}, timeout=90)
            self.session = answer["sessionId"]
        except BaseException:
            self.close()
            raise

    def _wait_for_driver(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.driver.poll() is not None:
                raise BrowserError("chromedriver exited: " + self.driver_log())
            try:
                if self._call("GET", "/status", timeout=2).get("ready"):
                    return
            except (OSError, BrowserError):
                pass
            time.sleep(0.1)
        raise BrowserError("chromedriver did not start: " + self.driver_log())

    def driver_log(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-4000:]

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                answer = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise BrowserError(f"{method} {path}: {e.code} {e.read()[:2000]!r}") from None
        return answer.get("value", answer)

    def _session_call(self, method, path, body=None, timeout=60):
        return self._call(method, f"/session/{self.session}{path}", body, timeout)

    def open(self, url):
        self._session_call("POST", "/url", {"url": url}, timeout=90)

    def url(self):
        return self._session_call("GET", "/url")

    def run(self, script, *args):
        """The value of a script's body run in the page (its arguments as
        arguments[0], ...)."""
        return self._session_call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait_for(self, script, *args, timeout=30):
        """Polls script until it returns a true value; returns that value."""
        deadline = time.time() + timeout
        while True:
            try:
                value = self.run(script, *args)
            except BrowserError:
                value = None  # a page between two documents, say
                if time.time() > deadline:
                    raise
            if value:
                return value
            if time.time() > deadline:
                raise BrowserError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def find(self, css):
        element = self._session_call("POST", "/element", {"using": "css selector", "value": css})
        if ELEMENT not in element:
            raise BrowserError(f"no element {css}: {element}")
        return element[ELEMENT]

    def clear(self, element):
        self._session_call("POST", f"/element/{element}/clear", {})

    def type(self, element, text):
        self._session_call("POST", f"/element/{element}/value", {"text": text})

    def click(self, element):
        self._session_call("POST", f"/element/{element}/click", {})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session_call("GET", "/screenshot")))

    def close(self):
        if self.session is not None:
            try:
                self._session_call("DELETE", "", timeout=30)
            except (OSError, BrowserError):
                pass
            self.session = None
        if self.driver.poll() is None:
            os.kill(self.driver.pid, signal.SIGTERM)
            try:
                self.driver.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.kill(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
        # A browser the session did not end is still in the driver's own
        # process group.
        try:
            os.killpg(self.driver.pid, signal.SIGKILL)
        except OSError:
            pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
