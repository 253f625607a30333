import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './index';

// The shell's own page-side script over a fake transport, as in the window.
type Reply = { ok: true; value?: unknown } | { ok: false; error: string };
let answer: (cmd: string, args: unknown) => Reply | Promise<Reply>;
const posted: { cmd: string; args: unknown }[] = [];

beforeAll(() => {
  const source = readFileSync(join(__dirname, '..', '..', '..', 'src', 'shell', 'bridge.js'), 'utf8');
  new Function(source)();
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      quor: {
        async postMessage(json: string) {
          const { cmd, args } = JSON.parse(json);
          posted.push({ cmd, args });
          return JSON.stringify(await answer(cmd, args));
        },
      },
    },
  };
});

beforeEach(() => {
  posted.length = 0;
  answer = () => ({ ok: true, value: null });
});

describe('invoke', () => {
  it('passes the value and sends {} for no arguments', async () => {
    answer = (cmd) => ({ ok: true, value: { cmd } });
    await expect(bridge.invoke('check_tools')).resolves.toEqual({ cmd: 'check_tools' });
    expect(posted).toEqual([{ cmd: 'check_tools', args: {} }]);
  });

  it('rejects with the native error text unchanged', async () => {
    answer = () => ({ ok: false, error: 'invalid args `id` for command `close_pty`: missing' });
    await expect(bridge.invoke('close_pty')).rejects.toBe('invalid args `id` for command `close_pty`: missing');
  });
});

describe('listen', () => {
  it('delivers {event, payload} until unlistened, and unlisten is idempotent', () => {
    const seen: unknown[] = [];
    const other = vi.fn();
    const off = bridge.listen<string>('pty-data-session-1', (e) => seen.push(e));
    const offOther = bridge.listen('pty-data-session-1', other);
    window.__QUOR__!._emit('pty-data-session-1', 'a');
    off();
    off();
    window.__QUOR__!._emit('pty-data-session-1', 'b');
    expect(seen).toEqual([{ event: 'pty-data-session-1', payload: 'a' }]);
    expect(other).toHaveBeenCalledTimes(2);
    offOther();
  });
});

describe('shell built-ins', () => {
  it.each([
    [() => bridge.getVersion(), 'shell:app_version', {}],
    [() => bridge.openDialog({ multiple: true, filters: [{ name: 'Images', extensions: ['png'] }] }), 'shell:open_dialog',
      { multiple: true, filters: [{ name: 'Images', extensions: ['png'] }] }],
    [() => bridge.ask('Sure?', { kind: 'warning' }), 'shell:message',
      { message: 'Sure?', title: 'Quorvantis', kind: 'warning', buttons: 'yes_no' }],
    [() => bridge.confirm('Go?', { title: 'T' }), 'shell:message', { message: 'Go?', title: 'T', kind: 'info', buttons: 'ok_cancel' }],
    [() => bridge.message('Hi'), 'shell:message', { message: 'Hi', title: 'Quorvantis', kind: 'info', buttons: 'ok' }],
    [() => bridge.toggleMaximize(), 'shell:toggle_maximize', {}],
    [() => bridge.notify('a', 'b'), 'shell:notify', { title: 'a', body: 'b' }],
    [() => bridge.openUrl('https://example.com/x'), 'shell:open_url', { url: 'https://example.com/x' }],
  ])('%#: travels as %s', async (call, cmd, args) => {
    await call();
    expect(posted).toEqual([{ cmd, args }]);
  });

  it.each([
    ['https://example.com', true],
    ['http://a.b', true],
    ['mailto:someone@example.com', true],
    ['tel:12345', true],
    ['https://-bad.example', false],
    ['https://', false],
    ['ftp://example.com/file', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    [' https://example.com', false],
  ])('opener rule: %s -> %s', async (url, allowed) => {
    expect(bridge.isOpenableUrl(url)).toBe(allowed);
    if (!allowed) {
      await expect(bridge.openUrl(url)).rejects.toBe(`Not allowed to open url ${url}`);
      expect(posted).toEqual([]);
    }
  });

  it('turns file paths into asset addresses', () => {
    expect(bridge.convertFileSrc('/home/u/Quorvantis/.quorfiles/a b#1.jpg')).toBe(
      'asset://localhost/%2Fhome%2Fu%2FQuorvantis%2F.quorfiles%2Fa%20b%231.jpg',
    );
  });
});

describe('drag region', () => {
  it('drags on a primary press in the region, not on its buttons; double click maximises', () => {
    document.body.innerHTML = '<div data-drag-region><span id="label">x</span><button id="b">b</button></div><div id="out">o</div>';
    const stop = bridge.installDragRegion(document);
    try {
      const press = (id: string, init: MouseEventInit) =>
        document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, ...init }));
      press('label', { button: 0, detail: 1 });
      press('label', { button: 2, detail: 1 });
      press('b', { button: 0, detail: 1 });
      press('out', { button: 0, detail: 1 });
      document.getElementById('label')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0 }));
      expect(posted.map((p) => p.cmd)).toEqual(['shell:start_dragging', 'shell:toggle_maximize']);
    } finally {
      stop();
    }
  });
});
