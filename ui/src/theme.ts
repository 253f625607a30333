// The interface's named colours; the stylesheet's --quor-* variables carry the same palette.
export const appColors = {
  colors: {
    background: '#0A0A0F',
    accent: '#26FE14',
    danger: '#FF4D4D',
    success: '#2DD4BF',
    warning: '#FBBF24',
    textPrimary: '#FFFFFF',
    textSecondary: 'rgba(255, 255, 255, 0.6)',
  },
} as const;

export const colors = appColors.colors;
