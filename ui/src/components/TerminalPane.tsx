import { useEffect, useLayoutEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { closePty, createPty, resizePty, writePty } from '../bridge/commands';
import { registerPane, tellOutsideTmux, tellSignalRefused } from '../stores/terminalPanes';
import { fontSizes, useSessionStore } from '../stores/useSessionStore';
import { terminalTheme } from '../browser/terminalTheme';
import { linkPattern } from '../lib/terminalLinks';
import { PaneInput } from '../lib/paneInput';
import {
  attachClipboard,
  attachPtyOutput,
  attachTmuxWheelScroll,
  bareLinkProvider,
  disposeTerminal,
  ESC,
  openLink,
  paneRenderers,
} from '../browser/terminalSession';

export interface TerminalPaneProps {
  sessionId: string;
  isVisible: boolean;
  isFocused: boolean;
  onFocus: () => void;
  initialDir?: string;
  tmuxName: string;
}

const FALLBACK_FONT_PX = 14;
const RESIZE_QUIET_MS = 50;

function fontPx(name: string): number {
  return (fontSizes as Record<string, number>)[name] ?? FALLBACK_FONT_PX;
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
    // Chosen once for the pane's life: switching panes or tabs makes and loses no context.
    const detachRenderer = paneRenderers.attach(term);
    const bareLinks = term.registerLinkProvider(bareLinkProvider(term));
    termRef.current = term;
    fitRef.current = fit;

    // Keys, pastes and what the page types all go through here, held while the shell starts.
    const input = new PaneInput(
      (data) => writePty({ id: sessionIdRef.current, data }),
      () => tellOutsideTmux(sessionIdRef.current),
      (data) => tellSignalRefused(sessionIdRef.current, data),
    );
    const typeQuietly = (data: string) => void input.type(data).catch(() => {});
    const detachClipboard = attachClipboard(term, root, focusedRef, typeQuietly);
    const detachWheel = attachTmuxWheelScroll(term, root, tmuxNameRef);
    const keys = term.onData(typeQuietly);
    const unregister = registerPane(sessionId, { input, focus: () => term.focus() });
    // A new terminal is the active one: it takes the keyboard now, so keys typed right after
    // Create reach it (to wait there for the shell) rather than the page.
    if (focusedRef.current) term.focus();

    // Subscribed before the pseudo-terminal is asked for, so the shell's first
    // output, which triggers the tmux start line, cannot slip past.
    const detachOutput = attachPtyOutput(term, sessionId, sessionIdRef, tmuxNameRef, input, () =>
      nextFrame(() => fitAndReport()),
    );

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
          input.opened();
          term.focus();
          after(150, () => fitAndReport());
        })
        .catch((err) => {
          ptyState = 'failed';
          // No output will come, so no start line either: input goes straight on, for the native
          // side to refuse.
          input.start(null);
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
      detachOutput();
      keys.dispose();
      // What is still held has nowhere to go.
      input.end();
      bareLinks.dispose();
      detachRenderer();
      unregister();
      disposeTerminal(term);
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
      className="terminal-pane"
      hidden={!isVisible}
    >
      <div ref={hostRef} className="terminal-pane-host" />
    </div>
  );
}
