// Shared steps of the terminal and tab flows: answer the native commands a pane needs and open
// terminals the way a user does, through the New Terminal dialog.
import type { Page } from '@playwright/test';
import { expect, type FakeBridge } from './fixtures/bridge';

export const TMUX_PATH = '/usr/bin/tmux';

/**
 * The native answers a terminal needs: the given live tmux sessions, pseudo-terminals that open
 * and, unless `prompt` is false, print a prompt at once, as a login shell does. A pane types
 * its start line on that first output, and holds whatever it is given until then.
 */
export function answerTerminalCommands(
  bridge: FakeBridge,
  liveSessions: string[] = [],
  { prompt = true }: { prompt?: boolean } = {},
): void {
  bridge.handle('list_tmux_sessions', liveSessions);
  bridge.handle(
    'create_pty',
    prompt
      ? (args: Record<string, unknown>) => {
          setTimeout(() => void bridge.emit(`pty-data-${args.id}`, '$ ').catch(() => {}), 0);
          return null;
        }
      : null,
  );
  bridge.handle('write_pty', null);
  bridge.handle('resize_pty', null);
  bridge.handle('close_pty', null);
  bridge.handle('get_tmux_path', TMUX_PATH);
  bridge.handle('tmux_scroll', null);
  bridge.handle('write_clipboard', null);
  bridge.handle('read_clipboard', '');
  bridge.handle('kill_tmux_session', null);
}

export function dialog(page: Page) {
  return page.getByRole('dialog', { name: 'New Terminal' });
}

/** Opens the dialog from whichever control shows: the empty state's button or the tab strip's "+". */
export async function openDialog(page: Page): Promise<void> {
  const plus = page.getByRole('button', { name: 'New tab', exact: true });
  const empty = page.getByRole('button', { name: 'New Terminal', exact: true });
  if (await empty.isVisible()) await empty.click();
  else await plus.click();
  await expect(dialog(page)).toBeVisible();
}

/** Creates a terminal with the given name and waits for its create_pty; returns its session id. */
export async function createTerminal(page: Page, bridge: FakeBridge, name: string): Promise<string> {
  const before = bridge.calls('create_pty').length;
  await openDialog(page);
  await dialog(page).getByRole('textbox').fill(name);
  await dialog(page).getByRole('button', { name: 'Create', exact: true }).click();
  await expect(dialog(page)).toBeHidden();
  const calls = await bridge.waitForCall('create_pty', before + 1);
  return calls[before].args.id as string;
}

export function pane(page: Page, id: string) {
  return page.locator(`[data-session-id="${id}"]`);
}

export function screen(page: Page, id: string) {
  return pane(page, id).locator('.xterm-rows');
}

/** The texts written to one terminal, in order. */
export function writes(bridge: FakeBridge, id: string): string[] {
  return bridge
    .calls('write_pty')
    .filter((c) => c.args.id === id)
    .map((c) => c.args.data as string);
}

/** Resolves once `predicate` holds for the bridge's calls (polled; generous time-out). */
export async function eventually(check: () => void): Promise<void> {
  await expect(async () => check()).toPass({ timeout: 10_000 });
}
