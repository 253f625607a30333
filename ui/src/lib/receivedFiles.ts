// Received files as the image menu lists them: sizes, display names, and which paths may be typed.
import { hasControlChars } from './terminalText';

/** Bytes as "N B", whole "N KB", or "N.N MB"; halfway values round up. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  // Scaling before the division keeps the halfway cases exact (the divisor is a power of two).
  return `${(Math.round((bytes * 10) / (1024 * 1024)) / 10).toFixed(1)} MB`;
}

/** Received photos are stored as "<upload ms>-<name>"; the list shows the name alone. */
export function receivedDisplayName(name: string): string {
  return name.replace(/^\d+-/, '');
}

/**
 * A received file's path is typed into the terminal unquoted, for the tool running there to read.
 * Its name comes from the phone: a control character would act on the line editor, and a blank
 * would split the path into two words, so such a path is never typed.
 */
export function isTypableReceivedPath(path: string): boolean {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return !hasControlChars(path) && !/\s/.test(name);
}
