// Text typed into a terminal on the user's behalf goes through the terminal's line discipline
// and the shell's line editor, which act on control characters (^C, ^U, ^D, a carriage
// return...) before any quoting is read. Such text is refused rather than typed.

// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f-\u009f]/;

export function hasControlChars(text: string): boolean {
  return CONTROL_CHARS.test(text);
}
