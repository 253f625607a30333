// Words that the interface types into a shell on the user's behalf.

/** Quotes a text as one POSIX shell word: ' becomes '\'' inside '...'; nothing else is touched. */
export function shellQuote(text: string): string {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}
