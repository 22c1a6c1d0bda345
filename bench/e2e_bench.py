#!/usr/bin/env python3
"""Benchmark: plain Apache httpd + mod_dav against mod_dav + ravlin as filter
(1 and 3 mirror targets, operation log on and off), over loopback.

  4 KiB PUTs with 1 and 4 client threads: requests/s, p50, p95 latency
  1 MiB PUTs: MB/s
Ratios are to plain mod_dav. Run after building:  python3 bench/e2e_bench.py [--build build]

  --before OTHER_BUILD   adds ravlin 3 targets from another build (the same
                         requests, one run), to compare a change with before it
  --short                plain mod_dav and 3 targets with the log on only
  --rounds N             N rounds in alternating order; medians
  --xfs                  served tree and mirrors on one XFS made with
                         reflink=1 (a loop-mounted image; needs root), where a
                         copy shares the blocks; --ext4 the same on ext4
"""
import argparse
import http.client
import os
import shutil
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def configure(build):
    os.environ.setdefault("ISAPI_BRIDGE_MODULE", os.path.join(build, "mod_isapi_bridge.so"))
    os.environ.setdefault("RAVLIN_LIBRARY", os.path.join(build, "ravlin.so"))


def make_server(targets, log, library=None):
    """targets None: plain mod_dav. library: the ravlin.so to load."""
    import httpd_harness as h
    server = h.Httpd("")
    h.make_dirs(server.path("site", "bench"))
    if targets is None:
        return server
    lib = server.path("lib")
    h.make_dirs(lib)
    mirrors = [server.path("mirror", f"t{i}") for i in range(targets)]
    h.make_dirs(server.path("mirror"), *mirrors)
    h.make_dirs(server.path("log"))
    shutil.copy(library or h.RAVLIN, os.path.join(lib, "ravlin.so"))
    target_lines = "".join(f"<target path='{m}'/>" for m in mirrors)
    logger = f"<logger src='{server.path('log', 'ravlin.db')}'/>" if log else ""
    with open(os.path.join(lib, "ravlin.setting"), "w") as f:
        f.write(f"<setting><destination name='bench'>{target_lines}</destination>"
                f"{logger}</setting>")
    server.body = f'IsapiFilter "{lib}/ravlin.so"'
    return server


def put_series(port, prefix, count, body, latencies):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for n in range(count):
        start = time.perf_counter()
        conn.request("PUT", f"/bench/{prefix}-{n}.bin", body=body)
        response = conn.getresponse()
        response.read()
        latencies.append(time.perf_counter() - start)
        if not 200 <= response.status < 300:
            raise RuntimeError(f"PUT answered {response.status}")
        if response.getheader("Connection", "").lower() == "close":
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.close()


def small_puts(port, threads, total, tag):
    body = os.urandom(4096)
    latencies = [[] for _ in range(threads)]
    workers = [threading.Thread(target=put_series,
                                args=(port, f"{tag}{t}", total // threads, body, latencies[t]))
               for t in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    flat = sorted(x for l in latencies for x in l)
    return {"rps": len(flat) / elapsed,
            "p50": statistics.median(flat) * 1000,
            "p95": flat[int(len(flat) * 0.95) - 1] * 1000}


def big_puts(port, count):
    body = os.urandom(1 << 20)
    latencies = []
    start = time.perf_counter()
    put_series(port, "big", count, body, latencies)
    return count * len(body) / (time.perf_counter() - start) / 1e6


def measure(name, targets, log, args, library=None):
    server = make_server(targets, log, library)
    try:
        server.start()
        small_puts(server.port, 1, 50, "warm")
        result = {"name": name}
        result["1t"] = small_puts(server.port, 1, args.requests, "a")
        result["4t"] = small_puts(server.port, 4, args.requests, "b")
        result["mbs"] = big_puts(server.port, args.big)
        return result
    finally:
        server.cleanup()


def median_result(name, samples):
    def median(pick):
        return statistics.median(pick(r) for r in samples)
    result = {"name": name, "mbs": median(lambda r: r["mbs"])}
    for key in ("1t", "4t"):
        result[key] = {k: median(lambda r: r[key][k]) for k in ("rps", "p50", "p95")}
    return result


class scratch_file_system:
    """With --xfs or --ext4: a file system image of 4 GiB, loop-mounted, as
    TMPDIR for the servers' trees; removed again afterwards."""

    def __init__(self, args):
        self.kind = "xfs" if args.xfs else "ext4" if args.ext4 else None
        self.base = None

    def __enter__(self):
        if self.kind is None:
            return self
        import subprocess
        import tempfile
        self.base = tempfile.mkdtemp(prefix="ravlin-bench-fs-")
        os.chmod(self.base, 0o755)  # the workers' user walks through it
        image, self.mount = os.path.join(self.base, "fs.img"), os.path.join(self.base, "mnt")
        os.makedirs(self.mount)
        with open(image, "wb") as f:
            f.truncate(4 << 30)
        mkfs = ["mkfs.xfs", "-q", "-m", "reflink=1", image] if self.kind == "xfs" else \
            ["mkfs.ext4", "-q", "-F", image]
        subprocess.run(mkfs, check=True)
        subprocess.run(["mount", "-o", "loop", image, self.mount], check=True)
        os.chmod(self.mount, 0o777)
        self.saved = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.mount
        tempfile.tempdir = None
        print(f"trees on {self.kind} ({image}, loop-mounted)")
        return self

    def __exit__(self, *exc):
        if self.kind is None:
            return False
        import subprocess
        import tempfile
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
    parser.add_argument("--requests", type=int, default=1000, help="4 KiB PUTs per series")
    parser.add_argument("--big", type=int, default=40, help="1 MiB PUTs")
    parser.add_argument("--before", help="another build whose ravlin.so runs beside this one")
    parser.add_argument("--rounds", type=int, default=1, help="repeat, alternating the order")
    parser.add_argument("--short", action="store_true", help="plain and 3 targets, log on, only")
    fs_choice = parser.add_mutually_exclusive_group()
    fs_choice.add_argument("--xfs", action="store_true", help="on a loop-mounted XFS, reflink=1")
    fs_choice.add_argument("--ext4", action="store_true", help="on a loop-mounted ext4")
    args = parser.parse_args()
    configure(os.path.abspath(args.build))

    runs = [("plain mod_dav", None, False, None), ("ravlin 1 target, log on", 1, True, None),
            ("ravlin 1 target, log off", 1, False, None), ("ravlin 3 targets, log on", 3, True, None),
            ("ravlin 3 targets, log off", 3, False, None)]
    if args.short:
        runs = [runs[0], runs[3]]
    if args.before:
        runs.append(("before: 3 targets, log on", 3, True,
                     os.path.join(os.path.abspath(args.before), "ravlin.so")))
    # Rounds in alternating order, each figure the median over the rounds:
    # load from elsewhere on the machine then falls on every configuration.
    samples = {name: [] for name, _, _, _ in runs}
    with scratch_file_system(args):
        for round_number in range(args.rounds):
            order = runs if round_number % 2 == 0 else list(reversed(runs))
            for name, targets, log, library in order:
                samples[name].append(measure(name, targets, log, args, library))
    results = [median_result(name, samples[name]) for name, _, _, _ in runs]
    base = results[0]
    print(f"{'configuration':28} {'1 thread: req/s p50 p95 (ms)':>34} "
          f"{'4 threads: req/s p50 p95 (ms)':>34} {'1 MiB MB/s':>12}")
    for r in results:
        print(f"{r['name']:28} "
              f"{r['1t']['rps']:9.0f} {r['1t']['p50']:7.2f} {r['1t']['p95']:7.2f} "
              f"(x{r['1t']['rps'] / base['1t']['rps']:.2f})  "
              f"{r['4t']['rps']:9.0f} {r['4t']['p50']:7.2f} {r['4t']['p95']:7.2f} "
              f"(x{r['4t']['rps'] / base['4t']['rps']:.2f})  "
              f"{r['mbs']:7.1f} (x{r['mbs'] / base['mbs']:.2f})")
    print("x: throughput relative to plain mod_dav")


if __name__ == "__main__":
    main()
