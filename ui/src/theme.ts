// The palette lives in the --quor-* variables of styles/app.css, and the look in the classes of
// styles/*.css. These names refer to the variables for the few values code computes (a border
// coloured by a command's rating, a tint at a given opacity), so those follow the stylesheet too.
export const colors = {
  background: 'var(--quor-background)',
  accent: 'var(--quor-accent)',
  danger: 'var(--quor-danger)',
  success: 'var(--quor-success)',
  warning: 'var(--quor-warning)',
  textPrimary: 'var(--quor-text-primary)',
  textSecondary: 'var(--quor-text-secondary)',
} as const;

/**
 * A palette colour at the given opacity (0 to 1), for the places that lay a tint of it over the
 * background.
 */
export function withAlpha(color: string, opacity: number): string {
  const percent = Math.round(Math.min(1, Math.max(0, opacity)) * 1000) / 10;
  return `color-mix(in srgb, ${color} ${percent}%, transparent)`;
}
