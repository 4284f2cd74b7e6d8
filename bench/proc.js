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
    if (fds.length < best) { best = fds.length; listing = fds; }
    await sleep(250);
  }
  fs.writeFileSync(listingFile, listing.join('\n') + '\n');
  return best;
}

module.exports = { rssKB, pssKB, threads, fdCount, settledFds };
