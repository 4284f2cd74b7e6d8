'use strict';
// /proc readings shared by the soak benchmarks (Linux).

const fs = require('node:fs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A number from a /proc file of the process; 0 when it is gone.
function procField(pid, file, re) {
  try {
    const m = re.exec(fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
const rssKB = (pid) => procField(pid, 'status', /VmRSS:\s+(\d+)/);
const pssKB = (pid) => procField(pid, 'smaps_rollup', /^Pss:\s+(\d+)/m);
const threads = (pid) => procField(pid, 'status', /Threads:\s+(\d+)/);

function fdCount(pid) {
  try { return fs.readdirSync(`/proc/${pid}/fd`).length; } catch { return -1; }
}

// What the process's TCP sockets connect, by inode: "tcp 127.0.0.1:41234 ->
// 127.0.0.1:8080 ESTABLISHED".
const TCP_STATES = { '01': 'ESTABLISHED', '06': 'TIME_WAIT', '08': 'CLOSE_WAIT', '0A': 'LISTEN' };
function hexAddress(h) {
  const [ip, port] = h.split(':');
  const p = parseInt(port, 16);
  if (ip.length === 8) return `${[3, 2, 1, 0].map((i) => parseInt(ip.substr(i * 2, 2), 16)).join('.')}:${p}`;
  return `[${ip}]:${p}`;
}
function tcpSockets(pid) {
  const by = new Map();
  for (const f of ['tcp', 'tcp6']) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${pid}/net/${f}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const c = line.trim().split(/\s+/);
      if (c.length < 10) continue;
      by.set(c[9], `tcp ${hexAddress(c[1])} -> ${hexAddress(c[2])} ${TCP_STATES[c[3]] || c[3]}`);
    }
  }
  return by;
}

// The fewest open fds over 5 s: polls and media range requests hold sockets
// briefly, a leak stays. The listing of the fewest goes to listingFile.
async function settledFds(pid, listingFile) {
  let best = Infinity;
  let listing = [];
  for (let i = 0; i < 20; i++) {
    const fds = [];
    try {
      for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        let to = '?';
        try { to = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { /* closed meanwhile */ }
        fds.push(`${fd} ${to}`);
      }
    } catch { return -1; }
    if (fds.length < best) {
      best = fds.length;
      const tcp = tcpSockets(pid);
      listing = fds.map((l) => {
        const m = /socket:\[(\d+)\]/.exec(l);
        return m && tcp.has(m[1]) ? `${l} ${tcp.get(m[1])}` : l;
      });
    }
    await sleep(250);
  }
  fs.writeFileSync(listingFile, listing.join('\n') + '\n');
  return best;
}

module.exports = { rssKB, pssKB, threads, fdCount, settledFds };
