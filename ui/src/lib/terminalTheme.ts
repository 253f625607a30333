import type { ITheme } from '@xterm/xterm';
import { cssColor } from '../theme';

// The emulator draws its own cells and takes plain colour values, not variables: its theme is
// read from the stylesheet's --quor-terminal-* variables when a terminal is made.
const keys = [
  'background', 'foreground', 'cursor', 'cursorAccent', 'selectionBackground',
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const satisfies readonly (keyof ITheme)[];

const variableOf = (key: string) => `--quor-terminal-${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;

export function terminalTheme(): ITheme {
  const theme: ITheme = {};
  for (const key of keys) {
    const value = cssColor(variableOf(key));
    if (value) theme[key] = value;
  }
  return theme;
}
