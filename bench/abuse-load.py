#!/usr/bin/env python3
"""abuse-load.py - how the worker's local server holds up under two kinds of
connection flood, measured from outside on 127.0.0.1.

  headers    N connections, each sending a large request header that never
             ends (default 500 x 1 MiB)
  keepalive  N connections, each sending one complete request, reading the
             reply and then idling on the kept-alive connection (default 2000)
  chunkline  N connections (default 1), each posting a chunked body whose
             chunk-size line never ends (--size bytes, default 300 MiB)

While the flood is held, GET /ping is asked on a fresh connection every
--interval seconds; the script prints the median and the worst /ping time,
how many probes failed, and the worker's resident memory (VmRSS: at the end
of the hold and the largest sample; VmHWM: the kernel's own peak).

Run by hand against a worker that this script does not start:

  build/linux/KovalendraPlayer -worker -no-browser -data-dir /tmp/x -port 20100 &
  bench/abuse-load.py --port 20100 --pid $! headers
  bench/abuse-load.py --port 20100 --pid $! keepalive

Loopback only; the counts and the hold time are bounded (at most 5000
connections, 4 MiB per header, 512 MiB per chunk-size line, 120 s of hold).
"""

import argparse
import asyncio
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"
MAX_CONNS = 5000
MAX_HEADER = 4 << 20
MAX_CHUNK_LINE = 512 << 20
MAX_HOLD = 120.0


def rss_kib(pid, key="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fd_count(pid):
    import os
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def ping_once(port, timeout):
    """Seconds for one GET /ping on a fresh connection, or None on failure."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.sendall(f"GET /ping HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200") or b"kovalendra-player" not in data:
            return None
        return time.monotonic() - start
    except OSError:
        return None


class Flood:
    def __init__(self, port):
        self.port = port
        self.writers = []
        self.opened = 0
        self.refused = 0
        self.cut = 0  # connections the server ended while the flood held

    async def open_one(self):
        try:
            r, w = await asyncio.open_connection(HOST, self.port)
        except OSError:
            self.refused += 1
            return None
        self.opened += 1
        self.writers.append(w)
        return r, w

    async def header(self, size):
        conn = await self.open_one()
        if not conn:
            return
        r, w = conn
        head = f"GET /ping HTTP/1.1\r\nHost: {HOST}:{self.port}\r\nX-Pad: ".encode()
        try:
            w.write(head)
            left = size - len(head)
            block = b"a" * 65536
            while left > 0:
                w.write(block[: min(left, len(block))])
                left -= min(left, len(block))
                await w.drain()
            # Held open: the header never ends.
            await r.read(65536)
            self.cut += 1
        except (OSError, asyncio.IncompleteReadError):
            self.cut += 1

    async def chunkline(self, size):
        conn = await self.open_one()
        if not conn:
            return
        r, w = conn
        head = (f"POST /log HTTP/1.1\r\nHost: {HOST}:{self.port}\r\n"
                "Transfer-Encoding: chunked\r\n\r\n1;").encode()
        try:
            w.write(head)
            left = size
            block = b"a" * (1 << 20)
            while left > 0:
                w.write(block[: min(left, len(block))])
                left -= min(left, len(block))
                await w.drain()
            await r.read(65536)
            self.cut += 1
        except (OSError, asyncio.IncompleteReadError):
            self.cut += 1

    async def keepalive(self):
        conn = await self.open_one()
        if not conn:
            return
        r, w = conn
        try:
            w.write(f"GET /ping HTTP/1.1\r\nHost: {HOST}:{self.port}\r\n\r\n".encode())
            await w.drain()
            await r.readuntil(b"kovalendra-player")
            # Idle; a read that ends means the server closed the connection.
            while await r.read(4096):
                pass
            self.cut += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            self.cut += 1

    def close(self):
        for w in self.writers:
            try:
                w.transport.abort()
            except Exception:
                pass


async def run(args):
    flood = Flood(args.port)
    if args.mode == "headers":
        jobs = [flood.header(args.size) for _ in range(args.conns)]
    elif args.mode == "chunkline":
        jobs = [flood.chunkline(args.size) for _ in range(args.conns)]
    else:
        jobs = [flood.keepalive() for _ in range(args.conns)]
    tasks = []
    for j in jobs:
        tasks.append(asyncio.ensure_future(j))
        if len(tasks) % 100 == 0:
            await asyncio.sleep(0.01)
    # Let the flood settle before measuring.
    await asyncio.sleep(args.settle)

    loop = asyncio.get_running_loop()
    times, failed, peak = [], 0, 0
    end = time.monotonic() + args.hold
    while time.monotonic() < end:
        peak = max(peak, rss_kib(args.pid))
        t = await loop.run_in_executor(None, ping_once, args.port, args.timeout)
        if t is None:
            failed += 1
        else:
            times.append(t)
        await asyncio.sleep(args.interval)
    rss_end = rss_kib(args.pid)
    peak = max(peak, rss_end)
    fds = fd_count(args.pid)
    flood.close()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    print(f"mode: {args.mode}")
    print(f"connections_opened: {flood.opened} of {args.conns} (refused {flood.refused}, ended by the server {flood.cut})")
    if times:
        print(f"ping_median: {statistics.median(times) * 1000:.1f} ms")
        print(f"ping_max: {max(times) * 1000:.1f} ms")
    print(f"ping_failed: {failed} of {failed + len(times)}")
    print(f"worker_fds_end: {fds}")
    print(f"rss_end: {rss_end / 1024:.1f} MiB")
    print(f"rss_peak_sampled: {peak / 1024:.1f} MiB")
    print(f"rss_hwm: {rss_kib(args.pid, 'VmHWM') / 1024:.1f} MiB")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["headers", "keepalive", "chunkline"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True, help="the worker's process id (for its memory)")
    p.add_argument("--conns", type=int, default=None)
    p.add_argument("--size", type=int, default=None,
                   help="bytes per connection (headers: 1 MiB, chunkline: 300 MiB)")
    p.add_argument("--settle", type=float, default=5.0, help="seconds before measuring")
    p.add_argument("--hold", type=float, default=10.0, help="seconds of measuring")
    p.add_argument("--interval", type=float, default=0.2)
    p.add_argument("--timeout", type=float, default=5.0, help="seconds one /ping may take")
    args = p.parse_args()
    if args.conns is None:
        args.conns = {"headers": 500, "keepalive": 2000, "chunkline": 1}[args.mode]
    if args.size is None:
        args.size = 300 << 20 if args.mode == "chunkline" else 1 << 20
    if not (1 <= args.conns <= MAX_CONNS):
        sys.exit(f"--conns must be 1..{MAX_CONNS}")
    most = MAX_CHUNK_LINE if args.mode == "chunkline" else MAX_HEADER
    if not (1 <= args.size <= most):
        sys.exit(f"--size must be 1..{most}")
    if args.mode == "chunkline" and args.conns > 4:
        sys.exit("--conns must be 1..4 for chunkline")
    args.hold = min(max(args.hold, 1.0), MAX_HOLD)
    args.settle = min(max(args.settle, 0.0), MAX_HOLD)
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
