import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

test.describe('image insert menu', () => {
  test('types a received photo path, a screenshot path or a chosen file, each quoted and without a line end', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const dir = '/home/me/Quorvantis/.quorfiles';
    bridge.handle('list_quorfiles', [
      { name: '1718000000001-photo.jpg', path: `${dir}/1718000000001-photo.jpg`, size: 2048, modified: 2 },
      { name: 'scan.png', path: `${dir}/scan.png`, size: 900, modified: 1 },
    ]);
    bridge.handle('capture_screenshot', '/home/me/Quorvantis/.screenshots/screenshot-1.png');
    bridge.handle('shell:open_dialog', '/home/me/Pictures/my shot (1).png');
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'images');

    // By keyboard: the button opens the menu, Tab walks its rows, Escape closes it and gives the
    // keyboard back to the terminal.
    const insert = page.getByRole('button', { name: 'Insert Image', exact: true });
    await insert.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'Insert Image' });
    await expect(menu).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(menu).toBeHidden();
    await expect(page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`)).toBeFocused();
    await insert.focus();
    await page.keyboard.press('Enter');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    await expect(menu.getByRole('menuitem', { name: 'QuorFiles' })).toBeFocused();
    await page.keyboard.press('Enter');
    const files = menu.getByTestId('received-file');
    await expect(files).toHaveCount(2);
    await expect(files.first()).toContainText('photo.jpg');
    await expect(files.first()).toContainText('2 KB');
    await expect(files.first().locator('img')).toHaveAttribute(
      'src',
      'asset://localhost/' + encodeURIComponent(`${dir}/1718000000001-photo.jpg`),
    );
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await expect(files.nth(1)).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(menu).toBeHidden();

    await insert.click();
    await menu.getByRole('menuitem', { name: 'Screenshot' }).click();
    await insert.click();
    await menu.getByRole('menuitem', { name: 'Select Image' }).click();
    await eventually(() =>
      expect(writes(bridge, id).filter((w) => w.startsWith("'/home/me"))).toEqual([
        `'${dir}/scan.png'`,
        "'/home/me/Quorvantis/.screenshots/screenshot-1.png'",
        "'/home/me/Pictures/my shot (1).png'",
      ]),
    );
  });

  // Anyone on the network may upload a file under any name; the name must never become shell
  // syntax when its path is typed, and the keys typed after it must reach the terminal.
  test('a hostile upload name is typed as one quoted word from the toast and from the menu, and typing goes on', async ({
    bridge,
  }) => {
    answerTerminalCommands(bridge);
    const dir = '/home/me/Quorvantis/.quorfiles';
    const path = `${dir}/1718000000001-$(touch\${IFS}PWNED).jpg`;
    bridge.handle('list_quorfiles', [{ name: '1718000000001-$(touch${IFS}PWNED).jpg', path, size: 10, modified: 1 }]);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'uploads');
    const word = `'${path}'`;

    await bridge.emit('file-received', { filename: '$(touch${IFS}PWNED).jpg', path });
    await page.getByTestId('photo-toast').click();
    await eventually(() => expect(writes(bridge, id)).toContain(word));
    await page.keyboard.type('ab');
    await eventually(() => expect(writes(bridge, id).slice(-3)).toEqual([word, 'a', 'b']));

    await page.getByRole('button', { name: 'Insert Image', exact: true }).click();
    const menu = page.getByRole('menu', { name: 'Insert Image' });
    await menu.getByRole('menuitem', { name: 'QuorFiles' }).click();
    await menu.getByTestId('received-file').click();
    await expect(menu).toBeHidden();
    await page.keyboard.type('c');
    await eventually(() => expect(writes(bridge, id).slice(-4)).toEqual(['a', 'b', word, 'c']));
    expect(writes(bridge, id).filter((w) => w.includes('PWNED'))).toEqual([word, word]);
  });

  test('a failed screenshot or file dialog says why; a cancelled capture says nothing', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'shots');
    const menu = page.getByRole('menu', { name: 'Insert Image' });
    const notices = page.getByTestId('notice');

    bridge.handle('capture_screenshot', () => {
      throw new Error('Screenshot cancelled');
    });
    await page.getByRole('button', { name: 'Insert Image', exact: true }).click();
    await menu.getByRole('menuitem', { name: 'Screenshot' }).click();
    await bridge.waitForCall('capture_screenshot');
    bridge.handle('capture_screenshot', () => {
      throw new Error('Failed to run screencapture: No such file or directory');
    });
    await page.getByRole('button', { name: 'Insert Image', exact: true }).click();
    await menu.getByRole('menuitem', { name: 'Screenshot' }).click();
    await expect(notices).toHaveCount(1);
    await expect(notices).toContainText('Screenshot failed: Failed to run screencapture: No such file or directory');

    bridge.handle('shell:open_dialog', () => {
      throw new Error('no display');
    });
    await page.getByRole('button', { name: 'Insert Image', exact: true }).click();
    await menu.getByRole('menuitem', { name: 'Select Image' }).click();
    await expect(notices.nth(1)).toContainText('The file dialog failed: no display');
    expect(writes(bridge, id).filter((w) => w.includes('screenshot'))).toEqual([]);
  });

  test('every ending of the menu gives the keyboard back to the terminal, failures and cancels included', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'keys');
    const insert = page.getByRole('button', { name: 'Insert Image', exact: true });
    const menu = page.getByRole('menu', { name: 'Insert Image' });
    const row = (name: string) => menu.getByRole('menuitem', { name });
    const fail = (text: string) => () => {
      throw new Error(text);
    };

    const endings: [string, () => Promise<void>][] = [
      ['a screenshot that cannot be stored', async () => {
        bridge.handle('capture_screenshot', fail('Failed to create screenshots dir: Not a directory'));
        await row('Screenshot').click();
        await expect(page.getByTestId('notice').last()).toContainText('Failed to create screenshots dir');
      }],
      ['a screenshot ended without a picture', async () => {
        bridge.handle('capture_screenshot', fail('Screenshot cancelled'));
        await row('Screenshot').click();
      }],
      ['the file dialog closed without a choice', async () => {
        bridge.handle('shell:open_dialog', null);
        await row('Select Image').click();
      }],
      ['the file dialog failing', async () => {
        bridge.handle('shell:open_dialog', fail('no display'));
        await row('Select Image').click();
        await expect(page.getByTestId('notice').last()).toContainText('The file dialog failed: no display');
      }],
      ['Escape', () => page.keyboard.press('Escape')],
      ['a press outside, on the bar', () => page.getByText('QUORVANTIS').click()],
      ['the button pressed again', () => insert.click()],
    ];
    const terminal = page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`);
    const typingReaches = async (what: string) => {
      await expect(terminal, what).toBeFocused();
      const before = writes(bridge, id).length;
      await page.keyboard.type('k3');
      await eventually(() => expect(writes(bridge, id).slice(before), what).toEqual(['k', '3']));
    };
    for (const [what, end] of endings) {
      await insert.click();
      await expect(menu).toBeVisible();
      await end();
      await expect(menu).toBeHidden();
      await typingReaches(what);
    }

    // A notice dismissed with its own mark goes with the keyboard in it; the keyboard comes back.
    await page.getByTestId('notice').first().getByRole('button', { name: 'Dismiss' }).click();
    await typingReaches('a notice dismissed');
    // A press on a notice's words, which are no control, leaves it with the terminal as well.
    await page.getByTestId('notice').last().locator('.notice-text').click();
    await typingReaches("a notice's text pressed");
  });
});
