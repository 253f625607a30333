// What the phone gets from the companion server of the real application while other LAN devices
// take more than their share of it. The phone is 127.0.0.1; other devices are other 127.x
// addresses (one, or many at once). Each row runs against a freshly started application of
// every binary given (under Xvfb, with a temporary HOME), and prints one figure per binary.
// Prints figures; asserts nothing.
//
//   node bench/server_shares.mjs        after scripts/build: this tree's build/quorvantis
//   QUOR_BENCH_BINARY=a,b               the binaries to compare, side by side
//   QUOR_BENCH_ROWS=1a,2                the rows to run (default: all)
//   QUOR_BENCH_SECONDS=40               how long each row measures
//
// The rows:
// 1a-c. Devices hold big answers read at 8.4 KB/s, just above the minimum answer rate, sized so
//       that together they fill the server's 128 MiB of answers, and ask again when an answer
//       ends: 64 HTTP/1.1 connections from one address each POST /build with a path that an error
//       text of 2 MiB would echo, and 8 more that ask again every half second, taking the room
//       the others' reading frees; 16 HTTP/2 connections from one address, or 16 HTTP/1.1 from 16
//       addresses, each GET /folders over 33,286 folders (8 MiB), asked 2.2 s apart, each after a
//       folder of its own is made, so that no two hold the same listing. Meanwhile the phone lists GET /files (6 KB) every 250 ms: how many
//       are answered 200.
// 2.    Under 256 descriptors, a flood from a new address 20 times a second, each connection
//       sending an HTTP/2 PING every 50 ms: the phone's downloads of /files (1.07 MB at 64 KB/s,
//       two at a time) that end whole, how often one of its two HTTP/2 connections (a request
//       every 3 s, no PING) is closed, and the phone's new connections for /webcam/status answered.
// 3.    One device asks POST /build for 4 projects whose detection takes 5 s, each again every
//       1.5 s on a new connection, hanging up the request before once the new one is in; the
//       phone asks POST /build for its own project every 2 s: its answers.
// 4.    One device lists /files (1 MB) back to back while the phone uploads a photo and lists
//       /files once the upload is answered 200: listings that lack the photo.
// 5.    A device half-closes after each request (POST /folders, GET /webcam/status): answers,
//       and folders made.
// 6.    Under 256 descriptors, 140 connections from one address each hold a POST /build waiting
//       on one detection (60 s), asking again as soon as they are answered or closed: new clients
//       from a third address over HTTP/1.1 and HTTP/2 (one every half second) answered within 5 s.
import { execFileSync } from 'node:child_process';
import { setMaxListeners } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { join } from 'node:path';

import { binary, sleep, waitFor } from '../tests/e2e/harness.mjs';
import { buildTools, fillReceived, frame, h1Download, h2Download, HOST, PREFACE, startCompanion } from './companion_clients.mjs';

const BINARIES = (process.env.QUOR_BENCH_BINARY ?? binary).split(',');
const ROWS = process.env.QUOR_BENCH_ROWS?.split(',');
const SECONDS = Number(process.env.QUOR_BENCH_SECONDS ?? 40);
const SLOW_RATE = 8400;  // just above the server's minimum answer rate of 8 KiB/s

// ---- clients ----------------------------------------------------------------------------------

// One HTTP/1.1 request; answers { status, text }, status 0 when it failed or took over `timeout`.
function ask(app, method, path, { from, agent, json, timeout = 20000 } = {}) {
  return new Promise((resolve) => {
    const body = json === undefined ? undefined : JSON.stringify(json);
    const req = http.request({
      host: HOST, port: app.port, method, path, localAddress: from, agent, timeout,
      headers: { authorization: `Bearer ${app.token}`, ...(body && { 'content-type': 'application/json' }) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d)).on('error', () => {});
      res.on('close', () => resolve(res.complete ? { status: res.statusCode, text } : { status: 0 }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: 0 }));
    req.end(body);
  });
}

// One HTTP/2 request on a new connection; answers its status, 0 when none came within `timeout`.
function askH2(app, path, { from, timeout = 5000 } = {}) {
  return new Promise((resolve) => {
    const session = http2.connect(`http://${HOST}:${app.port}`, {
      createConnection: () => net.connect({ host: HOST, port: app.port, localAddress: from }),
    });
    const end = (status) => { clearTimeout(timer); session.destroy(); resolve(status); };
    const timer = setTimeout(() => end(0), timeout);
    session.on('error', () => end(0));
    session.on('close', () => end(0));
    const req = session.request({ ':path': path, authorization: `Bearer ${app.token}` });
    req.on('response', (headers) => end(headers[':status']));
    req.on('error', () => end(0));
    req.end();
  });
}

// A raw HTTP/1.1 request on a new connection, which the caller, `signal` or the server's first
// answer ends; `onEnd` learns the answer's status, or "closed".
function send(app, method, path, json, { from, signal, onEnd = () => {} } = {}) {
  const body = JSON.stringify(json);
  const s = net.connect({ host: HOST, port: app.port, localAddress: from, signal });
  s.on('connect', () => s.write(`${method} ${path} HTTP/1.1\r\nHost: ${HOST}\r\nAuthorization: Bearer ${app.token}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
  let ended = false;
  const end = (how) => { if (!ended) { ended = true; onEnd(how); } };
  s.once('data', (d) => { end(d.toString('latin1', 9, 12)); s.destroy(); });
  s.on('error', () => {});
  s.on('close', () => end('closed'));
  return s;
}

// Ends what a row started; every connection of it listens.
const stopper = () => { const c = new AbortController(); setMaxListeners(0, c.signal); return c; };
// Calls `once()` again and again until `signal` is aborted; each loop waits `gap` ms between calls.
const repeat = (signal, once, gap = 100) => (async () => { while (!signal.aborted) { await once(); await sleep(gap); } })();
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));
// Counts of each value: "200: 3, 503: 5"; a status 0 is no answer.
const tally = (values) => Object.entries(values.reduce((t, v) => ({ ...t, [v]: (t[v] ?? 0) + 1 }), {}))
  .map(([v, n]) => `${v === '0' ? 'none' : v}: ${n}`).join(', ');

// A new connection from `from` every `every` ms for `seconds`, alternately HTTP/1.1 (h1) and
// HTTP/2 (h2), each asking GET /webcam/status: how many of each were answered 200 within 5 s.
async function newcomers(app, seconds, every, from) {
  const asked = { h1: [], h2: [] };
  const end = Date.now() + seconds * 1000;
  for (let i = 0; Date.now() < end; i++, await sleep(every)) {
    if (i % 2) asked.h2.push(askH2(app, '/webcam/status', { from }));
    else asked.h1.push(ask(app, 'GET', '/webcam/status', { from, agent: false, timeout: 5000 }).then((r) => r.status));
  }
  const served = async (all) => `${(await Promise.all(all)).filter((s) => s === 200).length} of ${all.length}`;
  return `h1 ${await served(asked.h1)}, h2 ${await served(asked.h2)}`;
}

// ---- what the rows share ----------------------------------------------------------------------

// The phone lists GET /files every 250 ms for SECONDS: how many answers were 200; more: what the
// others were, and the slowest answer.
async function phoneLists(app) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const statuses = [];
  let slowest = 0;
  const end = Date.now() + SECONDS * 1000;
  while (Date.now() < end) {
    const start = Date.now();
    statuses.push((await ask(app, 'GET', '/files', { agent })).status);
    slowest = Math.max(slowest, Date.now() - start);
    await sleep(250);
  }
  agent.destroy();
  return {
    figure: `phone 200 ${statuses.filter((s) => s === 200).length} of ${statuses.length}`,
    more: `phone's answers ${tally(statuses)}, slowest ${(slowest / 1000).toFixed(1)} s`,
  };
}

// Holds big answers with `hold(i, signal)` on `count` connections, the i-th from `stagger` * i ms
// on, asking again when one ends, while the phone lists; tells also what the answers that ended
// meanwhile came to (a small one is a refusal), and how much the holders read in all.
async function heldAnswers(app, count, hold, stagger = 0) {
  const stop = stopper();
  const ended = [];
  let bytes = 0, measuring = false;
  const loops = times(count, async (i) => {
    await sleep(i * stagger);
    await repeat(stop.signal, async () => {
      const r = await hold(i, stop.signal);
      bytes += r.got;
      if (measuring && !stop.signal.aborted) ended.push(r.whole ? (r.got > 64 * 1024 ? 'whole' : `small ${r.status ?? ''}`.trim()) : r.why);
    }, 500);
  });
  await sleep(count * stagger + 3000);  // every answer on its way
  measuring = true;
  const phone = await phoneLists(app);
  stop.abort();
  await Promise.all(loops);
  return { figure: phone.figure, more: `${phone.more}; holders' answers ended meanwhile: ${tally(ended) || 'none'}; holders read ${(bytes / 1e6).toFixed(1)} MB` };
}

const project = (app, name) => join(app.home, 'projects', name);

// ---- the rows ---------------------------------------------------------------------------------

// The server's budget for answers not yet sent, which the holders of row 1 fill.
const ANSWERS = 128 * 1024 * 1024;

// 33,286 folders with names of 240 or 241 characters, from a device of their own, eight requests
// at a time: a listing of ANSWERS / 16, `[{"name":"..."},...]`.
async function makeFolders(app) {
  const count = 33286, each = '{"name":""},'.length, names = ANSWERS / 16 - 1 - count * each;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  let next = 0;
  await Promise.all(times(8, async () => {
    while (next < count) {
      const i = next++, length = Math.floor(names / count) + (i < names % count ? 1 : 0);
      await ask(app, 'POST', '/folders', { from: '127.0.0.4', agent, json: { name: String(i).padStart(6, '0').padEnd(length, 'f') } });
    }
  }));
  agent.destroy();
}

// The phone's own listing, and the folders the others list.
const listings = async (app) => { await fillReceived(app.port, app.token, app.home, 6000); await makeFolders(app); };
const withListing = async (app, r) => ({ ...r, more: `${r.more}; /folders ${(await ask(app, 'GET', '/folders')).text.length} B` });
// Each time before it asks, a holder makes a folder of its own: the listing it then holds is one no
// other holder holds. Listings with the same bytes share one body, which the budget counts once.
let madeByHolders = 0;
async function ownListing(app, from, download) {
  await ask(app, 'POST', '/folders', { from, json: { name: `holder ${++madeByHolders}` } });
  return download();
}

// A POST /build whose 400 answer echoes a path of the length that makes it ANSWERS / 64 long.
async function echoedPath(app) {
  const probe = 'a'.repeat(1000);
  const { text } = await ask(app, 'POST', '/build', { json: { path: probe } });
  // The longest path a request body may hold, where the echo is clipped.
  const length = Math.min(ANSWERS / 64 - (Buffer.byteLength(text) - probe.length), 2 * 1024 * 1024 - '{"path":""}'.length);
  return Buffer.from(JSON.stringify({ path: 'a'.repeat(length) }));
}

const rows = [
  {
    id: '1a', what: '64+8 HTTP/1.1, 1 address, 2 MiB echoes',
    prepare: (app) => fillReceived(app.port, app.token, app.home, 6000),
    run: async (app) => {
      const body = await echoedPath(app);
      return heldAnswers(app, 64 + 8, (i, signal) => h1Download(app.port, '/build', app.token, SLOW_RATE, { from: '127.0.0.2', signal, body }));
    },
  },
  {
    id: '1b', what: '16 HTTP/2, 1 address, 8 MiB /folders',
    prepare: listings,
    run: async (app) => withListing(app, await heldAnswers(app, 16, (i, signal) =>
      ownListing(app, '127.0.0.2', () => h2Download(app.port, '/folders', app.token, SLOW_RATE, { from: '127.0.0.2', signal })), 2200)),
  },
  {
    id: '1c', what: '16 HTTP/1.1, 16 addresses, 8 MiB /folders',
    prepare: listings,
    run: async (app) => withListing(app, await heldAnswers(app, 16, (i, signal) =>
      ownListing(app, `127.0.2.${i + 1}`, () => h1Download(app.port, '/folders', app.token, SLOW_RATE, { from: `127.0.2.${i + 1}`, signal })), 2200)),
  },
  {
    id: '2', what: 'PING flood over many addresses, 256 fds', limit: 256,
    prepare: async (app) => fillReceived(app.port, app.token, app.home, 1.07e6),
    run: async (app) => {
      const stop = stopper();
      // A new connection 20 times a second, each from an address of its own, each a PING every 50 ms.
      let flooders = 0;
      const flood = setInterval(() => {
        const n = ++flooders;
        const s = net.connect({ host: HOST, port: app.port, localAddress: `127.1.${n >> 8}.${n & 255}`, signal: stop.signal });
        let ping;
        s.on('connect', () => {
          s.write(Buffer.concat([PREFACE, frame(4, 0, 0)]));
          ping = setInterval(() => s.write(frame(6, 0, 0, Buffer.alloc(8))), 50);
        });
        s.on('data', () => {});
        s.on('error', () => {});
        s.on('close', () => clearInterval(ping));
      }, 50);
      // The phone's two connections, a request every 3 s on each; one the server closed is opened
      // again a second later.
      let lost = 0;
      const connection = () => {
        const session = http2.connect(`http://${HOST}:${app.port}`);
        const timer = setInterval(() => {
          try {
            session.request({ ':path': '/webcam/status', authorization: `Bearer ${app.token}` }).on('error', () => {}).resume().end();
          } catch { /* closing meanwhile */ }
        }, 3000);
        session.on('error', () => {});
        session.on('close', () => { clearInterval(timer); if (!stop.signal.aborted) { lost++; setTimeout(connection, 1000); } });
        stop.signal.addEventListener('abort', () => session.destroy());
      };
      connection();
      connection();
      await sleep(8000);  // the flood has filled the server's places
      // Downloads begun within the time count once they end.
      const downloads = [], end = Date.now() + SECONDS * 1000;
      const downloading = times(2, async () => {
        while (Date.now() < end) { downloads.push(await h2Download(app.port, '/files', app.token, 64 * 1024)); await sleep(1000); }
      });
      const asked = await newcomers(app, SECONDS, 1000, HOST);
      await Promise.all(downloading);
      const phoneLost = lost;
      stop.abort();
      clearInterval(flood);
      const cuts = tally(downloads.filter((d) => !d.whole).map((d) => d.why));
      return {
        figure: `whole ${downloads.filter((d) => d.whole).length} of ${downloads.length}, phone lost ${phoneLost}, new ${asked}`,
        more: `downloads cut: ${cuts || 'none'}; flood connections ${flooders}`,
      };
    },
  },
  {
    id: '3', what: '4 detections hung up and re-asked',
    home: buildTools({ phone: 0, p1: 5, p2: 5, p3: 5, p4: 5 }),
    run: async (app) => {
      const stop = stopper();
      // Each project asked again every 1.5 s, the request before hung up once the new one is in.
      const attack = times(4, async (i) => {
        let last;
        await repeat(stop.signal, async () => {
          const s = send(app, 'POST', '/build', { path: project(app, `p${i + 1}`) }, { from: '127.0.0.2' });
          await sleep(100);
          last?.destroy();
          last = s;
          await sleep(1400);
        }, 0);
        last.destroy();
      });
      await sleep(2000);
      const statuses = [];
      const end = Date.now() + SECONDS * 1000;
      while (Date.now() < end) {
        statuses.push((await ask(app, 'POST', '/build', { json: { path: project(app, 'phone') } })).status);
        await sleep(2000);
      }
      stop.abort();
      await Promise.all(attack);
      const listed = readFileSync(join(app.home, 'fake-xcodebuild', 'list.pids'), 'utf8').split('\n').length - 1;
      return { figure: `phone 503 ${statuses.filter((s) => s === 503).length} of ${statuses.length}`, more: `phone's answers ${tally(statuses)}; scheme detections run ${listed}` };
    },
  },
  {
    id: '4', what: "listing after the phone's upload",
    prepare: async (app) => {
      await fillReceived(app.port, app.token, app.home, 1e6);
      execFileSync('/usr/bin/convert', ['-size', '96x96', 'xc:rgb(200,40,40)', join(app.home, 'photo.jpg')]);
    },
    run: async (app) => {
      const stop = stopper();
      const other = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const lister = repeat(stop.signal, () => ask(app, 'GET', '/files', { from: '127.0.0.2', agent: other }), 0);
      const phone = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const photo = readFileSync(join(app.home, 'photo.jpg'));
      let lacking = 0, n = 0, failed = 0;
      for (; n < 40; n++) {
        const form = new FormData();
        form.append('file', new Blob([photo], { type: 'image/jpeg' }), `bench-${n}.jpg`);
        const up = await fetch(`http://${HOST}:${app.port}/files/upload`, { method: 'POST', body: form, headers: { authorization: `Bearer ${app.token}` } });
        if (up.status !== 200) { failed++; continue; }
        const { path } = await up.json();
        const listing = await ask(app, 'GET', '/files', { agent: phone });
        if (!listing.text?.includes(JSON.stringify(path))) lacking++;
        await sleep(200);
      }
      stop.abort();
      await lister;
      other.destroy();
      phone.destroy();
      return { figure: `lacking the photo ${lacking} of ${n - failed}`, more: `uploads refused ${failed}` };
    },
  },
  {
    id: '5', what: 'half-close after the request',
    run: async (app) => {
      // The request, then the end of the client's sending: the answer's status, 0 for none.
      const halfClosed = (method, path, body) => new Promise((resolve) => {
        let text = '';
        const s = net.connect({ host: HOST, port: app.port, localAddress: '127.0.0.2' });
        s.on('connect', () => s.end(`${method} ${path} HTTP/1.1\r\nHost: ${HOST}\r\nAuthorization: Bearer ${app.token}\r\n` +
          (body ? `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}` : '\r\n')));
        s.setEncoding('latin1').on('data', (d) => (text += d));
        s.setTimeout(10000, () => s.destroy());
        s.on('error', () => {});
        s.on('close', () => resolve(Number(text.slice(9, 12)) || 0));
      });
      const N = 20, folders = [], status = [];
      for (let i = 0; i < N; i++) folders.push(await halfClosed('POST', '/folders', JSON.stringify({ name: `half ${i}` })));
      for (let i = 0; i < N; i++) status.push(await halfClosed('GET', '/webcam/status'));
      const made = () => times(N, (i) => existsSync(join(app.home, 'Quorvantis', `half ${i}`))).filter(Boolean).length;
      await waitFor('the folders', () => made() === N, 3000).catch(() => {});
      return {
        figure: `folders made ${made()} of ${N}; status 200 ${status.filter((s) => s === 200).length} of ${N}`,
        more: `POST /folders answers ${tally(folders)}; GET /webcam/status answers ${tally(status)}`,
      };
    },
  },
  {
    id: '6', what: '140 builds waiting on a detection, 256 fds', limit: 256,
    home: buildTools({ slow: 60 }),
    run: async (app) => {
      const stop = stopper();
      const ends = [];
      const attack = times(140, () => repeat(stop.signal, () => new Promise((resolve) =>
        send(app, 'POST', '/build', { path: project(app, 'slow') },
          { from: '127.0.0.2', signal: stop.signal, onEnd: (how) => { ends.push(how); resolve(); } })), 50));
      await sleep(3000);
      const before = ends.length;
      const asked = await newcomers(app, SECONDS, 500, '127.0.0.3');
      const during = ends.slice(before);
      stop.abort();
      await Promise.all(attack);
      return { figure: `new ${asked}`, more: `the waiters' requests ended ${during.length} times (${tally(during)})` };
    },
  },
];

// ---- the run ----------------------------------------------------------------------------------

console.log(`binaries: ${BINARIES.map((b, i) => `[${i + 1}] ${b}`).join('  ')}; ${SECONDS} s a row`);
const column = (text) => text.padEnd(60);
console.log(`\n${'row'.padEnd(48)}${BINARIES.map((b, i) => column(`[${i + 1}]`)).join('')}`.trimEnd());
for (const row of rows.filter((r) => !ROWS || ROWS.includes(r.id))) {
  const results = [];
  for (const bin of BINARIES) {
    const app = await startCompanion({ binary: bin, limit: row.limit, prepare: row.home });
    try {
      await row.prepare?.(app);
      results.push(await row.run(app));
    } catch (e) {
      results.push({ figure: 'failed', more: e.message });
    } finally {
      await app.stop();
    }
  }
  console.log(`${row.id.padEnd(3)} ${row.what.padEnd(44)}${results.map((r) => column(r.figure)).join('')}`.trimEnd());
  results.forEach((r, i) => console.log(`      [${i + 1}] ${r.more}`));
}
