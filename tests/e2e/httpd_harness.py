"""A real Apache httpd for end-to-end tests: a generated configuration under
a temporary folder, a free loopback port, started and stopped by its pid."""
import base64
import http.client
import os
import pwd
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

MODULES = "/usr/lib/apache2/modules"
APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
BRIDGE = os.environ.get("ISAPI_BRIDGE_MODULE", "")
STUB = os.environ.get("STUB_ISAPI_LIBRARY", "")
RAVLIN = os.environ.get("RAVLIN_LIBRARY", "")
IS_ROOT = os.geteuid() == 0
SERVER_USER = "www-data"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_owns(path):
    """Lets the worker processes write path (they run as www-data under root)."""
    if IS_ROOT:
        entry = pwd.getpwnam(SERVER_USER)
        os.chown(path, entry.pw_uid, entry.pw_gid)


def make_dirs(*paths, mode=None):
    for path in paths:
        os.makedirs(path, exist_ok=True)
        server_owns(path)
        if mode is not None:
            os.chmod(path, mode)


class Httpd:
    """One server. body is the configuration after the common part."""

    def __init__(self, body, env=None, keep_caps=False, log_level="warn", mpm=None):
        self.root = tempfile.mkdtemp(prefix="ravlin-e2e-")
        os.chmod(self.root, 0o755)
        self.port = free_port()
        self.site = os.path.join(self.root, "site")
        self.run = os.path.join(self.root, "run")
        make_dirs(self.site, self.run)
        self.error_log = os.path.join(self.root, "error.log")
        self.conf = os.path.join(self.root, "httpd.conf")
        self.env = dict(os.environ, **(env or {}))
        self.body = body
        self.keep_caps = keep_caps
        self.log_level = log_level
        # event (the default) or prefork; RAVLIN_E2E_MPM runs a whole suite
        # under another one.
        self.mpm = mpm or os.environ.get("RAVLIN_E2E_MPM", "event")
        self.process = None

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write_conf(self):
        modules = [f"mpm_{self.mpm}", "authz_core", "authn_core", "authn_file", "auth_basic",
                   "authz_user", "dav", "dav_fs"]
        lines = [
            f'ServerRoot "{self.root}"',
            f'DefaultRuntimeDir "{self.run}"',
            f'PidFile "{self.run}/httpd.pid"',
            f'ErrorLog "{self.error_log}"',
            f"LogLevel {self.log_level}",
            f"Listen 127.0.0.1:{self.port}",
            "ServerName 127.0.0.1",
        ]
        lines += [f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in modules]
        lines.append(f"LoadModule isapi_bridge_module {BRIDGE}")
        if IS_ROOT:
            lines += [f"User {SERVER_USER}", f"Group {SERVER_USER}"]
        if self.keep_caps:
            lines.append("IsapiKeepCapabilities On")
        lines += [
            f'DocumentRoot "{self.site}"',
            f'DavLockDB "{self.run}/davlock"',
            f'<Directory "{self.site}">',
            "  Dav On",
            "  Require all granted",
            "</Directory>",
            self.body.replace("@ROOT@", self.root),
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def check_config(self):
        """Runs a configuration test; returns (exit code, output)."""
        self.write_conf()
        done = subprocess.run([APACHE, "-t", "-f", self.conf], capture_output=True, text=True,
                              env=self.env, timeout=30)
        return done.returncode, done.stdout + done.stderr

    def start(self):
        self.write_conf()
        with open(self.path("stdout.log"), "w") as out:
            self.process = subprocess.Popen([APACHE, "-f", self.conf, "-DFOREGROUND"],
                                            stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                            start_new_session=True)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("httpd exited:\n" + self.read_error_log())
            # A whole answer, not just a connection: the parent accepts
            # connections before any child has started its libraries.
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                try:
                    connection.request("OPTIONS", "*")
                    connection.getresponse().read()
                    return self
                finally:
                    connection.close()
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("httpd did not answer:\n" + self.read_error_log())

    def stop(self, graceful=False):
        """Stops the server. Graceful: every request under way runs to its end
        first (the work a library does after the client has its answer
        included)."""
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGWINCH if graceful else signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def read_error_log(self):
        try:
            with open(self.error_log) as f:
                return f.read()
        except OSError:
            return ""

    def request(self, method, url, body=None, headers=None, user=None):
        """One request on a fresh connection: (status, headers dict, body bytes).
        The reason phrase is in the headers dict under ":reason"."""
        headers = dict(headers or {})
        if user is not None:
            token = base64.b64encode(f"{user[0]}:{user[1]}".encode()).decode()
            headers["Authorization"] = "Basic " + token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, url, body=body, headers=headers)
            response = conn.getresponse()
            head = dict(response.getheaders())
            head[":reason"] = response.reason
            return response.status, head, response.read()
        finally:
            conn.close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def log_rows(db):
    """The operation log's rows, oldest first, as dicts."""
    if not os.path.exists(db):
        return []
    with sqlite3.connect(db, timeout=30) as conn:
        conn.row_factory = sqlite3.Row
        # Rows keep the bytes clients sent, which need not be UTF-8.
        conn.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
        try:
            return [dict(r) for r in conn.execute("SELECT * FROM DistributionLog ORDER BY ID")]
        except sqlite3.OperationalError:
            return []


def file_tree(top):
    """Every file and folder under top: {relative path: bytes, or None for a folder}."""
    tree = {}
    for folder, dirs, files in os.walk(top):
        for d in dirs:
            tree[os.path.relpath(os.path.join(folder, d), top)] = None
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, top)] = f.read()
    return tree


class RavlinSite:
    """ravlin under a server: its library copy with ravlin.setting beside it,
    the served folders of three rules and their mirrors, the log database.
      docs    two targets, everything permitted
      ro      one target, only PUT and MKCOL permitted
      broken  one target that does not exist
    """

    def __init__(self, mode="IsapiFilter", logger=None, keep_caps=False, extra="", mpm=None):
        self.server = Httpd("", keep_caps=keep_caps, mpm=mpm)
        root = self.server.root
        self.lib = os.path.join(root, "lib")
        self.mirrors = os.path.join(root, "mirror")
        self.db = os.path.join(root, "log", "ravlin.db")
        self.targets = {"docs": [os.path.join(self.mirrors, "docs1"),
                                 os.path.join(self.mirrors, "docs2")],
                        "ro": [os.path.join(self.mirrors, "ro")]}
        make_dirs(self.lib)
        make_dirs(self.mirrors, *self.targets["docs"], *self.targets["ro"],
                  *[os.path.join(self.server.site, r) for r in ("docs", "ro", "broken")],
                  mode=0o777)
        # The log is written as the server only (rows are written after a
        # request's impersonation ends): its folder belongs to the worker
        # and no one else may write there. The module creates the database.
        make_dirs(os.path.dirname(self.db), mode=0o750)
        shutil.copy(RAVLIN, os.path.join(self.lib, "ravlin.so"))
        logger_line = logger or f"<logger src='{self.db}' checkpath='/opcheck' checkenc='utf-8'/>"
        settings = f"""<?xml version='1.0' encoding='utf-8'?>
<setting>
  <destination name='docs' continue_on_fail='false'>
    <target path='{self.targets["docs"][0]}'/>
    <target path='{self.targets["docs"][1]}'/>
  </destination>
  <destination name='ro'>
    <target path='{self.targets["ro"][0]}'/>
    <permission mkcol='true' copy='false' move='false' put='true' delete='false'/>
  </destination>
  <destination name='broken'>
    <target path='{os.path.join(root, "no-such-folder")}'/>
  </destination>
  {logger_line}
</setting>
"""
        with open(os.path.join(self.lib, "ravlin.setting"), "w") as f:
            f.write(settings)
        self.server.body = f'{mode} "{self.lib}/ravlin.so"\n{extra}'

    def start(self):
        self.server.start()
        return self

    def rows(self):
        return log_rows(self.db)

    def served(self, rule):
        return file_tree(os.path.join(self.server.site, rule))
