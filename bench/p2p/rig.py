"""Our side: the peer rig (peer-rig) with one seeder A holding the file and N downloaders.

The file goes into A's watch folder (and to depotry-sim when asked); once A has recorded it, N curl
GETs of the download route start at once, one per downloader, output discarded. The time runs from
the first GET to the last downloader's summary line ("Download file ... finished successfully");
the origin bytes are the pieces the downloaders took from A or from the tracker's nodes, by their
summary lines, checked against the bytes A read from its file while serving.

TRACKER_LOG_LEVEL=debug in the environment sets the tracker's log level too (for timelines).
"""

import os
import re
import shutil
import signal
import subprocess
import threading
import time

PIECE = 2 * 1024 * 1024
NAME = "generic-local/bench/seeded.bin"
SUMMARY = "Download file %s finished successfully" % NAME


class Rig:
    def __init__(self, peer_rig, downloaders, log_level="info"):
        self.names = ["A"] + ["D%d" % i for i in range(1, downloaders + 1)]
        self.proc = subprocess.Popen(
            [peer_rig, "--peers", ",".join(self.names), "--log-level", log_level]
            + (["--tracker-log-level", os.environ["TRACKER_LOG_LEVEL"]]
               if os.environ.get("TRACKER_LOG_LEVEL") else []),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "READY":
                break
            key, _, value = line.partition("=")
            self.env[key] = value.strip("'")
        if "TRACKER_PORT" not in self.env:
            self.stop()
            raise RuntimeError("peer-rig did not start (run it alone to see why)")

    def peer(self, name, key):
        return self.env["PEER_%s_%s" % (name, key)]

    def log(self, name):
        try:
            with open(os.path.join(self.peer(name, "HOME"), "var/log/peer-service.log"),
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def proc_field(pid, file, field):
    try:
        with open("/proc/%s/%s" % (pid, file)) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def seed(rig, path, depotry=True):
    """Puts the file into A's watch folder (and into depotry-sim unless told not to); returns
    once A has recorded every piece, which it reports to the tracker at once."""
    if depotry:
        put = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", path,
             "-H", "Authorization: " + rig.env["DEPOTRY_AUTH"],
             rig.env["DEPOTRY_URL"] + "/" + NAME], capture_output=True, text=True, check=True)
        if put.stdout != "201":
            raise RuntimeError("PUT to depotry-sim answered %s" % put.stdout)
    target = os.path.join(rig.peer("A", "WATCH"), NAME)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(path, target + ".part")
    os.rename(target + ".part", target)
    # The state file holds the record with its whole bitfield once the file is hashed.
    full = b"\xff" * ((os.path.getsize(path) + PIECE - 1) // PIECE // 8)
    home = rig.peer("A", "HOME")
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        for root, _, files in os.walk(os.path.join(home, "var/data")):
            if "watch" in root:
                continue
            for f in files:
                try:
                    with open(os.path.join(root, f), "rb") as fh:
                        state = fh.read()
                except OSError:
                    continue
                if NAME.encode() in state and full in state:
                    time.sleep(1)
                    return
        time.sleep(0.2)
    raise RuntimeError("A did not record the seeded file")


def origin_of(rig, log):
    """Pieces per source from the last summary line: (origin pieces, peer pieces, by source)."""
    m = None
    for m in re.finditer(re.escape(SUMMARY) + r".*?downloaded from: ([^\n\\]*)", log):
        pass
    if m is None:
        return None
    by_source = {}
    for part in m.group(1).split(", "):
        source, _, count = part.rpartition(": ")
        if source:
            by_source[source] = int(count)
    downloader_ports = [rig.peer(n, "GRPC_PORT") for n in rig.names[1:]]
    origin = peers = 0
    for source, count in by_source.items():
        if any(re.search(r"\b%s\b" % p, source) for p in downloader_ports):
            peers += count
        else:
            origin += count
    return origin, peers, by_source


def run(peer_rig, path, downloaders, depotry=True, limit=600.0):
    """One measurement; a dict of the figures."""
    rig = Rig(peer_rig, downloaders)
    try:
        seed(rig, path, depotry)
        size = os.path.getsize(path)
        seeder_pid = rig.peer("A", "PID")
        read_before = proc_field(seeder_pid, "io", "rchar")
        names = rig.names[1:]
        curls = {}
        start = time.monotonic()
        for n in names:
            curls[n] = subprocess.Popen(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                 "-H", "Authorization: " + rig.env["DEPOTRY_AUTH"],
                 rig.peer(n, "HTTP") + "/api/v1/peer/download/" + NAME],
                stdout=subprocess.PIPE, text=True)
        finished = {}
        peak = {}
        pids = {n: rig.peer(n, "PID") for n in rig.names}
        while len(finished) < len(names):
            if time.monotonic() - start > limit:
                raise RuntimeError("downloads not finished in %.0f s" % limit)
            for n in names:
                if n not in finished and SUMMARY in rig.log(n):
                    finished[n] = time.monotonic() - start
            time.sleep(0.02)
        seconds = max(finished.values())
        curl_times = {}
        for n, c in curls.items():
            out, _ = c.communicate(timeout=limit)
            code, got, took = out.split()
            if code != "200" or int(got) != size:
                raise RuntimeError("curl through %s: status %s, %s bytes" % (n, code, got))
            curl_times[n] = float(took)
        served = proc_field(seeder_pid, "io", "rchar") - read_before
        for n, pid in pids.items():
            peak[n] = proc_field(pid, "status", "VmHWM") / 1024.0
        origin = 0
        sources = {}
        for n in names:
            o = origin_of(rig, rig.log(n))
            if o is None:
                raise RuntimeError("no summary line at %s" % n)
            origin += o[0]
            sources[n] = o
        return {
            "seconds": seconds,
            "finished": finished,
            "curl": curl_times,
            "origin_bytes": origin * PIECE,
            "seeder_read_bytes": served,
            "sources": sources,
            "peak_rss_mib": peak,
            "ports": {n: rig.peer(n, "GRPC_PORT") for n in rig.names},
        }
    finally:
        rig.stop()
