// Everything a pane types into its terminal (keys, pastes, inserted paths, whole command lines)
// goes through one PaneInput, in the order it came.
//
// A new terminal's login shell is handed over to tmux by a start line that the pane types after
// the shell's first output. A key that reached the terminal before that line would be echoed (and
// the echo taken for the shell's output), and would become the front of the line the shell reads:
// the start line would fail and the terminal would stay outside tmux. So until the start line has
// been written, or it is clear that none will be, input is held, and then it follows the line.
//
// Two things cut the wait short:
// - A signal key (Ctrl+C, Ctrl+\, Ctrl+Z) goes to the shell at once, to interrupt a login profile
//   that hangs, and what was typed ahead is dropped, as a terminal's line discipline drops it. The
//   start line then waits for the shell's next output, and what is typed next waits for the line.
// - Nothing waits for the shell more than START_LIMIT_MS, counted from the terminal's creation
//   (and again from an interrupt): a shell that prints nothing, or whose tmux lookup hangs, gets
//   its keys then, without a start line. Such a terminal runs outside tmux; `onLeftOut` says so.
// Between the start line and tmux taking the terminal, a signal key would cut the line in the
// middle or end the tmux client as it starts. There, it waits instead, with what comes after it,
// until HAND_OVER_MS have passed, or until tmux is there: then it is dropped, since the shell it
// was meant for is gone.

/** Why an ended terminal takes nothing; the native side refuses a write with the same words. */
export const TERMINAL_ENDED = 'The terminal has ended';
/** Why type-ahead was not sent: a signal key dropped it before the shell read it. */
export const INTERRUPTED = 'Interrupted before the shell read it';

/** How long input waits for the shell, from the terminal's creation or from an interrupt. */
export const START_LIMIT_MS = 10_000;
/** How long input waits, once the start line is written, for tmux to take the terminal. */
export const HAND_OVER_MS = 2_000;

/** Ctrl+C, Ctrl+\ and Ctrl+Z: the keys the terminal turns into a signal for the shell. */
const SIGNAL_KEYS = new Set(['\x03', '\x1c', '\x1a']);

interface Held {
  data: string;
  resolve(): void;
  reject(reason: unknown): void;
}

type Phase =
  /** The shell starts; input is held until the start line. */
  | 'starting'
  /** The start line is written; a signal key, and what follows it, waits for tmux to take the terminal. */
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
  /** The shell has written something since it started, or since the last interrupt. */
  private spoke = false;
  /** The start line once it is known; null when none will come. */
  private startLine: string | null | undefined;
  /** START_LIMIT_MS has passed: the next input goes at once, leaving the start line out. */
  private late = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly write: (data: string) => Promise<unknown>,
    private readonly onLeftOut: () => void = () => {},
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
    } else if (this.phase === 'handingOver' && (signal || this.held.length > 0)) {
      if (signal) this.drop(INTERRUPTED);
      return this.hold(data);
    }
    return this.write(data).then(() => undefined);
  }

  get hasEnded(): boolean {
    return this.phase === 'ended';
  }

  /** The pseudo-terminal exists (its output says so too). */
  opened(): void {
    this.ptyOpen = true;
  }

  /** The shell wrote something: the start line, when known, may follow it. */
  output(): void {
    this.ptyOpen = true;
    this.spoke = true;
    this.typeStartLine();
  }

  /**
   * The start line to type once the shell has written something (null when none will come: what
   * is held goes at once). Only the first call counts, and the line is typed at most once.
   */
  start(startLine: string | null): void {
    if (this.startLine !== undefined) return;
    this.startLine = startLine;
    this.typeStartLine();
  }

  /**
   * tmux has the terminal: what waited for it follows, but for the signal keys, which were meant
   * for the shell that tmux replaced. Sent to the shell that tmux starts, they would interrupt
   * that one as it starts, and with it what was typed after them.
   */
  handedOver(): void {
    if (this.phase !== 'handingOver') return;
    for (const h of this.held) if (SIGNAL_KEYS.has(h.data)) h.resolve();
    this.held = this.held.filter((h) => !SIGNAL_KEYS.has(h.data));
    this.open();
  }

  /** The terminal's process has ended: what is held, and all that comes later, is refused. */
  end(): void {
    this.phase = 'ended';
    clearTimeout(this.timer);
    this.drop(TERMINAL_ENDED);
  }

  private typeStartLine(): void {
    if (this.phase !== 'starting' || this.startLine === undefined) return;
    if (this.startLine === null) return this.open();
    if (!this.spoke) return;
    this.phase = 'handingOver';
    this.write(this.startLine).catch(() => {});
    this.release();
    this.waitAtMost(HAND_OVER_MS, () => this.open());
  }

  /** Sends a signal key before the start line, to a shell that may be busy in its profile. */
  private interrupt(key: string): Promise<void> {
    this.drop(INTERRUPTED);
    this.spoke = false;
    this.late = false;
    this.waitAtMost(START_LIMIT_MS, () => this.giveUp());
    // Before the shell exists there is nothing to interrupt.
    if (!this.ptyOpen) return Promise.resolve();
    return this.write(key).then(() => undefined);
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
