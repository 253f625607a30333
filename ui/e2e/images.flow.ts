import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

test.describe('image insert menu', () => {
  test('types a received photo path, a screenshot path or a chosen file, each without a line end', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const dir = '/home/me/Quorvantis/.quorfiles';
    bridge.handle('list_quorfiles', [
      { name: '1718000000001-photo.jpg', path: `${dir}/1718000000001-photo.jpg`, size: 2048, modified: 2 },
      { name: 'scan.png', path: `${dir}/scan.png`, size: 900, modified: 1 },
    ]);
    bridge.handle('capture_screenshot', '/home/me/Quorvantis/.screenshots/screenshot-1.png');
    bridge.handle('shell:open_dialog', '/home/me/Pictures/cat.gif');
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'images');

    // By keyboard: the button opens the menu, Tab walks its rows, Escape closes it and gives the
    // keyboard back to the button.
    const insert = page.getByTitle('Insert Image');
    await insert.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'Insert Image' });
    await expect(menu).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(menu).toBeHidden();
    await expect(insert).toBeFocused();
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
      expect(writes(bridge, id).filter((w) => w.startsWith('/home/me'))).toEqual([
        `${dir}/scan.png`,
        '/home/me/Quorvantis/.screenshots/screenshot-1.png',
        '/home/me/Pictures/cat.gif',
      ]),
    );
  });
});
