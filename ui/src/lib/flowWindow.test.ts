import { describe, expect, it } from 'vitest';
import { FIRST_WINDOW, FlowWindow, MAX_WINDOW, MIN_WINDOW, TARGET_MS } from './flowWindow';

/**
 * Feeds `writes` chunks of `units`, each taking `ms` to process one after the other, to a pane
 * that is behind: a whole window waits with each, as in a flood.
 */
function steady(flow: FlowWindow, units: number, ms: number, writes: number, from = 0): number {
  let t = from;
  let window = flow.window;
  for (let i = 0; i < writes; i++) {
    window = flow.processed(units, t, t + ms, window);
    t += ms;
  }
  return window;
}

describe('the flow window', () => {
  it('starts at the first window and keeps it while too little work has been seen', () => {
    const flow = new FlowWindow();
    expect(flow.window).toBe(FIRST_WINDOW);
    expect(steady(flow, 20, 0, 500)).toBe(FIRST_WINDOW); // echo: many writes done at once
    expect(steady(flow, 1000, 1, 5, 10)).toBe(FIRST_WINDOW);
  });

  it.each([
    ['a fast pane', 20_000, 5, 4000 * TARGET_MS],
    ['a slow pane', 4000, 5, 800 * TARGET_MS],
    ['a pane faster than the largest window needs', 200_000, 2, MAX_WINDOW],
    ['a pane too slow for even the smallest', 100, 10, MIN_WINDOW],
  ])('is two frames of what %s parses, within bounds', (_name, units, ms, window) => {
    expect(steady(new FlowWindow(), units, ms, 100)).toBe(window);
  });

  it('counts a write that waited behind others from when the one before was done', () => {
    const flow = new FlowWindow();
    // Three writes handed over at once and processed 10 ms apart: 1000 units a millisecond.
    [10, 20, 30].forEach((done, k) => flow.processed(10_000, 0, done, 30_000 - k * 10_000));
    expect(flow.window).toBe(1000 * TARGET_MS);
  });

  it.each([
    ['small updates, each waiting for a frame', 300, 2, 16],
    ['next to nothing between redraws', 2, 1, 30],
  ])('is left alone by a pane fed a little at a time: %s', (_name, units, gap, ms) => {
    const flow = new FlowWindow();
    const fast = steady(flow, 20_000, 5, 100);
    // Each write finds the emulator done with the one before and waits for its next turn.
    let t = 1000;
    for (let i = 0; i < 200; i++, t += gap + ms) flow.processed(units, t, t + ms, units);
    expect(flow.window).toBe(fast);
  });

  it('follows the load within a few frames of work', () => {
    const flow = new FlowWindow();
    steady(flow, 20_000, 5, 100); // fast
    const busy = steady(flow, 500, 5, 40, 1000); // then 200 ms of work at a fortieth of the pace
    expect(busy).toBeLessThan(FIRST_WINDOW / 4);
    expect(steady(flow, 20_000, 5, 40, 2000)).toBeGreaterThan(3500 * TARGET_MS);
  });
});
