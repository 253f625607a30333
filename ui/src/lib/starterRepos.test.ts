import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import {
  NETWORK_ERROR,
  RATE_LIMIT_ERROR,
  STARTER_REPOS_PATH,
  cachedRepos,
  clearRepoCache,
  codeHostingApiOrigin,
  fetchStarterRepos,
  freshRepos,
  languageColor,
} from './starterRepos';

const repo = (id: number, name: string) => ({
  id,
  name,
  description: null,
  language: 'Rust',
  stargazers_count: 3,
  clone_url: `https://github.example/Quorvanti/${name}.git`,
});

// A local stand-in for the code-hosting API: each test sets the next answer.
let server: Server;
let origin: string;
let answer: { status: number; body: string };
const paths: string[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    paths.push(req.url ?? '');
    res.writeHead(answer.status, { 'Content-Type': 'application/json' });
    res.end(answer.body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));
beforeEach(() => {
  clearRepoCache();
  paths.length = 0;
});

describe('fetchStarterRepos', () => {
  it('reads the account list and keeps it fresh for five minutes', async () => {
    answer = { status: 200, body: JSON.stringify([repo(1, 'a'), repo(2, 'b')]) };
    const repos = await fetchStarterRepos(origin, () => 1_000_000);
    expect(paths).toEqual([STARTER_REPOS_PATH]);
    expect(repos.map((r) => r.name)).toEqual(['a', 'b']);
    expect(freshRepos(1_000_000 + 299_999)).toBe(repos);
    expect(freshRepos(1_000_000 + 300_000)).toBeNull();
    expect(cachedRepos()).toBe(repos);
  });

  it.each([
    ['a rate limit', 403, '{"message":"rate"}', RATE_LIMIT_ERROR],
    ['a missing account', 404, '{}', 'Failed to fetch repos (404)'],
    ['a server error', 500, '', 'Failed to fetch repos (500)'],
    ['a body that is not JSON', 200, '<html>', NETWORK_ERROR],
    ['a body that is an object', 200, '{"items":[]}', NETWORK_ERROR],
    ['a body that is null', 200, 'null', NETWORK_ERROR],
  ])('fails on %s and leaves the cache as it was', async (_what, status, body, message) => {
    answer = { status: 200, body: JSON.stringify([repo(1, 'kept')]) };
    const kept = await fetchStarterRepos(origin, () => 5);
    answer = { status, body };
    await expect(fetchStarterRepos(origin, () => 10)).rejects.toThrow(message);
    expect(cachedRepos()).toBe(kept);
    expect(freshRepos(6)).toBe(kept);
  });

  it('reports a refused connection as a network error', async () => {
    await expect(fetchStarterRepos('http://127.0.0.1:1')).rejects.toThrow(NETWORK_ERROR);
  });

  it('reads odd members as absent and drops entries without an id or name', async () => {
    answer = {
      status: 200,
      body: JSON.stringify([
        { id: 1, name: 'x', description: 5, language: null, stargazers_count: 'many', clone_url: null },
        { name: 'no id' },
        'text',
        null,
      ]),
    };
    expect(await fetchStarterRepos(origin)).toEqual([
      { id: 1, name: 'x', description: null, language: null, stargazers_count: 0, clone_url: '' },
    ]);
  });
});

describe('settings', () => {
  it('colours known languages and greys the rest', () => {
    expect(languageColor('C++')).toBe('#F34B7D');
    expect(languageColor('Zig')).toBe('#888');
    expect(languageColor('constructor')).toBe('#888');
  });

  it("builds in the configured API origin, which the page's policy admits", () => {
    const config = JSON.parse(readFileSync(join(__dirname, '../../../config/app.json'), 'utf8'));
    expect(codeHostingApiOrigin).toBe(process.env.QUOR_CODE_HOSTING_API_ORIGIN ?? config.codeHostingApiOrigin);
    const connect = (config.security.csp as string).split(';').find((d) => d.trim().startsWith('connect-src'));
    expect(connect?.trim().split(/\s+/)).toContain(config.codeHostingApiOrigin);
  });
});
