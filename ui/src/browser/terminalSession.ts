// The imperative wiring between one pane's emulator and its pseudo-terminal: output in with
// flow-control acknowledgements and the tmux start line, the clipboard keys and copy on select,
// wheel scrolling of tmux's history, and links. The component owns the emulator's life; these
// attach to it and each answers a function that detaches again.
import type { IBufferLine, IDisposable, ILink, ILinkProvider, ITerminalAddon, Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';
import { ackPty, getTmuxPath, readClipboard, tmuxScroll, writeClipboard } from '../bridge/commands';
import { onPtyData, onPtyExit, onPtyRefused } from '../bridge/events';
import { errorText, getGlRenderer } from '../bridge';
import { tell } from '../lib/notices';
import { openAddress } from '../lib/openAddress';
import { buildTmuxStartLine } from '../lib/tmuxStartLine';
import { FlowWindow } from '../lib/flowWindow';
import type { PaneInput } from '../lib/paneInput';
import { findBareLinks, linkTarget } from '../lib/terminalLinks';
import { MAX_WEBGL_PANES, webglPays } from '../lib/webglChoice';

export interface Ref<T> {
  current: T;
}

export const ESC = '\x1b';
const SELECTION_QUIET_MS = 200;
const WHEEL_GAP_MS = 50;
const WHEEL_LINES = 3;
/** The emulator's selection, else the page's, else "". */
export function getSelectionText(term: Terminal): string {
  const own = term.getSelection();
  if (own) return own;
  return window.getSelection()?.toString() ?? '';
}

/** Blank selections are not worth overwriting the clipboard for. */
export function copyToClipboard(text: string): void {
  if (!/\S/.test(text)) return;
  writeClipboard({ text }).catch((e) => {
    console.error('write_clipboard failed:', e);
    tell(`Copy failed: ${errorText(e)}`);
  });
}

/** Super+C/V/A, or the Linux terminal's Ctrl+Shift+C/V; a plain Ctrl+C stays the interrupt. */
export function clipboardKey(e: KeyboardEvent): 'c' | 'v' | 'a' | 'copy' | 'paste' | null {
  if (e.metaKey && !e.ctrlKey && (e.key === 'c' || e.key === 'v' || e.key === 'a')) return e.key;
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return null;
  return e.code === 'KeyC' ? 'copy' : e.code === 'KeyV' ? 'paste' : null;
}

function clearSelections(term: Terminal): void {
  term.clearSelection();
  window.getSelection()?.removeAllRanges();
}

/**
 * Copy on select, the page's copy event, Cmd+C / Cmd+V / Cmd+A and Ctrl+Shift+C /
 * Ctrl+Shift+V. The "Command" keys are the Meta key; they are caught on the pane's
 * root in the capture phase, before the emulator's own key handling sees them, while
 * other Ctrl keys are never touched and always reach the terminal. A paste goes to `paste`.
 */
export function attachClipboard(
  term: Terminal,
  root: HTMLElement,
  focusedRef: Ref<boolean>,
  paste: (text: string) => void,
): () => void {
  let selectionTimer: ReturnType<typeof setTimeout> | undefined;
  const mouseUpTimers = new Set<ReturnType<typeof setTimeout>>();

  const selectionSub = term.onSelectionChange(() => {
    const text = term.getSelection();
    if (text) copyToClipboard(text);
  });

  const onSelectionChange = () => {
    if (selectionTimer !== undefined) clearTimeout(selectionTimer);
    selectionTimer = setTimeout(() => {
      selectionTimer = undefined;
      if (focusedRef.current) copyToClipboard(getSelectionText(term));
    }, SELECTION_QUIET_MS);
  };

  const onMouseUp = () => {
    const t = setTimeout(() => {
      mouseUpTimers.delete(t);
      if (focusedRef.current) copyToClipboard(getSelectionText(term));
    }, 50);
    mouseUpTimers.add(t);
  };

  const onCopy = (e: ClipboardEvent) => {
    if (!focusedRef.current) return;
    // A copy aimed elsewhere (text selected in a dialog, a notice, the request log) copies that
    // text, not a selection the emulator still holds from before.
    const here = e.target instanceof Node && root.contains(e.target);
    const text = here ? getSelectionText(term) : (window.getSelection()?.toString() ?? '');
    // Nothing to copy: the event goes on untouched, as cancelling it would empty the clipboard.
    if (!/\S/.test(text)) return;
    // The text also goes with the event itself: a cancelled copy puts on the clipboard what the
    // event carries, and would otherwise clear it, maybe after the write below.
    e.clipboardData?.setData('text/plain', text);
    e.preventDefault();
    copyToClipboard(text);
    clearSelections(term);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const key = clipboardKey(e);
    switch (key) {
      case 'c':
      case 'copy': {
        const text = getSelectionText(term);
        // Nothing selected: Super+C goes to the emulator, Ctrl+Shift+C does nothing.
        if (!text && key === 'c') return;
        copyToClipboard(text);
        clearSelections(term);
        break;
      }
      case 'v':
      case 'paste':
        readClipboard()
          .then((text) => {
            if (typeof text === 'string' && text.length > 0) paste(text);
          })
          .catch((err) => {
            console.error('read_clipboard failed:', err);
            tell(`Paste failed: ${errorText(err)}`);
          });
        break;
      case 'a':
        term.selectAll();
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  document.addEventListener('selectionchange', onSelectionChange);
  document.addEventListener('mouseup', onMouseUp);
  document.addEventListener('copy', onCopy);
  root.addEventListener('keydown', onKeyDown, { capture: true });

  return () => {
    document.removeEventListener('selectionchange', onSelectionChange);
    document.removeEventListener('mouseup', onMouseUp);
    document.removeEventListener('copy', onCopy);
    root.removeEventListener('keydown', onKeyDown, { capture: true });
    selectionSub.dispose();
    if (selectionTimer !== undefined) clearTimeout(selectionTimer);
    mouseUpTimers.forEach((t) => clearTimeout(t));
    mouseUpTimers.clear();
  };
}

/**
 * Wheel scrolling of the tmux session's history. tmux draws in the alternate
 * screen, where the emulator would turn wheel movement into arrow keys (which
 * the shell or program inside reads as history or cursor moves); the custom
 * wheel handler keeps the emulator out of it there, so the event reaches the
 * pane's root, which asks tmux to scroll instead.
 */
export function attachTmuxWheelScroll(term: Terminal, root: HTMLElement, tmuxNameRef: Ref<string>): () => void {
  term.attachCustomWheelEventHandler(() => term.buffer.active.type !== 'alternate');

  let lastAccepted = 0;
  const onWheel = (e: WheelEvent) => {
    const now = performance.now();
    if (lastAccepted !== 0 && now - lastAccepted < WHEEL_GAP_MS) return;
    lastAccepted = now;
    e.preventDefault();
    const lines = e.deltaY < 0 ? -WHEEL_LINES : WHEEL_LINES;
    tmuxScroll({ session: tmuxNameRef.current, lines }).catch((err) =>
      console.error('tmux_scroll failed:', err),
    );
  };
  // Must be allowed to cancel the event, so not passive.
  root.addEventListener('wheel', onWheel, { passive: false });
  return () => {
    root.removeEventListener('wheel', onWheel);
    term.attachCustomWheelEventHandler(() => true);
  };
}

export function openLink(text: string): void {
  void openAddress(linkTarget(text));
}

/**
 * Bare names (example.com, README.md) as links. The web-links addon accepts
 * only text that parses as an absolute address, so these get a provider of
 * their own over the same pattern.
 */
export function bareLinkProvider(term: Terminal): ILinkProvider {
  return {
    provideLinks(y, callback) {
      const line: IBufferLine | undefined = term.buffer.active.getLine(y - 1);
      if (!line) return callback(undefined);
      // Text of the line with, per character, the cell it came from.
      let text = '';
      const cellOf: number[] = [];
      for (let x = 0; x < line.length; x++) {
        const cell = line.getCell(x);
        if (!cell || cell.getWidth() === 0) continue;
        const chars = cell.getChars() || ' ';
        for (let i = 0; i < chars.length; i++) cellOf.push(x);
        text += chars;
      }
      const links: ILink[] = findBareLinks(text).map((m) => ({
        text: m.text,
        range: {
          start: { x: cellOf[m.index] + 1, y },
          end: { x: cellOf[m.index + m.text.length - 1] + 1, y },
        },
        activate: (_e, t) => openLink(t),
      }));
      callback(links.length > 0 ? links : undefined);
    },
  };
}

interface RendererAddon extends ITerminalAddon {
  onContextLoss(listener: () => void): { dispose(): void };
}

/**
 * Whether the page can make a WebGL2 context at all (tried with a context given back at once).
 * Without one, the addon's renderer would fail half made, leaving a cursor-blink timer running
 * that keeps the emulator alive for as long as the page lives.
 */
function canMakeWebgl2(): boolean {
  const gl = document.createElement('canvas').getContext('webgl2');
  gl?.getExtension('WEBGL_lose_context')?.loseContext();
  return gl !== null;
}

/** Whether panes draw with WebGL here: on a graphics card's GL (see lib/webglChoice), if the page can make a context. */
async function webglPaysHere(): Promise<boolean> {
  const renderer = await getGlRenderer();
  const pays = webglPays(renderer) && canMakeWebgl2();
  console.info(`Terminals draw with ${pays ? 'WebGL' : 'the DOM renderer'}; the GL is ${renderer ?? 'unknown'}`);
  return pays;
}

/**
 * Each pane's renderer, chosen once when its emulator opens and kept for the pane's life: WebGL
 * where it pays (asked once a page) while fewer than `cap` panes hold a context, else the
 * emulator's DOM renderer. Focus and tab changes leave it alone: a context made and lost on every
 * switch grew the web view by about half a megabyte a time that it never gave back. A pane gives
 * its context back when it goes, at once rather than whenever the page's garbage is collected, and
 * falls back to the DOM renderer for good if the context is lost.
 */
export class PaneRenderers {
  private live = 0;
  private pays: Promise<boolean> | undefined;

  constructor(
    private readonly cap: number,
    private readonly webglPaysHere: () => Promise<boolean>,
    private readonly makeAddon: () => RendererAddon,
  ) {}

  /** Panes drawing with WebGL now. */
  get webglPanes(): number {
    return this.live;
  }

  /**
   * Call after the emulator is opened; a pane opened before the page knows whether WebGL pays
   * draws with the DOM renderer until it does. The answer may be called more than once.
   */
  attach(term: Terminal): () => void {
    let gone = false;
    let release: (() => void) | undefined;
    this.pays ??= this.webglPaysHere().catch(() => false);
    void this.pays.then((pays) => {
      if (!gone && pays && this.live < this.cap) release = this.load(term);
    });
    return () => {
      gone = true;
      release?.();
    };
  }

  private load(term: Terminal): () => void {
    const canvases = () => Array.from(term.element?.querySelectorAll<HTMLCanvasElement>('.xterm-screen > canvas') ?? []);
    const before = new Set(canvases());
    let addon: RendererAddon | undefined;
    let loaded = false;
    let own: HTMLCanvasElement[] = [];
    const release = () => {
      if (addon === undefined) return;
      // A renderer does not stop its cursor-blink timer when disposed, and the timer would keep it
      // and the emulator alive for good; with blinking off it has none.
      const blink = term.options.cursorBlink;
      if (loaded) term.options.cursorBlink = false;
      addon.dispose();
      if (loaded) term.options.cursorBlink = blink;
      if (loaded) this.live -= 1;
      addon = undefined;
      loaded = false;
      // Only the renderer's own canvas answers for WebGL; its drawing layers hold 2D contexts.
      for (const canvas of own) canvas.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();
      own = [];
    };
    try {
      addon = this.makeAddon();
      addon.onContextLoss(release);
      term.loadAddon(addon);
      loaded = true;
      this.live += 1;
      own = canvases().filter((c) => !before.has(c));
    } catch (e) {
      release();
      console.warn('WebGL renderer unavailable, drawing with the DOM renderer:', e);
    }
    return release;
  }
}

export const paneRenderers = new PaneRenderers(MAX_WEBGL_PANES, webglPaysHere, () => new WebglAddon());

/**
 * Disposes the emulator and all it made. Its own dispose leaves one thing behind: the monitor of
 * the device pixel ratio, whose listeners on the window and on a media query would stay for as
 * long as the page lives, one set for every terminal ever opened.
 */
export function disposeTerminal(term: Terminal): void {
  const internals = term as unknown as { _core: { _coreBrowserService?: { _screenDprMonitor?: IDisposable } } };
  const monitor = internals._core._coreBrowserService?._screenDprMonitor;
  term.dispose();
  monitor?.dispose();
}

/**
 * The terminal's output into the emulator, and its end as a grey line. Flow control: each chunk
 * is acknowledged as soon as the emulator has processed it, naming the window this pane wants
 * (about two frames of what it parses); the native side keeps no more than that in flight. So
 * what is in flight is what the screen shows next, a Ctrl+C is on screen at once, and the
 * emulator's own buffer never overflows. `input` reads every chunk (for the shell's readiness and
 * tmux's arrival); on the first only, `onFirstOutput` runs and the tmux path is asked for, from
 * which `input` gets its start line (or learns that none will come). The end of the output ends
 * `input`; input the terminal gave up goes back to it.
 */
export function attachPtyOutput(
  term: Terminal,
  sessionId: string,
  sessionIdRef: Ref<string>,
  tmuxNameRef: Ref<string>,
  input: PaneInput,
  onFirstOutput: () => void,
): () => void {
  let disposed = false;
  let firstOutputSeen = false;
  const flow = new FlowWindow();
  let waiting = 0; // handed to the emulator and not yet processed
  const unlistenData = onPtyData(sessionId, (chunk) => {
    const writtenAt = performance.now();
    waiting += chunk.length;
    const waitingThen = waiting;
    term.write(chunk, () => {
      waiting -= chunk.length;
      if (disposed || chunk.length === 0) return;
      const window = flow.processed(chunk.length, writtenAt, performance.now(), waitingThen);
      ackPty({ id: sessionIdRef.current, processed: chunk.length, window }).catch(() => {});
    });
    if (chunk.length > 0) input.output(chunk);
    if (firstOutputSeen) return;
    firstOutputSeen = true;
    onFirstOutput();
    getTmuxPath()
      .then((path) => {
        if (disposed) return;
        if (typeof path !== 'string') return void input.start(null);
        const line = buildTmuxStartLine(path, tmuxNameRef.current);
        if (line === null) {
          console.error('tmux start line not typed: control characters in', { path, tmuxName: tmuxNameRef.current });
        }
        input.start(line);
      })
      .catch(() => input.start(null));
  });
  const unlistenExit = onPtyExit(sessionId, () => {
    input.end();
    term.write(`\r\n${ESC}[90m[Process exited]${ESC}[0m\r\n`);
  });
  const unlistenRefused = onPtyRefused(sessionId, (data) => input.refused(data));
  return () => {
    disposed = true;
    unlistenData();
    unlistenExit();
    unlistenRefused();
  };
}
