// A terminal under load in the real window under Xvfb, once in a terminal without tmux and once
// after it has handed over to tmux: all of `seq 1 N` arriving (wall time), Ctrl+C typed while
// `yes` floods (key to prompt, beside an idle Return as the machine's own baseline), and the
// memory of the application and of its web process while a large file is `cat`. Beside them,
// xterm.js's own parse rate for the same bytes in headless chromium. Prints figures; asserts
// nothing. Screenshots go to build/bench-artifacts/ (the last line of each flood is on them).
//
//   node bench/terminal_load.mjs        after scripts/build
//   QUOR_BENCH_LINES=5000000 QUOR_BENCH_TRIES=20 QUOR_BENCH_CAT_MB=200 node bench/terminal_load.mjs
//
// The prompt's time comes from the shell itself (PROMPT_COMMAND writes it), so a figure is the
// time until the shell is back, not until the page has drawn the prompt.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import {
  findColour, launch, mainWindow, near, pixel, root, screenshot, sleep, tmux, waitFor, xdotool,
} from '../tests/e2e/harness.mjs';

const LINES = Number(process.env.QUOR_BENCH_LINES ?? 5_000_000);
const TRIES = Number(process.env.QUOR_BENCH_TRIES ?? 20);
const CAT_MB = Number(process.env.QUOR_BENCH_CAT_MB ?? 200);
const ACCENT = [38, 254, 20];
const out = join(root, 'build', 'bench-artifacts');

const run = await launch((env) => {
  // The tmux lookup's login shell waits for "release", so the first terminal stays a plain
  // shell until the tmux part of the run; the terminal's own interactive shell starts at once.
  writeFileSync(
    join(env.HOME, '.bash_profile'),
    'export PS1="$ "\ncase $- in *i*) ;; *) while [ ! -e "$HOME/release" ]; do sleep 0.1; done ;; esac\n',
  );
});
const { x, env, app } = run;
const stampFile = join(env.HOME, 'prompt');
const shot = (name) => screenshot(x.display, join(out, name));
const stamp = () => (existsSync(stampFile) ? BigInt(readFileSync(stampFile, 'utf8').trim() || '0') : 0n);
const type = async (text) => {
  await xdotool(x.display, 'type', '--delay', '5', text);
  await xdotool(x.display, 'key', 'Return');
};
// Waits for the next prompt after `act`; answers its time in ms since the epoch.
async function nextPrompt(act, timeoutMs = 1_800_000) {
  const before = stamp();
  await act();
  const now = await waitFor('the prompt', () => (stamp() !== before ? stamp() : null), timeoutMs, 5);
  return Number(now / 1000n) / 1000;
}
const ms = (v) => `${Math.round(v)} ms`;
const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
function rss(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]) / 1024;
}
const webProcess = () => execFileSync('pgrep', ['-P', String(app.child.pid), 'WebKitWebProces'], { encoding: 'utf8' }).split('\n')[0];

async function measure(label, prefix) {
  console.log(`\n${label}`);
  await nextPrompt(() => type(`PROMPT_COMMAND='date +%s%N > ~/prompt'`), 60_000);

  const start = await nextPrompt(() => type('true'));
  const end = await nextPrompt(() => type(`seq 1 ${LINES}`));
  const drawn = await settled(`${prefix}-seq.png`);
  const mb = seqBytes(LINES) / 1e6;
  console.log(`  seq 1 ${LINES} (${mb.toFixed(1)} MB): ${ms(end - start)} to the prompt, ${(mb / ((end - start) / 1000)).toFixed(2)} MB/s; the screen settled ${ms(drawn - end)} after the prompt (${prefix}-seq.png shows the last line)`);

  const idle = [];
  for (let i = 0; i < TRIES; i++) {
    const t0 = Date.now();
    idle.push((await nextPrompt(() => xdotool(x.display, 'key', 'Return'))) - t0);
  }
  const interrupt = [];
  for (let i = 0; i < TRIES; i++) {
    await type('yes');
    await sleep(1000);
    const t0 = Date.now();
    interrupt.push((await nextPrompt(() => xdotool(x.display, 'key', 'ctrl+c'), 60_000)) - t0);
  }
  await shot(`${prefix}-ctrl-c.png`);
  console.log(`  Ctrl+C while yes floods, key to prompt: p50 ${ms(percentile(interrupt, 50))}, p99 ${ms(percentile(interrupt, 99))}, max ${ms(Math.max(...interrupt))} (${TRIES} tries)`);
  console.log(`  Return at an idle prompt (the machine's baseline): p50 ${ms(percentile(idle, 50))}, p99 ${ms(percentile(idle, 99))}`);

  const web = webProcess();
  const before = { app: rss(app.child.pid), web: rss(web) };
  const peak = { ...before };
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak.app = Math.max(peak.app, rss(app.child.pid));
      peak.web = Math.max(peak.web, rss(web));
      await sleep(250);
    }
  })();
  const catStart = await nextPrompt(() => type('true'));
  const catEnd = await nextPrompt(() => type('cat ~/big.txt'));
  sampling = false;
  await sampler;
  const after = { app: rss(app.child.pid), web: rss(web) };
  await settled(`${prefix}-cat.png`);
  console.log(`  cat of ${CAT_MB} MB: ${ms(catEnd - catStart)}, ${(CAT_MB / ((catEnd - catStart) / 1000)).toFixed(2)} MB/s`);
  console.log(`  RSS application ${before.app.toFixed(0)} MB, peak ${peak.app.toFixed(0)}, after ${after.app.toFixed(0)}; web process ${before.web.toFixed(0)} MB, peak ${peak.web.toFixed(0)}, after ${after.web.toFixed(0)}`);
}

// Screenshots until two in a row show the same pixels; answers when the first of them was taken.
async function settled(name) {
  let last = null;
  for (;;) {
    const at = Date.now();
    const file = await shot(name);
    const sum = execFileSync('/usr/bin/identify', ['-format', '%#', file], { encoding: 'utf8' });
    if (last && last.sum === sum) return last.at;
    last = { at, sum };
    await sleep(250);
  }
}

// The bytes `seq 1 n` puts on a terminal: each number, then CR LF.
function seqBytes(n) {
  let total = 0;
  for (let digits = 1, low = 1; low <= n; digits++, low *= 10) total += (Math.min(n, low * 10 - 1) - low + 1) * (digits + 2);
  return total;
}

async function xtermAlone() {
  const require = createRequire(join(root, 'ui', 'package.json'));
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.QUOR_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.setContent('<div id="t" style="width:1100px;height:700px"></div>');
    await page.addStyleTag({ path: require.resolve('@xterm/xterm/css/xterm.css') });
    await page.addScriptTag({ path: require.resolve('@xterm/xterm/lib/xterm.js') });
    const taken = await page.evaluate(async (lines) => {
      const term = new window.Terminal({ scrollback: 10000 });
      term.open(document.getElementById('t'));
      const chunks = [];
      let chunk = '';
      for (let i = 1; i <= lines; i++) {
        chunk += `${i}\r\n`;
        if (chunk.length >= 4096) {
          chunks.push(chunk);
          chunk = '';
        }
      }
      chunks.push(chunk);
      const t0 = performance.now();
      await new Promise((resolve) => {
        chunks.forEach((c, i) => term.write(c, i === chunks.length - 1 ? resolve : undefined));
      });
      return performance.now() - t0;
    }, LINES);
    const mb = seqBytes(LINES) / 1e6;
    console.log(`\nxterm.js alone (headless chromium, same bytes in 4 KiB writes): ${ms(taken)}, ${(mb / (taken / 1000)).toFixed(2)} MB/s`);
  } finally {
    await browser.close();
  }
}

try {
  const win = await waitFor('the window', () => mainWindow(x.display).catch(() => null), 120_000);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('empty.png'), ACCENT), 120_000);
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('dialog.png'), button.x, button.y), ACCENT, 20), 60_000);
  await xdotool(x.display, 'type', '--delay', '40', 'bench');
  await xdotool(x.display, 'key', 'Return');
  await sleep(3000);
  // The file to cat, written before the measuring starts.
  await type(`yes 'The quick brown fox jumps over the lazy dog 0123456789' | head -c ${CAT_MB * 1_000_000} > ~/big.txt`);
  await waitFor('the file to cat', () => existsSync(join(env.HOME, 'big.txt')) && readFileSync(join(env.HOME, 'big.txt')).length === CAT_MB * 1_000_000, 120_000);
  console.log(`machine load: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  await measure('terminal without tmux', 'plain');

  writeFileSync(join(env.HOME, 'release'), '');
  const session = await waitFor('the hand-over to tmux', () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-bench')), 120_000);
  await waitFor('a client attached', () => tmux(env, 'list-clients', '-t', `=${session}`).trim() !== '', 60_000);
  await sleep(2000);
  await measure('terminal handed over to tmux', 'tmux');
  console.log(`  pane history_limit: ${tmux(env, 'display', '-p', '-t', `=${session}:`, '#{history_limit}').trim()}`);

  await xtermAlone();
  console.log(`\nmachine load: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
} finally {
  await run.close();
}
