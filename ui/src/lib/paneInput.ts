// Everything a pane types into its terminal (keys, pastes, inserted paths, whole command lines)
// goes through one PaneInput, in the order it came.
//
// A new terminal's login shell is handed over to tmux by a start line that the pane types once the
// shell is ready to read it. A key that reached the terminal before that line would become the
// front of the line the shell reads: the start line would fail and the terminal would stay
// outside tmux. So until the start line has been written, or it is clear that none will be, input
// is held, and then it follows the line.
//
// The shell is ready when it turns on bracketed paste (bash, zsh and fish send ESC[?2004h as they
// start to read a line, and ESC[?2004l once they have one). A shell that has never sent it may
// not know it: for such a shell any output counts, but for the echo of a signal key just sent
// (the line discipline's ^C, ^Z, ^\), which says nothing about the shell. Output from a login
// profile can come long before the prompt; a line typed then waits, unread, in the line
// discipline, where a signal key drops it again.
//
// Two things cut the wait short:
// - A signal key (Ctrl+C, Ctrl+\, Ctrl+Z) goes to the shell at once, to interrupt a login profile
//   that hangs, and what was typed ahead is dropped, as a terminal's line discipline drops it. The
//   start line then waits for the shell to be ready again, and what is typed next waits for the
//   line. A shell reading a line ignores Ctrl+Z and Ctrl+\ and prints nothing for them: it is
//   still ready. A start line that went out before the shell was reading is dropped by the key
//   with the rest, and is typed again.
//   A key typed before the terminal exists waits for it. A shell in its first moments does not
//   handle the signal yet, and would end: the terminal holds the key until it does, or gives it
//   up (`refused`) once the shell's start is past without that; the user is told then.
// - Nothing waits for the shell more than START_LIMIT_MS, counted from the terminal's creation
//   (and again from an interrupt): a shell that prints nothing, or whose tmux lookup hangs, gets
//   its keys then, without a start line. Such a terminal runs outside tmux; `onLeftOut` says so.
// Once the shell reads the start line, a signal key would cut the line in the middle or end the
// tmux client as it starts. There, it waits instead, with what comes after it, until
// HAND_OVER_MS have passed, or until tmux is there (it switches to the alternate screen): then it
// is dropped, since the shell it was meant for is gone.

/** Why an ended terminal takes nothing; the native side refuses a write with the same words. */
export const TERMINAL_ENDED = 'The terminal has ended';
/** Why type-ahead was not sent: a signal key dropped it before the shell read it. */
export const INTERRUPTED = 'Interrupted before the shell read it';

/** How long input waits for the shell, from the terminal's creation or from an interrupt. */
export const START_LIMIT_MS = 10_000;
/** How long input waits, once the shell reads the start line, for tmux to take the terminal. */
export const HAND_OVER_MS = 2_000;

/** Ctrl+C, Ctrl+\ and Ctrl+Z: the keys the terminal turns into a signal for the shell. */
const SIGNAL_KEYS = new Set(['\x03', '\x1c', '\x1a']);
/** The signal keys that a shell reading a line ignores without a word. */
const IGNORED_WHILE_READING = new Set(['\x1c', '\x1a']);

/** A key as the line discipline echoes it: ^C for Ctrl+C. */
const caret = (key: string) => `^${String.fromCharCode(key.charCodeAt(0) + 64)}`;

// eslint-disable-next-line no-control-regex
const PRIVATE_MODES = /\x1b\[\?([\d;]+)([hl])/g;
/** The start of an escape sequence cut off at the end of a chunk, read again with the next one. */
// eslint-disable-next-line no-control-regex
const CUT_OFF = /\x1b(\[\??[\d;]{0,16})?$/;
const ALTERNATE_SCREENS = new Set(['1049', '1047', '47']);

/** What the shell's output says, in order: it reads a line, it has one, a full-screen program runs. */
type Said = 'reading' | 'notReading' | 'fullScreen';

function modeSwitches(text: string): Said[] {
  const said: Said[] = [];
  for (const [, params, end] of text.matchAll(PRIVATE_MODES)) {
    for (const mode of params.split(';')) {
      if (mode === '2004') said.push(end === 'h' ? 'reading' : 'notReading');
      else if (end === 'h' && ALTERNATE_SCREENS.has(mode)) said.push('fullScreen');
    }
  }
  return said;
}

interface Held {
  data: string;
  resolve(): void;
  reject(reason: unknown): void;
}

type Phase =
  /** The shell starts; input is held until the start line. */
  | 'starting'
  /** The start line is written; the shell may not have read it yet. */
  | 'handingOver'
  /** Input goes straight to the terminal. */
  | 'open'
  /** The terminal's process has ended; input is refused. */
  | 'ended';

export class PaneInput {
  private phase: Phase = 'starting';
  private held: Held[] = [];
  /** The pseudo-terminal exists, so a signal key has a shell to reach. */
  private ptyOpen = false;
  /** Signal keys typed before it did, for it. */
  private unopened: Held[] = [];
  /** The shell is ready for the start line (see the top of this file). */
  private ready = false;
  /** The shell's bracketed paste is on: it is reading a line. */
  private reading = false;
  /** The shell has turned bracketed paste on before, so only that says it is ready. */
  private knowsPaste = false;
  /** The echoes of the signal keys sent since the shell last wrote something of its own. */
  private echoes = new Set<string>();
  /** One of them has come: what follows it is the shell's. */
  private echoSeen = false;
  /** The end of the last chunk, when it cut an escape sequence off. */
  private cutOff = '';
  /** The start line has been written (an interrupt may have dropped it since). */
  private lineWritten = false;
  /** The shell is reading the start line, so a signal key now would reach the line or tmux. */
  private lineTaken = false;
  /** The start line once it is known; null when none will come. */
  private startLine: string | null | undefined;
  /** START_LIMIT_MS has passed: the next input goes at once, leaving the start line out. */
  private late = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly write: (data: string) => Promise<unknown>,
    private readonly onLeftOut: () => void = () => {},
    private readonly onRefused: (data: string) => void = () => {},
  ) {
    this.waitAtMost(START_LIMIT_MS, () => this.giveUp());
  }

  /** Types `data`; settles once the terminal has taken it, or rejects with why it did not. */
  type(data: string): Promise<void> {
    if (this.phase === 'ended') return Promise.reject(TERMINAL_ENDED);
    const signal = SIGNAL_KEYS.has(data);
    if (this.phase === 'starting') {
      if (signal) return this.interrupt(data);
      if (!this.late) return this.hold(data);
      this.leaveOut();
    } else if (this.phase === 'handingOver') {
      // A line the shell has not begun to read waits in the line discipline, which the key
      // empties: the shell is interrupted now, and gets the line again once it is ready.
      if (signal && !this.lineTaken) return this.interrupt(data);
      if (signal || this.held.length > 0) {
        if (signal) this.drop(INTERRUPTED);
        return this.hold(data);
      }
    }
    return this.write(data).then(() => undefined);
  }

  get hasEnded(): boolean {
    return this.phase === 'ended';
  }

  /** The pseudo-terminal exists (its output says so too): the signal keys that waited for it go. */
  opened(): void {
    if (this.ptyOpen) return;
    this.ptyOpen = true;
    const keys = this.unopened;
    this.unopened = [];
    for (const k of keys) this.write(k.data).then(() => k.resolve(), k.reject);
  }

  /**
   * The terminal gave up `data`, from a signal key on: the shell did not come to handle the
   * signal while it started. No echo of the key will come, so the shell's next output is its own.
   */
  refused(data: string): void {
    if (this.phase === 'ended') return;
    if (!this.echoSeen) for (const key of data) if (SIGNAL_KEYS.has(key)) this.echoes.delete(caret(key));
    this.onRefused(data);
  }

  /** The shell wrote `chunk`: it may say that the shell is ready for the start line, or that tmux is there. */
  output(chunk: string): void {
    this.opened();
    if (this.phase !== 'starting' && this.phase !== 'handingOver') return;
    let text = this.cutOff + chunk;
    const cut = CUT_OFF.exec(text);
    this.cutOff = cut ? cut[0] : '';
    if (cut) text = text.slice(0, cut.index);
    const spoke = this.beyondEcho(text);
    for (const said of modeSwitches(text)) {
      if (said === 'fullScreen') {
        // tmux, once a start line has gone out; before that, a program the profile runs.
        if (this.lineWritten) return this.handedOver();
        continue;
      }
      this.reading = said === 'reading';
      if (this.reading) this.knowsPaste = true;
    }
    if (this.phase === 'handingOver') {
      if (this.reading && !this.lineTaken) {
        this.lineTaken = true;
        this.waitAtMost(HAND_OVER_MS, () => this.open());
      }
      return;
    }
    if (this.reading || (spoke && !this.knowsPaste)) this.ready = true;
    this.typeStartLine();
  }

  /**
   * The start line to type once the shell is ready (null when none will come: what is held goes
   * at once). Only the first call counts.
   */
  start(startLine: string | null): void {
    if (this.startLine !== undefined) return;
    this.startLine = startLine;
    this.typeStartLine();
  }

  /** The terminal's process has ended: what is held, and all that comes later, is refused. */
  end(): void {
    this.phase = 'ended';
    clearTimeout(this.timer);
    this.drop(TERMINAL_ENDED);
    const keys = this.unopened;
    this.unopened = [];
    for (const k of keys) k.reject(TERMINAL_ENDED);
  }

  /**
   * tmux has the terminal: what waited for it follows, but for the signal keys, which were meant
   * for the shell that tmux replaced. Sent to the shell that tmux starts, they would interrupt
   * that one as it starts, and with it what was typed after them.
   */
  private handedOver(): void {
    for (const h of this.held) if (SIGNAL_KEYS.has(h.data)) h.resolve();
    this.held = this.held.filter((h) => !SIGNAL_KEYS.has(h.data));
    this.open();
  }

  private typeStartLine(): void {
    if (this.phase !== 'starting' || this.startLine === undefined) return;
    if (this.startLine === null) return this.open();
    if (!this.ready) return;
    this.phase = 'handingOver';
    this.lineWritten = true;
    this.lineTaken = this.reading;
    this.echoes.clear();
    this.echoSeen = false;
    this.write(this.startLine).catch(() => {});
    this.release();
    // A line the shell does not read yet may still be dropped by an interrupt, and typed again,
    // for as long as a shell is waited for.
    if (this.lineTaken) this.waitAtMost(HAND_OVER_MS, () => this.open());
    else this.waitAtMost(START_LIMIT_MS, () => this.open());
  }

  /** Sends a signal key before the shell reads the start line, to a shell that may be busy in its profile. */
  private interrupt(key: string): Promise<void> {
    this.drop(INTERRUPTED);
    this.phase = 'starting';
    this.late = false;
    this.waitAtMost(START_LIMIT_MS, () => this.giveUp());
    if (!(this.reading && IGNORED_WHILE_READING.has(key))) {
      // Until the shell says so again, it is not known to read.
      this.ready = false;
      this.reading = false;
      this.echoes.add(caret(key));
      this.echoSeen = false;
    }
    // The shell is about to start: the key interrupts its profile once it does.
    if (!this.ptyOpen) return new Promise((resolve, reject) => this.unopened.push({ data: key, resolve, reject }));
    return this.write(key).then(() => undefined);
  }

  /**
   * Whether `text` holds output of the shell's own: past the echo of the signal keys sent and
   * the line ends after it. What comes before the echo was written before the key arrived.
   */
  private beyondEcho(text: string): boolean {
    let rest = text;
    if (this.echoes.size > 0 && !this.echoSeen) {
      const at = Math.min(...[...this.echoes].map((e) => rest.indexOf(e)).filter((i) => i >= 0));
      if (!Number.isFinite(at)) return false;
      rest = rest.slice(at);
      this.echoSeen = true;
    }
    if (this.echoSeen) {
      for (;;) {
        const echo = [...this.echoes].find((e) => rest.startsWith(e));
        if (echo) rest = rest.slice(echo.length);
        else if (rest.startsWith('\r') || rest.startsWith('\n')) rest = rest.slice(1);
        else break;
      }
      if (rest.length === 0) return false;
      this.echoes.clear();
      this.echoSeen = false;
    }
    return rest.length > 0;
  }

  /** The shell took too long: what is held goes now, and so does what comes next. */
  private giveUp(): void {
    if (this.phase !== 'starting') return;
    // Until something is typed, the start line may still come first.
    this.late = true;
    if (this.held.length > 0) this.leaveOut();
  }

  private leaveOut(): void {
    this.open();
    this.onLeftOut();
  }

  private open(): void {
    this.phase = 'open';
    clearTimeout(this.timer);
    this.release();
  }

  /** Sends what is held, in order. */
  private release(): void {
    const held = this.held;
    this.held = [];
    for (const h of held) this.write(h.data).then(() => h.resolve(), h.reject);
  }

  private hold(data: string): Promise<void> {
    return new Promise((resolve, reject) => this.held.push({ data, resolve, reject }));
  }

  private drop(reason: string): void {
    const held = this.held;
    this.held = [];
    for (const h of held) h.reject(reason);
  }

  private waitAtMost(ms: number, then: () => void): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(then, ms);
  }
}
