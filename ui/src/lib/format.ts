const two = (n: number) => String(n).padStart(2, '0');

/**
 * A Unix time in seconds as the local clock time "HH:MM:SS", hours 00 to 23. Built from the
 * date's own fields: locale formatting with the 12-hour clock switched off prints midnight as
 * "24" on some engines.
 */
export function formatLogTime(seconds: number): string {
  const date = new Date(Number(seconds) * 1000);
  if (Number.isNaN(date.getTime())) return '--:--:--';
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** The queue badge: nothing for an empty queue, the count up to 9, then "9+". */
export function queueBadge(count: number): string | null {
  if (count <= 0) return null;
  return count > 9 ? '9+' : String(count);
}

/** The last "/"-separated piece of a folder path; empty when the path ends in "/". */
export function folderName(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? path : path.slice(cut + 1);
}
