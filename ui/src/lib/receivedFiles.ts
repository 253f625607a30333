// Received files as the image menu lists them: sizes and display names.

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
