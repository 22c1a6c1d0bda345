#!/usr/bin/env python3
"""Benchmark of the operation log under Apache httpd (ravlin as filter, 3
mirror targets, 4 KiB PUTs over loopback by ab, one URL a client),
side by side in one run:

  event MPM, one process of 32 threads: log off / journal delete / journal
  wal (and, with --baseline, another build's library with its log on), with
  1, 4 and 16 clients: requests/s and the ratio to log off;
  disk syncs (fsync + fdatasync, counted with strace) per row and rows per
  transaction, for delete and wal at 16 clients;
  prefork MPM (several processes), 16 clients: rows lost and requests/s;
  an external sqlite3 holding BEGIN EXCLUSIVE for 3 s and 20 s while 16
  clients PUT: rows lost and the longest answer.

Run after building:  python3 bench/log_bench.py [--build build] [--baseline old/ravlin.so]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

EVENT = ("StartServers 1\nServerLimit 1\nThreadLimit 32\nThreadsPerChild 32\n"
         "MaxRequestWorkers 32\nMinSpareThreads 1\nMaxSpareThreads 64\n")
PREFORK = ("StartServers 8\nMinSpareServers 8\nMaxSpareServers 16\nServerLimit 16\n"
           "MaxRequestWorkers 16\n")


def configure(build):
    os.environ.setdefault("ISAPI_BRIDGE_MODULE", os.path.join(build, "mod_isapi_bridge.so"))
    os.environ.setdefault("RAVLIN_LIBRARY", os.path.join(build, "ravlin.so"))


class Site:
    """A server with ravlin as filter on /bench, three targets."""

    def __init__(self, mpm, journal, library=None):
        import httpd_harness as h
        self.h = h
        self.server = h.Httpd("")
        self.mpm = mpm
        server = self.server
        h.make_dirs(server.path("site", "bench"))
        lib = server.path("lib")
        h.make_dirs(lib)
        mirrors = [server.path("mirror", f"t{i}") for i in range(3)]
        h.make_dirs(server.path("mirror"), *mirrors)
        h.make_dirs(server.path("log"), mode=0o750)
        self.db = server.path("log", "ravlin.db")
        shutil.copy(library or h.RAVLIN, os.path.join(lib, "ravlin.so"))
        targets = "".join(f"<target path='{m}'/>" for m in mirrors)
        logger = "" if journal is None else f"<logger src='{self.db}' journal='{journal}'/>"
        with open(os.path.join(lib, "ravlin.setting"), "w") as f:
            f.write(f"<setting><destination name='bench'>{targets}</destination>"
                    f"{logger}</setting>")
        settings = EVENT if mpm == "event" else PREFORK
        server.body = f'IsapiFilter "{lib}/ravlin.so"\n{settings}'
        original = server.write_conf

        def write_conf():
            original()
            with open(server.conf) as f:
                text = f.read()
            text = text.replace("mod_mpm_event.so", f"mod_mpm_{mpm}.so").replace(
                "mpm_event_module", f"mpm_{mpm}_module")
            with open(server.conf, "w") as f:
                f.write(text)

        server.write_conf = write_conf

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.cleanup()

    def rows(self, tag):
        return sum(1 for r in self.h.log_rows(self.db) if f"/{tag}_" in (r["URI"] or ""))

    def worker_tids(self):
        parent = self.server.process.pid
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(parent)],
                                  capture_output=True, text=True).stdout.split()
        tids = []
        for pid in children:
            try:
                tids += os.listdir(f"/proc/{pid}/task")
            except OSError:
                pass
        return tids


BODY = os.path.join(tempfile.gettempdir(), f"ravlin-log-bench-{os.getpid()}.bin")


def series(port, tag, clients, total=None, seconds=None):
    """clients processes of ab (a client in C: the Python one would be the
    bottleneck), each on one kept-alive connection PUTting a 4 KiB body to a
    URL of its own, total requests in all or for the seconds given."""
    if not os.path.exists(BODY):
        with open(BODY, "wb") as f:
            f.write(os.urandom(4096))
    procs = []
    start = time.perf_counter()
    for c in range(clients):
        args = ["ab", "-q", "-k", "-c", "1", "-u", BODY, "-T", "application/octet-stream"]
        args += (["-n", str(max(1, total // clients))] if seconds is None
                 else ["-t", str(seconds), "-n", "10000000"])
        procs.append(subprocess.Popen(args + [f"http://127.0.0.1:{port}/bench/{tag}_{c}.bin"],
                                      stdout=subprocess.PIPE, text=True))
    outs = [p.communicate()[0] for p in procs]
    elapsed = time.perf_counter() - start

    def number(out, label):
        m = re.search(label + r":\s+([\d.]+)", out)
        return float(m.group(1)) if m else 0.0

    done = sum(int(number(o, "Complete requests")) for o in outs)
    bad = sum(int(number(o, "Non-2xx responses")) + int(number(o, "Write errors")) for o in outs)
    longest = [re.search(r"100%\s+(\d+) \(longest request\)", o) for o in outs]
    return {"rps": done / elapsed, "ok": done - bad, "bad": bad,
            "longest": max((int(m.group(1)) for m in longest if m), default=0) / 1000}


def count_syncs(site, tag, clients, total):
    """Runs a series under strace: (syncs per row, rows per transaction)."""
    trace = tempfile.mktemp(prefix="ravlin-strace-")
    args = ["strace", "-qq", "-f", "-y", "--seccomp-bpf", "-e", "trace=fsync,fdatasync,unlink,unlinkat",
            "-o", trace]
    for tid in site.worker_tids():
        args += ["-p", tid]
    tracer = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    series(site.server.port, tag, clients, total=total)
    time.sleep(0.3)
    tracer.terminate()
    tracer.wait()
    with open(trace) as f:
        lines = f.read().splitlines()
    os.unlink(trace)
    rows = site.rows(tag)
    syncs = [l for l in lines if re.search(r"\b(fsync|fdatasync)\(", l) and "ravlin.db" in l]
    journal_unlinks = sum(1 for l in lines if "unlink" in l and "ravlin.db-journal" in l)
    wal_syncs = sum(1 for l in syncs if "ravlin.db-wal" in l)
    db_syncs = sum(1 for l in syncs if re.search(r"ravlin\.db>", l))
    # delete: every transaction removes its journal; wal: a transaction
    # syncs the WAL once, a checkpoint syncs the WAL and then the database.
    commits = journal_unlinks if journal_unlinks else max(wal_syncs - db_syncs, 1)
    return len(syncs) / max(rows, 1), rows / max(commits, 1), rows


def hold_lock(db, start_after, hold, took):
    """sqlite3 takes BEGIN EXCLUSIVE after start_after seconds and holds it
    for hold seconds once it has it; took gets how long the taking took."""
    time.sleep(start_after)
    cli = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    asked = time.perf_counter()
    # The CLI waits for the lock like any client (it has no wait by default).
    cli.stdin.write(".timeout 60000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n")
    cli.stdin.flush()
    cli.stdout.readline()
    took.append(time.perf_counter() - asked)
    time.sleep(hold)
    cli.stdin.write("COMMIT;\n.quit\n")
    cli.stdin.flush()
    cli.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--baseline", help="another build's ravlin.so, its log on (delete)")
    parser.add_argument("--requests", type=int, default=1000, help="4 KiB PUTs per series")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of series")
    parser.add_argument("--locks", default="3,20", help="seconds the external lock is held")
    parser.add_argument("--parts", default="rates,syncs,prefork,locks",
                        help="which parts to run, comma-separated")
    args = parser.parse_args()
    configure(os.path.abspath(args.build))

    parts = args.parts.split(",")
    if "rates" in parts:
        rates_part(args)
    if "syncs" in parts:
        syncs_part(args)
    if "prefork" in parts:
        prefork_part(args)
    if "locks" in parts:
        locks_part(args)


def rates_part(args):
    print("event MPM, 1 process x 32 threads, 3 targets, 4 KiB PUTs: requests/s (x log off),")
    print(f"  the servers side by side, series interleaved, median of {args.rounds} rounds")
    configs = [("log off", None, None), ("delete", "delete", None), ("wal", "wal", None)]
    if args.baseline:
        configs.append(("baseline delete", "delete", os.path.abspath(args.baseline)))
    sites = {name: Site("event", journal, library) for name, journal, library in configs}
    try:
        for site in sites.values():
            site.__enter__()
            series(site.server.port, "warm", 4, total=100)
        rates = {}
        answered = {}
        for round_ in range(args.rounds):
            for clients in (1, 4, 16):
                for name, _, _ in configs:
                    r = series(sites[name].server.port, f"c{clients}", clients,
                               total=args.requests)
                    rates.setdefault((name, clients), []).append(r["rps"])
                    answered[(name, clients)] = answered.get((name, clients), 0) + r["ok"]
        for name, journal, _ in configs:
            for clients in (1, 4, 16):
                rate = statistics.median(rates[(name, clients)])
                base = statistics.median(rates[("log off", clients)])
                lost = "" if journal is None else \
                    f"  rows lost {answered[(name, clients)] - sites[name].rows(f'c{clients}')}"
                print(f"  {name:16} {clients:2} clients {rate:8.0f}/s (x{rate / base:.2f}){lost}",
                      flush=True)
    finally:
        for site in sites.values():
            site.__exit__()

def syncs_part(args):
    print("disk syncs of the log, 16 clients (event MPM)")
    for journal in ("delete", "wal"):
        with Site("event", journal) as site:
            series(site.server.port, "warm", 4, total=100)
            per_row, per_commit, rows = count_syncs(site, "s", 16, args.requests)
            print(f"  {journal:8} {per_row:5.2f} syncs per row, {per_commit:5.1f} rows per "
                  f"transaction ({rows} rows)", flush=True)

def prefork_part(args):
    print("prefork MPM (8-16 processes), 16 clients")
    for journal in (None, "delete", "wal"):
        with Site("prefork", journal) as site:
            series(site.server.port, "warm", 4, total=100)
            r = series(site.server.port, "p", 16, total=args.requests)
            lost = "" if journal is None else f"rows lost {r['ok'] - site.rows('p')}, "
            print(f"  {journal or 'log off':8} {lost}{r['rps']:8.0f}/s", flush=True)

def locks_part(args):
    print("external sqlite3 holding BEGIN EXCLUSIVE, 16 clients (event MPM, busy_ms default)")
    for hold in [float(x) for x in args.locks.split(",")]:
        for journal in ("delete", "wal"):
            with Site("event", journal) as site:
                series(site.server.port, "warm", 4, total=100)
                took = []
                locker = threading.Thread(target=hold_lock, args=(site.db, 1.0, hold, took))
                locker.start()
                r = series(site.server.port, "l", 16, seconds=int(hold + 6))
                locker.join()
                time.sleep(0.5)
                rows = site.rows("l")
                # ab stops at its time limit with a request in flight per client,
                # which the server still completes and logs: rows >= answers.
                print(f"  lock {hold:4.0f} s {journal:7} {r['ok']} answered 2xx, {r['bad']} not, "
                      f"{rows} rows, rows lost {max(0, r['ok'] - rows)}, "
                      f"longest answer {r['longest']:.2f} s (sqlite3 took {took[0]:.2f} s "
                      "to get the lock)", flush=True)


if __name__ == "__main__":
    main()
