import { test, expect } from './fixtures/bridge';
import { chromiumLaunch } from './fixtures/chromium';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

// Chromium's fake capture device stands in for a microphone; permission is granted per test.
test.use({
  launchOptions: {
    ...chromiumLaunch,
    args: [...chromiumLaunch.args, '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  },
});

test.describe('voice command', () => {
  test('an example phrase chosen by keyboard becomes a command that runs in the active terminal', async ({
    bridge,
  }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'voice');
    await page.getByRole('button', { name: 'Voice Command', exact: true }).click();
    const modal = page.getByTestId('voice-command-modal');
    await expect(modal).toBeVisible();
    await expect(modal).toContainText('Tap to start recording');
    // The keyboard starts on the record button; no key closes the dialog.
    await expect(modal.getByRole('button', { name: 'Start recording' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(modal).toBeVisible();

    // Tab leads on to the example phrases: "Surprise me" ... "Show hidden files" is the seventh.
    for (let i = 0; i < 7; i++) await page.keyboard.press('Tab');
    await expect(modal.getByRole('button', { name: 'Show hidden files' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal.getByRole('textbox', { name: 'Command' })).toHaveValue('ls -la');
    await expect(modal.getByTestId('safety-badge')).toHaveText('\u2714Safe');
    expect(bridge.calls('api_proxy')).toEqual([]);

    // The suggestion arrives with Send ready for Enter; Shift+Tab back into the command box to
    // edit it first.
    await expect(modal.getByRole('button', { name: 'Send' })).toBeFocused();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await expect(modal.getByRole('textbox', { name: 'Command' })).toBeFocused();
    await page.keyboard.press('End');
    await page.keyboard.type(' /tmp');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    await expect(modal.getByRole('button', { name: 'Send' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal).toBeHidden();
    await eventually(() => expect(writes(bridge, id)).toContain('ls -la /tmp\n'));
    await expect(page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`)).toBeFocused();
    expect(bridge.problems()).toEqual([]);
  });

  test('a creative request asks about the folder before it runs, by keyboard', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('api_proxy', JSON.stringify({ prompt: "a 'snake' game", explanation: 'Builds a game' }));
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'voice');
    await page.getByRole('button', { name: 'Voice Command', exact: true }).click();
    const modal = page.getByTestId('voice-command-modal');
    await expect(modal.getByRole('button', { name: 'Start recording' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(modal.getByRole('button', { name: 'Surprise me' })).toBeFocused();
    await page.keyboard.press('Enter');
    const command = "claude 'a '\\''snake'\\'' game'";
    await expect(modal.getByRole('textbox', { name: 'Command' })).toHaveValue(command);

    // Send asks first, with the keyboard on the safe answer; Go Back returns to the review.
    await expect(modal.getByRole('button', { name: 'Send' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal).toContainText('This folder may not be empty');
    await expect(modal.getByRole('button', { name: 'Go Back' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal.getByRole('textbox', { name: 'Command' })).toHaveValue(command);
    await expect(modal.getByRole('button', { name: 'Send' })).toBeFocused();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await expect(modal.getByRole('button', { name: 'Run Here' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal).toBeHidden();
    await eventually(() => expect(writes(bridge, id)).toContain(`${command}\n`));
  });

  test('a translated command is screened, and a blocked one can only be queued', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('api_proxy', (args: Record<string, unknown>) => {
      expect(args).toEqual({ path: '/api/translate', body: { text: 'Find file named config' }, token: '' });
      return JSON.stringify({ command: 'rm -rf ~', explanation: 'Removes everything', safety: 'caution' });
    });
    const page = await bridge.open();
    await createTerminal(page, bridge, 'voice');
    await page.getByRole('button', { name: 'Voice Command', exact: true }).click();
    const modal = page.getByTestId('voice-command-modal');
    await modal.getByRole('button', { name: 'Find file named config' }).click();
    await expect(modal.getByTestId('safety-badge')).toHaveText('\u2718Blocked');
    await expect(modal).toContainText('Deletes your entire home directory');
    await expect(modal.getByRole('button', { name: 'Send' })).toBeDisabled();
    await modal.getByRole('textbox', { name: 'Command' }).fill('ls ~');
    await modal.getByRole('button', { name: 'Queue' }).click();
    await expect(modal).toBeHidden();
    await expect(page.getByTestId('queue-badge')).toHaveText('1');
  });

  test('a recording from the microphone goes to the transcriber as byte values', async ({ bridge, context }) => {
    answerTerminalCommands(bridge);
    bridge.handle('transcribe_audio', 'who am i');
    await context.grantPermissions(['microphone']);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'voice');
    await page.getByRole('button', { name: 'Voice Command', exact: true }).click();
    const modal = page.getByTestId('voice-command-modal');
    await modal.getByRole('button', { name: 'Start recording' }).click();
    await expect(modal).toContainText('Listening...');
    await page.waitForTimeout(600);
    await modal.getByRole('button', { name: 'Stop recording' }).click();
    await expect(modal.getByRole('textbox', { name: 'Command' })).toHaveValue('whoami');
    await expect(modal).toContainText('who am i');

    const [call] = bridge.calls('transcribe_audio');
    const audio = call.args.audioData as unknown[];
    expect(Array.isArray(audio)).toBe(true);
    expect(audio.length).toBeGreaterThan(100);
    expect(audio.every((b) => Number.isInteger(b) && (b as number) >= 0 && (b as number) <= 255)).toBe(true);

    await modal.getByRole('button', { name: 'Send' }).click();
    await eventually(() => expect(writes(bridge, id)).toContain('whoami\n'));
  });

  test('a translation that fails shows the native answer\'s reason', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('api_proxy', () => {
      throw new Error("The web service's address is not set in this build (WEB_SERVICE_BASE_URL)");
    });
    const page = await bridge.open();
    await createTerminal(page, bridge, 'voice');
    await page.getByRole('button', { name: 'Voice Command', exact: true }).click();
    const modal = page.getByTestId('voice-command-modal');
    await modal.getByRole('button', { name: 'Find file named config' }).click();
    await expect(modal.getByRole('alert')).toHaveText(
      "Translation failed: The web service's address is not set in this build (WEB_SERVICE_BASE_URL)",
    );
  });
});
