// At the window's default size (the config's viewport, 1200 x 800) every dialog keeps its main
// action in view however long its content grows, and no control moves under the pointer while a
// dialog's content changes.
import type { Locator, Page } from '@playwright/test';
import { test, expect } from './fixtures/bridge';
import { chromiumLaunch } from './fixtures/chromium';
import { fakeWebcamStatus } from '../src/testing/fakeWebcamStatus';
import { answerTerminalCommands, createTerminal, dialog } from './terminalHelpers';

test.use({
  launchOptions: {
    ...chromiumLaunch,
    args: [...chromiumLaunch.args, '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  },
});

/** Wholly inside the window, not scrolled out of its dialog, and the first thing under the pointer. */
async function expectInReach(control: Locator): Promise<void> {
  await expect(control).toBeInViewport({ ratio: 1 });
  const hit = await control.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return top !== null && (top === el || el.contains(top));
  });
  expect(hit).toBe(true);
}

interface Point {
  x: number;
  y: number;
}

async function centre(control: Locator): Promise<Point> {
  const box = (await control.boundingBox())!;
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

/**
 * The centre of `control` lies within a pixel of `at`: layout works in fractions of a pixel
 * (600.0000305 for 600), and a move a user would notice is more than one.
 */
async function expectCentreAt(control: Locator, at: Point): Promise<void> {
  const now = await centre(control);
  const off = Math.max(Math.abs(now.x - at.x), Math.abs(now.y - at.y));
  expect(off, `centre ${JSON.stringify(now)}, was ${JSON.stringify(at)}`).toBeLessThan(1);
}

const button = (scope: Page | Locator, name: string) => scope.getByRole('button', { name, exact: true });

test.describe('dialogs at 1200 x 800', () => {
  test('the queue keeps Send Next, Send All and Clear in view with 8 entries, and its close stays put', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'queue');
    await page.evaluate(() =>
      localStorage.setItem(
        'quor-cmd-queue',
        JSON.stringify(Array.from({ length: 8 }, (_, k) => ({ id: `q-${k + 1}`, command: `echo ${k + 1}` }))),
      ),
    );
    await page.reload();
    await createTerminal(page, bridge, 'queue');
    await button(page, 'Command Queue').click();
    const modal = page.getByTestId('command-queue-modal');
    await expect(modal.getByTestId('queue-row')).toHaveCount(8);
    // The field has the keyboard, ringed in white like the other dialogs' fields.
    const field = modal.getByPlaceholder('Add command...');
    await expect(field).toBeFocused();
    await expect(field).toHaveCSS('outline-style', 'none');
    await expect(field).toHaveCSS('box-shadow', 'rgb(255, 255, 255) 0px 0px 0px 1px');
    for (const name of ['Send Next', 'Send All', 'Clear']) await expectInReach(button(modal, name));

    const close = button(modal, 'Close');
    const before = await centre(close);
    await button(modal, 'Send All').click();
    await expect(modal.getByText('Queue is empty. Add commands above or use voice input.')).toBeVisible();
    await expectCentreAt(close, before);
    await expectInReach(close);
  });

  test('the webcam panel keeps Stop Streaming in view', async ({ bridge, page }) => {
    answerTerminalCommands(bridge);
    const stream = 'http://127.0.0.1:3002/stream?token=abc123';
    bridge.handle('webcam_status', fakeWebcamStatus(stream, true));
    bridge.handle('webcam_devices', { videoDevices: [{ index: '0', name: 'Built-in Camera' }], audioDevices: [] });
    await page.route('http://localhost:8889/cam/whep**', (r) => r.fulfill({ status: 404 }));
    await page.route('http://127.0.0.1:3002/stream**', (r) => r.fulfill({ status: 204 }));
    await bridge.open();
    await createTerminal(page, bridge, 'cam');
    await button(page, 'Webcam').click();
    const modal = page.getByTestId('webcam-modal');
    await expect(modal.getByRole('textbox', { name: 'Stream URL' })).toBeVisible();
    await expectInReach(button(modal, 'Stop Streaming'));
  });

  test('Projects keeps its name field and Create in view with a long list', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle(
      'list_project_folders',
      Array.from({ length: 40 }, (_, k) => ({ name: `project-${k}`, path: `/home/me/Quorvantis/project-${k}` })),
    );
    const page = await bridge.open();
    await createTerminal(page, bridge, 'folders');
    await button(page, 'Projects').click();
    const modal = page.getByTestId('projects-modal');
    await expect(modal.getByTestId('project-folder')).toHaveCount(40);
    await expectInReach(modal.getByPlaceholder('New project name...'));
    await expectInReach(button(modal, 'Create'));
  });

  test('New Terminal keeps Create in view with many sessions to restore', async ({ bridge }) => {
    answerTerminalCommands(bridge, Array.from({ length: 30 }, (_, k) => `work-${k}`));
    const page = await bridge.open();
    await expect(dialog(page).locator('[data-restore-row]')).toHaveCount(30);
    await expectInReach(button(dialog(page), 'Create'));
    await expectInReach(button(dialog(page), 'Cancel'));
  });

  test('the tool guide keeps its actions in view', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('check_tools', (args: Record<string, unknown>) =>
      (args.tools as string[]).map((id) => ({ id, available: false })),
    );
    const page = await bridge.open();
    await createTerminal(page, bridge, 'tools');
    await button(page, 'Quor').click();
    await page.getByRole('menu', { name: 'AI Tools' }).locator('[data-tool="gemini"]').click();
    const guide = page.getByTestId('tool-setup-modal');
    for (const name of ['Copy Install Command', 'Run in Terminal', 'View Documentation']) await expectInReach(button(guide, name));
  });

  test('voice: Stop lands where Record was, and a long command keeps Send in view', async ({ bridge, context }) => {
    answerTerminalCommands(bridge);
    const long = Array.from({ length: 40 }, (_, k) => `echo line-${k}`).join('\n');
    bridge.handle('api_proxy', JSON.stringify({ command: long, explanation: 'Prints forty lines', safety: 'safe' }));
    await context.grantPermissions(['microphone']);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'voice');
    await button(page, 'Voice Command').click();
    const modal = page.getByTestId('voice-command-modal');

    const record = await centre(button(modal, 'Start recording'));
    await page.mouse.click(record.x, record.y);
    const stop = button(modal, 'Stop recording');
    await expect(stop).toBeVisible();
    await expectCentreAt(stop, record);
    // A second click at the same spot stops the recording (this fake hears nothing).
    bridge.handle('transcribe_audio', '');
    await page.mouse.click(record.x, record.y);
    await expect(modal.locator('[data-phase="error"]')).toContainText('No speech detected. Try again.');

    await button(modal, 'Find file named config').click();
    await expect(modal.getByRole('textbox', { name: 'Command' })).toHaveValue(long);
    for (const name of ['Re-record', 'Queue', 'Send']) await expectInReach(button(modal, name));
  });

  test('voice: Record, Stop and the phrases keep their place through errors, short and long', async ({ bridge, context }) => {
    answerTerminalCommands(bridge);
    await context.grantPermissions(['microphone']);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'voice');
    await button(page, 'Voice Command').click();
    const modal = page.getByTestId('voice-command-modal');
    const record = await centre(button(modal, 'Start recording'));
    const chip = await centre(button(modal, 'Find file named config'));
    const failure = modal.getByRole('alert');

    const reasons = [
      'Failed to run transcription: No such file or directory',
      Array.from({ length: 8 }, (_, k) => `transcriber.swift:${k + 1}: error: cannot find 'SFSpeechRecognizer' in scope`).join('\n'),
    ];
    for (const reason of reasons) {
      bridge.handle('transcribe_audio', () => {
        throw new Error(reason);
      });
      // Record, then Stop, then Record again, each a click on the same spot.
      await page.mouse.click(record.x, record.y);
      await expect(button(modal, 'Stop recording')).toBeVisible();
      await expectCentreAt(button(modal, 'Stop recording'), record);
      await page.mouse.click(record.x, record.y);
      await expect(failure).toHaveText(reason);
      await expectCentreAt(button(modal, 'Start recording'), record);
      await expectCentreAt(button(modal, 'Find file named config'), chip);
    }
    await expectInReach(button(modal, 'Start recording'));

    // A phrase whose translation fails stays where it was for a second try.
    bridge.handle('api_proxy', () => {
      throw new Error('Rate limit exceeded. Try again later.');
    });
    await page.mouse.click(chip.x, chip.y);
    await expect(failure).toHaveText('Translation failed: Rate limit exceeded. Try again later.');
    await expectCentreAt(button(modal, 'Find file named config'), chip);
    await expectCentreAt(button(modal, 'Start recording'), record);
  });
});
