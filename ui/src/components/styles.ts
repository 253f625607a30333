import type { CSSProperties } from 'react';
import { backgroundTop, colors } from '../theme';

/** The square, icon-only buttons of the top bar and its menus. */
export const iconButton: CSSProperties = {
  position: 'relative',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  width: 28,
  height: 28,
  borderRadius: 6,
  color: colors.textSecondary,
};

/** A drop-down panel hung below the right edge of its button. */
export const menuPanel: CSSProperties = {
  position: 'absolute',
  top: 'calc(100% + 6px)',
  right: 0,
  zIndex: 900,
  background: backgroundTop,
  border: '1px solid rgba(255,255,255,0.1)',
  borderRadius: 12,
  boxShadow: '0 12px 40px rgba(0,0,0,0.7)',
  overflow: 'hidden',
};

/** The one filled button of a dialog (Create, Add, Retry); the caller sets its padding. */
export const accentButton: CSSProperties = {
  borderRadius: 8,
  fontSize: 13,
  fontWeight: 600,
  background: colors.accent,
  color: colors.background,
};
