// The starter projects: the public repositories of the product's code-hosting account, read from
// the code-hosting REST API and kept for five minutes, for every opening of the list.

export interface Repository {
  id: number;
  name: string;
  description: string | null;
  language: string | null;
  stargazers_count: number;
  clone_url: string;
}

/** Fixed when the interface is built; the page's security policy admits exactly this origin. */
export const codeHostingApiOrigin: string = __QUOR_CODE_HOSTING_API_ORIGIN__;
export const STARTER_REPOS_PATH = '/users/Quorvanti/repos?type=public&sort=updated&per_page=30';
export const REPO_CACHE_TTL_MS = 300_000;

export const RATE_LIMIT_ERROR = 'GitHub rate limit reached. Try again in a minute.';
export const NETWORK_ERROR = 'Network error. Check your connection.';

export const languageColors: Readonly<Record<string, string>> = {
  Swift: '#F05138',
  Python: '#3572A5',
  JavaScript: '#F1E05A',
  TypeScript: '#3178C6',
  Rust: '#DEA584',
  Go: '#00ADD8',
  Java: '#B07219',
  'C++': '#F34B7D',
  C: '#555555',
  'C#': '#178600',
  Ruby: '#701516',
  PHP: '#4F5D95',
  HTML: '#E34C26',
  CSS: '#563D7C',
  Shell: '#89E051',
  Kotlin: '#A97BFF',
  Dart: '#00B4AB',
};

export function languageColor(language: string): string {
  return Object.prototype.hasOwnProperty.call(languageColors, language) ? languageColors[language] : '#888';
}

/** The last list fetched successfully, shared by every opening of the overlay. */
const repoCache: { repos: Repository[] | null; fetchedAt: number } = { repos: null, fetchedAt: 0 };

export function cachedRepos(): Repository[] | null {
  return repoCache.repos;
}

export function freshRepos(now = Date.now()): Repository[] | null {
  return repoCache.repos !== null && now - repoCache.fetchedAt < REPO_CACHE_TTL_MS ? repoCache.repos : null;
}

export function clearRepoCache(): void {
  repoCache.repos = null;
  repoCache.fetchedAt = 0;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// Members of another kind are read as absent, so one odd entry cannot break the whole list.
function toRepository(entry: unknown): Repository | null {
  if (entry === null || typeof entry !== 'object') return null;
  const e = entry as Record<string, unknown>;
  if (typeof e.id !== 'number' || typeof e.name !== 'string') return null;
  return {
    id: e.id,
    name: e.name,
    description: text(e.description),
    language: text(e.language),
    stargazers_count: typeof e.stargazers_count === 'number' ? e.stargazers_count : 0,
    clone_url: text(e.clone_url) ?? '',
  };
}

/**
 * Fetches the list and, on success, replaces the cache with it. Rejects with the text the user
 * sees; a failed fetch, a body that is not JSON and one that is not a list all leave the cache
 * as it was.
 */
export async function fetchStarterRepos(
  origin: string = codeHostingApiOrigin,
  now: () => number = Date.now,
): Promise<Repository[]> {
  let response: Response;
  let body: unknown;
  try {
    response = await fetch(origin + STARTER_REPOS_PATH);
  } catch {
    throw new Error(NETWORK_ERROR);
  }
  if (response.status === 403) throw new Error(RATE_LIMIT_ERROR);
  if (response.status < 200 || response.status > 299) throw new Error(`Failed to fetch repos (${response.status})`);
  try {
    body = await response.json();
  } catch {
    throw new Error(NETWORK_ERROR);
  }
  if (!Array.isArray(body)) throw new Error(NETWORK_ERROR);
  const repos = body.map(toRepository).filter((r): r is Repository => r !== null);
  repoCache.repos = repos;
  repoCache.fetchedAt = now();
  return repos;
}
