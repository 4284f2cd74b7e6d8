#!/usr/bin/env python3
"""fleet.py - many headless workers against one kp-devbackend, to size a
backend: what a settled player costs the backend per minute and per hour.

Starts kp-devbackend (--auto-claim, --request-log) with a playlist of three
short clips and N workers (`-worker -no-browser -portable`, each with its own
data folder and port, all `-server` at the backend), waits until every worker
is paired and has every clip, lets the first reports go out (--settle), then
measures for WINDOW seconds:

  - requests per minute per player by endpoint, from the request log
  - bytes per player per hour, request plus reply (heads and bodies; TCP and
    IP framing not counted)
  - RSS per worker at the end (median, max) and CPU per worker in the window
  - the backend's CPU in the window and its RSS at the end

and, from the start, what pairing and the first download cost per player.
Then it extrapolates the window's figures to FLEET screens (default 10,000):
requests per second by endpoint and bandwidth.

A worker reports every 15 minutes: a window shorter than 900 s may hold no
report at all, so the report rate is also given as the nominal 4 per hour.

Run by hand (not part of the test suite), from the repository root, after a
Linux build:

  bench/fleet.py                       200 workers, 600 s
  bench/fleet.py --workers 20 --window 60

Everything it started is stopped at the end (also on Ctrl+C), and the script
checks that none of its processes is left. stdout: the figures; stderr:
progress; files in --dir (request log, backend and worker output).
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
import json

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")

# Endpoint classes of the backend protocol, by path.
def endpoint(path):
    if path == "/api/pairing/register":
        return "registration"
    if path.startswith("/api/pairing/status/"):
        return "pairing status"
    if path.startswith("/api/playlist/"):
        return "playlist (sync)"
    if path == "/api/device/report":
        return "report"
    if path.startswith("/media/"):
        return "media"
    if path.startswith("/player/"):
        return "update manifest/file"
    return "other"

ORDER = ["registration", "pairing status", "playlist (sync)", "media", "report",
         "update manifest/file", "other"]


def log(msg):
    print(f"[fleet] {msg}", file=sys.stderr, flush=True)


def port_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # TIME_WAIT left by a last run is no owner
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rollup(pid):
    """Pss and Anonymous (KB) of a process, and its thread count."""
    out = {"Pss": 0, "Anonymous": 0, "Threads": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k = line.split(":")[0]
                if k in out:
                    out[k] = int(line.split()[1])
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    out["Threads"] = int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return out


def cpu_secs(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime
    except (OSError, IndexError, ValueError):
        return 0.0


def get_state(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/state", timeout=3) as r:
            return json.load(r)
    except Exception:
        return None


def read_log(path):
    rows = []
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) != 6:
                continue
            rows.append((int(p[0]), p[1], p[2], int(p[3]), int(p[4]), int(p[5])))
    return rows


def tally(rows, lo, hi):
    t = {}
    for ms, _method, path, _status, rq, rp in rows:
        if lo <= ms < hi:
            e = t.setdefault(endpoint(path), [0, 0, 0])
            e[0] += 1
            e[1] += rq
            e[2] += rp
    return t


def human(b):
    for unit in ("B", "KB", "MB", "GB"):
        if abs(b) < 1024 or unit == "GB":
            return f"{b:.1f} {unit}" if unit != "B" else f"{b:.0f} B"
        b /= 1024


class Fleet:
    def __init__(self, a):
        self.a = a
        self.backend = None
        self.workers = []  # (Popen, port)

    def stop_all(self):
        procs = [p for p, _ in self.workers] + ([self.backend] if self.backend else [])
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        end = time.time() + 15
        for p in procs:
            try:
                p.wait(timeout=max(0.1, end - time.time()))
            except subprocess.TimeoutExpired:
                pass
        for p in procs:
            if p.poll() is None:
                log(f"pid {p.pid} did not end on SIGTERM: killing it")
                p.kill()
                p.wait()
        # Anything still holding our folder (a browser would, had one started).
        left = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/cmdline", "rb") as f:
                    if self.a.dir.encode() in f.read():
                        left.append(int(d))
            except OSError:
                pass
        # Not this script nor what started it (a shell or timeout naming --dir).
        mine, pid = set(), os.getpid()
        while pid > 1:
            mine.add(pid)
            try:
                with open(f"/proc/{pid}/stat") as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                break
        left = [p for p in left if p not in mine]
        return left


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workers", type=int, default=200)
    ap.add_argument("--window", type=int, default=600, help="measured seconds once all are ready")
    ap.add_argument("--fleet", type=int, default=10000, help="screens to extrapolate to")
    ap.add_argument("--dir", default="/tmp/kp-fleet")
    ap.add_argument("--build", default="build/linux")
    ap.add_argument("--api-port", type=int, default=18380)
    ap.add_argument("--base-port", type=int, default=19000, help="workers on base-port .. base-port+N-1")
    ap.add_argument("--clip-secs", type=int, default=3)
    ap.add_argument("--ready-timeout", type=int, default=600)
    ap.add_argument("--settle", type=int, default=60,
                    help="seconds after all are ready before the window (the first reports go out then)")
    ap.add_argument("--start-rate", type=float, default=20.0, help="workers started per second")
    ap.add_argument("--keep", action="store_true", help="keep the data folders")
    a = ap.parse_args()
    a.dir = os.path.abspath(a.dir)
    build = a.build if os.path.isabs(a.build) else os.path.join(ROOT, a.build)
    player = os.path.join(build, "KovalendraPlayer")
    devbackend = os.path.join(build, "tools/devbackend/kp-devbackend")
    for f in (player, devbackend):
        if not os.access(f, os.X_OK):
            sys.exit(f"[fleet] {f} is missing: make build first")
    if not 1 <= a.workers <= 1000:
        sys.exit("[fleet] --workers: 1 to 1000")
    busy = [p for p in [a.api_port] + list(range(a.base_port, a.base_port + a.workers)) if not port_free(p)]
    if busy:
        sys.exit(f"[fleet] ports in use: {busy[:10]}")

    shutil.rmtree(a.dir, ignore_errors=True)
    videos = os.path.join(a.dir, "backend", "videos")
    os.makedirs(videos)
    for name, color, freq in (("01-red.mp4", "red", 440), ("02-green.mp4", "lime", 550), ("03-blue.mp4", "blue", 660)):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        "-f", "lavfi", "-i", f"color=c={color}:s=640x360:r=30:d={a.clip_secs}",
                        "-f", "lavfi", "-i", f"sine=frequency={freq}:sample_rate=48000:duration={a.clip_secs}",
                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30",
                        "-c:a", "aac", "-b:a", "64k", "-shortest", "-movflags", "+faststart",
                        os.path.join(videos, name)], check=True)
    clip_bytes = sum(os.path.getsize(os.path.join(videos, n)) for n in os.listdir(videos))
    reqlog = os.path.join(a.dir, "requests.log")

    fl = Fleet(a)
    stopping = {"v": False}

    def on_signal(sig, _frm):
        if stopping["v"]:
            return
        stopping["v"] = True
        log("interrupted: stopping everything")
        left = fl.stop_all()
        if left:
            log(f"still running: {left}")
        sys.exit(130)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    try:
        out = open(os.path.join(a.dir, "backend.out"), "w")
        fl.backend = subprocess.Popen([devbackend, "--dir", os.path.join(a.dir, "backend"), "--port", str(a.api_port),
                                       "--operator-port", "0", "--auto-claim", "--quiet", "--request-log", reqlog],
                                      stdout=out, stderr=subprocess.STDOUT)
        for _ in range(100):
            with open(os.path.join(a.dir, "backend.out")) as f:
                if "operator " in f.read():
                    break
            if fl.backend.poll() is not None:
                sys.exit("[fleet] the backend did not start; see backend.out")
            time.sleep(0.1)
        server = f"http://127.0.0.1:{a.api_port}"
        t_start_ms = int(time.time() * 1000)
        log(f"backend {server}; starting {a.workers} workers on ports {a.base_port}..{a.base_port + a.workers - 1}"
            f" (3 clips, {human(clip_bytes)} together)")
        for i in range(a.workers):
            data = os.path.join(a.dir, "w", f"{i:04d}")
            os.makedirs(data)
            port = a.base_port + i
            wout = open(os.path.join(data, "worker.out"), "w")
            p = subprocess.Popen([player, "-worker", "-no-browser", "-portable", "-data-dir", data,
                                  "-port", str(port), "-server", server],
                                 stdout=wout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            fl.workers.append((p, port))
            time.sleep(1.0 / a.start_rate)

        # Ready: paired, every clip present, nothing downloading.
        deadline = time.time() + a.ready_timeout
        pending = set(range(a.workers))
        while pending and time.time() < deadline:
            for i in list(pending):
                p, port = fl.workers[i]
                if p.poll() is not None:
                    sys.exit(f"[fleet] worker {i} (port {port}) ended with {p.returncode}")
                s = get_state(port)
                if s and s.get("paired") and len(s.get("items") or []) == 3 and not s.get("progress"):
                    pending.discard(i)
            if pending:
                log(f"{a.workers - len(pending)}/{a.workers} ready")
                time.sleep(5)
        if pending:
            sys.exit(f"[fleet] {len(pending)} workers not ready after {a.ready_timeout} s (e.g. {sorted(pending)[:5]})")
        t_ready_ms = int(time.time() * 1000)
        log(f"all {a.workers} ready after {(t_ready_ms - t_start_ms) / 1000:.0f} s; settling {a.settle} s, "
            f"then measuring for {a.window} s")
        time.sleep(a.settle)

        w_cpu0 = [cpu_secs(p.pid) for p, _ in fl.workers]
        b_cpu0 = cpu_secs(fl.backend.pid)
        t0 = time.time()
        t0_ms = int(t0 * 1000)
        next_note = t0 + 60
        while time.time() < t0 + a.window:
            time.sleep(min(5, max(0, t0 + a.window - time.time())))
            dead = [i for i, (p, _) in enumerate(fl.workers) if p.poll() is not None]
            if dead or fl.backend.poll() is not None:
                sys.exit(f"[fleet] processes ended during the window: workers {dead[:10]}, backend {fl.backend.poll()}")
            if time.time() >= next_note:
                log(f"{(time.time() - t0) / 60:.0f} min; backend CPU so far "
                    f"{(cpu_secs(fl.backend.pid) - b_cpu0) / (time.time() - t0) * 100:.1f}% of a core")
                next_note += 60
        t1 = time.time()
        t1_ms = int(t1 * 1000)
        secs = t1 - t0
        rss = [rss_kb(p.pid) for p, _ in fl.workers]
        roll = [rollup(p.pid) for p, _ in fl.workers]
        w_cpu = [cpu_secs(p.pid) - c for (p, _), c in zip(fl.workers, w_cpu0)]
        b_cpu = cpu_secs(fl.backend.pid) - b_cpu0
        b_rss = rss_kb(fl.backend.pid)
        states = [get_state(port) for _, port in fl.workers]
    finally:
        if not stopping["v"]:
            stopping["v"] = True
            log("stopping everything")
            left = fl.stop_all()
            if left:
                log(f"ERROR: still running after the stop: {left}")
            else:
                log("nothing left running")

    rows = read_log(reqlog)
    n = a.workers
    win = tally(rows, t0_ms, t1_ms)
    start = tally(rows, t_start_ms, t0_ms)
    online = sum(1 for s in states if s and s.get("online") and not s.get("last_error"))

    print(f"workers: {n} (online without error at the end: {online}); ready {(t_ready_ms - t_start_ms) / 1000:.0f} s "
          f"after the first start; window {secs:.0f} s")
    print(f"clips: 3 of {a.clip_secs} s, {clip_bytes} bytes together")
    print()
    print("start-up per player (pairing, first download and first reports: all requests before the window):")
    for k in ORDER:
        if k in start:
            c, rq, rp = start[k]
            print(f"  {k:22s} {c / n:7.2f} requests  {human((rq + rp) / n):>10s}")
    print()
    print(f"settled, per player (window of {secs:.0f} s):")
    print(f"  {'endpoint':22s} {'req/min':>9s} {'bytes/hour':>12s} {'req bytes':>10s} {'reply bytes':>12s}")
    tot_rpm = 0.0
    tot_bph = 0.0
    per = {}
    for k in ORDER:
        c, rq, rp = win.get(k, [0, 0, 0])
        if not c and k not in ("playlist (sync)", "report"):
            continue
        rpm = c / n / (secs / 60)
        bph = (rq + rp) / n / (secs / 3600)
        per[k] = (rpm, bph, c)
        tot_rpm += rpm
        tot_bph += bph
        print(f"  {k:22s} {rpm:9.3f} {human(bph):>12s} {rq / max(c, 1):10.0f} {rp / max(c, 1):12.0f}")
    print(f"  {'all':22s} {tot_rpm:9.3f} {human(tot_bph):>12s}")
    rep = per.get("report", (0, 0, 0))
    nominal = secs < 900
    if nominal:
        # Fewer than 900 s may hold no report or one per player: take the
        # nominal rate with the reports' measured size (whole run).
        sizes = [rq + rp for _ms, _m, path, _st, rq, rp in rows if endpoint(path) == "report"]
        avg = statistics.mean(sizes) if sizes else 0
        tot_rpm += 4 / 60 - rep[0]
        tot_bph += 4 * avg - rep[1]
        per["report"] = (4 / 60, 4 * avg, rep[2])
        print(f"  (reports: {rep[2]} in the window; a player reports every 900 s: counted in 'all' as 4/hour of "
              f"{avg:.0f} bytes each, the size measured over the whole run)")
        print(f"  {'all, reports nominal':22s} {tot_rpm:9.3f} {human(tot_bph):>12s}")
    print()
    rss_sorted = sorted(rss)
    print(f"worker RSS at the end: median {statistics.median(rss) / 1024:.1f} MB, max {max(rss) / 1024:.1f} MB, "
          f"min {rss_sorted[0] / 1024:.1f} MB, all {sum(rss) / 1024:.0f} MB")
    print(f"worker memory at the end: PSS median {statistics.median(r['Pss'] for r in roll) / 1024:.1f} MB "
          f"(the executable's pages shared out), anonymous median {statistics.median(r['Anonymous'] for r in roll) / 1024:.1f} MB, "
          f"threads median {statistics.median(r['Threads'] for r in roll):.0f}")
    print(f"worker CPU in the window: median {statistics.median(w_cpu) / secs * 100:.3f}% of a core, "
          f"max {max(w_cpu) / secs * 100:.3f}%, all {sum(w_cpu) / secs * 100:.1f}%")
    print(f"backend CPU in the window: {b_cpu:.2f} s = {b_cpu / secs * 100:.2f}% of a core "
          f"({b_cpu / max(1, sum(v[0] for v in win.values())) * 1000:.2f} ms per request); backend RSS {b_rss / 1024:.1f} MB")
    print()
    f = a.fleet
    print(f"extrapolated to {f} screens (settled; linear in the number of screens):")
    for k, (rpm, bph, _c) in per.items():
        rps = rpm * f / 60
        note = "  (nominal rate)" if k == "report" and nominal else ""
        print(f"  {k:22s} {rps:9.2f} req/s  {bph * f / 3600 * 8 / 1e6:8.3f} Mbit/s{note}")
    bw = tot_bph * f / 3600
    print(f"  {'all':22s} {tot_rpm * f / 60:9.2f} req/s  {bw * 8 / 1e6:8.3f} Mbit/s  ({human(tot_bph * f * 24)} a day)")
    per_req_ms = b_cpu / max(1, sum(v[0] for v in win.values())) * 1000
    print(f"  backend CPU at this backend's cost per request: {per_req_ms * tot_rpm * f / 60 / 1000:.2f} cores")
    startup_bytes = sum(rq + rp for _c, rq, rp in start.values()) / n
    print(f"  all screens starting at once (pairing + first download): {human(startup_bytes * f)}")

    if not a.keep:
        shutil.rmtree(os.path.join(a.dir, "w"), ignore_errors=True)
        shutil.rmtree(os.path.join(a.dir, "backend"), ignore_errors=True)


if __name__ == "__main__":
    main()
