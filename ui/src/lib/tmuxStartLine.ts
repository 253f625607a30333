// The line typed into a fresh login shell that hands the terminal over to a
// tmux client attached to (or creating) the pane's session.
//
// Both the tmux path and the session name are written as POSIX single-quoted
// words: restorable names come from any tmux session on the machine (the
// phone's included), so a name must never be able to end the quoting and add
// shell syntax of its own.

import { shellQuote } from './shellWords';
import { hasControlChars } from './terminalText';

export { shellQuote };

/**
 * Builds the start line, or returns null when the path or the name holds a
 * control character and so cannot be typed into the shell safely.
 */
export function buildTmuxStartLine(tmuxPath: string, tmuxName: string): string | null {
  if (hasControlChars(tmuxPath) || hasControlChars(tmuxName)) return null;
  const path = shellQuote(tmuxPath);
  // tmux gives a pane the history limit in force when the pane is made, so the limit is set
  // first, in the same call, before new-session makes the session's first pane. The leading
  // blank keeps the line out of the history of shells that skip such lines (bash's
  // ignorespace, zsh's HIST_IGNORE_SPACE).
  return (
    ` if ${path} -V >/dev/null 2>&1; then exec ${path} -f /dev/null set -g history-limit 50000` +
    ` \\; new-session -A -s ${shellQuote(tmuxName)} \\; set -g status off \\; set -g mouse off; fi\n`
  );
}
