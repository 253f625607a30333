import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearRepoCache, STARTER_REPOS_PATH } from '../lib/starterRepos';
import { button, cleanup, click, render, settle } from '../testing/render';
import StarterProjectsModal from './StarterProjectsModal';

// The fetch itself is covered against a real local server (lib tests, browser flows); here the
// overlay's states and the cache between openings matter.
let answers: (() => Response | Promise<Response>)[];
let fetched: string[];
let now: number;

beforeEach(() => {
  clearRepoCache();
  fetched = [];
  answers = [];
  now = 1_000_000;
  vi.spyOn(Date, 'now').mockImplementation(() => now);
  vi.stubGlobal('fetch', (url: string) => {
    fetched.push(url);
    const next = answers.shift();
    return next ? Promise.resolve(next()) : Promise.reject(new TypeError('Failed to fetch'));
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const json = (status: number, body: unknown) => () =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

const repos = [
  { id: 1, name: 'snake', description: 'A game', language: 'Rust', stargazers_count: 2, clone_url: 'https://g.example/Quorvanti/snake.git' },
  { id: 2, name: 'My App!', description: null, language: 'Zig', stargazers_count: 0, clone_url: 'https://g.example/Quorvanti/My-App-.git' },
  { id: 3, name: 'ssh-only', description: null, language: null, stargazers_count: 0, clone_url: 'git@g.example:Quorvanti/x.git' },
];

function open() {
  const onSelectRepo = vi.fn();
  const onClose = vi.fn();
  const view = render(<StarterProjectsModal onSelectRepo={onSelectRepo} onClose={onClose} />);
  const rows = () => [...view.container.querySelectorAll<HTMLElement>('[data-testid="repo"]')];
  const spinner = () => view.container.querySelector('[role="status"]');
  return { ...view, onSelectRepo, onClose, rows, spinner };
}

describe('StarterProjectsModal', () => {
  it('fetches once within five minutes and again after, showing loading instead of the old list', async () => {
    answers.push(json(200, repos));
    const first = open();
    expect(first.spinner()).not.toBeNull();
    await settle();
    expect(fetched).toEqual([expect.stringMatching(new RegExp(`${STARTER_REPOS_PATH.replace(/[?]/g, '\\?')}$`))]);
    expect(first.rows().map((r) => r.querySelector('.font-mono')!.textContent)).toEqual(['snake', 'My App!', 'ssh-only']);
    expect(first.rows()[0].textContent).toBe('snakeA gameRust\u2605 2');
    expect((first.rows()[1].querySelector('[data-testid="language-dot"]') as HTMLElement).style.background).toBe(
      'rgb(136, 136, 136)',
    );
    first.unmount();

    now += 299_999;
    const second = open();
    expect(second.spinner()).toBeNull();
    expect(second.rows()).toHaveLength(3);
    await settle();
    expect(fetched).toHaveLength(1);
    second.unmount();

    now += 1;
    answers.push(json(200, repos.slice(0, 1)));
    const third = open();
    expect(third.spinner()).not.toBeNull();
    expect(third.rows()).toEqual([]);
    await settle();
    expect(fetched).toHaveLength(2);
    expect(third.rows()).toHaveLength(1);
  });

  it.each([
    [403, { message: 'API rate limit exceeded' }, 'GitHub rate limit reached. Try again in a minute.'],
    [404, { message: 'Not Found' }, 'Failed to fetch repos (404)'],
    [200, { message: 'not a list' }, 'Network error. Check your connection.'],
  ])('shows the error for status %i with Retry, which fetches again', async (status, body, text) => {
    answers.push(json(status, body), json(200, repos));
    const m = open();
    await settle();
    expect(m.container.querySelector('[role="alert"]')!.textContent).toBe(text);
    click(button(m.container, 'Retry'));
    expect(m.spinner()).not.toBeNull();
    await settle();
    expect(m.rows()).toHaveLength(3);
  });

  it('clones a chosen repository under its reduced name and ignores one without an https address', async () => {
    answers.push(json(200, repos));
    const m = open();
    await settle();
    click(m.rows()[2]);
    expect(m.onSelectRepo).not.toHaveBeenCalled();
    expect(m.onClose).not.toHaveBeenCalled();
    click(m.rows()[1]);
    expect(m.onSelectRepo.mock.calls[0][0]).toContain(`git clone 'https://g.example/Quorvanti/My-App-.git' "$HOME/Quorvantis/MyApp"`);
    expect(m.onClose).toHaveBeenCalled();
  });

  it('fills the cache from an answer that arrives after closing', async () => {
    let release!: () => void;
    answers.push(() => new Promise<Response>((resolve) => (release = () => resolve(json(200, repos)()))));
    const m = open();
    m.unmount();
    release();
    await settle();
    const again = open();
    expect(again.rows()).toHaveLength(3);
    expect(fetched).toHaveLength(1);
  });

  it('says so when the account has no repositories', async () => {
    answers.push(json(200, []));
    const m = open();
    await settle();
    expect(m.container.textContent).toContain('No repositories found.');
  });
});
