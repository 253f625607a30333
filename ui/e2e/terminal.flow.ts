import { test, expect } from './fixtures/bridge';
import {
  answerTerminalCommands,
  createTerminal,
  eventually,
  pane,
  screen,
  writes,
} from './terminalHelpers';

const START_LINE =
  /^ if '\/usr\/bin\/tmux' -V >\/dev\/null 2>&1; then exec '\/usr\/bin\/tmux' -f \/dev\/null set -g history-limit 50000 \\; new-session -A -s 'quor-desktop-my-project-[0-9a-z]+' \\; set -g status off \\; set -g mouse off; fi\n$/;

test.describe('terminal pane', () => {
  test('opens a pseudo-terminal of the fitted size and types the start line after the first output', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    // create_pty answers only when the test says so, and the shell's first output arrives before
    // that answer: a pane that subscribed late would miss it and never start tmux.
    let answerCreate: (v: null) => void = () => {};
    bridge.handle('create_pty', () => new Promise((resolve) => (answerCreate = resolve)));
    const page = await bridge.open();

    const id = await createTerminal(page, bridge, 'My Project!');
    expect(id).toBe('session-1');
    const [create] = bridge.calls('create_pty');
    expect(create.args).toMatchObject({ id, cwd: null });

    await bridge.emit(`pty-data-${id}`, 'user@host:~$ ');
    answerCreate(null);
    await expect(screen(page, id)).toContainText('user@host:~$');

    await eventually(() => expect(writes(bridge, id)).toHaveLength(1));
    expect(writes(bridge, id)[0]).toMatch(START_LINE);
    expect(bridge.calls('get_tmux_path')).toHaveLength(1);

    // The size sent is the emulator's fitted size: as many rows as it draws, and the later fits
    // report the same size.
    const rows = await screen(page, id).locator(':scope > div').count();
    expect(create.args.rows).toBe(rows);
    expect(create.args.rows as number).toBeGreaterThan(10);
    expect(create.args.cols as number).toBeGreaterThan(80);
    const resize = await bridge.waitForCall('resize_pty');
    expect(resize.at(-1)!.args).toEqual({ id, rows: create.args.rows, cols: create.args.cols });

    // Later output is written as it comes, and the start line is never typed again.
    await bridge.emit(`pty-data-${id}`, 'second chunk');
    await expect(screen(page, id)).toContainText('second chunk');
    expect(writes(bridge, id)).toHaveLength(1);
    expect(bridge.problems()).toEqual([]);
  });

  test('shows the failure when create_pty rejects, and types no start line', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('create_pty', () => {
      throw new Error('openpty: out of terminals');
    });
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await expect(screen(page, id)).toContainText('Failed to create PTY: openpty: out of terminals');
    expect(bridge.calls('get_tmux_path')).toHaveLength(0);
    expect(writes(bridge, id)).toEqual([]);
  });

  test('does not type the start line when get_tmux_path rejects', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('get_tmux_path', () => {
      throw new Error('no tmux');
    });
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, '$ ');
    await bridge.waitForCall('get_tmux_path');
    await expect(screen(page, id)).toContainText('$');
    // Typing still reaches the shell, and nothing else was written.
    await page.keyboard.type('ls');
    await eventually(() => expect(writes(bridge, id)).toEqual(['l', 's']));
  });

  test('marks the end of the process and stays open', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, 'bye');
    await bridge.emit(`pty-exit-${id}`, null);
    await expect(screen(page, id)).toContainText('[Process exited]');
    await expect(pane(page, id)).toBeVisible();
    await expect(page.locator('[data-tab-id]')).toHaveCount(1);
    expect(bridge.calls('close_pty')).toHaveLength(0);
  });

  test('copies and pastes through the native clipboard; Ctrl keys reach the terminal', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, 'hello world\r\n');
    await expect(screen(page, id)).toContainText('hello world');
    await eventually(() => expect(writes(bridge, id)).toHaveLength(1)); // the start line
    const typed = () => writes(bridge, id).slice(1);

    // Cmd+V with an empty clipboard sends nothing.
    await page.keyboard.press('Meta+v');
    await bridge.waitForCall('read_clipboard', 1);

    // Cmd+V with text sends it exactly: no bracketed-paste marks, line endings untouched.
    bridge.handle('read_clipboard', 'echo one\r\necho "two"\n');
    await page.keyboard.press('Meta+v');
    await eventually(() => expect(typed()).toEqual(['echo one\r\necho "two"\n']));

    // Cmd+A selects everything and the selection goes to the clipboard.
    await page.keyboard.press('Meta+a');
    await eventually(() => expect(bridge.calls('write_clipboard').length).toBeGreaterThanOrEqual(1));
    const copied = bridge.calls('write_clipboard').at(-1)!.args.text as string;
    expect(copied).toContain('hello world');
    // The page's own selection change may copy once more after its 200 ms quiet period; let it
    // pass so the count below starts from a settled clipboard.
    await page.waitForTimeout(400);

    // Cmd+C with a selection copies it and clears the selection, so a second Cmd+C finds nothing.
    const before = bridge.calls('write_clipboard').length;
    await page.keyboard.press('Meta+c');
    await eventually(() => expect(bridge.calls('write_clipboard')).toHaveLength(before + 1));
    expect(bridge.calls('write_clipboard').at(-1)!.args.text).toContain('hello world');
    await page.keyboard.press('Meta+c');
    await page.keyboard.press('Control+c');
    await eventually(() => expect(typed().at(-1)).toBe('\x03'));
    expect(bridge.calls('write_clipboard')).toHaveLength(before + 1);

    // None of the Command keys leaked into the terminal as input.
    expect(typed().filter((d) => /^[cva]$/.test(d))).toEqual([]);
  });

  test('Ctrl+Shift+C and Ctrl+Shift+V copy and paste; a failed copy or paste says why', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, 'alpha beta\r\n');
    await expect(screen(page, id)).toContainText('alpha beta');
    await eventually(() => expect(writes(bridge, id)).toHaveLength(1)); // the start line
    const typed = () => writes(bridge, id).slice(1);

    // Without a selection Ctrl+Shift+C copies nothing and sends nothing (no interrupt either).
    await page.keyboard.press('Control+Shift+C');
    await page.waitForTimeout(300);
    expect(bridge.calls('write_clipboard')).toEqual([]);
    expect(typed()).toEqual([]);

    await page.keyboard.press('Meta+a');
    await page.waitForTimeout(400);
    const before = bridge.calls('write_clipboard').length;
    await page.keyboard.press('Control+Shift+C');
    await eventually(() => expect(bridge.calls('write_clipboard')).toHaveLength(before + 1));
    expect(bridge.calls('write_clipboard').at(-1)!.args.text).toContain('alpha beta');

    bridge.handle('read_clipboard', 'ls -l\n');
    await page.keyboard.press('Control+Shift+V');
    await eventually(() => expect(typed()).toEqual(['ls -l\n']));

    // Failures reach the notice stack with the native side's reason.
    bridge.handle('read_clipboard', () => {
      throw new Error('pbpaste failed: No such file or directory');
    });
    await page.keyboard.press('Control+Shift+V');
    await expect(page.getByText('Paste failed: pbpaste failed: No such file or directory')).toBeVisible();
    bridge.handle('write_clipboard', () => {
      throw new Error('pbcopy failed: No such file or directory');
    });
    await page.keyboard.press('Meta+a');
    await expect(page.getByText('Copy failed: pbcopy failed: No such file or directory').first()).toBeVisible();

    // Plain Ctrl+C stays the interrupt.
    await page.keyboard.press('Control+c');
    await eventually(() => expect(typed().at(-1)).toBe('\x03'));
    expect(typed().filter((d) => /^[cvCV]$/.test(d))).toEqual([]);
  });

  test('a selection of blanks is not copied', async ({ bridge }) => {
    answerTerminalCommands(bridge, [], { prompt: false });
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, '   ');
    await page.keyboard.press('Meta+a');
    await page.keyboard.press('Meta+c');
    await page.keyboard.press('Control+d');
    await eventually(() => expect(writes(bridge, id).at(-1)).toBe('\x04'));
    expect(bridge.calls('write_clipboard')).toEqual([]);
  });

  test('the wheel scrolls tmux in the alternate screen and never sends arrow keys', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'My Project');
    await bridge.emit(`pty-data-${id}`, '$ ');
    await eventually(() => expect(writes(bridge, id)).toHaveLength(1));
    const tmuxName = /-s '([^']+)'/.exec(writes(bridge, id)[0])![1];

    // tmux takes the alternate screen, as it does when it attaches.
    await bridge.emit(`pty-data-${id}`, '\x1b[?1049h\x1b[H\x1b[2Jinside tmux');
    await expect(screen(page, id)).toContainText('inside tmux');

    const box = (await pane(page, id).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -120);
    await eventually(() => expect(bridge.calls('tmux_scroll')).toHaveLength(1));
    expect(bridge.calls('tmux_scroll')[0].args).toEqual({ session: tmuxName, lines: -3 });

    // Events closer than 50 ms are one scroll (here both in one task, so surely closer); an
    // event without vertical movement scrolls down.
    await page.waitForTimeout(100); // out of the first event's 50 ms window
    await page.evaluate((sid) => {
      const target = document.querySelector(`[data-session-id="${sid}"] .xterm-screen`)!;
      target.dispatchEvent(new WheelEvent('wheel', { deltaX: 40, deltaY: 0, bubbles: true, cancelable: true }));
      target.dispatchEvent(new WheelEvent('wheel', { deltaY: -120, bubbles: true, cancelable: true }));
    }, id);
    await eventually(() => expect(bridge.calls('tmux_scroll')).toHaveLength(2));
    expect(bridge.calls('tmux_scroll')[1].args).toEqual({ session: tmuxName, lines: 3 });

    await page.waitForTimeout(100);
    await page.mouse.wheel(0, 300);
    await eventually(() => expect(bridge.calls('tmux_scroll')).toHaveLength(3));
    await page.waitForTimeout(200); // let any stray input arrive before looking for it
    expect(bridge.calls('tmux_scroll')).toHaveLength(3);
    // eslint-disable-next-line no-control-regex -- cursor keys are escape sequences
    const arrows = writes(bridge, id).filter((d) => /\x1b[[O][AB]/.test(d));
    expect(arrows).toEqual([]);
  });

  test('a bare file name in the output opens as an https link', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('shell:open_url', null);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, 'see README.md\r\n');
    await expect(screen(page, id)).toContainText('see README.md');

    // Point at the middle of "README.md" on the first row.
    const row = screen(page, id).locator(':scope > div').first();
    const rowBox = (await row.boundingBox())!;
    const cols = create(bridge).cols;
    const cell = (await pane(page, id).locator('.xterm-screen').boundingBox())!.width / cols;
    const x = rowBox.x + cell * 8.5;
    const y = rowBox.y + rowBox.height / 2;
    await page.mouse.move(x - cell, y);
    await page.mouse.move(x, y);
    await page.mouse.click(x, y);
    await eventually(() => expect(bridge.calls('shell:open_url')).toHaveLength(1));
    expect(bridge.calls('shell:open_url')[0].args).toEqual({ url: 'https://README.md' });

    // A link the desktop cannot open says why.
    bridge.handle('shell:open_url', () => {
      throw new Error('Failed to open url: No application is registered as handling this file');
    });
    await page.mouse.move(x - cell, y);
    await page.mouse.move(x, y);
    await page.mouse.click(x, y);
    await expect(page.getByTestId('notice')).toContainText(
      'Could not open https://README.md: Failed to open url: No application is registered as handling this file',
    );
  });

  test('the emulator paints with the page palette', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, 'plain \x1b[31mred\x1b[32mgreen\x1b[33myellow\x1b[36mcyan\x1b[34mblue\x1b[0m');
    const span = (text: string) => screen(page, id).locator('span', { hasText: new RegExp(`^${text}$`) });
    await expect(span('red')).toHaveCSS('color', 'rgb(255, 77, 77)');
    await expect(span('green')).toHaveCSS('color', 'rgb(38, 254, 20)');
    await expect(span('yellow')).toHaveCSS('color', 'rgb(251, 191, 36)');
    await expect(span('cyan')).toHaveCSS('color', 'rgb(45, 212, 191)');
    await expect(span('blue')).toHaveCSS('color', 'rgb(96, 165, 250)');
    await expect(screen(page, id)).toHaveCSS('color', 'rgb(255, 255, 255)');
    await expect(pane(page, id).locator('.xterm-viewport')).toHaveCSS('background-color', 'rgb(10, 10, 15)');
  });

  test('a font size from the menu refits every pane; the same size again changes nothing', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'x');
    await bridge.emit(`pty-data-${id}`, '$ ');
    await bridge.waitForCall('resize_pty');
    const { rows, cols } = create(bridge);

    await bridge.emit('set-font-size', 'large');
    await eventually(() => {
      const last = bridge.calls('resize_pty').at(-1)!.args;
      expect(last.rows as number).toBeLessThan(rows);
      expect(last.cols as number).toBeLessThan(cols);
    });

    await page.waitForTimeout(300);
    const settled = bridge.calls('resize_pty').length;
    await bridge.emit('set-font-size', 'large');
    await page.waitForTimeout(300);
    expect(bridge.calls('resize_pty')).toHaveLength(settled);
  });
});

function create(bridge: { calls(cmd: string): { args: Record<string, unknown> }[] }) {
  const args = bridge.calls('create_pty')[0].args;
  return { rows: args.rows as number, cols: args.cols as number };
}

test('the tmux path and name are quoted in the start line', async ({ bridge }) => {
  answerTerminalCommands(bridge, ["it's; rm -rf ~"]);
  bridge.handle('get_tmux_path', "/opt/it's/tmux");
  const page = await bridge.open();
  await page.locator(`[data-restore-row="it's; rm -rf ~"]`).click();
  const [create] = await bridge.waitForCall('create_pty');
  const id = create.args.id as string;
  await bridge.emit(`pty-data-${id}`, '$ ');
  await eventually(() => expect(writes(bridge, id)).toHaveLength(1));
  expect(writes(bridge, id)[0]).toBe(
    " if '/opt/it'\\''s/tmux' -V >/dev/null 2>&1; then exec '/opt/it'\\''s/tmux' -f /dev/null set -g history-limit 50000" +
      " \\; new-session -A -s 'it'\\''s; rm -rf ~' \\; set -g status off \\; set -g mouse off; fi\n",
  );
});
