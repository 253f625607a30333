import type { ITheme } from '@xterm/xterm';

// The emulator draws its own cells and takes plain colour values, not variables: its theme is
// read from the stylesheet's --quor-terminal-* variables when a terminal is made.
const keys = [
  'background', 'foreground', 'cursor', 'cursorAccent', 'selectionBackground',
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const satisfies readonly (keyof ITheme)[];

const variableOf = (key: string) => `--quor-terminal-${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;

export function terminalTheme(): ITheme {
  const page = getComputedStyle(document.documentElement);
  const theme: ITheme = {};
  for (const key of keys) {
    // "" before the stylesheet applies: the emulator keeps its own colour for that key.
    const value = page.getPropertyValue(variableOf(key)).trim();
    if (value) theme[key] = value;
  }
  return theme;
}
