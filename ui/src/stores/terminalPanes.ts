// The live terminal panes by session id, and the operations that reach the active one. A pane
// registers itself while it is mounted; everything else goes through here rather than looking
// for the pane's element in the page.
import { errorText } from '../bridge';
import { closePty } from '../bridge/commands';
import { INTERRUPTED, type PaneInput } from '../lib/paneInput';
import { shellQuote } from '../lib/shellWords';
import { hasControlChars } from '../lib/terminalText';
import { useCommandQueueStore } from './useCommandQueueStore';
import { showNotice } from './useNoticeStore';
import { useSessionStore } from './useSessionStore';

export interface PaneHandle {
  /** What the pane types into its terminal, in order; it knows whether the terminal has ended. */
  input: PaneInput;
  /** Gives the pane's emulator the keyboard. */
  focus(): void;
}

const panes = new Map<string, PaneHandle>();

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

/** The terminal as a notice names it. */
function terminalName(sessionId: string): string {
  const title = useSessionStore.getState().sessions.find((s) => s.id === sessionId)?.title ?? sessionId;
  return `the terminal "${title}"`;
}

/**
 * Types text into the terminal of `sessionId`. Resolves to null once the terminal has taken it,
 * else to why it did not, worded to follow the terminal's name: its pane was closed, its process
 * has ended, a signal key dropped it while the shell started, or the native side refused the
 * write.
 */
function typeInto(sessionId: string, text: string): Promise<string | null> {
  const pane = panes.get(sessionId);
  if (!pane) return Promise.resolve('was closed');
  return pane.input.type(text).then(
    () => null,
    (e: unknown) => {
      if (panes.get(sessionId) !== pane) return 'was closed';
      if (pane.input.hasEnded) return 'has ended';
      if (e === INTERRUPTED) return 'was interrupted before its shell read it';
      return `could not be written to (${errorText(e)})`;
    },
  );
}

const SIGNAL_KEY_NAMES: Record<string, string> = { '\x03': 'Ctrl+C', '\x1c': 'Ctrl+\\', '\x1a': 'Ctrl+Z' };

/**
 * Tells the user that the terminal of `sessionId` gave up `data`, a signal key and what was typed
 * after it: its shell never came to handle the signal as it started, so the key would have ended
 * it rather than interrupted anything.
 */
export function tellSignalRefused(sessionId: string, data: string): void {
  const key = [...data].find((c) => c in SIGNAL_KEY_NAMES);
  const what = key === undefined ? 'input' : SIGNAL_KEY_NAMES[key];
  const after = key !== undefined && data.length > 1 ? ' (and what was typed after it)' : '';
  showNotice(
    `Not sent: ${what}${after} to ${terminalName(sessionId)}. Its shell was still starting 3 seconds on, and the key would have ended it instead of interrupting it.`,
  );
}

/**
 * Tells the user that the terminal of `sessionId` took input before its tmux start line could be
 * typed, so it runs outside tmux.
 */
export function tellOutsideTmux(sessionId: string): void {
  showNotice(
    `Not in tmux: ${terminalName(sessionId)} took input before tmux could start in it, so it will not be restored after a restart.`,
  );
}

/**
 * Runs a command line in the terminal of `sessionId`, whichever is active now. Once the terminal
 * has taken it, the line is recorded in the history and, shortly after, the terminal takes the
 * keyboard if it is still the active one. Resolves to null then, else to why it was not run
 * (see `typeInto`); nothing is recorded for a line that did not run.
 */
export function runCommandIn(sessionId: string, command: string): Promise<string | null> {
  return typeInto(sessionId, `${command}\n`).then((reason) => {
    if (reason !== null) return reason;
    useCommandQueueStore.getState().addToHistory(command);
    setTimeout(() => {
      if (useSessionStore.getState().activeId === sessionId) panes.get(sessionId)?.focus();
    }, RUN_FOCUS_DELAY_MS);
    return null;
  });
}

/**
 * Runs a command line in the active terminal, as `runCommandIn` does. Resolves to whether it ran;
 * when the terminal would not take it, a notice says why. Without an active terminal nothing
 * happens.
 */
export function runCommand(command: string): Promise<boolean> {
  const active = useSessionStore.getState().activeId;
  if (active === null) return Promise.resolve(false);
  const name = terminalName(active);
  return runCommandIn(active, command).then((reason) => {
    if (reason !== null) showNotice(`Not run: ${name} ${reason}.`);
    return reason === null;
  });
}

export const SEND_ALL_INTERVAL_MS = 500;

/**
 * Sends the commands one after another, SEND_ALL_INTERVAL_MS apart, the first at once. The list
 * and the sender are fixed when called, and the timers do not depend on any component, so
 * closing a dialog or changing the queue meanwhile neither stops nor repeats a send. A send that
 * answers (or resolves to) a reason ends the run: nothing more is sent, and once every send made
 * has settled, `onStopped` gets the commands that did not run, in order (a terminal that holds
 * its input while it starts may take a later command after refusing an earlier one), and the
 * first reason.
 */
export function sendAll(
  commands: readonly string[],
  send: (command: string) => Promise<string | null> | void,
  onStopped?: (unsent: string[], reason: string) => void,
): void {
  const list = [...commands];
  const sent: Promise<string | null | void>[] = [];
  let stopped = false;
  const stop = (reason: string) => {
    if (stopped) return;
    stopped = true;
    void Promise.all(sent).then((outcomes) => {
      onStopped?.(list.filter((_, k) => k >= outcomes.length || typeof outcomes[k] === 'string'), reason);
    });
  };
  const step = (k: number) => {
    if (stopped || k >= list.length) return;
    const outcome = Promise.resolve(send(list[k]));
    sent.push(outcome);
    void outcome.then((reason) => {
      if (typeof reason === 'string') stop(reason);
    });
    setTimeout(() => step(k + 1), SEND_ALL_INTERVAL_MS);
  };
  step(0);
}

/**
 * Sends every command to the terminal active now, even if another becomes active meanwhile.
 * When that terminal is closed or has ended before the run is over, or refuses a command, the
 * commands not run go back to the front of the queue and a notice says why. Without an active
 * terminal nothing is sent, as with `runCommand`.
 */
export function sendAllToActive(commands: readonly string[]): void {
  const target = useSessionStore.getState().activeId;
  if (target === null) return;
  const name = terminalName(target);
  sendAll(
    commands,
    (command) => runCommandIn(target, command),
    (unsent, reason) => {
      useCommandQueueStore.getState().returnToQueue(unsent);
      const count = unsent.length === 1 ? '1 command' : `${unsent.length} commands`;
      showNotice(`Send All stopped: ${name} ${reason}. ${count} went back to the queue.`);
    },
  );
}

/** What became of text typed into the active terminal. */
export type InsertOutcome =
  /** The terminal took it. */
  | 'typed'
  /** The terminal would not take it (it has ended, say); a notice said why. */
  | 'refused'
  /** Nothing was typed: no terminal is active, or the text could not be typed safely. */
  | 'skipped';

/**
 * Types text into the active terminal as it is: no line end, no history. The terminal then takes
 * the keyboard, so what the user types next follows the text.
 */
export function insertText(text: string): Promise<InsertOutcome> {
  const active = useSessionStore.getState().activeId;
  if (active === null) return Promise.resolve('skipped');
  const name = terminalName(active);
  focusActiveTerminal();
  return typeInto(active, text).then((reason) => {
    if (reason === null) return 'typed';
    showNotice(`Not typed: ${name} ${reason}.`);
    return 'refused';
  });
}

/**
 * Types a file path for the program at the prompt as one single-quoted shell word, blanks, quotes
 * and shell syntax included, so that no file name can add a command of its own. A path holding a
 * control character is not typed (the line editor acts on those before any quote is read); a
 * notice says so.
 */
export function insertPath(
  path: string,
  insert: (text: string) => Promise<InsertOutcome> | void = insertText,
): Promise<InsertOutcome> {
  if (hasControlChars(path)) {
    showNotice(`Not typed: the path ${JSON.stringify(path)} holds a control character.`);
    return Promise.resolve('skipped');
  }
  return Promise.resolve(insert(shellQuote(path))).then((outcome) => outcome ?? 'typed');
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
  requestAnimationFrame(focusActiveTerminalNow);
}

/** Gives the keyboard to the active terminal at once: a key being pressed goes on to it. */
export function focusActiveTerminalNow(): void {
  activePane()?.focus();
}
