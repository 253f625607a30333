import type { Page } from '@playwright/test';
import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, dialog, eventually, openDialog, pane, writes } from './terminalHelpers';

function tabs(page: Page) {
  return page.locator('[data-tab-id]');
}

function tab(page: Page, id: string) {
  return page.locator(`[data-tab-id="${id}"]`);
}

function rows(page: Page) {
  return dialog(page).locator('[data-restore-row]');
}

test.describe('tab bar', () => {
  test('tabs name terminals by their tmux label; split shows all side by side, tabbed only the active one', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const a = await createTerminal(page, bridge, 'My Project!');
    const b = await createTerminal(page, bridge, '');

    await expect(tabs(page)).toHaveCount(2);
    await expect(tab(page, a)).toContainText(/\u{1F5A5}\s*my-project-[0-9a-z]+/u);
    await expect(tab(page, b)).toContainText(/terminal-[0-9a-z]+/);
    await expect(tab(page, b)).toHaveAttribute('aria-selected', 'true');

    // Split: both panes shown, side by side, sharing the width.
    await expect(pane(page, a)).toBeVisible();
    await expect(pane(page, b)).toBeVisible();
    const boxA = (await pane(page, a).boundingBox())!;
    const boxB = (await pane(page, b).boundingBox())!;
    expect(boxA.x + boxA.width).toBeLessThanOrEqual(boxB.x + 1);
    expect(Math.abs(boxA.width - boxB.width)).toBeLessThan(4);

    // Tabbed: only the active pane; a click on a tab switches without re-creating anything.
    await page.getByRole('button', { name: 'Tabbed view', exact: true }).click();
    await expect(pane(page, a)).toBeHidden();
    await expect(pane(page, b)).toBeVisible();
    await tab(page, a).click();
    await expect(pane(page, a)).toBeVisible();
    await expect(pane(page, b)).toBeHidden();
    await expect(tab(page, a)).toHaveAttribute('aria-selected', 'true');
    expect(bridge.calls('create_pty')).toHaveLength(2);
    expect(bridge.calls('close_pty')).toHaveLength(0);

    // The pane that becomes visible reports its size again, now that it has the whole width.
    const wide = (await pane(page, a).boundingBox())!;
    expect(wide.width).toBeGreaterThan(boxA.width * 1.5);
    await eventually(() => {
      const last = bridge.calls('resize_pty').filter((c) => c.args.id === a).at(-1);
      // b was opened at half the width, beside a.
      expect(last?.args.cols as number).toBeGreaterThan((bridge.calls('create_pty')[1].args.cols as number) * 1.5);
    });
  });

  test('closing a tab closes its terminal, activates the next one, and offers it for restore', async ({ bridge }) => {
    answerTerminalCommands(bridge, [], { prompt: true });
    const page = await bridge.open();
    const a = await createTerminal(page, bridge, 'one');
    const b = await createTerminal(page, bridge, 'two');
    const c = await createTerminal(page, bridge, 'three');
    await tab(page, b).click();
    await expect(tab(page, b)).toHaveAttribute('aria-selected', 'true');
    await page.mouse.move(1150, 400); // pointer off the tabs

    // The close mark shows only under the pointer, and its click does not activate the tab.
    const close = tab(page, b).getByRole('button', { name: 'Close tab' });
    await expect(close).toBeHidden();
    await tab(page, b).hover();
    await close.click();
    await expect(tabs(page)).toHaveCount(2);
    await expect(tab(page, c)).toHaveAttribute('aria-selected', 'true');
    await eventually(() => expect(bridge.calls('close_pty').map((x) => x.args.id)).toEqual([b]));
    await expect(pane(page, b)).toHaveCount(0);

    // Closing a tab that is not active leaves the active one.
    await tab(page, a).hover();
    await tab(page, a).getByRole('button', { name: 'Close tab' }).click();
    await expect(tab(page, c)).toHaveAttribute('aria-selected', 'true');

    // Both closed terminals are offered while tmux still lists them.
    const twoName = tmuxNameOf(bridge, b);
    const oneName = tmuxNameOf(bridge, a);
    bridge.handle('list_tmux_sessions', [oneName, twoName, tmuxNameOf(bridge, c)]);
    await openDialog(page);
    await expect(rows(page)).toHaveCount(2);
    await expect(rows(page).nth(0)).toHaveAttribute('data-restore-row', twoName);
    await expect(rows(page).nth(1)).toHaveAttribute('data-restore-row', oneName);
  });

  test('many tabs scroll sideways and long labels end in an ellipsis', async ({ bridge }) => {
    test.slow(); // eight live emulators side by side
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    for (let i = 0; i < 8; i++) await createTerminal(page, bridge, `a rather long terminal name number ${i}`);
    const strip = page.getByRole('tablist');
    const overflow = await strip.evaluate((el) => el.scrollWidth > el.clientWidth);
    expect(overflow).toBe(true);
    const label = tabs(page).first().locator('[data-tab-label]');
    const widths = await label.evaluate((el) => ({ client: el.clientWidth, scroll: el.scrollWidth }));
    expect(widths.client).toBeLessThanOrEqual(120);
    expect(widths.scroll).toBeGreaterThan(widths.client);
  });
});

/** The tmux name a terminal was started with, read from its start line. */
function tmuxNameOf(bridge: Parameters<typeof writes>[0], id: string): string {
  const line = writes(bridge, id).find((d) => d.startsWith(' if '));
  if (!line) throw new Error(`no start line for ${id}`);
  return /-s '([^']+)'/.exec(line)![1];
}

test.describe('New Terminal dialog', () => {
  test('creates with a trimmed name, with "Terminal" for a blank one, and by Enter too', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await expect(page.getByText('No terminals open')).toBeVisible();

    const a = await createTerminal(page, bridge, '  my app  ');
    await expect(tab(page, a)).toHaveAttribute('data-tooltip', 'my app');
    await expect(tab(page, a)).toContainText(/my-app-[0-9a-z]+/);

    const b = await createTerminal(page, bridge, '   ');
    await expect(tab(page, b)).toHaveAttribute('data-tooltip', 'Terminal');
    await expect(tab(page, b)).toContainText(/terminal-[0-9a-z]+/);

    await openDialog(page);
    await dialog(page).getByRole('textbox').fill('by enter');
    await dialog(page).getByRole('textbox').press('Enter');
    await expect(dialog(page)).toBeHidden();
    await expect(tabs(page)).toHaveCount(3);
    await expect(tabs(page).nth(2)).toContainText(/by-enter-[0-9a-z]+/);

    // Cancel, the close mark: nothing created. Escape and a click beside the card do nothing.
    await openDialog(page);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 400);
    await expect(dialog(page)).toBeVisible();
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog(page)).toBeHidden();
    await openDialog(page);
    await dialog(page).getByRole('button', { name: 'Close' }).click();
    await expect(dialog(page)).toBeHidden();
    await expect(tabs(page)).toHaveCount(3);
    expect(bridge.calls('create_pty')).toHaveLength(3);
  });

  test('start-up offers live sessions; restore attaches to one, discard kills another', async ({ bridge }) => {
    answerTerminalCommands(bridge, ['work', 'quor-mobile-notes', 'quor-desktop-api-t79ws0'], { prompt: true });
    const page = await bridge.open();

    await expect(dialog(page)).toBeVisible();
    await expect(dialog(page).getByText('Restore Session')).toBeVisible();
    await expect(rows(page)).toHaveCount(3);
    const work = dialog(page).locator('[data-restore-row="work"]');
    await expect(work).toContainText('work');
    await expect(work.locator('[data-tooltip="Terminal session"]')).toHaveText('\u2328');
    const notes = dialog(page).locator('[data-restore-row="quor-mobile-notes"]');
    await expect(notes).toContainText('notes');
    await expect(notes.locator('[data-tooltip="Created on mobile"]')).toHaveText('\u{1F4F1}');
    await expect(dialog(page).locator('[data-restore-row="quor-desktop-api-t79ws0"]').locator('[data-tooltip="Created on desktop"]')).toBeVisible();

    // Discard: killed without waiting, gone from the list at once, the dialog stays.
    await notes.hover();
    await notes.locator('[data-tooltip="Discard session"]').click();
    await expect(rows(page)).toHaveCount(2);
    expect(bridge.calls('kill_tmux_session').map((c) => c.args)).toEqual([{ name: 'quor-mobile-notes' }]);
    expect(bridge.calls('create_pty')).toHaveLength(0);

    // Restore: a new terminal attached to that tmux session; the dialog closes.
    await work.click();
    await expect(dialog(page)).toBeHidden();
    const [create] = await bridge.waitForCall('create_pty');
    const id = create.args.id as string;
    await expect(tab(page, id)).toContainText('work');
    await eventually(() => expect(tmuxNameOf(bridge, id)).toBe('work'));

    // The restored session is no longer offered; an open terminal's session never is.
    bridge.handle('list_tmux_sessions', ['work', 'quor-desktop-api-t79ws0']);
    await openDialog(page);
    await expect(rows(page)).toHaveCount(1);
    await expect(rows(page)).toHaveAttribute('data-restore-row', 'quor-desktop-api-t79ws0');
  });

  test('a restore row answers the keyboard: Shift+Tab from the title field, then Enter', async ({ bridge }) => {
    answerTerminalCommands(bridge, ['quor-desktop-kb-t79ws0'], { prompt: true });
    const page = await bridge.open();
    await expect(rows(page)).toHaveCount(1);
    await expect(dialog(page).getByRole('textbox')).toBeFocused();
    // The discard control shows only under the pointer, so the row comes straight before the field.
    await page.keyboard.press('Shift+Tab');
    await expect(rows(page)).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(dialog(page)).toBeHidden();
    await bridge.waitForCall('create_pty');
    expect(bridge.calls('kill_tmux_session')).toEqual([]);
  });

  test('a discard the native side refuses comes back at the next opening; Clear All kills every record', async ({ bridge }) => {
    answerTerminalCommands(bridge, ['bad name!', 'work']);
    bridge.handle('kill_tmux_session', (args: Record<string, unknown>) => {
      if (args.name === 'bad name!') throw new Error('Invalid session name');
      return null;
    });
    const page = await bridge.open();
    await expect(rows(page)).toHaveCount(2);
    const bad = dialog(page).locator('[data-restore-row="bad name!"]');
    await bad.hover();
    await bad.locator('[data-tooltip="Discard session"]').click();
    await expect(rows(page)).toHaveCount(1);
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();

    await openDialog(page);
    await expect(rows(page)).toHaveCount(2);
    await dialog(page).getByRole('button', { name: 'Clear All' }).click();
    await expect(dialog(page).getByText('Restore Session')).toBeHidden();
    await eventually(() =>
      expect(bridge.calls('kill_tmux_session').map((c) => c.args.name)).toEqual(['bad name!', 'work', 'bad name!']),
    );
    await expect(dialog(page)).toBeVisible();
    expect(bridge.problems()).toEqual([]);
  });

  test('with no live sessions the list stays as it was', async ({ bridge }) => {
    answerTerminalCommands(bridge, ['work']);
    const page = await bridge.open();
    await expect(rows(page)).toHaveCount(1);
    await dialog(page).getByRole('button', { name: 'Cancel' }).click();
    bridge.handle('list_tmux_sessions', []);
    await openDialog(page);
    await bridge.waitForCall('list_tmux_sessions', 3);
    await expect(rows(page)).toHaveCount(1);
  });

  test('an open-folder request names the terminal after the folder and starts it there', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await bridge.emit('open-folder', '/home/me/code/webshop');
    await expect(dialog(page)).toBeVisible();
    const field = dialog(page).getByRole('textbox');
    await expect(field).toHaveValue('webshop');
    await expect(field).toBeFocused();
    // The default name is selected, so typing replaces it.
    await page.keyboard.type('shop');
    await expect(field).toHaveValue('shop');
    await field.press('Enter');
    const [create] = await bridge.waitForCall('create_pty');
    expect(create.args.cwd).toBe('/home/me/code/webshop');

    await bridge.emit('open-folder', '/home/me/code/');
    await expect(dialog(page).getByRole('textbox')).toHaveValue('');
  });
});
