"""bench/p2p: our peer network against a reference BitTorrent swarm, 1 seeder to 1 and to N peers.

Usage: bench.py PEER_RIG WORK_DIR [MIB [RUNS]]. Prints every run, then one table of medians.
"""

import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import rig
import swarm

GIB = 1024 ** 3


def make_file(path, mib):
    """MIB MiB of a seeded generator (AES-CTR of zeros under a fixed pass), the same every time."""
    subprocess.run(
        "openssl enc -aes-128-ctr -pass pass:bench-p2p -nosalt -pbkdf2 </dev/zero 2>/dev/null"
        " | head -c %d >'%s'" % (mib << 20, path), shell=True, check=False)
    if os.path.getsize(path) != mib << 20:
        raise RuntimeError("could not generate %s" % path)


def warm(path):
    with open(path, "rb") as f:
        h = hashlib.sha256()
        while True:
            b = f.read(1 << 22)
            if not b:
                return h.hexdigest()
            h.update(b)


def median(values):
    return statistics.median(values)


def main():
    peer_rig, work = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    counts = [int(n) for n in os.environ.get("P2P_BENCH_PEERS", "1,3").split(",")]
    # The reference's shape by default: the seeder is the only origin. 1 puts the file into
    # depotry-sim too, so that the tracker offers its node beside a lone seeder.
    depotry = os.environ.get("P2P_BENCH_DEPOTRY", "0") == "1"
    data_dir = os.path.join(work, "data")
    os.makedirs(data_dir)
    path = os.path.join(data_dir, "seeded.bin")
    make_file(path, mib)
    warm(path)
    size = os.path.getsize(path)
    ti = swarm.make_torrent(path)

    results = {}
    for n in counts:
        ours, ref = [], []
        for r in range(runs):
            dirs = [tempfile.mkdtemp(dir=work) for _ in range(n)]
            seconds, uploaded = swarm.run(ti, data_dir, dirs)
            for d in dirs:
                shutil.rmtree(d)
            ref.append({"seconds": seconds, "origin_bytes": uploaded})
            print("reference N=%d run %d: %.2f s, seed uploaded %.3f GiB"
                  % (n, r + 1, seconds, uploaded / GIB), flush=True)
            got = rig.run(peer_rig, path, n, depotry)
            ours.append(got)
            print("ours      N=%d run %d: %.2f s, origin %.3f GiB (seeder read %.3f GiB); "
                  "curl %s; summary %s; sources %s; peak RSS MiB %s"
                  % (n, r + 1, got["seconds"], got["origin_bytes"] / GIB,
                     got["seeder_read_bytes"] / GIB,
                     json.dumps({k: round(v, 2) for k, v in got["curl"].items()}),
                     json.dumps({k: round(v, 2) for k, v in got["finished"].items()}),
                     json.dumps({k: v[:2] for k, v in got["sources"].items()}),
                     json.dumps({k: round(v) for k, v in got["peak_rss_mib"].items()})),
                  flush=True)
        results[n] = (ours, ref)

    print()
    print("p2p: %d MiB, %d runs each, medians; %d cores; file %s depotry-sim; load average "
          "before: %s" % (mib, runs, os.cpu_count(), "also in" if depotry else "not in",
                          LOAD_BEFORE))
    print("%-4s %10s %10s %7s %14s %14s %7s  %s" % (
        "N", "ours s", "ref s", "ratio", "ours origin", "ref seed up", "ratio",
        "peak RSS MiB (max of runs)"))
    bars = []
    for n, (ours, ref) in results.items():
        ot = median([o["seconds"] for o in ours])
        rt = median([x["seconds"] for x in ref])
        ob = median([o["origin_bytes"] for o in ours])
        rb = median([x["origin_bytes"] for x in ref])
        rss = {}
        for o in ours:
            for k, v in o["peak_rss_mib"].items():
                rss[k] = max(rss.get(k, 0), v)
        print("%-4d %10.2f %10.2f %7.2f %10.3f GiB %10.3f GiB %7.2f  %s" % (
            n, ot, rt, ot / rt, ob / GIB, rb / GIB, ob / rb if rb else 0,
            " ".join("%s=%.0f" % kv for kv in rss.items())))
        bars.append("N=%d time %s" % (n, "met" if ot <= rt else "NOT met"))
        if n > 1:
            bars.append("N=%d origin <= reference seed upload %s; %.2f x the file (target 1.20)" % (
                n, "met" if ob <= rb else "NOT met", ob / size))
    print("load average after: %s" % open("/proc/loadavg").read().strip())
    print("bars: " + "; ".join(bars))


LOAD_BEFORE = open("/proc/loadavg").read().strip()

if __name__ == "__main__":
    main()
