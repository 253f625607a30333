// The palette has one home: the --quor-* variables of styles/app.css. These names refer to them,
// so inline styles follow the stylesheet.
export const appColors = {
  colors: {
    background: 'var(--quor-background)',
    accent: 'var(--quor-accent)',
    danger: 'var(--quor-danger)',
    success: 'var(--quor-success)',
    warning: 'var(--quor-warning)',
    textPrimary: 'var(--quor-text-primary)',
    textSecondary: 'var(--quor-text-secondary)',
  },
} as const;

export const colors = appColors.colors;

/** The raised background of toasts and cards. */
export const backgroundTop = 'var(--quor-background-top)';

/**
 * A palette colour at the given opacity (0 to 1), for the places that lay a tint of it over the
 * background.
 */
export function withAlpha(color: string, opacity: number): string {
  const percent = Math.round(Math.min(1, Math.max(0, opacity)) * 1000) / 10;
  return `color-mix(in srgb, ${color} ${percent}%, transparent)`;
}
