import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, dialog, eventually, openDialog, writes } from './terminalHelpers';

test.describe('application shell', () => {
  test('renders under the security policy with the version in the top bar', async ({ bridge }) => {
    bridge.handle('shell:app_version', '0.1.16');
    const page = await bridge.open();
    await expect(page).toHaveTitle('Quorvantis');
    await expect(page.getByTestId('app-version')).toHaveText('v0.1.16');
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    await expect(page.getByText('No terminals open')).toBeVisible();
    // Without terminals the bar holds only the wordmark and the version.
    await expect(page.getByRole('button', { name: 'Close All' })).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Tabbed view', exact: true })).toHaveCount(0);
    // No tmux sessions: no restore offer.
    await bridge.waitForCall('list_tmux_sessions');
    await expect(dialog(page)).toBeHidden();
    // Even at the window's minimum size the page itself never scrolls.
    await page.setViewportSize({ width: 800, height: 500 });
    const size = await page.evaluate(() => {
      const el = document.documentElement;
      return { sh: el.scrollHeight, ch: el.clientHeight, sw: el.scrollWidth, cw: el.clientWidth };
    });
    expect(size.sh).toBeLessThanOrEqual(size.ch);
    expect(size.sw).toBeLessThanOrEqual(size.cw);
    expect(bridge.problems()).toEqual([]);
  });

  test('the policy is in force: an injected inline script does not run', async ({ bridge }) => {
    const page = await bridge.open();
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    const ran = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 50));
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan === true;
    });
    expect(ran).toBe(false);
    await expect.poll(() => bridge.problems().some((p) => p.includes('CSP violation'))).toBe(true);
  });

  test('a failed version query leaves the version out; a rejected session list offers nothing', async ({ bridge }) => {
    bridge.handle('shell:app_version', () => {
      throw new Error('no version');
    });
    bridge.handle('list_tmux_sessions', () => {
      throw new Error('no server running');
    });
    const page = await bridge.open();
    await bridge.waitForCall('list_tmux_sessions');
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    await expect(page.getByTestId('app-version')).toHaveCount(0);
    await expect(dialog(page)).toBeHidden();
  });

  test('offers live tmux sessions for restore at start-up', async ({ bridge }) => {
    answerTerminalCommands(bridge, ['quor-mobile-notes', 'work']);
    const page = await bridge.open();
    await expect(dialog(page)).toBeVisible();
    await expect(dialog(page).getByText('notes')).toBeVisible();
    await expect(dialog(page).getByText('work', { exact: true })).toBeVisible();
    expect(bridge.calls('create_pty')).toEqual([]);
  });

  test('Close All closes every terminal and makes them restorable', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const ids = [];
    for (const name of ['one', 'two', 'three']) ids.push(await createTerminal(page, bridge, name));
    await page.getByRole('button', { name: 'Close All' }).click();
    await expect(page.getByText('No terminals open')).toBeVisible();
    const closed = await bridge.waitForCall('close_pty', 3);
    // The panes close their own pseudo-terminals as they go too; every id is closed.
    expect([...new Set(closed.map((c) => c.args.id))].sort()).toEqual([...ids].sort());
    const records = await page.evaluate(() => JSON.parse(localStorage.getItem('tmux-closed-sessions') ?? '[]'));
    expect(records.map((r: { title: string }) => r.title)).toEqual(['one', 'two', 'three']);
    expect(await page.evaluate(() => localStorage.getItem('tmux-sessions'))).toBeNull();
    expect(bridge.calls('kill_tmux_session')).toEqual([]);
  });

  test('the open terminals survive a reload as the start-up restore offer', async ({ bridge, page }) => {
    answerTerminalCommands(bridge);
    await bridge.open();
    await createTerminal(page, bridge, 'kept');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tmux-sessions') ?? '[]'));
    expect(stored).toHaveLength(1);
    bridge.handle('list_tmux_sessions', [stored[0].tmuxName]);
    await page.reload();
    await expect(dialog(page)).toBeVisible();
    await expect(dialog(page).getByText('kept')).toBeVisible();
  });
});

test.describe('request log', () => {
  test('Meta+Shift+D toggles the panel, also with Caps Lock', async ({ bridge }) => {
    const page = await bridge.open();
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    const panel = page.getByTestId('debug-log-panel');
    await page.keyboard.press('Meta+Shift+D');
    await expect(panel).toBeVisible();
    await expect(panel.getByText('Waiting for requests...')).toBeVisible();
    await expect(panel.getByTestId('log-count')).toHaveText('(0)');
    await page.keyboard.press('Meta+Shift+d');
    await expect(panel).toBeHidden();
    // Shift alone or Meta alone does nothing.
    await page.keyboard.press('Shift+D');
    await page.keyboard.press('Meta+d');
    await expect(panel).toBeHidden();
  });

  test('the panel sits beside dialogs: their controls and its own close stay within reach', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    const panel = page.getByTestId('debug-log-panel');
    await page.keyboard.press('Meta+Shift+D');
    await expect(panel).toBeVisible();
    await openDialog(page);
    const box = (await dialog(page).boundingBox())!;
    const panelBox = (await panel.boundingBox())!;
    // Within a pixel: layout works in fractions of one.
    expect(box.x + box.width).toBeLessThanOrEqual(panelBox.x + 1);

    // Its own close works with the dialog open, and it opens again over nothing of the dialog.
    await panel.getByRole('button', { name: 'Close' }).click();
    await expect(panel).toBeHidden();
    await page.keyboard.press('Meta+Shift+D');
    await expect(panel).toBeVisible();
    await dialog(page).getByRole('textbox').fill('beside');
    await dialog(page).getByRole('button', { name: 'Create' }).click();
    await expect(dialog(page)).toBeHidden();
    await bridge.waitForCall('create_pty');

    // A dialog opened while the panel shows keeps clear of it too, its close included.
    await openDialog(page);
    await dialog(page).getByRole('button', { name: 'Close', exact: true }).click();
    await expect(dialog(page)).toBeHidden();
    await expect(panel).toBeVisible();
  });

  test('501 events keep the newest 500; rows show status colours and padlocks', async ({ bridge, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const page = await bridge.open();
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    await page.evaluate(() => {
      const t = new Date(2026, 0, 2, 0, 30, 0).getTime() / 1000;
      for (let i = 1; i <= 499; i++) {
        window.__QUOR__!._emit('debug-log', {
          type: 'request', timestamp: t, source_ip: '10.0.0.2', method: 'GET', path: `/p/${i}`,
          status: 200, auth_ok: true, user_agent: 'phone',
        });
      }
      window.__QUOR__!._emit('debug-log', {
        type: 'request', timestamp: t, source_ip: '10.0.0.3', method: 'TRACE', path: '/denied', status: 401, auth_ok: false,
      });
      window.__QUOR__!._emit('debug-log', { type: 'system', timestamp: t, message: 'Server started' });
    });
    // Collected while the panel was closed.
    await page.keyboard.press('Meta+Shift+D');
    const panel = page.getByTestId('debug-log-panel');
    await expect(panel.getByTestId('log-count')).toHaveText('(500)');
    const rows = panel.getByTestId('log-row');
    await expect(rows).toHaveCount(500);
    await expect(rows.first()).toContainText('/p/2');
    await expect(rows.first()).toContainText('00:30:00');
    const denied = rows.nth(498);
    await expect(denied.getByTestId('status')).toHaveText('401');
    await expect(denied.getByTestId('status')).toHaveCSS('color', 'rgb(255, 77, 77)');
    await expect(denied.locator('[data-tooltip="No auth"]')).toBeVisible();
    await expect(denied.getByTestId('method-badge')).toHaveCSS('background-color', 'rgba(255, 255, 255, 0.6)');
    await expect(rows.nth(0).getByTestId('status')).toHaveCSS('color', 'rgb(38, 254, 20)');
    await expect(rows.nth(0).locator('[data-tooltip="Authenticated"]')).toBeVisible();
    await expect(rows.last()).toContainText('[SYSTEM]');
    await expect(rows.last()).toContainText('Server started');

    const copy = panel.getByRole('button', { name: 'Copy' });
    await copy.click();
    await expect(panel.getByRole('button', { name: 'Copied' })).toBeVisible();
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
    expect(copied).toHaveLength(500);
    expect(copied[0]).toBe('00:30:00 10.0.0.2 GET /p/2 200 auth');
    expect(copied[498]).toBe('00:30:00 10.0.0.3 TRACE /denied 401 noauth');
    expect(copied[499]).toBe('00:30:00 [SYSTEM] Server started');
    await expect(panel.getByRole('button', { name: 'Copy' })).toBeVisible({ timeout: 5000 });

    await panel.getByRole('button', { name: 'Clear' }).click();
    await expect(panel.getByText('Waiting for requests...')).toBeVisible();
    await panel.getByRole('button', { name: 'Close' }).click();
    await expect(panel).toBeHidden();
  });
});

test.describe('photo toasts', () => {
  test('a received photo shows a toast; clicking it types the quoted path into the active terminal', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'photos');
    const path = '/root/Quorvantis/.quorfiles/1718000000000-IMG_1.jpg';
    await bridge.emit('file-received', { filename: 'IMG_1.jpg', path });
    await bridge.emit('file-received', { filename: 'second.png', path: '/tmp/second.png' });
    const toasts = page.getByTestId('photo-toast');
    await expect(toasts).toHaveCount(2);
    await expect(toasts.first()).toContainText('Photo Received');
    await expect(toasts.first()).toContainText('IMG_1.jpg');
    await expect(toasts.first()).toContainText('Click to paste path');
    await expect(toasts.first().locator('img')).toHaveAttribute(
      'src',
      'asset://localhost/' + encodeURIComponent(path),
    );

    // The close control removes only its toast and types nothing.
    const writesBefore = bridge.calls('write_pty').length;
    await toasts.nth(1).getByRole('button', { name: 'Dismiss' }).click();
    await expect(toasts).toHaveCount(1);

    await toasts.first().click();
    await expect(toasts).toHaveCount(0);
    const writes = await bridge.waitForCall('write_pty', writesBefore + 1);
    const typed = writes.slice(writesBefore).filter((c) => c.args.data === `'${path}'`);
    expect(typed).toEqual([{ cmd: 'write_pty', args: { id, data: `'${path}'` } }]);
  });

  test('a received path with a control character is not typed, and a notice says why', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'photos');
    await eventually(() => expect(writes(bridge, id)).toHaveLength(1)); // its start line
    const writesBefore = bridge.calls('write_pty').length;
    await bridge.emit('file-received', { filename: 'x.jpg', path: '/tmp/x\r; rm -rf ~\r.jpg' });
    const toast = page.getByTestId('photo-toast');
    await toast.click();
    await expect(toast).toHaveCount(0);
    await expect(page.getByTestId('notice')).toContainText('holds a control character');
    expect(bridge.calls('write_pty').slice(writesBefore)).toEqual([]);
  });

  test('a toast leaves by itself after 8 seconds', async ({ bridge, page }) => {
    await page.clock.install();
    await bridge.open();
    await expect(page.getByText('QUORVANTIS')).toBeVisible();
    await bridge.emit('file-received', { filename: 'a.jpg', path: '/tmp/a.jpg' });
    await page.clock.runFor(4000);
    await bridge.emit('file-received', { filename: 'b.jpg', path: '/tmp/b.jpg' });
    const toasts = page.getByTestId('photo-toast');
    await expect(toasts).toHaveCount(2);
    await page.clock.runFor(4100);
    await expect(toasts).toHaveCount(1);
    await expect(toasts.first()).toContainText('b.jpg');
    await page.clock.runFor(4000);
    await expect(toasts).toHaveCount(0);
  });
});

test('the top bar moves the window from its drag region only', async ({ bridge }) => {
  answerTerminalCommands(bridge);
  const page = await bridge.open();
  await createTerminal(page, bridge, 'drag');
  const drags = () => bridge.calls('shell:start_dragging').length;
  await page.getByText('QUORVANTIS').click();
  await expect.poll(drags).toBe(1);
  await page.getByTestId('top-bar').dblclick({ position: { x: 400, y: 22 } });
  await bridge.waitForCall('shell:toggle_maximize');
  // A button in the bar is an ordinary control.
  const before = drags();
  await page.getByRole('button', { name: 'Tabbed view', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Split view', exact: true })).toBeVisible();
  expect(drags()).toBe(before);
  await page.getByRole('tab').first().click({ button: 'left' });
  expect(drags()).toBe(before);
});
