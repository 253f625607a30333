// Nothing the user types or sends is lost: what comes while a terminal's shell starts waits for
// the tmux start line and follows it, and a terminal whose shell has ended takes nothing and says
// so, leaving the commands in the queue and the photo on offer.
import type { Page } from '@playwright/test';
import { test, expect, type FakeBridge } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, dialog, eventually, pane, screen, writes } from './terminalHelpers';

const START_LINE = /^ if '\/usr\/bin\/tmux' -V .* new-session -A -s 'quor-desktop-early-[0-9a-z]+' .*; fi\n$/;

async function queueAndSendAll(page: Page, commands: string[]): Promise<void> {
  await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
  const modal = page.getByTestId('command-queue-modal');
  for (const c of commands) {
    await modal.getByPlaceholder('Add command...').fill(c);
    await modal.getByPlaceholder('Add command...').press('Enter');
  }
  await modal.getByRole('button', { name: 'Send All' }).click();
}

async function closeQueue(page: Page): Promise<void> {
  const modal = page.getByTestId('command-queue-modal');
  await modal.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(modal).toBeHidden();
}

test('keys, a paste and Send All while the shell starts wait for the start line and follow it in order', async ({
  bridge,
}) => {
  answerTerminalCommands(bridge, [], { prompt: false });
  bridge.handle('read_clipboard', 'pasted\n');
  const page = await bridge.open();
  const id = await createTerminal(page, bridge, 'early');
  await eventually(async () =>
    expect(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea'))).toBe(true),
  );

  await page.keyboard.type('echo early');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+Shift+V');
  await bridge.waitForCall('read_clipboard');
  await queueAndSendAll(page, ['echo queued-1', 'echo queued-2']);
  await closeQueue(page);
  // Well past Send All's second step: everything is held, so nothing is echoed either.
  await page.waitForTimeout(800);
  expect(writes(bridge, id)).toEqual([]);

  // The shell's own first output, its prompt after a slow login profile.
  await bridge.emit(`pty-data-${id}`, 'user@host:~$ ');
  const expected = [...'echo early', '\r', 'pasted\n', 'echo queued-1\n', 'echo queued-2\n'];
  await eventually(() => expect(writes(bridge, id)).toHaveLength(1 + expected.length));
  expect(writes(bridge, id)[0]).toMatch(START_LINE);
  expect(writes(bridge, id).slice(1)).toEqual(expected);

  // From then on keys go straight through.
  await page.keyboard.type('ls');
  await eventually(() => expect(writes(bridge, id).slice(-2)).toEqual(['l', 's']));
  await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
  await expect(page.getByTestId('command-queue-modal').getByRole('tab', { name: 'History (2)' })).toBeVisible();
  expect(bridge.problems()).toEqual([]);
});

test('keys typed the moment Create is pressed reach the new terminal, after its start line', async ({ bridge }) => {
  answerTerminalCommands(bridge, [], { prompt: false });
  const page = await bridge.open();
  const first = await createTerminal(page, bridge, 'first');
  await bridge.emit(`pty-data-${first}`, '$ ');
  await page.getByRole('button', { name: 'New tab', exact: true }).click();
  await dialog(page).getByRole('textbox').fill('early');
  await page.keyboard.press('Enter');
  await page.keyboard.type('pwd');
  await page.keyboard.press('Enter');
  const [, create] = await bridge.waitForCall('create_pty', 2);
  const id = create.args.id as string;
  await bridge.emit(`pty-data-${id}`, '$ ');
  await eventually(() => expect(writes(bridge, id)).toHaveLength(5));
  expect(writes(bridge, id)[0]).toMatch(START_LINE);
  expect(writes(bridge, id).slice(1)).toEqual(['p', 'w', 'd', '\r']);
  expect(writes(bridge, first)).toHaveLength(1);
});

/** Two terminals, the second ("beta", active) ended; answers both ids. */
async function oneEnded(page: Page, bridge: FakeBridge): Promise<[string, string]> {
  const alpha = await createTerminal(page, bridge, 'alpha');
  const beta = await createTerminal(page, bridge, 'beta');
  await eventually(() => expect(writes(bridge, beta)).toHaveLength(1)); // its start line
  await bridge.emit(`pty-exit-${beta}`, null);
  await expect(screen(page, beta)).toContainText('[Process exited]');
  return [alpha, beta];
}

test.describe('a terminal whose shell has ended', () => {
  test('Send All keeps the commands in the queue and says so; they run in a live terminal after', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const [alpha, beta] = await oneEnded(page, bridge);

    await queueAndSendAll(page, ['echo lost-1', 'echo lost-2']);
    await expect(page.getByTestId('notice')).toHaveText(
      'Send All stopped: the terminal "beta" has ended. 2 commands went back to the queue.×',
    );
    const modal = page.getByTestId('command-queue-modal');
    await expect(modal.getByRole('tab', { name: 'Queue (2)' })).toBeVisible();
    await expect(modal.getByRole('tab', { name: 'History (0)' })).toBeVisible();
    await expect(page.getByTestId('queue-badge')).toHaveText('2');
    expect(writes(bridge, beta)).toHaveLength(1);

    // Send Next into it keeps its command too.
    await modal.getByRole('button', { name: 'Send Next' }).click();
    await expect(page.getByTestId('notice').nth(1)).toContainText('Not run: the terminal "beta" has ended.');
    await expect
      .poll(() => modal.getByTestId('queue-row').locator('input').evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value)))
      .toEqual(['echo lost-1', 'echo lost-2']);

    await closeQueue(page);
    await pane(page, alpha).click();
    await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
    await modal.getByRole('button', { name: 'Send All' }).click();
    await eventually(() => expect(writes(bridge, alpha).slice(1)).toEqual(['echo lost-1\n', 'echo lost-2\n']));
    await expect(modal.getByRole('tab', { name: 'Queue (0)' })).toBeVisible();
    expect(writes(bridge, beta)).toHaveLength(1);
  });

  test('a photo toast, the image menu and typed keys insert nothing; the photo stays offered', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('capture_screenshot', '/home/me/Quorvantis/.screenshots/screenshot-1.png');
    const page = await bridge.open();
    const [alpha, beta] = await oneEnded(page, bridge);
    const notices = page.getByTestId('notice');

    const path = '/home/me/Quorvantis/.quorfiles/1718000000000-IMG_1.jpg';
    await bridge.emit('file-received', { filename: 'IMG_1.jpg', path });
    const toast = page.getByTestId('photo-toast');
    await toast.click();
    await expect(notices.first()).toContainText('Not typed: the terminal "beta" has ended.');
    await expect(toast).toHaveCount(1);

    await page.getByRole('button', { name: 'Insert Image', exact: true }).click();
    await page.getByRole('menu', { name: 'Insert Image' }).getByRole('menuitem', { name: 'Screenshot' }).click();
    await expect(notices.nth(1)).toContainText('Not typed: the terminal "beta" has ended.');
    await pane(page, beta).click();
    await page.keyboard.type('ls');
    await page.waitForTimeout(300);
    expect(writes(bridge, beta)).toHaveLength(1);

    // The photo is still there for a terminal that runs.
    await pane(page, alpha).click();
    await toast.click();
    await expect(toast).toHaveCount(0);
    await eventually(() => expect(writes(bridge, alpha)).toContain(`'${path}'`));
  });

  test('a write the native side refuses stops Send All the same way, with its reason', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'gone');
    await eventually(() => expect(writes(bridge, id)).toHaveLength(1)); // its start line
    bridge.handle('write_pty', () => {
      throw new Error('The terminal has ended');
    });
    await queueAndSendAll(page, ['echo lost-1', 'echo lost-2']);
    await expect(page.getByTestId('notice')).toContainText(
      'Send All stopped: the terminal "gone" could not be written to (The terminal has ended). 2 commands went back to the queue.',
    );
    await expect(page.getByTestId('queue-badge')).toHaveText('2');
    const modal = page.getByTestId('command-queue-modal');
    await expect(modal.getByRole('tab', { name: 'History (0)' })).toBeVisible();
  });
});
