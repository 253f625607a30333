// The live terminal panes by session id, and the operations that reach the active one. A pane
// registers itself while it is mounted; everything else goes through here rather than looking
// for the pane's element in the page.
import { errorText } from '../bridge';
import { closePty, writePty } from '../bridge/commands';
import { shellQuote } from '../lib/shellWords';
import { hasControlChars } from '../lib/terminalText';
import { useCommandQueueStore } from './useCommandQueueStore';
import { showNotice } from './useNoticeStore';
import { useSessionStore } from './useSessionStore';

export interface PaneHandle {
  /** Writes the text and a line feed to the pane's terminal. */
  sendCommand(text: string): void;
  /** Gives the pane's emulator the keyboard. */
  focus(): void;
}

const panes = new Map<string, PaneHandle>();

/** The handle of a pane whose session id is read when a command is sent. */
export function paneHandle(sessionId: () => string, focus: () => void): PaneHandle {
  return {
    sendCommand(text) {
      writePty({ id: sessionId(), data: `${text}\n` }).catch((e) => console.error('sendCommand failed:', e));
    },
    focus,
  };
}

const RUN_FOCUS_DELAY_MS = 50;

/** Returns the function that unregisters the pane; it leaves a newer registration alone. */
export function registerPane(sessionId: string, handle: PaneHandle): () => void {
  panes.set(sessionId, handle);
  return () => {
    if (panes.get(sessionId) === handle) panes.delete(sessionId);
  };
}

export function paneOf(sessionId: string): PaneHandle | undefined {
  return panes.get(sessionId);
}

function activePane(): PaneHandle | undefined {
  const active = useSessionStore.getState().activeId;
  return active === null ? undefined : panes.get(active);
}

/**
 * Runs a command line in the active terminal and records it in the history; the terminal takes
 * the keyboard shortly after, so the user can type on at once.
 */
export function runCommand(command: string): void {
  const active = useSessionStore.getState().activeId;
  if (active === null) return;
  useCommandQueueStore.getState().addToHistory(command);
  const pane = panes.get(active);
  if (!pane) return;
  pane.sendCommand(command);
  setTimeout(() => pane.focus(), RUN_FOCUS_DELAY_MS);
}

/**
 * Runs a command line in the terminal of `sessionId`, whichever is active now, as `runCommand`
 * does. Answers false, having sent and recorded nothing, when that terminal has closed.
 */
export function runCommandIn(sessionId: string, command: string): boolean {
  const pane = panes.get(sessionId);
  if (!pane) return false;
  useCommandQueueStore.getState().addToHistory(command);
  pane.sendCommand(command);
  setTimeout(() => {
    if (useSessionStore.getState().activeId === sessionId) pane.focus();
  }, RUN_FOCUS_DELAY_MS);
  return true;
}

export const SEND_ALL_INTERVAL_MS = 500;

/**
 * Sends the commands one after another, SEND_ALL_INTERVAL_MS apart, the first at once. The list
 * and the sender are fixed when called, and the timers do not depend on any component, so
 * closing a dialog or changing the queue meanwhile neither stops nor repeats a send. A send that
 * answers false ends the run; `onStopped` gets the commands that were not sent.
 */
export function sendAll(
  commands: readonly string[],
  send: (command: string) => boolean | void,
  onStopped?: (unsent: string[]) => void,
): void {
  const list = [...commands];
  const step = (k: number) => {
    if (k >= list.length) return;
    if (send(list[k]) === false) {
      onStopped?.(list.slice(k));
      return;
    }
    setTimeout(() => step(k + 1), SEND_ALL_INTERVAL_MS);
  };
  step(0);
}

/**
 * Sends every command to the terminal active now, even if another becomes active meanwhile.
 * When that terminal closes before the run ends, the rest goes back to the queue and a notice
 * says so. Without an active terminal nothing is sent, as with `runCommand`.
 */
export function sendAllToActive(commands: readonly string[]): void {
  const target = useSessionStore.getState().activeId;
  if (target === null) return;
  const title = useSessionStore.getState().sessions.find((s) => s.id === target)?.title ?? target;
  sendAll(
    commands,
    (command) => runCommandIn(target, command),
    (unsent) => {
      const { addToQueue } = useCommandQueueStore.getState();
      for (const command of unsent) addToQueue(command);
      const count = unsent.length === 1 ? '1 command' : `${unsent.length} commands`;
      showNotice(`Send All stopped: the terminal "${title}" was closed. ${count} went back to the queue.`);
    },
  );
}

/**
 * Types text into the active terminal as it is: no line end, no history. The terminal then takes
 * the keyboard, so what the user types next follows the text.
 */
export function insertText(text: string): void {
  const active = useSessionStore.getState().activeId;
  if (active === null) return;
  writePty({ id: active, data: text }).catch((e: unknown) => {
    console.error('write_pty failed:', e);
    showNotice(`Could not type into the terminal: ${errorText(e)}`);
  });
  focusActiveTerminal();
}

/**
 * Types a file path for the program at the prompt as one single-quoted shell word, blanks, quotes
 * and shell syntax included, so that no file name can add a command of its own. A path holding a
 * control character is not typed (the line editor acts on those before any quote is read); a
 * notice says so.
 */
export function insertPath(path: string, insert: (text: string) => void = insertText): void {
  if (hasControlChars(path)) {
    showNotice(`Not typed: the path ${JSON.stringify(path)} holds a control character.`);
    return;
  }
  insert(shellQuote(path));
}

/** Closes every terminal; their tmux sessions stay and become restorable. */
export function closeAllTerminals(): void {
  const ids = useSessionStore.getState().sessions.map((s) => s.id);
  useSessionStore.getState().closeAll();
  for (const id of ids) closePty({ id }).catch(() => {});
}

/**
 * Gives the keyboard back to the active terminal, if there is one. It waits for the next frame,
 * so a pane that the same action shows (or mounts) can take it.
 */
export function focusActiveTerminal(): void {
  requestAnimationFrame(() => activePane()?.focus());
}
