import { test, expect } from './fixtures/bridge';
import { codeHostingRequests, setCodeHostingAnswers } from './fixtures/codeHosting';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

const repos = [
  {
    id: 7,
    name: 'snake game',
    description: 'A tiny game',
    language: 'TypeScript',
    stargazers_count: 12,
    clone_url: 'https://github.com/Quorvanti/snake-game.git',
  },
  { id: 8, name: 'dotfiles', description: null, language: null, stargazers_count: 0, clone_url: 'git@github.com:Quorvanti/dotfiles.git' },
];

test.describe('starter projects', () => {
  // One local fake serves the whole run; its answers are set per test.
  test.describe.configure({ mode: 'serial' });
  test.skip(!process.env.QUOR_CODE_HOSTING_API_ORIGIN, 'the page was built elsewhere, without the local fake');

  test('reads the list from the code-hosting API once, and clones a starter into the workspace', async ({ bridge }) => {
    await setCodeHostingAnswers([{ status: 200, body: JSON.stringify(repos) }]);
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'starter');

    await page.getByRole('button', { name: 'Starter Projects', exact: true }).click();
    const modal = page.getByTestId('starter-projects-modal');
    const rows = modal.getByTestId('repo');
    await expect(rows).toHaveCount(2);
    await expect(rows.first()).toContainText('A tiny game');
    await expect(rows.first()).toContainText('TypeScript');
    await expect(rows.first()).toContainText('\u2605 12');
    expect(await codeHostingRequests()).toEqual(['/users/Quorvanti/repos?type=public&sort=updated&per_page=30']);

    // An SSH address gives nothing to run.
    await rows.nth(1).click();
    await expect(modal).toBeVisible();
    await modal.getByRole('button', { name: 'Close', exact: true }).click();

    // Opened again within five minutes: the cached list, no request.
    await page.getByRole('button', { name: 'Starter Projects', exact: true }).click();
    await expect(rows).toHaveCount(2);
    await rows.first().focus();
    await page.keyboard.press('Enter');
    await expect(modal).toBeHidden();
    expect(await codeHostingRequests()).toHaveLength(1);
    await eventually(() =>
      expect(writes(bridge, id)).toContain(
        'mkdir -p "$HOME/Quorvantis" && if [ -d "$HOME/Quorvantis/snakegame" ]; then echo "Already exists: ' +
          '$HOME/Quorvantis/snakegame" && cd "$HOME/Quorvantis/snakegame"; else git clone ' +
          "'https://github.com/Quorvanti/snake-game.git' \"$HOME/Quorvantis/snakegame\" && cd " +
          '"$HOME/Quorvantis/snakegame"; fi\n',
      ),
    );
    expect(bridge.problems()).toEqual([]);
  });

  test('a rate limit shows its message, and Retry reads the list again', async ({ bridge }) => {
    await setCodeHostingAnswers([
      { status: 403, body: '{"message":"API rate limit exceeded"}' },
      { status: 200, body: '{"message":"not a list"}' },
      { status: 200, body: JSON.stringify(repos) },
    ]);
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'starter');
    await page.getByRole('button', { name: 'Starter Projects', exact: true }).click();
    const modal = page.getByTestId('starter-projects-modal');
    await expect(modal.getByRole('alert')).toHaveText('GitHub rate limit reached. Try again in a minute.');
    // The keyboard waits on Retry.
    await expect(modal.getByRole('button', { name: 'Retry' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal.getByRole('alert')).toHaveText('Network error. Check your connection.');
    await expect(modal.getByRole('button', { name: 'Retry' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(modal.getByTestId('repo')).toHaveCount(2);
    expect(await codeHostingRequests()).toHaveLength(3);
  });
});

test.describe('project folders', () => {
  test('enters a listed folder, and creates and enters a new one by keyboard', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('list_project_folders', [{ name: "it's here", path: "/home/me/Quorvantis/it's here" }]);
    bridge.handle('create_project_folder', (args: Record<string, unknown>) => `/home/me/Quorvantis/${args.name}`);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'folders');

    await page.getByRole('button', { name: 'Projects', exact: true }).click();
    const modal = page.getByTestId('projects-modal');
    await modal.getByTestId('project-folder').click();
    await expect(modal).toBeHidden();
    await eventually(() => expect(writes(bridge, id)).toContain("cd '/home/me/Quorvantis/it'\\''s here' && clear\n"));

    // Opened again, the keyboard lands in the name field once the list is there.
    await page.getByRole('button', { name: 'Projects', exact: true }).click();
    await expect(modal.getByPlaceholder('New project name...')).toBeFocused();
    await page.keyboard.type('  new app ');
    await page.keyboard.press('Enter');
    await expect(modal).toBeHidden();
    expect(bridge.calls('create_project_folder').map((c) => c.args)).toEqual([{ name: 'new app' }]);
    await eventually(() => expect(writes(bridge, id)).toContain("cd ~/Quorvantis/'new app' && clear\n"));
  });

  test('a name the native side refuses is shown with the rule, and the dialog stays with the name kept', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('list_project_folders', []);
    bridge.handle('create_project_folder', () => {
      throw new Error('Invalid folder name');
    });
    const page = await bridge.open();
    await createTerminal(page, bridge, 'folders');
    await page.getByRole('button', { name: 'Projects', exact: true }).click();
    const modal = page.getByTestId('projects-modal');
    const field = modal.getByPlaceholder('New project name...');
    for (const name of ['../escape', "it's new", 'My App (v2) é']) {
      await field.fill(name);
      await modal.getByRole('button', { name: 'Create' }).click();
      await expect(modal.getByRole('alert')).toHaveText(
        'Invalid folder name. Use letters, digits, blanks, "-", "." and "_" only, and do not begin with ".".',
      );
      await expect(field).toHaveValue(name);
    }
    expect(bridge.calls('create_project_folder')).toHaveLength(3);
  });
});
