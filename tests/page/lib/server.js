'use strict';
// A stand-in for the worker's loopback server: serves the real page file,
// answers /state with whatever document the test scripts, records every post
// and serves the test videos with byte ranges.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const PAGE = path.resolve(__dirname, '../../../src/localserver/web/index.html');

function baseState() {
  return {
    version: '1.3.0', server: '', configured: false, paired: false, pairing_code: '',
    device_id: '', location_code: '', online: false, last_sync: '', last_error: '',
    progress: '', need_pair: false, update_note: '', rev: 0, fit: 'contain', mute: false,
    items: [], volume: 100, muted_at: false, black: false, now_min: 600, area: null,
    area_fit: '', area_mon: '',
  };
}

// A paired point that has the given items.
function pairedState(items, extra) {
  return {
    ...baseState(), server: 'https://api-demo.example.com', configured: true, paired: true,
    pairing_code: '482913', device_id: 'win-testbox-0a1b2c3d', location_code: 'SHOP-17',
    online: true, last_sync: '05.03.2026 09:07:02', rev: 1, items: items || [], ...extra,
  };
}

// "/media/" + the file name escaped as one path segment, as the worker writes it.
function mediaSrc(name) {
  let out = '';
  for (const b of Buffer.from(name, 'utf8')) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-_.~$&+:=@]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return '/media/' + out;
}

let nextId = 100;
function item(name, extra) {
  return { id: nextId++, label: '', src: mediaSrc(name), time_start: '', time_end: '', ...extra };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function sendFile(req, res, file) {
  let st;
  try {
    st = fs.statSync(file);
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
    return;
  }
  const size = st.size;
  const headers = { 'Content-Type': 'video/mp4', 'Accept-Ranges': 'bytes', 'Cache-Control': 'no-store' };
  let start = 0;
  let end = size - 1;
  let status = 200;
  const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  if (m) {
    if (m[1] === '') {
      start = Math.max(0, size - Number(m[2]));
    } else {
      start = Number(m[1]);
      if (m[2] !== '') end = Math.min(end, Number(m[2]));
    }
    if (start > end || start >= size) {
      res.writeHead(416, { 'Content-Range': `bytes */${size}` });
      res.end();
      return;
    }
    status = 206;
    headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
  }
  headers['Content-Length'] = end - start + 1;
  res.writeHead(status, headers);
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const stream = fs.createReadStream(file, { start, end });
  stream.on('error', () => res.destroy());
  res.on('close', () => stream.destroy());
  stream.pipe(res);
}

// Default answer of /setup: an http(s) address or a bare host name is taken.
function defaultSetup(server) {
  const s = String(server || '').trim();
  const m = /^(?:(https?):\/\/)?([A-Za-z0-9.-]+\.[A-Za-z]{2,}|127\.0\.0\.1)(:\d+)?(\/.*)?$/.exec(s);
  if (!m) return { ok: false, server: '' };
  return { ok: true, server: `${m[1] || 'https'}://${m[2]}${m[3] || ''}` };
}

function createServer({ mediaDir }) {
  const srv = {
    state: baseState(),
    stateMode: 'ok',  // 'ok', or 'fail' to cut every /state connection
    stateHits: [],    // times of /state requests
    posts: [],        // { path, body, type, origin, t }
    mediaHits: [],    // { name, range, t }
    mediaDelay: {},   // file name -> ms before the reply starts
    setupReply: null, // function(body text) -> { status, type, body } or null for the default
    failPosts: [],    // posting paths that answer 500
    sockets: new Set(),
    url: '',
  };

  srv.set = (patch) => { srv.state = { ...srv.state, ...patch }; };
  srv.setItems = (items, extra) => {
    srv.state = { ...srv.state, ...extra, items, rev: srv.state.rev + 1 };
  };
  srv.logs = () => srv.posts.filter((p) => p.path === '/log').map((p) => p.body);
  srv.postsTo = (p) => srv.posts.filter((x) => x.path === p);

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    if (p === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(fs.readFileSync(PAGE));
      return;
    }
    if (p === '/state') {
      srv.stateHits.push(Date.now());
      if (srv.stateMode === 'fail') {
        req.socket.destroy();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify(srv.state) + '\n');
      return;
    }
    if (['/setup', '/reset', '/quit', '/log', '/bye'].includes(p)) {
      const body = await readBody(req);
      srv.posts.push({ path: p, method: req.method, body, type: req.headers['content-type'] || '',
        origin: req.headers.origin || '', t: Date.now() });
      if (req.method !== 'POST') {
        res.writeHead(405, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('method not allowed\n');
        return;
      }
      if (srv.failPosts.includes(p)) {
        res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('internal error\n');
        return;
      }
      if (p === '/setup') {
        let server = '';
        try { server = JSON.parse(body).server; } catch { /* stays empty */ }
        const r = srv.setupReply ? srv.setupReply(body) : null;
        if (r) {
          res.writeHead(r.status || 200, { 'Content-Type': r.type || 'application/json' });
          res.end(r.body);
          return;
        }
        const out = defaultSetup(server);
        if (out.ok) srv.set({ server: out.server, configured: true, pairing_code: srv.state.pairing_code || '582014' });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(out) + '\n');
        return;
      }
      res.writeHead(204);
      res.end();
      return;
    }
    if (p.startsWith('/media/')) {
      const name = decodeURIComponent(p.slice('/media/'.length));
      srv.mediaHits.push({ name, range: req.headers.range || '', t: Date.now() });
      const delay = srv.mediaDelay[name] || 0;
      if (delay) await new Promise((r) => setTimeout(r, delay));
      if (!name || name.includes('/') || name.includes('\\')) {
        res.writeHead(404);
        res.end('404 page not found\n');
        return;
      }
      sendFile(req, res, path.join(mediaDir, name));
      return;
    }
    if (p === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
  });
  server.on('connection', (s) => {
    srv.sockets.add(s);
    s.on('close', () => srv.sockets.delete(s));
  });

  srv.start = () => new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      srv.url = `http://127.0.0.1:${server.address().port}/`;
      resolve(srv);
    });
  });
  srv.close = () => new Promise((resolve) => {
    for (const s of srv.sockets) s.destroy();
    server.close(() => resolve());
  });
  return srv;
}

module.exports = { createServer, baseState, pairedState, item, mediaSrc };
