#!/usr/bin/env python3
"""Benchmark: plain Apache httpd + mod_dav against mod_dav + ravlin as filter
(1 and 3 mirror targets, operation log on and off), over loopback.

  4 KiB PUTs with 1 and 4 client threads: requests/s, p50, p95 latency
  1 MiB PUTs: MB/s
Ratios are to plain mod_dav. Run after building:  python3 bench/e2e_bench.py [--build build]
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


def make_server(targets, log):
    """targets None: plain mod_dav."""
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
    shutil.copy(h.RAVLIN, os.path.join(lib, "ravlin.so"))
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


def measure(name, targets, log, args):
    server = make_server(targets, log)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--requests", type=int, default=1000, help="4 KiB PUTs per series")
    parser.add_argument("--big", type=int, default=40, help="1 MiB PUTs")
    args = parser.parse_args()
    configure(os.path.abspath(args.build))

    runs = [("plain mod_dav", None, False), ("ravlin 1 target, log on", 1, True),
            ("ravlin 1 target, log off", 1, False), ("ravlin 3 targets, log on", 3, True),
            ("ravlin 3 targets, log off", 3, False)]
    results = [measure(name, targets, log, args) for name, targets, log in runs]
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
