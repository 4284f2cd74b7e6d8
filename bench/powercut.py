#!/usr/bin/env python3
"""Power cuts during updates, by hand (not a test): many trials of a whole
installed player (the quick build: 4-second trial window) that updates itself
from the demo backend, every process of it killed with SIGKILL at a random
moment from the download to the confirmation, then started again as a logon
would start it (the installed executable, no arguments but -no-browser), and
then given a later release.

Each trial reports the step the cut hit, whether a player answered after the
logon start and how soon, and whether the later release got installed (a
player that can never update again is stuck). A share of the cuts is aimed at
the file replacements themselves: the moment the trial copy's ".new", the
installed copy's ".new" or ".old" appears.

    bench/powercut.py [--trials 100] [--jobs 2] [--seed 1] [--build build/linux]

Prints one line per trial and a summary; exits 1 when any screen was left
without a working player or stuck.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = "KovalendraPlayer"


def stamp(path, marker, slot, text):
    data = bytearray(open(path, "rb").read())
    at = data.find(marker.encode())
    assert at >= 0 and data.find(marker.encode(), at + 1) < 0, f"marker {marker!r} in {path}"
    value = text.encode().ljust(slot, b"\0")
    data[at + len(marker): at + len(marker) + slot] = value
    open(path, "wb").write(bytes(data))


def slot_text(path, marker):
    data = open(path, "rb").read()
    at = data.find(marker.encode())
    return data[at + len(marker): at + len(marker) + 24].split(b"\0")[0].decode() if at >= 0 else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ping(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=1) as r:
            body = r.read(64).decode(errors="replace")
            return body.split(" ", 1)[1].strip() if body.startswith("kovalendra-player ") else None
    except Exception:
        return None


def processes_under(root):
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if root in cmd:
            out.append(int(pid))
    return out


def cut_power(root):
    """SIGKILL of every process of the player under root (its guardians,
    workers and trial copies; not the backend), repeated until none is left."""
    for _ in range(20):
        pids = [p for p in processes_under(root) if p != os.getpid()]
        if not pids:
            return
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


class Release:
    def __init__(self, work, build, key_file, key, version):
        self.version = version
        self.path = os.path.join(work, f"release-{version}", EXE)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        shutil.copy(os.path.join(build, "kp_quick_player"), self.path)
        stamp(self.path, "KovalendraPlayer release key:", 64, key)
        stamp(self.path, "KovalendraPlayer version:", 24, version)
        self.manifest = os.path.join(os.path.dirname(self.path), "version.json")
        subprocess.run([os.path.join(build, "kp-release"), "sign", key_file, version, self.path,
                        "--out", self.manifest], check=True, capture_output=True)

    def publish(self, backend_dir):
        channel = os.path.join(backend_dir, "releases", "linux")
        os.makedirs(channel, exist_ok=True)
        shutil.copy(self.path, os.path.join(channel, EXE + ".tmp"))
        os.replace(os.path.join(channel, EXE + ".tmp"), os.path.join(channel, EXE))
        shutil.copy(self.manifest, os.path.join(channel, "version.json.tmp"))
        os.replace(os.path.join(channel, "version.json.tmp"), os.path.join(channel, "version.json"))


def step_of(data, base):
    """What the player was doing when the cut came, from its files."""
    app = os.path.join(data, "app")
    upd = os.path.join(data, "update")
    has = lambda *p: os.path.exists(os.path.join(*p))
    if has(app, EXE + ".new") or has(app, EXE + ".old"):
        return "replacing the installed copy"
    if has(app, EXE + ".trial.new"):
        return "writing the trial copy"
    if has(upd, "applied.json"):
        return "on trial"
    if has(upd, "pending.json"):
        return "release downloaded"
    if has(upd, "pending.exe.part"):
        return "downloading"
    log = open(os.path.join(data, "player.log"), encoding="utf-8", errors="replace").read() \
        if has(data, "player.log") else ""
    if "подтверждено" in log:
        return "after the confirmation"
    if slot_text(os.path.join(app, EXE), "KovalendraPlayer version:") != slot_text(base, "KovalendraPlayer version:"):
        return "replacing the installed copy"  # in place, the trial not yet closed
    return "no update file left (before the first byte, or after the end)"


def run_trial(i, args, base, releases, aims):
    rnd = random.Random(args.seed * 1000 + i)
    root = tempfile.mkdtemp(prefix=f"kp-cut-{i}-", dir=args.work)
    data = os.path.join(root, "local", EXE)
    app = os.path.join(data, "app")
    target = os.path.join(app, EXE)
    os.makedirs(app)
    shutil.copy(base, target)
    port = free_port()
    backend_dir = os.path.join(root, "backend")
    api_port = free_port()
    backend = subprocess.Popen([os.path.join(args.build, "tools", "devbackend", "kp-devbackend"), "--dir", backend_dir,
                                "--port", str(api_port), "--operator-port", "0", "--quiet",
                                "--request-log", os.path.join(root, "requests.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    json.dump({"port": port, "update_url": f"http://127.0.0.1:{api_port}/player/linux/version.json",
               "update_check_sec": 1}, open(os.path.join(app, "config.json"), "w"))
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(LOCALAPPDATA=os.path.join(root, "local"), HOME=os.path.join(root, "home"),
               XDG_CONFIG_HOME=os.path.join(root, "config"))
    env.pop("AppData", None)
    env.pop("XDG_DATA_HOME", None)

    def start():
        return subprocess.Popen([target, "-no-browser"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    result = {"trial": i}
    try:
        time.sleep(0.3)
        releases[0].publish(backend_dir)
        aim = aims[i % len(aims)]
        began = time.monotonic()
        start()
        if aim == "random":
            # From the moment the release is found to past the confirmation.
            log = os.path.join(data, "player.log")
            deadline = began + 120
            while time.monotonic() < deadline and "найдена новая версия" not in (
                    open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""):
                time.sleep(0.01)
            time.sleep(rnd.uniform(0, args.road))
        else:
            # Kill the moment the file of that step appears.
            name = {"trial-new": EXE + ".trial.new", "new": EXE + ".new", "old": EXE + ".old"}[aim]
            deadline = began + args.road * 3
            while time.monotonic() < deadline and not os.path.exists(os.path.join(app, name)):
                time.sleep(0.0005)
        result["aim"] = aim
        result["cut_at"] = round(time.monotonic() - began, 3)
        cut_power(data)
        result["step"] = step_of(data, base)

        # The logon start.
        logon = time.monotonic()
        start()
        first = None
        while time.monotonic() - logon < 120:
            if ping(port):
                first = time.monotonic() - logon
                break
            time.sleep(0.1)
        result["first_ping_s"] = round(first, 2) if first is not None else None
        result["working"] = first is not None and os.path.exists(target)

        # A later release must still get through.
        releases[1].publish(backend_dir)
        later = time.monotonic()
        got = None
        while time.monotonic() - later < args.later_limit:
            if ping(port) == releases[1].version and not os.path.exists(os.path.join(data, "update", "applied.json")):
                got = time.monotonic() - later
                break
            time.sleep(0.25)
        result["later_update_s"] = round(got, 1) if got is not None else None
        result["stuck"] = got is None
        blocked = os.path.join(data, "update", "blocked.json")
        result["blocked"] = json.load(open(blocked)).get("version") if os.path.exists(blocked) else ""
    finally:
        cut_power(data)
        backend.kill()
        backend.wait()
        if not args.keep and not (result.get("stuck") or not result.get("working", False)):
            shutil.rmtree(root, ignore_errors=True)
        else:
            result["kept"] = root
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "linux"))
    ap.add_argument("--work", default=None, help="folder for the trials (default: a new temporary one)")
    ap.add_argument("--road", type=float, default=14.0,
                    help="seconds from the release found to past the confirmation, for random cuts")
    ap.add_argument("--later-limit", type=float, default=120.0)
    ap.add_argument("--keep", action="store_true", help="keep every trial's folder")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = args.work or tempfile.mkdtemp(prefix="kp-powercut-")
    os.makedirs(args.work, exist_ok=True)

    key_file = os.path.join(args.work, "release.key")
    if os.path.exists(key_file):
        os.remove(key_file)
    key = subprocess.run([os.path.join(args.build, "kp-release"), "keygen", key_file], check=True,
                         capture_output=True, text=True).stdout.strip()
    base = os.path.join(args.work, "installed", EXE)
    os.makedirs(os.path.dirname(base), exist_ok=True)
    shutil.copy(os.path.join(args.build, "kp_quick_player"), base)
    stamp(base, "KovalendraPlayer release key:", 64, key)
    releases = [Release(args.work, args.build, key_file, key, v) for v in ("1.3.1", "1.3.2")]
    # Two cuts in five at random moments, the rest aimed at the replacements.
    aims = ["random", "trial-new", "random", "new", "old"]

    results = []
    lock = threading.Lock()

    def one(i):
        r = run_trial(i, args, base, releases, aims)
        with lock:
            results.append(r)
            print(json.dumps(r, ensure_ascii=False), flush=True)

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(one, range(args.trials)))

    dead = [r for r in results if not r.get("working")]
    stuck = [r for r in results if r.get("stuck")]
    steps = {}
    for r in results:
        steps[r.get("step", "?")] = steps.get(r.get("step", "?"), 0) + 1
    pings = sorted(r["first_ping_s"] for r in results if r.get("first_ping_s") is not None)
    print(f"trials: {len(results)}, without a working player: {len(dead)}, stuck: {len(stuck)}")
    print("steps hit: " + ", ".join(f"{k}: {v}" for k, v in sorted(steps.items(), key=lambda kv: -kv[1])))
    if pings:
        print(f"first /ping after the logon start: median {pings[len(pings) // 2]:.2f} s, "
              f"min {pings[0]:.2f} s, max {pings[-1]:.2f} s")
    blocked = [r for r in results if r.get("blocked")]
    print(f"releases blocked by the cuts: {len(blocked)}")
    return 1 if dead or stuck else 0


if __name__ == "__main__":
    sys.exit(main())
