"""A PostgreSQL server for end-to-end tests: a cluster of the test's own
(tests/support/test_postgres.sh: a free loopback port, an unprivileged
owner, stopped by its pid), and psql to look into it."""
import os
import subprocess
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                      "test_postgres.sh")
# Clusters are made from a template made once in this folder.
ROOT = os.environ.get("RAVLIN_PG_ROOT", os.path.join(tempfile.gettempdir(), "ravlin-pg-tests"))


class Postgres:
    def __init__(self):
        os.makedirs(ROOT, exist_ok=True)
        os.chmod(ROOT, 0o755)
        self.dir = tempfile.mkdtemp(prefix="e2e-", dir=ROOT)
        os.chmod(self.dir, 0o755)
        self.port = None

    def start(self):
        """Starts the server; again after stop, on the same port."""
        done = subprocess.run(["sh", SCRIPT, "start", self.dir], capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise RuntimeError("PostgreSQL did not start:\n" + done.stdout + done.stderr)
        self.port = int(done.stdout.split()[-1])
        return self

    def stop(self):
        subprocess.run(["sh", SCRIPT, "stop", self.dir], capture_output=True, timeout=60)

    def cleanup(self):
        self.stop()
        subprocess.run(["rm", "-rf", self.dir], timeout=60)

    def uri(self, database="postgres", user="ravlin", password=None):
        secret = f":{password}" if password else ""
        return f"postgresql://{user}{secret}@127.0.0.1:{self.port}/{database}"

    def sql(self, text, database="postgres"):
        """Runs text as the superuser; the rows, each a list of strings."""
        done = subprocess.run(["psql", self.uri(database), "-XAtq", "-v", "ON_ERROR_STOP=1",
                               "-F", "\t", "-c", text],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"psql: {text}: {done.stderr}")
        return [line.split("\t") for line in done.stdout.splitlines()]
