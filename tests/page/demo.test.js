'use strict';
// scripts/run-demo (what `make run` starts) on a real pseudo-terminal and
// without a display: however it is ended (Ctrl+C typed on its terminal, a
// termination signal to its process group, or the terminal closing under it)
// it stops the player and the demo backend, and nothing it started is left.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { until } = require('./lib/browser');

const ROOT = path.resolve(__dirname, '..', '..');
const SCRIPT = path.join(ROOT, 'scripts', 'run-demo');
const NEEDED = ['build/linux/KovalendraPlayer', 'build/linux/tools/devbackend/kp-devbackend'];

// Runs a command with the slave side of a new pseudo-terminal as its
// controlling terminal, copying what it prints to a file. The master is
// driven by lines on standard input: "int" types Ctrl+C; "term" sends SIGTERM
// to the command's process group and, a moment later, once more to the
// command itself (as make does: it passes a SIGTERM on to its children);
// "hangup" closes the master as a closed terminal window does. Prints "ready"
// once the output holds the marker and "exit <code>" (or "signal <n>") when
// the command has ended.
const PTY = String.raw`
import os, pty, select, signal, sys, time
out, marker, argv = sys.argv[1], sys.argv[2].encode(), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
seen, ready = b"", False
with open(out, "ab", buffering=0) as log:
    while True:
        watch = [sys.stdin] + ([fd] if fd is not None else [])
        for r in select.select(watch, [], [], 0.1)[0]:
            if r is sys.stdin:
                cmd = sys.stdin.readline().strip()
                if cmd == "int":
                    os.write(fd, b"\x03")
                elif cmd == "term":
                    os.killpg(pid, signal.SIGTERM)
                    time.sleep(0.3)
                    os.kill(pid, signal.SIGTERM)
                elif cmd == "hangup":
                    os.close(fd)
                    fd = None
            else:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    os.close(fd)
                    fd = None
                log.write(data)
                seen = (seen + data)[-4096:]
                if not ready and marker in seen:
                    ready = True
                    print("ready", flush=True)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            print("exit %d" % code if code >= 0 else "signal %d" % -code, flush=True)
            break
`;

const { freePort } = require('./lib/net');

// The live processes (zombies aside) whose environment holds the tag.
function tagged(tag) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let env, stat;
    try {
      env = fs.readFileSync(`/proc/${name}/environ`, 'utf8');
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    if (!env.split('\0').includes(tag) || / Z /.test(stat.replace(/^.*\)/, ')'))) continue;
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ').trim();
    } catch {}
    out.push({ pid: Number(name), cmd });
  }
  return out;
}

// Starts the demo on its own ports and folders; ends it the given way and
// checks that nothing of it is left.
async function endDemo(how, wantExit) {
  const missing = NEEDED.filter((f) => !fs.existsSync(path.join(ROOT, f)));
  if (missing.length > 0) return { skip: `not built: ${missing.join(', ')}` };
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-demo-'));
  const tagName = 'KP_DEMO_TEST_RUN';
  const tag = `${tagName}=${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  const env = {
    ...process.env,
    [tagName]: tag.split('=')[1],
    DATA: path.join(tmp, 'data'),
    KP_BACKEND_DIR: path.join(tmp, 'backend'),
    KP_DEMO_PLAYER_DIR: path.join(tmp, 'player'),
    PORT: String(await freePort()),
    KP_API_PORT: String(await freePort()),
    KP_OPERATOR_PORT: String(await freePort()),
    // A safety net: the demo ends by itself should this test lose it.
    KP_DEMO_SECONDS: '180',
  };
  delete env.DISPLAY;
  const out = path.join(tmp, 'terminal.txt');
  const term = () => (fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '');
  const driver = spawn('python3', ['-c', PTY, out, 'Ctrl+C stops everything', SCRIPT], {
    env, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const said = [];
  driver.stdout.on('data', (d) => said.push(...String(d).split('\n').filter(Boolean)));
  try {
    // The first run may make the sample clips first.
    await until(() => said.includes('ready') || said.some((l) => /^(exit|signal) /.test(l)),
      { timeout: 120000, step: 100, what: 'the demo to start' });
    assert.ok(said.includes('ready'), `the demo did not start:\n${term()}`);
    const running = tagged(tag).filter((p) => p.pid !== driver.pid);
    for (const what of ['KovalendraPlayer', '--worker', 'kp-devbackend']) {
      assert.ok(running.some((p) => p.cmd.includes(what)), `${what} is not running:\n${term()}`);
    }

    driver.stdin.write(`${how}\n`);
    await until(() => said.some((l) => /^(exit|signal) /.test(l)),
      { timeout: 30000, step: 100, what: 'the demo to end' });
    const left = tagged(tag).filter((p) => p.pid !== driver.pid);
    assert.deepEqual(left, [], `left running:\n${term()}`);
    assert.deepEqual(said.filter((l) => /^(exit|signal) /.test(l)), [wantExit], term());
    // The worker was stopped, not killed.
    const log = fs.readFileSync(path.join(env.DATA, 'player.log'), 'utf8');
    assert.match(log, /показ остановлен \(код 0\)\n/);
    return {};
  } finally {
    driver.kill('SIGKILL');
    for (const p of tagged(tag)) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

for (const [how, name, wantExit] of [
  ['int', 'Ctrl+C', 'exit 130'],
  ['term', 'SIGTERM to the process group', 'exit 143'],
  ['hangup', 'the terminal closing', 'exit 129'],
]) {
  test(`run-demo ended by ${name} leaves nothing running`, async (t) => {
    const r = await endDemo(how, wantExit);
    if (r.skip) t.skip(r.skip);
  });
}
