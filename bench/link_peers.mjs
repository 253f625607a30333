// What the phone gets from the companion server of the real application while another device
// on its link takes more than its share from many of its own addresses. Each device has a
// network card of its own: a network namespace with its own link-layer address, on a bridge on
// whose host side the application listens (so the server sees the devices as a LAN would).
// Needs root (ip netns). Prints figures; asserts nothing.
//
//   node bench/link_peers.mjs           after scripts/build: this tree's build/quorvantis
//   QUOR_BENCH_BINARY=a,b               the binaries to compare, side by side
//   QUOR_BENCH_SECONDS=30               how long each row measures
//   QUOR_BENCH_ROWS=1,2                 the rows to run (default: all)
//
// The rows:
// 1. Under 256 descriptors (128 places), the device keeps downloads of /files (1.07 MB) moving
//    at 8.6 KB/s from 130 IPv4 addresses of its card (4 KiB receive buffers), starting again as
//    each ends; the phone
//    opens a new connection every half second, alternately HTTP/1.1 and HTTP/2, for
//    GET /webcam/status: how many are answered 200 within 5 s.
// 2. The device holds 1,600 POST /build waiting on one detection that takes 30 s (16 HTTP/2
//    connections of 100 streams, each asking again once answered); the phone asks POST /build
//    for its own project every 2 s: how many are admitted (200).
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { binary, sleep } from '../tests/e2e/harness.mjs';
import { buildTools, fillReceived, pace, startCompanion } from './companion_clients.mjs';

const SECONDS = Number(process.env.QUOR_BENCH_SECONDS ?? 30);
const ADDRESSES = 130;
const self = fileURLToPath(import.meta.url);

// ---- the devices, each run by a process of its own inside its namespace ------------------------

// A download over its own connection, read at `rate` bytes a second: whether it ended whole
// (true), was cut (false), or was still under way at `end` (null).
function download({ host, port, token }, from, path, rate, end) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port, localAddress: from });
    let head = '', length = -1, got = 0, done = false;
    const finish = (whole) => { if (!done) { done = true; clearTimeout(timer); s.destroy(); resolve(whole); } };
    const timer = setTimeout(() => finish(null), end - Date.now());
    s.on('connect', () => s.write(`GET ${path} HTTP/1.1\r\nHost: ${host}\r\nAuthorization: Bearer ${token}\r\n\r\n`));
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
      if (got >= length) finish(true);
    });
    s.on('error', () => finish(false));
    s.on('close', () => finish(false));
  });
}

function h1Status({ host, port, token }) {
  return new Promise((resolve) => {
    const req = http.request({ host, port, path: '/webcam/status', agent: false, timeout: 5000,
      headers: { authorization: `Bearer ${token}` } }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(0));
    req.end();
  });
}

function h2Status({ host, port, token }) {
  return new Promise((resolve) => {
    const session = http2.connect(`http://${host}:${port}`);
    const end = (status) => { clearTimeout(timer); session.destroy(); resolve(status); };
    const timer = setTimeout(() => end(0), 5000);
    session.on('error', () => end(0));
    session.on('close', () => end(0));
    const req = session.request({ ':path': '/webcam/status', authorization: `Bearer ${token}` });
    req.on('response', (h) => end(h[':status']));
    req.on('error', () => end(0));
    req.end();
  });
}

function h1Build({ host, port, token }, path) {
  return new Promise((resolve) => {
    const body = JSON.stringify({ path });
    const req = http.request({ host, port, method: 'POST', path: '/build', agent: false, timeout: 20000,
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' } },
    (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

// 16 HTTP/2 connections, each keeping 100 POST /build for `path` waiting, until `end`.
async function holdBuilds({ host, port, token }, path, end) {
  const body = JSON.stringify({ path });
  let answered = 0;
  await Promise.all(Array.from({ length: 16 }, async () => {
    while (Date.now() < end) {
      const session = http2.connect(`http://${host}:${port}`);
      session.on('error', () => {});
      await Promise.all(Array.from({ length: 100 }, async () => {
        while (Date.now() < end && !session.destroyed) {
          await new Promise((resolve) => {
            try {
              const req = session.request({ ':method': 'POST', ':path': '/build', authorization: `Bearer ${token}`,
                'content-type': 'application/json' });
              const timer = setTimeout(() => { req.close(); resolve(); }, end - Date.now());
              req.on('response', () => answered++);
              req.on('close', () => { clearTimeout(timer); resolve(); });
              req.on('error', () => {});
              req.resume();
              req.end(body);
            } catch { resolve(); }
          });
          await sleep(50);
        }
      }));
      session.destroy();
    }
  }));
  return { answered };
}

async function device(role, server, seconds, addresses, extra) {
  const end = Date.now() + seconds * 1000;
  if (role === 'builds') return holdBuilds(server, extra, end);
  if (role === 'phone-build') {
    await sleep(5000);  // the device's requests wait
    const statuses = [];
    while (Date.now() < end) {
      statuses.push(await h1Build(server, extra));
      await sleep(2000);
    }
    return { admitted: `${statuses.filter((s) => s === 200).length} of ${statuses.length}`, statuses: statuses.join(' ') };
  }
  if (role === 'hog') {
    let whole = 0, cut = 0;
    await Promise.all(addresses.map(async (from) => {
      while (Date.now() < end) {
        const r = await download(server, from, '/files', 8600, end);
        if (r === true) whole++;
        else if (r === false) cut++;
        await sleep(200);
      }
    }));
    return { whole, cut };
  }
  await sleep(10000);  // the device's downloads have taken the places
  const asked = { h1: [], h2: [] };
  for (let i = 0; Date.now() < end; i++, await sleep(500)) {
    if (i % 2) asked.h2.push(h2Status(server));
    else asked.h1.push(h1Status(server));
  }
  const served = async (all) => `${(await Promise.all(all)).filter((s) => s === 200).length} of ${all.length}`;
  return { h1: await served(asked.h1), h2: await served(asked.h2) };
}

if (process.argv[2] === '--device') {
  const [, , , role, host, port, token, seconds, extra, ...addresses] = process.argv;
  const result = await device(role, { host, port: Number(port), token }, Number(seconds), addresses, extra);
  process.stdout.write(JSON.stringify(result));
  process.exit(0);
}

// ---- the LAN ----------------------------------------------------------------------------------

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const quiet = (...args) => { try { ip(...args); } catch { /* already gone */ } };
const tag = String(process.pid);
const bridge = `qb${tag}`;
const subnet = `198.18.${process.pid & 255}.`;  // for benchmarks: no real network uses it
const ns = (n) => `quor-bench-${tag}-${n}`;

function lanDown() {
  for (const n of [1, 2]) quiet('netns', 'del', ns(n));
  quiet('link', 'del', bridge);
}

function lanUp() {
  lanDown();
  ip('link', 'add', bridge, 'type', 'bridge');
  ip('link', 'set', bridge, 'up');
  ip('addr', 'add', `${subnet}1/24`, 'dev', bridge);
  const hosts = { 1: Array.from({ length: ADDRESSES }, (_, i) => 10 + i), 2: [250] };
  for (const n of [1, 2]) {
    const outside = `qv${tag}o${n}`, inside = `qv${tag}i${n}`;
    ip('netns', 'add', ns(n));
    ip('link', 'add', outside, 'type', 'veth', 'peer', 'name', inside);
    ip('link', 'set', inside, 'netns', ns(n));
    ip('link', 'set', outside, 'master', bridge, 'up');
    ip('-n', ns(n), 'link', 'set', inside, 'address', `02:52:00:00:00:0${n}`);
    ip('-n', ns(n), 'link', 'set', 'lo', 'up');
    ip('-n', ns(n), 'link', 'set', inside, 'up');
    for (const h of hosts[n]) ip('-n', ns(n), 'addr', 'add', `${subnet}${h}/24`, 'dev', inside);
  }
  // The device's card takes only what it reads: no receive buffer swallows a download whole.
  execFileSync('ip', ['netns', 'exec', ns(1), 'sysctl', '-qw', 'net.ipv4.tcp_rmem=4096 4096 4096']);
  return { hog: hosts[1].map((h) => subnet + h), phone: hosts[2].map((h) => subnet + h) };
}

function run(n, role, app, addresses, extra = '-') {
  return new Promise((resolve) => {
    const child = spawn('ip', ['netns', 'exec', ns(n), process.execPath, self, '--device', role, `${subnet}1`,
      String(app.port), app.token, String(SECONDS), extra, ...addresses], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('exit', () => { try { resolve(JSON.parse(out)); } catch { resolve({ failed: out }); } });
  });
}

const rows = [
  {
    id: '1', limit: 256,
    prepare: (app) => fillReceived(app.port, app.token, app.home, 1.07e6),
    run: async (app, addresses) => {
      const [hog, phone] = await Promise.all([run(1, 'hog', app, addresses.hog), run(2, 'phone', app, addresses.phone)]);
      return `downloads from ${ADDRESSES} addresses of one card, 256 fds: phone's new connections ` +
        `h1 ${phone.h1}, h2 ${phone.h2}; the device's downloads whole ${hog.whole}, cut ${hog.cut}`;
    },
  },
  {
    id: '2', home: buildTools({ phone: 0, slow: 30 }),
    run: async (app, addresses) => {
      const project = (name) => join(app.home, 'projects', name);
      const [held, phone] = await Promise.all([run(1, 'builds', app, addresses.hog.slice(0, 1), project('slow')),
        run(2, 'phone-build', app, addresses.phone, project('phone'))]);
      return `1,600 builds waiting on a 30 s detection: phone's builds admitted ${phone.admitted} (${phone.statuses}); ` +
        `the device's answered ${held.answered}`;
    },
  },
];

const BINARIES = (process.env.QUOR_BENCH_BINARY ?? binary).split(',');
const ROWS = process.env.QUOR_BENCH_ROWS?.split(',');
console.log(`binaries: ${BINARIES.map((b, i) => `[${i + 1}] ${b}`).join('  ')}; ${SECONDS} s a row`);
process.on('exit', lanDown);
for (const row of rows.filter((r) => !ROWS || ROWS.includes(r.id))) {
  for (const [i, bin] of BINARIES.entries()) {
    const addresses = lanUp();
    const app = await startCompanion({ binary: bin, limit: row.limit, prepare: row.home });
    try {
      await row.prepare?.(app);
      console.log(`[${i + 1}] ${row.id}. ${await row.run(app, addresses)}`);
    } finally {
      await app.stop();
      lanDown();
    }
  }
}
