#!/usr/bin/env python3
"""playlist-size.py - what a long playlist costs the worker: one headless
worker fills its cache from a kp-devbackend whose point has N tiny videos.

Starts kp-devbackend (--auto-claim) with N small clips (ITEMS, default 4000,
each a few hundred bytes of its own), then one worker
(`-worker -no-browser -portable`) bound to it, and polls the worker's /state
every 2 s as the page does while another thread asks /ping every 200 ms. It
reports:

  - fill: the seconds and the worker's CPU seconds (user + system) from the
    start until /state lists all N items
  - /ping: the slowest answer during the fill
  - /state: its size and the median and slowest of 20 polls once full
  - restart: the worker stopped (POST /quit) and started again: seconds and
    CPU seconds until /state lists all N items from the cache, and the
    worker's RSS then

Run by hand (not part of the test suite), from the repository root, after a
Linux build:

  bench/playlist-size.py                  4000 videos
  bench/playlist-size.py --items 2000 --build build/linux

Everything it started is stopped at the end (also on Ctrl+C). stdout: the
figures; stderr: progress; files in --dir (backend folder, worker data and
output).
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
import json

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def log(msg):
    print(f"[playlist-size] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_mb(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE / 1e6


def get(url, timeout=60):
    t0 = time.monotonic()
    with urllib.request.urlopen(url, timeout=timeout) as r:
        body = r.read()
    return body, time.monotonic() - t0


def items_on_page(port):
    try:
        body, took = get(f"http://127.0.0.1:{port}/state")
        return len(json.loads(body)["items"]), took, len(body)
    except Exception:
        return -1, 0.0, 0


class PingWatch(threading.Thread):
    """Asks /ping every 200 ms and keeps the slowest answer (failures count
    once the worker has answered for the first time)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.slowest = 0.0
        self.failed = 0
        self.answered = False
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.2):
            try:
                _, took = get(f"http://127.0.0.1:{self.port}/ping", timeout=30)
                self.slowest = max(self.slowest, took)
                self.answered = True
            except Exception:
                if self.answered:
                    self.failed += 1


def start_worker(exe, data, server, port, out):
    return subprocess.Popen(
        [exe, "-worker", "-no-browser", "-portable", "-data-dir", data, "-server", server,
         "-port", str(port)],
        stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def stop_worker(proc, port):
    try:
        req = urllib.request.Request(f"http://127.0.0.1:{port}/quit", method="POST", data=b"")
        urllib.request.urlopen(req, timeout=10).read()
    except Exception:
        pass
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_full(proc, port, n, limit, ping=None):
    """Polls /state every 2 s until it lists n items; the seconds taken."""
    t0 = time.monotonic()
    last_report = t0
    while True:
        if proc.poll() is not None:
            raise SystemExit(f"the worker ended with code {proc.returncode}")
        count, _, _ = items_on_page(port)
        now = time.monotonic()
        if count == n:
            return now - t0
        if now - t0 > limit:
            raise SystemExit(f"only {count} of {n} items after {limit} s")
        if now - last_report >= 10:
            log(f"{count} of {n} items after {now - t0:.0f} s")
            last_report = now
        time.sleep(2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--items", type=int, default=4000)
    ap.add_argument("--build", default="build/linux")
    ap.add_argument("--dir", default="/tmp/kp-playlist-bench")
    ap.add_argument("--limit", type=int, default=1800, help="seconds allowed for each fill")
    args = ap.parse_args()

    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    exe = os.path.join(build, "KovalendraPlayer")
    backend_exe = os.path.join(build, "tools", "devbackend", "kp-devbackend")
    for f in (exe, backend_exe):
        if not os.access(f, os.X_OK):
            raise SystemExit(f"{f} is missing: build first")

    shutil.rmtree(args.dir, ignore_errors=True)
    backend_dir = os.path.join(args.dir, "backend")
    data = os.path.join(args.dir, "worker")
    os.makedirs(os.path.join(backend_dir, "videos"))
    os.makedirs(data)
    for i in range(args.items):
        with open(os.path.join(backend_dir, "videos", f"clip{i:06d}.mp4"), "wb") as f:
            f.write((f"clip {i} " * 40).encode())

    procs = []
    backend_out = open(os.path.join(args.dir, "backend.out"), "wb")
    worker_out = open(os.path.join(args.dir, "worker.out"), "wb")
    try:
        backend = subprocess.Popen(
            [backend_exe, "--dir", backend_dir, "--port", "0", "--operator-port", "0",
             "--auto-claim", "--quiet"],
            stdout=subprocess.PIPE, stderr=backend_out, start_new_session=True)
        procs.append(backend)
        api = None
        while api is None:
            line = backend.stdout.readline().decode()
            if not line:
                raise SystemExit("kp-devbackend ended before it listened")
            if line.startswith("api "):
                api = line.split()[1]
        log(f"backend {api}, {args.items} videos")

        port = free_port()
        ping = PingWatch(port)
        worker = start_worker(exe, data, api, port, worker_out)
        procs.append(worker)
        ping.start()
        fill = wait_full(worker, port, args.items, args.limit)
        fill_cpu = cpu_seconds(worker.pid)
        ping.stop.set()
        ping.join()

        polls = []
        size = 0
        for _ in range(20):
            count, took, size = items_on_page(port)
            polls.append(took)
        stop_worker(worker, port)

        log("restart")
        worker = start_worker(exe, data, api, port, worker_out)
        procs.append(worker)
        restart = wait_full(worker, port, args.items, args.limit)
        restart_cpu = cpu_seconds(worker.pid)
        restart_rss = rss_mb(worker.pid)
        stop_worker(worker, port)

        print(f"items: {args.items}")
        print(f"fill: {fill:.1f} s, worker CPU {fill_cpu:.2f} s")
        print(f"/ping during the fill: slowest {ping.slowest * 1000:.0f} ms, {ping.failed} failed")
        print(f"/state when full: {size} bytes, median {statistics.median(polls) * 1000:.1f} ms, "
              f"slowest {max(polls) * 1000:.1f} ms")
        print(f"restart: all items on the page after {restart:.1f} s, worker CPU {restart_cpu:.2f} s, "
              f"RSS {restart_rss:.1f} MB")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                    p.wait(timeout=10)
                except Exception:
                    p.kill()
        backend_out.close()
        worker_out.close()


if __name__ == "__main__":
    main()
