#!/usr/bin/env python3
"""Benchmark: Apache httpd with mod_dav alone against mod_dav + ravlin as
filter (3 mirror targets), over loopback, on file systems made for the run.

For each file system (a 4 GiB image, loop-mounted, removed afterwards):

  4 KiB PUTs, 1 and 4 clients       requests/s, ravlin / mod_dav
  1 MiB PUTs, 1 client              MB/s, ravlin / mod_dav
  COPY of a folder of 1,000 files   time, ravlin / mod_dav (10 folders of
                                    100 files of 4 KiB, Depth infinity)
  log on / log off, 4 KiB PUTs at   requests/s of the log in WAL with
  1, 4 and 16 clients               synchronous full and normal

Every configuration runs in every round, one series after the other, in an
order rotated from round to round; a ratio is taken within a round, and the
table gives the median of the rounds' ratios with their min-max spread.
Run after building, as root (loop mounts):

  python3 bench/e2e_bench.py [--build build] [--before OTHER_BUILD]
                             [--fs ext4,xfs,btrfs] [--rounds 10]

  --before OTHER_BUILD   adds that build's ravlin.so (3 targets, log off) to
                         the same rounds, and a column of this build's rate
                         over that one's: a change against before it
  --fs LIST              file systems; "tmp" runs in TMPDIR as it is
  --only LIST            workloads: small1,small4,big,tree,log,copies
                         (copies: bench/copy_bench.cpp on each file system,
                         one file copied by each way the kernel offers)
  --mpm prefork          the prefork MPM instead of event
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

WORKLOADS = ["small1", "small4", "big", "tree", "log", "copies"]
SERVED = ["small1", "small4", "big", "tree", "log"]
LOG_CLIENTS = [1, 4, 16]
TREE_FOLDERS, TREE_FILES = 10, 100


def configure(build):
    os.environ.setdefault("ISAPI_BRIDGE_MODULE", os.path.join(build, "mod_isapi_bridge.so"))
    os.environ.setdefault("RAVLIN_LIBRARY", os.path.join(build, "ravlin.so"))


# --- a client that does nothing but send requests and read the answers ---

class Connection:
    """One keep-alive connection speaking just enough HTTP/1.1: the answer's
    body is read by Content-Length or chunks, and dropped."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buffer = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None

    def request(self, method, path, body=b"", headers=()):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=300)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.buffer = b""
        head = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1",
                f"Content-Length: {len(body)}"] + [f"{k}: {v}" for k, v in headers]
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        if body:
            self.sock.sendall(body)
        status, close = self.read_answer()
        if close:
            self.close()
        return status

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed the connection")
        self.buffer += data

    def read_answer(self):
        while b"\r\n\r\n" not in self.buffer:
            self.fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip().lower()
        if "content-length" in fields:
            self.skip(int(fields["content-length"]))
        elif fields.get("transfer-encoding") == "chunked":
            while True:
                while b"\r\n" not in self.buffer:
                    self.fill()
                size_line, self.buffer = self.buffer.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                self.skip(size + 2)
                if size == 0:
                    break
        return status, fields.get("connection") == "close"

    def skip(self, count):
        while len(self.buffer) < count:
            self.fill()
        self.buffer = self.buffer[count:]


def expect(status, what):
    if not 200 <= status < 300:
        raise RuntimeError(f"{what} answered {status}")


def put_series(port, folder, tag, count, body):
    conn = Connection(port)
    try:
        for n in range(count):
            expect(conn.request("PUT", f"{folder}/{tag}-{n}.bin", body), "PUT")
    finally:
        conn.close()


def puts(port, folder, clients, total, body):
    """Seconds for total PUTs of body by clients threads, a name each."""
    errors = []

    def client(t):
        try:
            put_series(port, folder, f"c{t}", total // clients, body)
        except Exception as e:  # reported after the join
            errors.append(e)

    workers = [threading.Thread(target=client, args=(t,)) for t in range(clients)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


# --- the servers ---

class Server:
    """One httpd on its own tree: plain mod_dav (targets None) or ravlin as
    filter with targets mirrors and a log (None: off; else its synchronous)."""

    def __init__(self, name, mpm, targets=None, log=None, library=None):
        import httpd_harness as h
        self.h = h
        self.name = name
        self.server = h.Httpd("")
        self.mirrors = []
        h.make_dirs(self.server.path("site", "bench"))
        if targets is not None:
            lib = self.server.path("lib")
            h.make_dirs(lib, self.server.path("mirror"), self.server.path("log"))
            self.mirrors = [self.server.path("mirror", f"t{i}") for i in range(targets)]
            h.make_dirs(*self.mirrors)
            shutil.copy(library or h.RAVLIN, os.path.join(lib, "ravlin.so"))
            lines = "".join(f"<target path='{m}'/>" for m in self.mirrors)
            logger = "" if log is None else (
                f"<logger src='{self.server.path('log', 'ravlin.db')}' journal='wal' "
                f"synchronous='{log}'/>")
            with open(os.path.join(lib, "ravlin.setting"), "w") as f:
                f.write(f"<setting><destination name='bench'>{lines}</destination>"
                        f"{logger}</setting>")
            self.server.body = f'IsapiFilter "{lib}/ravlin.so"'
        if mpm != "event":
            original = self.server.write_conf

            def write_conf():
                original()
                with open(self.server.conf) as f:
                    text = f.read().replace("mpm_event", f"mpm_{mpm}")
                with open(self.server.conf, "w") as f:
                    f.write(text)

            self.server.write_conf = write_conf

    @property
    def port(self):
        return self.server.port

    def trees(self):
        """The served tree and every mirror: where the same relative path lies."""
        return [self.server.path("site", "bench")] + self.mirrors

    def plant_tree(self, name):
        """The folder COPY's source, in the served tree and every mirror."""
        body = os.urandom(4096)
        for top in self.trees():
            for d in range(TREE_FOLDERS):
                folder = os.path.join(top, name, f"d{d}")
                os.makedirs(folder)
                for i in range(TREE_FILES):
                    with open(os.path.join(folder, f"f{i}"), "wb") as f:
                        f.write(body)
            for folder, dirs, files in os.walk(os.path.join(top, name)):
                self.h.server_owns(folder)
                for entry in files:
                    self.h.server_owns(os.path.join(folder, entry))

    def remove(self, name):
        for top in self.trees():
            shutil.rmtree(os.path.join(top, name), ignore_errors=True)


# --- the workloads: one series of one configuration, its figure ---

def folder_for(server, round_number, workload):
    """A fresh folder for one series, made through the server (not timed)."""
    name = f"r{round_number}-{workload}"
    conn = Connection(server.port)
    try:
        expect(conn.request("MKCOL", f"/bench/{name}/"), f"MKCOL on {server.name}")
    finally:
        conn.close()
    return name


def run_series(server, workload, round_number, args):
    """Higher is better for rates; the tree's figure is milliseconds (lower)."""
    name = folder_for(server, round_number, workload)
    try:
        if workload == "tree":
            conn = Connection(server.port)
            try:
                start = time.perf_counter()
                expect(conn.request("COPY", "/bench/tree", headers=[
                    ("Destination", f"http://127.0.0.1:{server.port}/bench/{name}/tree"),
                    ("Depth", "infinity"), ("Overwrite", "F")]), "COPY")
                return (time.perf_counter() - start) * 1000
            finally:
                conn.close()
        if workload == "big":
            body = os.urandom(1 << 20)
            return args.big * len(body) / puts(server.port, f"/bench/{name}", 1, args.big,
                                               body) / 1e6
        clients = int(workload[len("small"):] if workload.startswith("small") else workload[3:])
        total = max(args.requests, 25 * clients)
        return total / puts(server.port, f"/bench/{name}", clients, total, os.urandom(4096))
    finally:
        server.remove(name)


# --- rounds and ratios ---

def rotated(items, n):
    n %= len(items)
    return items[n:] + items[:n]


def spread(values):
    return f"{statistics.median(values):5.2f} ({min(values):.2f}-{max(values):.2f})"


def bench_file_system(args, fs):
    ravlin = Server("ravlin", args.mpm, targets=3)
    servers = [Server("mod_dav", args.mpm), ravlin]
    if args.before:
        servers.append(Server("before", args.mpm, targets=3,
                              library=os.path.join(args.before, "ravlin.so")))
    log_servers = []
    if "log" in args.only:
        log_servers = [ravlin, Server("full", args.mpm, targets=3, log="full"),
                       Server("normal", args.mpm, targets=3, log="normal")]
        servers += log_servers[1:]
    series = [(w, [s for s in servers if s.name in ("mod_dav", "ravlin", "before")])
              for w in WORKLOADS if w in args.only and w != "log"]
    series += [(f"log{c}", log_servers) for c in LOG_CLIENTS if log_servers]
    samples = {(w, s.name): [] for w, group in series for s in group}
    try:
        for s in servers:
            s.server.start()
            put_series(s.port, "/bench", "warm", 20, os.urandom(4096))  # children, log open
        if "tree" in args.only:
            for s in servers[:3]:
                if s.name in ("mod_dav", "ravlin", "before"):
                    s.plant_tree("tree")
        os.sync()
        for round_number in range(args.rounds):
            for workload, group in series:
                for s in rotated(group, round_number):
                    samples[(workload, s.name)].append(run_series(s, workload, round_number, args))
            print(f"  {fs}: round {round_number + 1} of {args.rounds}", file=sys.stderr)
    finally:
        for s in servers:
            s.server.cleanup()
    report(fs, args, series, samples)


def report(fs, args, series, samples):
    labels = {"small1": "4 KiB PUT, 1 client", "small4": "4 KiB PUT, 4 clients",
              "big": "1 MiB PUT, 1 client", "tree": "COPY 1,000 files (time x)"}
    others = ["ravlin"] + (["before"] if args.before else [])
    print(f"\n{fs}, {args.mpm} MPM, {args.rounds} rounds: median (min-max) of the rounds' ratios")
    against = ["ravlin / before"] if args.before else []
    print(f"{'':30}" + "".join(f"{n + ' / mod_dav':>24}" for n in others) +
          "".join(f"{n:>24}" for n in against) + f"{'mod_dav':>14}")
    for workload, group in series:
        if workload.startswith("log"):
            continue
        base = samples[(workload, "mod_dav")]
        unit = {"small1": "req/s", "small4": "req/s", "big": "MB/s", "tree": "ms"}[workload]
        cells = ""
        for name in others:
            per_round = [x / b for x, b in zip(samples[(workload, name)], base)]
            cells += f"{spread(per_round):>24}"
        if args.before:
            # The change itself: this build against the other in each round.
            mine, theirs = samples[(workload, "ravlin")], samples[(workload, "before")]
            cells += f"{spread([x / b for x, b in zip(mine, theirs)]):>24}"
        print(f"{labels[workload]:30}{cells}{statistics.median(base):9.1f} {unit}")
    logs = [w for w, _ in series if w.startswith("log")]
    if logs:
        print(f"{'log on / log off, 4 KiB PUT':30}{'synchronous=full':>24}{'normal':>24}"
              f"{'log off':>14}")
        for workload in logs:
            off = samples[(workload, "ravlin")]
            cells = "".join(
                f"{spread([x / b for x, b in zip(samples[(workload, n)], off)]):>24}"
                for n in ("full", "normal"))
            clients = workload[3:]
            print(f"{'  ' + clients + ' client' + ('s' if clients != '1' else ''):30}{cells}"
                  f"{statistics.median(off):9.1f} req/s")
    sys.stdout.flush()


class scratch_file_system:
    """A file system image of 4 GiB, loop-mounted, as TMPDIR for the
    servers' trees; unmounted and removed again afterwards."""

    MKFS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"],
            "btrfs": ["mkfs.btrfs", "-q", "-f"]}

    def __init__(self, kind):
        self.kind = kind
        self.base = None
        self.mounted = False

    def __enter__(self):
        if self.kind == "tmp":
            return self
        self.base = tempfile.mkdtemp(prefix="ravlin-bench-fs-")
        os.chmod(self.base, 0o755)  # the workers' user walks through it
        image, self.mount = os.path.join(self.base, "fs.img"), os.path.join(self.base, "mnt")
        os.makedirs(self.mount)
        try:
            with open(image, "wb") as f:
                f.truncate(4 << 30)
            subprocess.run(self.MKFS[self.kind] + [image], check=True)
            subprocess.run(["mount", "-o", "loop", image, self.mount], check=True)
            self.mounted = True
        except BaseException:
            self.__exit__()
            raise
        os.chmod(self.mount, 0o777)
        self.saved = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.mount
        tempfile.tempdir = None
        return self

    def __exit__(self, *exc):
        if self.kind == "tmp":
            return False
        if self.mounted:
            if self.saved is None:
                os.environ.pop("TMPDIR", None)
            else:
                os.environ["TMPDIR"] = self.saved
            tempfile.tempdir = None
            subprocess.run(["umount", self.mount], check=False)
        shutil.rmtree(self.base, ignore_errors=True)
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--before", help="another build whose ravlin.so runs beside this one")
    default_fs = "ext4,xfs" + (",btrfs" if shutil.which("mkfs.btrfs") else "")
    parser.add_argument("--fs", default=default_fs, help=f"default {default_fs}")
    parser.add_argument("--only", default=",".join(SERVED), help="workloads to run")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--requests", type=int, default=300, help="4 KiB PUTs per series")
    parser.add_argument("--big", type=int, default=30, help="1 MiB PUTs per series")
    parser.add_argument("--mpm", default="event", choices=["event", "prefork", "worker"])
    args = parser.parse_args()
    args.only = args.only.split(",")
    unknown = set(args.only) - set(WORKLOADS)
    if unknown:
        parser.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    if args.before:
        args.before = os.path.abspath(args.before)
    args.build = os.path.abspath(args.build)
    configure(args.build)
    for fs in args.fs.split(","):
        with scratch_file_system(fs):
            if "copies" in args.only:
                print(f"\n{fs}:", flush=True)
                subprocess.run([os.path.join(args.build, "bench", "copy_bench"), tempfile.gettempdir()],
                               check=True)
            if set(args.only) & set(SERVED):
                bench_file_system(args, fs)
    if set(args.only) & set(SERVED):
        print("\nratios within one round; rates: ravlin / mod_dav (higher is better); "
          "COPY: time / mod_dav's time (lower is better)")


if __name__ == "__main__":
    main()
