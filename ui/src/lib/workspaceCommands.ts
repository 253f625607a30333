// Command lines that bring the active terminal into a project of the workspace folder.
import { shellQuote } from './shellWords';
import { hasControlChars } from './terminalText';

export interface CloneSource {
  name: string;
  clone_url: string;
}

/**
 * Clones a starter repository into "$HOME/Quorvantis/<name>" and enters it, or only enters it when
 * it is already there. Gives null (nothing to run) when the reduced name is empty, "." or "..",
 * or when the address is not https or holds a control character or a blank.
 */
export function buildCloneCommand(repo: CloneSource): string | null {
  const name = repo.name.replace(/[^A-Za-z0-9._-]/g, '');
  if (name === '' || name === '.' || name === '..') return null;
  const url = repo.clone_url;
  if (!url.startsWith('https://') || hasControlChars(url) || /\s/.test(url)) return null;
  const target = `"$HOME/Quorvantis/${name}"`;
  return (
    `mkdir -p "$HOME/Quorvantis" && if [ -d ${target} ]; then echo "Already exists: $HOME/Quorvantis/${name}"` +
    ` && cd ${target}; else git clone ${shellQuote(url)} ${target} && cd ${target}; fi`
  );
}

/** Enters a listed project folder; null when its path could not be typed safely. */
export function enterFolderCommand(path: string): string | null {
  if (hasControlChars(path)) return null;
  return `cd ${shellQuote(path)} && clear`;
}

/** Enters a folder just created under the workspace folder by name. */
export function enterNewFolderCommand(name: string): string | null {
  if (hasControlChars(name)) return null;
  return `cd ~/Quorvantis/${shellQuote(name)} && clear`;
}
