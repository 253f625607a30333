// The companion server of the real application, under a limit of 256 descriptors, while a peer
// floods it with TCP connections that never say a word: does a slow legitimate download finish,
// and is every new client answered? The application runs under Xvfb with a temporary HOME (as the
// real-window tests start it); the flood comes from the downloading client's own address, or
// from another with QUOR_BENCH_FLOOD_FROM=127.0.0.5. Prints figures; asserts nothing.
//
//   node bench/server_flood.mjs        after scripts/build
//   QUOR_BENCH_RATES=0,10,50,500       empty connections a second (0: the plain run)
//   QUOR_BENCH_ASKERS=100              also that many connections from the flood's address that
//                                      each send a HEAD every 4 s (and reconnect when closed)
//
// Measured, for each rate:
// - HTTP/2: GET /files over enough received files for a listing of 1.07 MB, read at 64 KB/s (the
//   window is given back as the client reads);
// - HTTP/1.1: GET /files with a listing of 6.4 MB, read at 256 KB/s;
// - meanwhile a new client every half second (GET /auth/token on a new connection): how many
//   were answered and the slowest answer.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

import { appEnv, binary, endProcessesOf, makeHome, sleep, startXvfb, tmux, waitFor } from '../tests/e2e/harness.mjs';

const RATES = (process.env.QUOR_BENCH_RATES ?? '0,10,50,500').split(',').map(Number);
const FLOOD_FROM = process.env.QUOR_BENCH_FLOOD_FROM ?? '127.0.0.1';
const ASKERS = Number(process.env.QUOR_BENCH_ASKERS ?? 0);
const HOST = '127.0.0.1';

// ---- raw HTTP/2 frames (header blocks as literals, so no compression state) --------------------

const frame = (type, flags, stream, payload = Buffer.alloc(0)) => {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream, 5);
  return Buffer.concat([head, payload]);
};
// HPACK's integer with a 7-bit prefix.
function hpackInt(n) {
  if (n < 127) return [n];
  const out = [127];
  for (n -= 127; n >= 128; n >>= 7) out.push((n & 0x7f) | 0x80);
  return [...out, n];
}
const literal = (name, value) =>
  Buffer.concat([Buffer.from([0, ...hpackInt(name.length)]), Buffer.from(name), Buffer.from(hpackInt(value.length)), Buffer.from(value)]);
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };

// ---- the clients ------------------------------------------------------------------------------

// Reads `socket` at about `rate` bytes a second: after each piece, it waits what the piece is worth.
function pace(socket, rate, onData) {
  socket.on('data', (d) => {
    onData(d);
    socket.pause();
    setTimeout(() => socket.resume(), (d.length * 1000) / rate);
  });
}

function h2Download(port, path, token, rate) {
  return new Promise((resolve) => {
    const start = Date.now();
    const s = net.connect({ port, host: HOST });
    let buf = Buffer.alloc(0), got = 0, done = false;
    const finish = (whole, why) => {
      if (done) return;
      done = true;
      s.destroy();
      resolve({ got, whole, why, took: (Date.now() - start) / 1000 });
    };
    s.on('connect', () => {
      const block = Buffer.concat([
        literal(':method', 'GET'), literal(':scheme', 'http'), literal(':path', path), literal(':authority', HOST),
        literal('authorization', `Bearer ${token}`),
      ]);
      s.write(Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), frame(4, 0, 0), frame(1, 5, 1, block)]));
    });
    pace(s, rate, (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 9 && buf.length >= 9 + buf.readUIntBE(0, 3)) {
        const len = buf.readUIntBE(0, 3), type = buf[3], flags = buf[4], stream = buf.readUInt32BE(5) & 0x7fffffff;
        buf = buf.subarray(9 + len);
        if (type === 4 && !(flags & 1)) s.write(frame(4, 1, 0));  // acknowledges its settings
        if (type === 7) return finish(false, 'GOAWAY');
        if (stream !== 1) continue;
        if (type === 3) return finish(false, 'RST_STREAM');
        if (type !== 0) continue;
        got += len;
        if (flags & 1) return finish(true);
        if (len > 0) s.write(Buffer.concat([frame(8, 0, 0, u32(len)), frame(8, 0, 1, u32(len))]));
      }
    });
    s.on('error', () => finish(false, 'reset'));
    s.on('close', () => finish(false, 'closed'));
  });
}

function h1Download(port, path, token, rate) {
  return new Promise((resolve) => {
    const start = Date.now();
    const s = net.connect({ port, host: HOST });
    let head = '', length = -1, got = 0, done = false;
    const finish = (whole, why) => {
      if (done) return;
      done = true;
      s.destroy();
      resolve({ got, whole, why, took: (Date.now() - start) / 1000 });
    };
    s.on('connect', () =>
      s.write(`GET ${path} HTTP/1.1\r\nHost: ${HOST}\r\nAuthorization: Bearer ${token}\r\n\r\n`));
    pace(s, rate, (d) => {
      if (length < 0) {
        head += d.toString('latin1');
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        length = Number(/content-length: *(\d+)/i.exec(head.slice(0, end))?.[1] ?? 0);
        got = head.length - end - 4;
      } else {
        got += d.length;
      }
      if (got >= length) finish(got === length);
    });
    s.on('error', () => finish(false, 'reset'));
    s.on('close', () => finish(false, 'closed'));
  });
}

// One new client: GET /auth/token on a new connection; the seconds until its answer came, or
// null when none came within five.
function newcomer(port) {
  return new Promise((resolve) => {
    const start = Date.now();
    const s = net.connect({ port, host: HOST });
    let text = '';
    const end = (v) => { s.destroy(); clearTimeout(timer); resolve(v); };
    const timer = setTimeout(() => end(null), 5000);
    s.on('connect', () => s.write(`GET /auth/token HTTP/1.1\r\nHost: ${HOST}\r\nConnection: close\r\n\r\n`));
    s.on('data', (d) => { text += d; if (text.startsWith('HTTP/1.1 200')) end((Date.now() - start) / 1000); });
    s.on('error', () => end(null));
    s.on('close', () => end(null));
  });
}

// Opens `rate` empty connections a second from FLOOD_FROM, keeping the newest 256 open on this side.
function flood(port, rate) {
  const open = [];
  let opened = 0, due = Date.now();
  const timer = setInterval(() => {
    for (; due <= Date.now(); due += 1000 / rate, opened++) {
      const s = net.connect({ port, host: HOST, localAddress: FLOOD_FROM });
      s.on('error', () => {});
      open.push(s);
      if (open.length > 256) open.shift().destroy();
    }
  }, 2);
  return { stop: () => { clearInterval(timer); open.forEach((s) => s.destroy()); return opened; } };
}

// `count` connections from FLOOD_FROM that each send a HEAD every 4 s, and reconnect when the
// server closes them; `stop` answers how many times it did.
function askers(port, count) {
  let closed = 0, stopping = false;
  const all = new Set();
  const ask = () => {
    const s = net.connect({ port, host: HOST, localAddress: FLOOD_FROM });
    all.add(s);
    const head = () => s.write(`HEAD /auth/token HTTP/1.1\r\nHost: ${HOST}\r\n\r\n`);
    const timer = setInterval(head, 4000);
    s.on('connect', head);
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => {
      clearInterval(timer);
      all.delete(s);
      if (stopping) return;
      closed++;
      setTimeout(ask, 100);
    });
  };
  for (let i = 0; i < count; i++) setTimeout(ask, (4000 * i) / count);
  return { stop: () => { stopping = true; all.forEach((s) => s.destroy()); return closed; } };
}

// ---- the application --------------------------------------------------------------------------

function descriptors(pid) {
  try { return readdirSync(`/proc/${pid}/fd`).length; } catch { return -1; }
}

async function listingSize(port, token) {
  const r = await fetch(`http://${HOST}:${port}/files`, { headers: { authorization: `Bearer ${token}` } });
  return (await r.arrayBuffer()).byteLength;
}

// Received files until the listing is `bytes` long, give or take an entry; answers its length.
async function fillReceived(port, token, home, bytes) {
  const dir = join(home, 'Quorvantis', '.quorfiles');
  mkdirSync(dir, { recursive: true });
  for (;;) {
    const have = readdirSync(dir).length, size = await listingSize(port, token);
    if (size >= bytes) return size;
    const more = have ? Math.ceil(((bytes - size) * have) / size) : 100;
    for (let i = have; i < have + more; i++) writeFileSync(join(dir, `170000${10000000 + i}-IMG_${i}.jpg`), '\xff\xd8\xff');
  }
}

const x = await startXvfb();
const home = makeHome();
const env = appEnv(x.display, home);
const child = spawn('bash', ['-c', 'ulimit -n 256 && exec "$0"', binary], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let stdout = '';
child.stdout.on('data', (d) => (stdout += d));
child.stderr.on('data', () => {});
const cleanup = async () => {
  child.kill('SIGTERM');
  await Promise.race([new Promise((r) => child.on('exit', r)), sleep(10000)]);
  tmux(env, 'kill-server');
  await endProcessesOf(home.home);
  await x.stop();
  await home.remove();
};
process.once('SIGINT', () => cleanup().then(() => process.exit(130)));
try {
  const port = Number(await waitFor('the companion server', () => /\[Webcam Server\] Listening on \S+:(\d+)/.exec(stdout)?.[1], 30000));
  const { token } = await (await fetch(`http://${HOST}:${port}/auth/token`)).json();
  console.log(`the real application under ulimit -n 256, port ${port}; the flood comes from ${FLOOD_FROM}` +
    (ASKERS ? `, with ${ASKERS} connections that send a HEAD every 4 s` : ''));
  console.log('download            flood/s   listing MB   took s   whole   newcomers answered   slowest s   server fds' +
    (ASKERS ? '   askers closed' : ''));

  const runs = [
    { name: 'HTTP/2 at 64 KB/s', listing: 1.07e6, rate: 64 * 1024, get: h2Download },
    { name: 'HTTP/1.1 at 256 KB/s', listing: 6.4e6, rate: 256 * 1024, get: h1Download },
  ];
  for (const run of runs) {
    const size = await fillReceived(port, token, home.home, run.listing);
    for (const rate of RATES) {
      const a = ASKERS ? askers(port, ASKERS) : null;
      if (a) await sleep(4000);  // all of them are in
      const f = rate > 0 ? flood(port, rate) : null;
      const times = [];
      let asking = true;
      const asker = (async () => { while (asking) { times.push(await newcomer(port)); await sleep(500); } })();
      let fds = 0;
      const counter = setInterval(() => (fds = Math.max(fds, descriptors(child.pid))), 200);
      const d = await run.get(port, '/files', token, run.rate);
      asking = false;
      await asker;
      clearInterval(counter);
      f?.stop();
      const askersClosed = a?.stop();
      const answered = times.filter((t) => t !== null);
      console.log(
        `${run.name.padEnd(20)} ${String(rate).padStart(7)} ${(size / 1e6).toFixed(2).padStart(12)} ${d.took.toFixed(1).padStart(8)}` +
          `   ${d.whole ? 'yes  ' : `CUT at ${(d.got / 1e6).toFixed(2)} MB (${d.why})`}   ${String(answered.length).padStart(5)} of ${String(times.length).padEnd(5)}` +
          `      ${(answered.length ? Math.max(...answered) : 0).toFixed(3).padStart(9)}   ${String(fds).padStart(10)}` +
          (a ? `   ${String(askersClosed).padStart(13)}` : ''),
      );
      await sleep(16000);  // the flood's connections reach the head deadline and go
    }
  }
} finally {
  await cleanup();
}
