/**
 * How much of a terminal's output may be in flight to one pane: what its emulator gets through
 * in about two frames, measured from the pane's own writes. A fixed window is either too small
 * for a fast page (the terminal waits on acknowledgements) or, under load, many frames deep, and
 * then a Ctrl+C reaches the screen only after all of it.
 */
export const TARGET_MS = 32;
export const MIN_WINDOW = 4 * 1024;
export const MAX_WINDOW = 256 * 1024;
/** Until the emulator has been busy long enough to measure. */
export const FIRST_WINDOW = 64 * 1024;
/** Older measurements fade by half with every 50 ms of work, so the window follows the load. */
const HALF_LIFE_MS = 50;
const MIN_MEASURED_MS = 8;

export class FlowWindow {
  private units = 0;
  private busyMs = 0;
  private lastDone = -Infinity;

  /**
   * A write of `length` string units, handed to the emulator at `writtenAt` with `waiting` units
   * (its own included) handed over and not yet processed, was processed at `doneAt` (milliseconds
   * on one clock); answers the window from then on. The emulator works through its writes in
   * order, so one that waited behind another is counted from when the one before it was done.
   * Only a pane that is behind, with a quarter of its window or more waiting, tells its pace:
   * every write also waits for the emulator's next turn and the frames drawn meanwhile, and a
   * pane fed a little at a time (tmux, which sends small updates and, once its terminal falls
   * behind, next to nothing until it redraws) would count those waits as work, shrink its window
   * until the terminal waits on every acknowledgement, and so fall further behind.
   */
  processed(length: number, writtenAt: number, doneAt: number, waiting: number): number {
    const busy = Math.max(0, doneAt - Math.max(writtenAt, this.lastDone));
    this.lastDone = Math.max(this.lastDone, doneAt);
    if (waiting < this.window / 4) return this.window;
    const kept = 0.5 ** (busy / HALF_LIFE_MS);
    this.units = this.units * kept + length;
    this.busyMs = this.busyMs * kept + busy;
    return this.window;
  }

  get window(): number {
    if (this.busyMs < MIN_MEASURED_MS) return FIRST_WINDOW;
    const perMs = this.units / this.busyMs;
    return Math.round(Math.min(MAX_WINDOW, Math.max(MIN_WINDOW, perMs * TARGET_MS)));
  }
}
