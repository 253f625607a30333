// What the companion server's benchmarks share: the real application started under Xvfb with a
// temporary HOME (as the real-window tests start it), under a descriptor limit when asked, and
// clients that speak raw HTTP/1.1 and HTTP/2 from any 127.x address, each of which the server
// takes for a device of its own.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

import { appEnv, binary as builtBinary, endProcessesOf, makeHome, root, sleep, startXvfb, tmux, waitFor } from '../tests/e2e/harness.mjs';

export const HOST = '127.0.0.1';

// ---- raw HTTP/2 frames (header blocks as literals, so no compression state) --------------------

export const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
export const frame = (type, flags, stream, payload = Buffer.alloc(0)) => {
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
export const literal = (name, value) =>
  Buffer.concat([Buffer.from([0, ...hpackInt(name.length)]), Buffer.from(name), Buffer.from(hpackInt(value.length)), Buffer.from(value)]);
export const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };

// ---- slow readers -----------------------------------------------------------------------------

// Reads `socket` at about `rate` bytes a second: after each piece, it waits what the piece is worth.
export function pace(socket, rate, onData) {
  socket.on('data', (d) => {
    onData(d);
    socket.pause();
    setTimeout(() => socket.resume(), (d.length * 1000) / rate);
  });
}

// A download over its own connection, read at `rate` bytes a second; resolves to what came of it.
// `from` is the address it comes from; `signal` ends it early.
export function h2Download(port, path, token, rate, { from, signal } = {}) {
  return new Promise((resolve) => {
    const start = Date.now();
    const s = net.connect({ port, host: HOST, localAddress: from, signal });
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
      s.write(Buffer.concat([PREFACE, frame(4, 0, 0), frame(1, 5, 1, block)]));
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

// The same over HTTP/1.1; `body` (text or bytes) makes it a POST of that JSON. Resolves with the
// answer's status as well.
export function h1Download(port, path, token, rate, { from, signal, body } = {}) {
  return new Promise((resolve) => {
    const start = Date.now();
    const s = net.connect({ port, host: HOST, localAddress: from, signal });
    let head = '', length = -1, got = 0, status = 0, done = false;
    const finish = (whole, why) => {
      if (done) return;
      done = true;
      s.destroy();
      resolve({ got, whole, why, status, took: (Date.now() - start) / 1000 });
    };
    const auth = `Host: ${HOST}\r\nAuthorization: Bearer ${token}\r\n`;
    s.on('connect', () => {
      if (body === undefined) return s.write(`GET ${path} HTTP/1.1\r\n${auth}\r\n`);
      s.write(`POST ${path} HTTP/1.1\r\n${auth}Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n`);
      s.write(body);
    });
    pace(s, rate, (d) => {
      if (length < 0) {
        head += d.toString('latin1');
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        status = Number(head.slice(9, 12));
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

// ---- the application --------------------------------------------------------------------------

export function descriptors(pid) {
  try { return readdirSync(`/proc/${pid}/fd`).length; } catch { return -1; }
}

export async function listingSize(port, token) {
  const r = await fetch(`http://${HOST}:${port}/files`, { headers: { authorization: `Bearer ${token}` } });
  return (await r.arrayBuffer()).byteLength;
}

// Received files until the listing is `bytes` long, give or take an entry; answers its length.
export async function fillReceived(port, token, home, bytes) {
  const dir = join(home, 'Quorvantis', '.quorfiles');
  mkdirSync(dir, { recursive: true });
  for (;;) {
    const have = readdirSync(dir).length, size = await listingSize(port, token);
    if (size >= bytes) return size;
    const more = have ? Math.ceil(((bytes - size) * have) / size) : 100;
    for (let i = have; i < have + more; i++) writeFileSync(join(dir, `170000${10000000 + i}-IMG_${i}.jpg`), '\xff\xd8\xff');
  }
}

// The application `binary` under `ulimit -n limit` (none: the inherited limit), once
// `prepare(env, home)` has set up its environment and home; answers its companion server's port
// and token, and `stop()`, which ends and removes all of it.
export async function startCompanion({ binary = builtBinary, limit, prepare = () => {} } = {}) {
  const x = await startXvfb();
  const home = makeHome();
  const env = appEnv(x.display, home);
  let child;
  const stop = async () => {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await Promise.race([new Promise((r) => child.on('exit', r)), sleep(10000)]);
    }
    tmux(env, 'kill-server');
    await endProcessesOf(home.home);
    await x.stop();
    await home.remove();
  };
  try {
    await prepare(env, home.home);
    child = spawn('bash', ['-c', `${limit ? `ulimit -n ${limit} && ` : ''}exec "$0"`, binary], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    const listening = (d) => (stdout += d);
    child.stdout.on('data', listening);
    child.stderr.resume();
    const port = Number(await waitFor('the companion server', () => /\[Webcam Server\] Listening on \S+:(\d+)/.exec(stdout)?.[1], 30000));
    // Its log is read no further, only drained.
    child.stdout.off('data', listening).resume();
    const { token } = await (await fetch(`http://${HOST}:${port}/auth/token`)).json();
    return { port, token, home: home.home, env, child, display: x.display, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The fake build tools first on the application's PATH (and its login shell's, which builds),
// and project folders under the home: `delays` maps a project's name to its detection's seconds.
export function buildTools(delays) {
  return (env, home) => {
    const bin = join(home, 'bin');
    mkdirSync(bin);
    for (const tool of ['xcodebuild', 'xcrun', 'PlistBuddy']) symlinkSync(join(root, 'tests', 'fakes', tool), join(bin, tool));
    env.PATH = `${bin}:${env.PATH}`;
    writeFileSync(join(home, '.bash_profile'), `export PS1="$ "\nexport PATH="$HOME/bin:$PATH"\n`);
    for (const [name, delay] of Object.entries(delays)) {
      mkdirSync(join(home, 'projects', name, 'App.xcodeproj'), { recursive: true });
      if (delay) writeFileSync(join(home, 'projects', name, 'list-delay'), String(delay));
    }
  };
}
