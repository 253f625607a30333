// The live terminal panes by session id, and the operations that reach the active one. A pane
// registers itself while it is mounted; everything else goes through here rather than looking
// for the pane's element in the page.
import { closePty, writePty } from '../bridge/commands';
import { useCommandQueueStore } from './useCommandQueueStore';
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
  if (useSessionStore.getState().activeId === null) return;
  useCommandQueueStore.getState().addToHistory(command);
  const pane = activePane();
  if (!pane) return;
  pane.sendCommand(command);
  setTimeout(() => pane.focus(), RUN_FOCUS_DELAY_MS);
}

/** Types text into the active terminal as it is: no line end, no history. */
export function insertText(text: string): void {
  const active = useSessionStore.getState().activeId;
  if (active === null) return;
  writePty({ id: active, data: text }).catch((e) => console.error('write_pty failed:', e));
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
