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

test("a notice's dragged words are copied by Ctrl+C; the next key, whichever it is, acts in the terminal", async ({ bridge, page }) => {
  await bridge.open();
  const id = await terminalWithSelection(page, bridge);
  bridge.handle('read_clipboard', 'pasted-text');
  const terminal = page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`);
  // Notices leave after a while: each step has one of its own, and what the page had selected
  // when each key went down is kept, to tell a key after the selection from one after it ended.
  await page.evaluate(() => {
    const w = window as unknown as { selectedAtKey: string[] };
    w.selectedAtKey = [];
    window.addEventListener(
      'keydown',
      (e) => {
        if (e.isTrusted && !['Control', 'Shift'].includes(e.key)) w.selectedAtKey.push(document.getSelection()?.toString() ?? '');
      },
      true,
    );
  });
  const selectedAtKey = () => page.evaluate(() => (window as unknown as { selectedAtKey: string[] }).selectedAtKey.at(-1));
  let notices = 0;
  // One notice at a time: one that leaves moves those after it.
  const notice = async () => {
    for (const dismiss of await page.getByTestId('notice').getByRole('button', { name: 'Dismiss' }).all()) await dismiss.click();
    await expect(page.getByTestId('notice')).toHaveCount(0);
    await bridge.emit('file-received', { filename: 'x.jpg', path: `/tmp/x${++notices}\r.jpg` });
    await page.getByTestId('photo-toast').last().click();
    const words = page.getByTestId('notice').last().locator('.notice-text');
    await expect(words).toContainText(`x${notices}`);
    // Where it stands once it has slid in.
    await words.evaluate((el) => Promise.all(el.closest('.notice')!.getAnimations({ subtree: true }).map((a) => a.finished)));
    return words;
  };

  let words = await notice();
  const text = (await words.textContent())!;
  await dragOver(page, words);
  await setClipboard(page, 'earlier');
  expect(await selected(page)).toBe(text);
  await expect(terminal).not.toBeFocused();
  await page.keyboard.press('Control+c');
  await eventually(async () => expect(await clipboard(page)).toBe(text));
  expect(copied(bridge).at(-1)).toBe(text);
  // The copy was no interrupt; the next key, typed, reaches the terminal.
  let before = writes(bridge, id).length;
  await page.keyboard.type('k3');
  await eventually(() => expect(writes(bridge, id).slice(before)).toEqual(['k', '3']));
  await expect(terminal).toBeFocused();

  // A key that types nothing acts in its keydown alone, in the terminal's cursor mode.
  const APP_CURSOR = '\x1b[?1h';
  const keys: [string, string, string?][] = [
    ['Backspace', '\x7f'],
    ['Delete', '\x1b[3~'],
    ['ArrowUp', '\x1b[A'],
    ['ArrowUp', '\x1bOA', APP_CURSOR],
    ['Home', '\x1bOH', APP_CURSOR],
    ['PageDown', '\x1b[6~'],
    ['Control+u', '\x15'],
    ['Control+a', '\x01'],
    ['Tab', '\t'],
    ['Escape', '\x1b'],
    ['Control+Shift+v', 'pasted-text'],
    ['Enter', '\r'],
  ];
  for (const [key, sent, mode] of keys) {
    const what = `${key}${mode ? ' (application cursor keys)' : ''}`;
    await bridge.emit(`pty-data-${id}`, mode ? mode : '\x1b[?1l');
    words = await notice();
    await dragOver(page, words);
    expect(await selected(page), what).toBe(await words.textContent());
    await expect(terminal, what).not.toBeFocused();
    before = writes(bridge, id).length;
    await page.keyboard.press(key);
    await eventually(() => expect(writes(bridge, id).slice(before), what).toEqual([sent]));
    expect(await selectedAtKey(), what).toBe(await words.textContent());
    await expect(terminal, what).toBeFocused();
  }

  // A press on the words that selects nothing gives the terminal the keyboard: Ctrl+C is its
  // interrupt (that it leaves the clipboard alone the real window's test shows: this engine's
  // copy of nothing changes nothing).
  words = await notice();
  await dragOver(page, words);
  await words.click();
  await expect(terminal).toBeFocused();
  await page.keyboard.press('Control+c');
  await eventually(() => expect(writes(bridge, id).at(-1)).toBe('\x03'));
});
