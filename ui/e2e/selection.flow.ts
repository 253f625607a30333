// Text selected in a dialog or a notice stays selected, so Ctrl+C copies it; a Ctrl+C with
// nothing selected leaves the clipboard as it was. The keyboard goes back on the next key.
import type { Locator, Page } from '@playwright/test';
import { test, expect, type FakeBridge } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

const EMPTY_QUEUE = 'Queue is empty. Add commands above or use voice input.';

test.use({ permissions: ['clipboard-read', 'clipboard-write'] });

/** Presses at the start of `text`'s first line and lets go past the end of its last. */
async function dragOver(page: Page, text: Locator): Promise<void> {
  const box = (await text.boundingBox())!;
  await page.mouse.move(box.x + 1, box.y + 4);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 4 });
  await page.mouse.move(box.x + box.width - 1, box.y + box.height - 4, { steps: 4 });
  await page.mouse.up();
}

const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());
const setClipboard = (page: Page, text: string) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
const selected = (page: Page) => page.evaluate(() => document.getSelection()?.toString() ?? '');
const copied = (bridge: FakeBridge) => bridge.calls('write_clipboard').map((c) => c.args.text);

/**
 * A terminal in tmux (which takes a Ctrl+C at once) whose emulator holds a selection of its own,
 * put on the clipboard as it was made.
 */
async function terminalWithSelection(page: Page, bridge: FakeBridge): Promise<string> {
  answerTerminalCommands(bridge);
  const id = await createTerminal(page, bridge, 'sel');
  await eventually(() => expect(writes(bridge, id)).toHaveLength(1)); // the start line
  await bridge.emit(`pty-data-${id}`, '\x1b[?1049h\x1b[H\x1b[2Jterminal-words\r\n');
  await expect(page.locator(`[data-session-id="${id}"] .xterm-rows`)).toContainText('terminal-words');
  await page.keyboard.press('Meta+a');
  await eventually(() => expect(copied(bridge).at(-1)).toContain('terminal-words'));
  return id;
}

test('text dragged in a dialog is copied by Ctrl+C; with nothing selected Ctrl+C leaves the clipboard alone', async ({
  bridge,
  page,
}) => {
  await bridge.open();
  const id = await terminalWithSelection(page, bridge);
  await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
  const modal = page.getByTestId('command-queue-modal');
  const field = modal.getByPlaceholder('Add command...');
  await expect(field).toBeFocused();
  const words = modal.getByText(EMPTY_QUEUE);

  for (const round of [1, 2]) {
    await dragOver(page, words);
    await setClipboard(page, `earlier ${round}`);
    // The selection outlives the release; the page holds the keyboard for the copy.
    expect(await selected(page)).toBe(EMPTY_QUEUE);
    await expect(field).not.toBeFocused();
    await page.keyboard.press('Control+c');
    await eventually(async () => expect(await clipboard(page)).toBe(EMPTY_QUEUE));
    // The dialog's words, not the emulator's older selection, also through the native side.
    expect(copied(bridge).at(-1)).toBe(EMPTY_QUEUE);
  }
  // The next key goes back to the field, and is typed there.
  await page.keyboard.type('ls');
  await expect(field).toHaveValue('ls');

  // Nothing selected: whether the keyboard is in the field, on a button or on the dialog after a
  // press on its words, Ctrl+C changes neither the clipboard nor what the native side was given.
  const endings: [string, () => Promise<void>][] = [
    ['in the field', () => field.focus()],
    ['on the Add button', () => modal.getByRole('button', { name: 'Add', exact: true }).focus()],
    ['a press on the words', () => words.click()],
    ['a press on the title', () => modal.getByRole('heading', { name: 'Command Queue' }).click()],
  ];
  for (const [what, end] of endings) {
    await end();
    await setClipboard(page, `kept ${what}`);
    const before = copied(bridge).length;
    await page.keyboard.press('Control+c');
    await page.keyboard.press('Control+Insert');
    // A copy is over by the time a key typed after it lands in the field.
    await field.focus();
    await page.keyboard.type('!');
    await expect(field).toHaveValue(/!$/);
    expect(await clipboard(page), what).toBe(`kept ${what}`);
    expect(copied(bridge).slice(before), what).toEqual([]);
  }
  expect(writes(bridge, id).filter((w) => w.includes('\x03'))).toEqual([]);
});

test("a notice's dragged words are copied by Ctrl+C, and the next key goes to the terminal", async ({ bridge, page }) => {
  // Notices leave after a while; the page's clock stands still while this one is used.
  await page.clock.install();
  await bridge.open();
  const id = await terminalWithSelection(page, bridge);
  await bridge.emit('file-received', { filename: 'x.jpg', path: '/tmp/x\r.jpg' });
  await page.getByTestId('photo-toast').click();
  const notice = page.getByTestId('notice').locator('.notice-text');
  await expect(notice).toContainText('holds a control character');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const text = (await notice.textContent())!;
  const terminal = page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`);

  await dragOver(page, notice);
  await setClipboard(page, 'earlier');
  expect(await selected(page)).toBe(text);
  await expect(terminal).not.toBeFocused();
  await page.keyboard.press('Control+c');
  await eventually(async () => expect(await clipboard(page)).toBe(text));
  expect(copied(bridge).at(-1)).toBe(text);
  // The copy was no interrupt; the next key, typed, reaches the terminal.
  const before = writes(bridge, id).length;
  await page.keyboard.type('k3');
  await eventually(() => expect(writes(bridge, id).slice(before)).toEqual(['k', '3']));
  await expect(terminal).toBeFocused();

  // A press on the words that selects nothing gives the terminal the keyboard: Ctrl+C is its
  // interrupt and the clipboard keeps what it had.
  await dragOver(page, notice);
  await setClipboard(page, 'kept');
  await notice.click();
  // It goes home on the next frame.
  await page.clock.runFor(100);
  await expect(terminal).toBeFocused();
  await page.keyboard.press('Control+c');
  await eventually(() => expect(writes(bridge, id).at(-1)).toBe('\x03'));
  expect(await clipboard(page)).toBe('kept');
  await page.clock.resume();
});
