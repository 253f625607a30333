// The line typed into a fresh login shell that hands the terminal over to a
// tmux client attached to (or creating) the pane's session.
//
// Both the tmux path and the session name are written as POSIX single-quoted
// words: restorable names come from any tmux session on the machine (the
// phone's included), so a name must never be able to end the quoting and add
// shell syntax of its own.

/** Quotes a text as one POSIX shell word: ' becomes '\'' inside '...'. */
export function shellQuote(text: string): string {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// Control characters are acted on by the terminal's line discipline and by the
// shell's line editor before any quoting is read (^C, ^U, ^D, a carriage
// return...), so quoting alone cannot make them safe to type.
// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f-\u009f]/;

export function hasControlChars(text: string): boolean {
  return CONTROL_CHARS.test(text);
}

/**
 * Builds the start line, or returns null when the path or the name holds a
 * control character and so cannot be typed into the shell safely.
 */
export function buildTmuxStartLine(tmuxPath: string, tmuxName: string): string | null {
  if (hasControlChars(tmuxPath) || hasControlChars(tmuxName)) return null;
  const path = shellQuote(tmuxPath);
  return (
    `if ${path} -V >/dev/null 2>&1; then exec ${path} -f /dev/null new-session -A -s ${shellQuote(tmuxName)}` +
    ' \\; set -g status off \\; set -g mouse off \\; set -g history-limit 50000; fi\n'
  );
}
