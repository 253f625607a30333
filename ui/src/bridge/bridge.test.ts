import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '../testing/fakeNative';
import * as bridge from './index';
import * as commands from './commands';
import * as events from './events';

const native = installFakeNative();
const posted = native.posted;
let answer: FakeNative['answer'];

beforeEach(() => {
  posted.length = 0;
  answer = () => ({ ok: true, value: null });
  native.answer = (cmd, args) => answer(cmd, args);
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
    [() => bridge.getGlRenderer(), 'shell:gl_renderer', {}],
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

describe('typed commands', () => {
  // Each function against the name and arguments it must put on the wire.
  const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['createPty', () => commands.createPty({ id: 'session-1', rows: 24, cols: 80, cwd: null }), 'create_pty',
      { id: 'session-1', rows: 24, cols: 80, cwd: null }],
    ['writePty', () => commands.writePty({ id: 'session-1', data: 'ls\n' }), 'write_pty', { id: 'session-1', data: 'ls\n' }],
    ['resizePty', () => commands.resizePty({ id: 's', rows: 1, cols: 2 }), 'resize_pty', { id: 's', rows: 1, cols: 2 }],
    ['closePty', () => commands.closePty({ id: 's' }), 'close_pty', { id: 's' }],
    ['ackPty', () => commands.ackPty({ id: 's', processed: 65536 }), 'ack_pty', { id: 's', processed: 65536 }],
    ['killTmuxSession', () => commands.killTmuxSession({ name: 'work' }), 'kill_tmux_session', { name: 'work' }],
    ['listTmuxSessions', () => commands.listTmuxSessions(), 'list_tmux_sessions', {}],
    ['getTmuxPath', () => commands.getTmuxPath(), 'get_tmux_path', {}],
    ['tmuxScroll', () => commands.tmuxScroll({ session: 'work', lines: -3 }), 'tmux_scroll', { session: 'work', lines: -3 }],
    ['checkTools', () => commands.checkTools({ tools: ['gh'] }), 'check_tools', { tools: ['gh'] }],
    ['listQuorfiles', () => commands.listQuorfiles(), 'list_quorfiles', {}],
    ['readClipboard', () => commands.readClipboard(), 'read_clipboard', {}],
    ['writeClipboard', () => commands.writeClipboard({ text: 'x' }), 'write_clipboard', { text: 'x' }],
    ['listProjectFolders', () => commands.listProjectFolders(), 'list_project_folders', {}],
    ['createProjectFolder', () => commands.createProjectFolder({ name: 'app' }), 'create_project_folder', { name: 'app' }],
    ['captureScreenshot', () => commands.captureScreenshot(), 'capture_screenshot', {}],
    ['wakeDisplay', () => commands.wakeDisplay(), 'wake_display', {}],
    ['apiProxy', () => commands.apiProxy({ path: '/api/translate', body: { text: 'list' }, token: '' }), 'api_proxy',
      { path: '/api/translate', body: { text: 'list' }, token: '' }],
    ['transcribeAudio', () => commands.transcribeAudio({ audioData: [0, 255] }), 'transcribe_audio', { audioData: [0, 255] }],
    ['webcamStatus', () => commands.webcamStatus(), 'webcam_status', {}],
    ['webcamToken', () => commands.webcamToken(), 'webcam_token', {}],
    ['webcamDevices', () => commands.webcamDevices(), 'webcam_devices', {}],
    ['webcamConfigure', () => commands.webcamConfigure({ resolution: '640x480', framerate: null }), 'webcam_configure',
      { resolution: '640x480', framerate: null }],
    ['webcamStart', () => commands.webcamStart(), 'webcam_start', {}],
    ['webcamStop', () => commands.webcamStop(), 'webcam_stop', {}],
  ];

  it.each(table)('%s sends %s', async (_name, run, cmd, args) => {
    await run();
    expect(posted).toEqual([{ cmd, args }]);
  });

  it('cover every native command exactly once', () => {
    expect(table.map(([, , cmd]) => cmd).sort()).toEqual([...commands.commandNames].sort());
    expect(commands.commandNames).toHaveLength(25);
  });
});

describe('typed events', () => {
  const emit = (event: string, payload: unknown) => window.__QUOR__!._emit(event, payload);

  it('pass well-formed payloads and drop the rest', () => {
    const seen: unknown[] = [];
    const offs = [
      events.onPtyData('session-2', (chunk) => seen.push(['data', chunk])),
      events.onPtyExit('session-2', () => seen.push(['exit'])),
      events.onOpenFolder((path) => seen.push(['folder', path])),
      events.onSetFontSize((size) => seen.push(['font', size])),
      events.onDebugLog((entry) => seen.push(['log', entry])),
      events.onFileReceived((file) => seen.push(['file', file])),
    ];
    try {
      emit('pty-data-session-2', 'out');
      emit('pty-data-session-2', 42);
      emit('pty-data-session-3', 'other terminal');
      emit('pty-exit-session-2', null);
      emit('open-folder', '/home/me/app');
      emit('open-folder', ['/home/me/app']);
      emit('set-font-size', 'large');
      emit('set-font-size', 17);
      emit('debug-log', { type: 'system', timestamp: 1, message: 'up' });
      emit('debug-log', 'not an entry');
      emit('debug-log', [1]);
      emit('file-received', { filename: 'a.jpg', path: '/q/1-a.jpg' });
      emit('file-received', { path: '/q/2-b.jpg' });
      emit('file-received', { filename: 'c.jpg' });
    } finally {
      offs.forEach((off) => off());
    }
    expect(seen).toEqual([
      ['data', 'out'],
      ['exit'],
      ['folder', '/home/me/app'],
      ['font', 'large'],
      ['log', { type: 'system', timestamp: 1, message: 'up' }],
      ['file', { filename: 'a.jpg', path: '/q/1-a.jpg' }],
      ['file', { filename: '2-b.jpg', path: '/q/2-b.jpg' }],
    ]);
  });
});
