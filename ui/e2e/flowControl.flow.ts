import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, screen } from './terminalHelpers';

// The native side's terminal reader, played inside the page's fake transport (a round trip to
// the test process per acknowledgement would measure the test harness, not the pane): output
// goes out in chunks of up to 16 Ki characters, a few to a script, and stops while the window the
// pane names with its acknowledgements (128 Ki until it names one) is unacknowledged, reading on
// once a quarter of it is free, as the application does.
const LIMITS = { window: 128 * 1024, chunk: 16 * 1024, batch: 4, total: 60 * 1024 * 1024 };

interface Reader {
  sent: number;
  acked: number;
  window: number;
  pauses: number;
  last: string;
  done: boolean;
}

test('60 MB of output with acknowledgements loses nothing and ends with the last line on screen', async ({
  bridge,
}) => {
  test.setTimeout(300_000);
  // No prompt of its own: every byte the pane acknowledges is one the reader below sent.
  answerTerminalCommands(bridge, [], { prompt: false });
  const page = await bridge.open();
  const id = await createTerminal(page, bridge, 'log');

  await page.evaluate(
    ([id, limits]) => {
      const w = window as unknown as {
        webkit: { messageHandlers: { quor: { postMessage(json: string): Promise<string> } } };
        __reader: Reader;
      };
      const quor = w.webkit.messageHandlers.quor;
      const forward = quor.postMessage.bind(quor);
      const reader: Reader = (w.__reader = { sent: 0, acked: 0, window: limits.window, pauses: 0, last: '', done: false });
      let paused = false;
      let line = 0;
      let pendingText = '';
      const nextChunk = () => {
        while (pendingText.length < limits.chunk && reader.sent + pendingText.length < limits.total) {
          line += 1;
          reader.last = `line ${String(line).padStart(8, '0')} of the build log, nothing lost`;
          pendingText += `${reader.last}\r\n`;
        }
        const chunk = pendingText.slice(0, limits.chunk);
        pendingText = pendingText.slice(chunk.length);
        return chunk;
      };
      const pump = () => {
        for (let i = 0; i < limits.batch; i++) {
          if (reader.sent - reader.acked >= reader.window) {
            paused = true;
            reader.pauses += 1;
            return;
          }
          const chunk = nextChunk();
          if (chunk.length === 0) {
            reader.done = true;
            return;
          }
          reader.sent += chunk.length;
          window.__QUOR__!._emit(`pty-data-${id}`, chunk);
        }
        setTimeout(pump, 0); // the next evaluation, after whatever else the page has to do
      };
      quor.postMessage = (json: string) => {
        const message = JSON.parse(json) as { cmd: string; args: { id: string; processed: number; window?: number } };
        if (message.cmd !== 'ack_pty' || message.args.id !== id) return forward(json);
        reader.acked += message.args.processed;
        reader.window = Math.min(256 * 1024, Math.max(4 * 1024, message.args.window ?? reader.window));
        if (paused && reader.sent - reader.acked <= reader.window - reader.window / 4) {
          paused = false;
          setTimeout(pump, 0);
        }
        return Promise.resolve(JSON.stringify({ ok: true, value: null }));
      };
      setTimeout(pump, 0);
    },
    [id, LIMITS] as const,
  );

  const reader = () => page.evaluate(() => (window as unknown as { __reader: Reader }).__reader);
  await expect.poll(async () => (await reader()).done, { timeout: 240_000 }).toBe(true);
  const { sent, pauses, last } = await reader();
  expect(sent).toBeGreaterThanOrEqual(LIMITS.total);
  expect(pauses).toBeGreaterThan(0); // the window was full: flow control was at work
  await expect(screen(page, id)).toContainText(last, { timeout: 60_000 });
  // Everything sent was processed and acknowledged.
  await expect.poll(async () => sent - (await reader()).acked, { timeout: 30_000 }).toBe(0);
  // The emulator never threw output away ("write data discarded").
  expect(bridge.problems()).toEqual([]);
});
