#!/usr/bin/env python3
"""Benchmark: the operation log in PostgreSQL against the log off and the
SQLite log, under Apache httpd (event MPM) with ravlin as filter and 3
mirror targets, 4 KiB PUTs over loopback, at 1, 4 and 16 clients.

  off         no <logger>
  sqlite      <logger journal='wal'> (synchronous full: a row is on disk
              before its request returns)
  postgresql  <logger src='postgresql://...'> on a PostgreSQL 15 of the
              run's own on loopback, with its defaults for durability
              (fsync on, synchronous_commit on)

Every configuration runs in every round, in an order rotated from round to
round; the table gives, per client count, the median of the rounds' ratios
to the log off with their min-max spread. Run after building, as root or
not, in a quiet minute:

  python3 bench/pg_log_bench.py [--build build] [--rounds 5] [--requests 400]
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import e2e_bench  # noqa: E402  (its client and servers)

CLIENTS = [1, 4, 16]


class LogServer(e2e_bench.Server):
    """ravlin with 3 targets and the given logger line (None: no log)."""

    def __init__(self, name, logger):
        super().__init__(name, "event", targets=3)
        if logger is not None:
            lib = self.server.path("lib")
            spool = self.server.path("log")
            lines = "".join(f"<target path='{m}'/>" for m in self.mirrors)
            with open(os.path.join(lib, "ravlin.setting"), "w") as f:
                f.write(f"<setting><destination name='bench'>{lines}</destination>"
                        f"{logger.replace('@SPOOL@', spool)}</setting>")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=400)
    args = parser.parse_args()
    e2e_bench.configure(os.path.abspath(args.build))
    os.environ.setdefault("RAVLIN_PG_ROOT", os.path.join(os.path.abspath(args.build), "tests", "pg"))
    os.environ["RAVLIN_PG_OPTIONS"] = "-c fsync=on -c synchronous_commit=on"
    from postgres_harness import Postgres

    pg = Postgres().start()
    servers = []
    try:
        pg.sql("CREATE DATABASE bench")
        servers = [
            LogServer("off", None),
            LogServer("sqlite", "<logger src='@SPOOL@/ravlin.db' journal='wal'/>"),
            LogServer("postgresql", f"<logger src='{pg.uri('bench')}' server='bench' "
                                    "spool='@SPOOL@/bench.pending'/>"),
        ]
        for s in servers:
            s.server.start()
            e2e_bench.put_series(s.port, "/bench", "warm", 20, os.urandom(4096))
        samples = {(c, s.name): [] for c in CLIENTS for s in servers}
        for round_number in range(args.rounds):
            for clients in CLIENTS:
                for s in e2e_bench.rotated(servers, round_number):
                    name = e2e_bench.folder_for(s, round_number, f"c{clients}")
                    total = max(args.requests, 25 * clients)
                    seconds = e2e_bench.puts(s.port, f"/bench/{name}", clients, total,
                                             os.urandom(4096))
                    samples[(clients, s.name)].append(total / seconds)
                    s.remove(name)
            print(f"round {round_number + 1}/{args.rounds} done", file=sys.stderr)
        rows = int(pg.sql("SELECT count(*) FROM DistributionLog", "bench")[0][0])
        spooled = sum(1 for s in servers for line in open_lines(s.server.error_log)
                      if "rows kept in" in line)
    finally:
        for s in servers:
            s.server.cleanup()
        pg.cleanup()

    print(f"\n4 KiB PUTs, 3 targets, event MPM, {args.rounds} rounds of "
          f"{args.requests} requests (at least 25 a client); requests/s of the log off, "
          f"and each log's rate over it: median (min-max) of the rounds")
    print(f"{'clients':>8}{'log off req/s':>16}{'sqlite wal / off':>22}{'postgresql / off':>22}")
    for clients in CLIENTS:
        off = samples[(clients, "off")]
        ratios = {name: [x / o for x, o in zip(samples[(clients, name)], off)]
                  for name in ("sqlite", "postgresql")}
        print(f"{clients:>8}{statistics.median(off):>16.0f}"
              f"{e2e_bench.spread(ratios['sqlite']):>22}"
              f"{e2e_bench.spread(ratios['postgresql']):>22}")
    print(f"\nPostgreSQL rows: {rows}; spool episodes: {spooled}")


def open_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


if __name__ == "__main__":
    main()
