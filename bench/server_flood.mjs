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
import net from 'node:net';

import { sleep } from '../tests/e2e/harness.mjs';
import { descriptors, fillReceived, h1Download, h2Download, HOST, startCompanion } from './companion_clients.mjs';

const RATES = (process.env.QUOR_BENCH_RATES ?? '0,10,50,500').split(',').map(Number);
const FLOOD_FROM = process.env.QUOR_BENCH_FLOOD_FROM ?? '127.0.0.1';
const ASKERS = Number(process.env.QUOR_BENCH_ASKERS ?? 0);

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

const app = await startCompanion({ limit: 256 });
const { port, token, child } = app;
process.once('SIGINT', () => app.stop().then(() => process.exit(130)));
try {
  console.log(`the real application under ulimit -n 256, port ${port}; the flood comes from ${FLOOD_FROM}` +
    (ASKERS ? `, with ${ASKERS} connections that send a HEAD every 4 s` : ''));
  console.log('download            flood/s   listing MB   took s   whole   newcomers answered   slowest s   server fds' +
    (ASKERS ? '   askers closed' : ''));

  const runs = [
    { name: 'HTTP/2 at 64 KB/s', listing: 1.07e6, rate: 64 * 1024, get: h2Download },
    { name: 'HTTP/1.1 at 256 KB/s', listing: 6.4e6, rate: 256 * 1024, get: h1Download },
  ];
  for (const run of runs) {
    const size = await fillReceived(port, token, app.home, run.listing);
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
  await app.stop();
}
