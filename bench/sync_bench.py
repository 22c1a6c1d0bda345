#!/usr/bin/env python3
"""Benchmark: ravlin-sync beside rsync on the same trees, in one run.

  served tree: 100,000 small files (100 folders of 1,000, 200 to 4,000 bytes)
               and 1,000 files of 1 MiB
  3 targets:   one equal, one empty, one with 1 % of the files changed or missing
  verify:      ravlin-sync (all 3 targets in one run)  vs  rsync -a --dry-run (once per target)
               and the drifted target alone, each tool once
  repair:      ravlin-sync --apply                       vs  rsync -a (once per target)

Before every repair the targets are put back (the drifted one from a pristine
copy made with hard links: both tools replace files by renaming, so the
pristine copy is never written through). Rounds alternate the order of the
two tools; the page cache is warm for both. Prints the per-round times, the
median ratio and its spread.

Run after building in release mode, as root or not, from the repository:
  cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target ravlin-sync
  python3 bench/sync_bench.py --sync build-rel/ravlin-sync [--work /var/tmp/ravlin-sync-bench]
With --baseline OTHER/ravlin-sync another build (the one before a change)
runs in the same rounds, and its ratio to rsync is printed beside.

Give --work a folder on a file system of its own (a loop image) rather than
one mounted with 'discard': there every reset frees the last round's copies,
and for some seconds after it each new file waits for the trims that freeing
queued, so the repairs measure the file system's backlog (ravlin-sync's
unnamed files, two journal updates each, pay it more than rsync's named ones).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

SMALL_FOLDERS, SMALL_PER_FOLDER, BIG_FILES = 100, 1000, 1000


def build_served(src, small_folders, big_files):
    rng = random.Random(14)
    blob = os.urandom(4096)
    for d in range(small_folders):
        folder = os.path.join(src, f"small{d:03}")
        os.makedirs(folder)
        for i in range(SMALL_PER_FOLDER):
            size = rng.randint(200, 4000)
            with open(os.path.join(folder, f"f{i:04}.txt"), "wb") as f:
                f.write(blob[:size])
    big = os.path.join(src, "big")
    os.makedirs(big)
    mib = os.urandom(1 << 20)
    for i in range(big_files):
        with open(os.path.join(big, f"b{i:04}.bin"), "wb") as f:
            f.write(mib[i:] + mib[:i])


def make_drift(pristine, src):
    """A full copy, then 1 % of the files changed (new bytes, new time) or removed."""
    subprocess.run(["cp", "-a", src + "/.", pristine], check=True)
    rng = random.Random(7)
    files = sorted(os.path.join(folder, name)
                   for folder, _, names in os.walk(pristine) for name in names)
    for path in rng.sample(files, len(files) // 100):
        if rng.random() < 0.5:
            os.unlink(path)
        else:
            with open(path, "ab") as f:
                f.write(b"changed")


def reset(work, src):
    for name in ("t_empty", "t_drift"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
    os.makedirs(os.path.join(work, "t_empty"))
    subprocess.run(["cp", "-al", os.path.join(work, "pristine_drift"),
                    os.path.join(work, "t_drift")], check=True)


def timed(commands):
    start = time.perf_counter()
    for command in commands:
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode not in (0, 1):
            sys.exit(f"{command[0]} failed ({done.returncode}): {done.stderr.decode()[-500:]}")
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sync", default="build-rel/ravlin-sync")
    parser.add_argument("--work", default="/var/tmp/ravlin-sync-bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the tree (quick runs)")
    parser.add_argument("--baseline", help="another ravlin-sync, timed in the same rounds")
    args = parser.parse_args()
    sync = os.path.abspath(args.sync)
    tools = {"ravlin": sync}
    if args.baseline:
        tools["baseline"] = os.path.abspath(args.baseline)
    work = args.work
    src = os.path.join(work, "src")
    targets = [os.path.join(work, t) for t in ("t_equal", "t_empty", "t_drift")]

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(src)
    t0 = time.perf_counter()
    build_served(src, max(1, int(SMALL_FOLDERS * args.scale)), max(1, int(BIG_FILES * args.scale)))
    subprocess.run(["cp", "-a", src + "/.", targets[0]], check=True)
    os.makedirs(os.path.join(work, "pristine_drift"))
    make_drift(os.path.join(work, "pristine_drift"), src)
    print(f"trees built in {time.perf_counter() - t0:.0f} s under {work}")

    settings = os.path.join(work, "ravlin.setting")
    with open(settings, "w") as f:
        f.write("<setting><destination name='src'>" +
                "".join(f"<target path='{t}'/>" for t in targets) + "</destination></setting>")
    # One target alone as well: without the walk of the served tree that
    # three targets share, the per-target cost shows.
    single = os.path.join(work, "ravlin-one.setting")
    with open(single, "w") as f:
        f.write(f"<setting><destination name='src'><target path='{targets[2]}'/>"
                "</destination></setting>")
    commands = {
        "verify": {name: [[tool, "--site", work, "-q", settings]] for name, tool in tools.items()},
        "verify one target": {name: [[tool, "--site", work, "-q", single]]
                              for name, tool in tools.items()},
        "repair": {name: [[tool, "--site", work, "-q", "--apply", settings]]
                   for name, tool in tools.items()},
    }
    commands["verify"]["rsync"] = [["rsync", "-a", "--dry-run", src + "/", t + "/"]
                                   for t in targets]
    commands["verify one target"]["rsync"] = [["rsync", "-a", "--dry-run", src + "/",
                                               targets[2] + "/"]]
    commands["repair"]["rsync"] = [["rsync", "-a", src + "/", t + "/"] for t in targets]

    reset(work, src)
    for cmd in commands["verify"].values():
        timed(cmd)  # warm the page cache for all
    results = {kind: [] for kind in commands}
    for r in range(args.rounds):
        for kind, by_tool in commands.items():
            names = list(by_tool)
            names = names[r % len(names):] + names[:r % len(names)]  # rotated order
            times = {}
            for name in names:
                if kind == "repair":
                    reset(work, src)
                    subprocess.run(["sync"])
                times[name] = timed(by_tool[name])
            results[kind].append(times)
            print(f"round {r + 1} {kind}: " + ", ".join(
                f"{name} {times[name]:.2f} s" for name in by_tool) + ", ratio " + ", ".join(
                f"{name} {times[name] / times['rsync']:.2f}" for name in tools))

    for kind in results:
        for name in tools:
            ratios = [t[name] / t["rsync"] for t in results[kind]]
            label = "ravlin-sync" if name == "ravlin" else name
            print(f"{kind}: ratio {label} / rsync median {statistics.median(ratios):.2f} "
                  f"(min {min(ratios):.2f}, max {max(ratios):.2f}, {len(ratios)} rounds)")
    # The repaired targets must equal the served tree.
    check = subprocess.run([sync, "--site", work, "-q", settings], stdout=subprocess.PIPE)
    print("after the last repair, a verify exits", check.returncode)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
