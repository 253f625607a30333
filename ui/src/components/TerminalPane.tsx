import { useEffect, useLayoutEffect, useRef } from 'react';
import { Terminal, type IBufferLine, type ILink, type ILinkProvider } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { errorText } from '../bridge';
import {
  ackPty,
  closePty,
  createPty,
  getTmuxPath,
  readClipboard,
  resizePty,
  tmuxScroll,
  writeClipboard,
  writePty,
} from '../bridge/commands';
import { onPtyData, onPtyExit } from '../bridge/events';
import { paneHandle, registerPane } from '../stores/terminalPanes';
import { showNotice } from '../stores/useNoticeStore';
import { fontSizes, useSessionStore } from '../stores/useSessionStore';
import { buildTmuxStartLine } from '../lib/tmuxStartLine';
import { terminalTheme } from '../lib/terminalTheme';
import { colors } from '../theme';
import { findBareLinks, linkPattern, linkTarget } from '../lib/terminalLinks';
import { openAddress } from '../lib/openAddress';

export interface TerminalPaneProps {
  sessionId: string;
  isVisible: boolean;
  isFocused: boolean;
  onFocus: () => void;
  initialDir?: string;
  tmuxName: string;
}

interface Ref<T> {
  current: T;
}

const ESC = '\x1b';
const FALLBACK_FONT_PX = 14;
const RESIZE_QUIET_MS = 50;
const SELECTION_QUIET_MS = 200;
const WHEEL_GAP_MS = 50;
const WHEEL_LINES = 3;
// Flow control: the native side stops reading a terminal while 512 Ki (string length units) of
// its output are unacknowledged and reads on below 128 Ki. Output is acknowledged once the
// emulator has processed it, in batches below the low mark, so a pane that has caught up always
// lets the terminal go on, and the emulator's own buffer never overflows.
const ACK_BATCH = 32 * 1024;

function fontPx(name: string): number {
  return (fontSizes as Record<string, number>)[name] ?? FALLBACK_FONT_PX;
}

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
    showNotice(`Copy failed: ${errorText(e)}`);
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
 * other Ctrl keys are never touched and always reach the terminal.
 */
export function attachClipboard(
  term: Terminal,
  root: HTMLElement,
  focusedRef: Ref<boolean>,
  sessionIdRef: Ref<string>,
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
    const text = getSelectionText(term);
    if (!text) return;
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
            if (typeof text === 'string' && text.length > 0) {
              writePty({ id: sessionIdRef.current, data: text }).catch(() => {});
            }
          })
          .catch((err) => {
            console.error('read_clipboard failed:', err);
            showNotice(`Paste failed: ${errorText(err)}`);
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

function openLink(text: string): void {
  void openAddress(linkTarget(text));
}

/**
 * Bare names (example.com, README.md) as links. The web-links addon accepts
 * only text that parses as an absolute address, so these get a provider of
 * their own over the same pattern.
 */
function bareLinkProvider(term: Terminal): ILinkProvider {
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

export default function TerminalPane({ sessionId, isVisible, isFocused, onFocus, initialDir, tmuxName }: TerminalPaneProps) {
  const rootRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const sessionIdRef = useRef(sessionId);
  const focusedRef = useRef(isFocused);
  const tmuxNameRef = useRef(tmuxName);
  const fontSize = useSessionStore((s) => s.fontSize);

  // The emulator's handlers live as long as the pane and read the current values through these.
  useLayoutEffect(() => {
    sessionIdRef.current = sessionId;
    focusedRef.current = isFocused;
    tmuxNameRef.current = tmuxName;
  });

  // Fit only while the pane has a size: a hidden pane would otherwise be
  // squeezed to the emulator's minimum and the shell told so.
  const fitAndReport = () => {
    const term = termRef.current;
    const fit = fitRef.current;
    const host = hostRef.current;
    if (!term || !fit || !host || host.clientWidth === 0 || host.clientHeight === 0) return false;
    fit.fit();
    resizePty({ id: sessionIdRef.current, rows: term.rows, cols: term.cols }).catch(() => {});
    return true;
  };

  useEffect(() => {
    const root = rootRef.current!;
    const host = hostRef.current!;
    let disposed = false;
    const frames = new Set<number>();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const nextFrame = (fn: () => void) => {
      const id = requestAnimationFrame(() => {
        frames.delete(id);
        if (!disposed) fn();
      });
      frames.add(id);
    };
    const after = (ms: number, fn: () => void) => {
      const t = setTimeout(() => {
        timers.delete(t);
        if (!disposed) fn();
      }, ms);
      timers.add(t);
    };

    const term = new Terminal({
      cursorBlink: true,
      fontFamily: '"SF Mono", "Fira Code", "Cascadia Code", Menlo, monospace',
      fontSize: fontPx(useSessionStore.getState().fontSize),
      lineHeight: 1.2,
      scrollback: 10000,
      macOptionClickForcesSelection: true,
      allowProposedApi: true,
      theme: terminalTheme(),
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((_e, uri) => openLink(uri), { urlRegex: linkPattern }));
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    term.open(host);
    const bareLinks = term.registerLinkProvider(bareLinkProvider(term));
    termRef.current = term;
    fitRef.current = fit;

    const detachClipboard = attachClipboard(term, root, focusedRef, sessionIdRef);
    const detachWheel = attachTmuxWheelScroll(term, root, tmuxNameRef);

    const input = term.onData((data) => {
      writePty({ id: sessionIdRef.current, data }).catch(() => {});
    });

    const unregister = registerPane(
      sessionId,
      paneHandle(
        () => sessionIdRef.current,
        () => term.focus(),
      ),
    );

    // Subscribed before the pseudo-terminal is asked for, so the shell's first
    // output, which triggers the tmux start line, cannot slip past.
    let firstOutputSeen = false;
    let startLineSent = false;
    let processed = 0;
    const unlistenData = onPtyData(sessionId, (chunk) => {
      term.write(chunk, () => {
        if (disposed) return;
        processed += chunk.length;
        if (processed < ACK_BATCH) return;
        ackPty({ id: sessionIdRef.current, processed }).catch(() => {});
        processed = 0;
      });
      if (firstOutputSeen) return;
      firstOutputSeen = true;
      nextFrame(() => fitAndReport());
      getTmuxPath()
        .then((path) => {
          if (disposed || startLineSent || typeof path !== 'string') return;
          startLineSent = true;
          const line = buildTmuxStartLine(path, tmuxNameRef.current);
          if (line === null) {
            console.error('tmux start line not typed: control characters in', { path, tmuxName: tmuxNameRef.current });
            return;
          }
          writePty({ id: sessionIdRef.current, data: line }).catch(() => {});
        })
        .catch(() => {});
    });
    const unlistenExit = onPtyExit(sessionId, () => {
      term.write(`\r\n${ESC}[90m[Process exited]${ESC}[0m\r\n`);
    });

    // The pseudo-terminal is opened once the emulator has laid out and can be
    // fitted. A pane that goes away while create_pty is still under way closes
    // it as soon as it exists, so no shell is left behind without a pane.
    let ptyState: 'none' | 'pending' | 'open' | 'failed' = 'none';
    nextFrame(() => {
      if (host.clientWidth > 0 && host.clientHeight > 0) fit.fit();
      ptyState = 'pending';
      createPty({ id: sessionId, rows: term.rows, cols: term.cols, cwd: initialDir ? initialDir : null })
        .then(() => {
          if (disposed) {
            closePty({ id: sessionId }).catch(() => {});
            return;
          }
          ptyState = 'open';
          term.focus();
          after(150, () => fitAndReport());
        })
        .catch((err) => {
          ptyState = 'failed';
          if (disposed) return;
          term.write(`\r\n${ESC}[31mFailed to create PTY: ${String(err)}${ESC}[0m\r\n`);
        });
    });

    let resizeTimer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver(() => {
      if (resizeTimer !== undefined) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = undefined;
        if (!disposed) fitAndReport();
      }, RESIZE_QUIET_MS);
    });
    observer.observe(root);

    return () => {
      disposed = true;
      detachClipboard();
      detachWheel();
      if (resizeTimer !== undefined) clearTimeout(resizeTimer);
      observer.disconnect();
      frames.forEach((id) => cancelAnimationFrame(id));
      timers.forEach((t) => clearTimeout(t));
      unlistenData();
      unlistenExit();
      input.dispose();
      bareLinks.dispose();
      unregister();
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
      if (ptyState === 'open') closePty({ id: sessionId }).catch(() => {});
    };
    // A pane serves one session for its whole life; it is keyed by the id.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Becoming visible or focused: fit, redraw, take the keyboard, report the size.
  useEffect(() => {
    if (!isVisible) return;
    const id = requestAnimationFrame(() => {
      const term = termRef.current;
      if (!term) return;
      fitAndReport();
      term.refresh(0, term.rows - 1);
      if (focusedRef.current) term.focus();
    });
    return () => cancelAnimationFrame(id);
  }, [isVisible, isFocused]);

  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    const px = fontPx(fontSize);
    if (term.options.fontSize === px) return;
    term.options.fontSize = px;
    fitAndReport();
  }, [fontSize]);

  return (
    <div
      ref={rootRef}
      data-session-id={sessionId}
      onMouseDownCapture={() => onFocus()}
      onClick={() => termRef.current?.focus()}
      onContextMenu={(e) => e.preventDefault()}
      style={{
        display: isVisible ? 'block' : 'none',
        width: '100%',
        height: '100%',
        boxSizing: 'border-box',
        padding: '4px 8px',
        background: colors.background,
      }}
    >
      <div ref={hostRef} style={{ width: '100%', height: '100%' }} />
    </div>
  );
}
