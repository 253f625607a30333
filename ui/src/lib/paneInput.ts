// Everything a pane types into its terminal (keys, pastes, inserted paths, whole command lines)
// goes through one PaneInput, in the order it came.
//
// A new terminal's login shell is handed over to tmux by a start line that the pane types after
// the shell's first output. A key that reached the terminal before that line would be echoed (and
// the echo taken for the shell's output), and would become the front of the line the shell reads:
// the start line would fail and the terminal would stay outside tmux. So until the start line has
// been written, or it is clear that none will be, input is held, and then it follows the line.
// Should the line be late (the shell is ready, but where tmux is has not been found yet), input
// stops waiting for it: a terminal that takes no keys would be worse than one outside tmux.

/** Why an ended terminal takes nothing; the native side refuses a write with the same words. */
export const TERMINAL_ENDED = 'The terminal has ended';

interface Held {
  data: string;
  resolve(): void;
  reject(reason: unknown): void;
}

export class PaneInput {
  private held: Held[] | null = [];
  private ended = false;
  private late = false;

  constructor(private readonly write: (data: string) => Promise<unknown>) {}

  /** Types `data`; settles once the terminal has taken it, or rejects with why it did not. */
  type(data: string): Promise<void> {
    if (this.ended) return Promise.reject(TERMINAL_ENDED);
    if (this.late) this.start(null);
    const held = this.held;
    if (held) return new Promise((resolve, reject) => held.push({ data, resolve, reject }));
    return this.write(data).then(() => undefined);
  }

  get hasEnded(): boolean {
    return this.ended;
  }

  /**
   * The shell is ready: `startLine` is written (null when none will be), then everything held,
   * in order, and from now on input goes straight to the terminal. Only the first call counts;
   * answers whether it was this one.
   */
  start(startLine: string | null): boolean {
    const held = this.held;
    if (held === null) return false;
    this.held = null;
    if (startLine !== null) this.write(startLine).catch(() => {});
    for (const h of held) this.write(h.data).then(() => h.resolve(), h.reject);
    return true;
  }

  /**
   * The start line is late: what is held goes now, and so does the next input, whenever it
   * comes, with no start line before it. Until then the line may still come first.
   */
  stopWaiting(): void {
    this.late = true;
    if (this.held !== null && this.held.length > 0) this.start(null);
  }

  /** The terminal's process has ended: what is held, and all that comes later, is refused. */
  end(): void {
    this.ended = true;
    const held = this.held ?? [];
    this.held = null;
    for (const h of held) h.reject(TERMINAL_ENDED);
  }
}
