import type { ButtonHTMLAttributes } from 'react';

export interface ListRowProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type' | 'style'> {
  /** Highlighted as if hovered, e.g. the entry whose sub-list is open. */
  active?: boolean;
}

/**
 * A full-width row of a menu or a pick list that lights up under the pointer or the keyboard focus;
 * the caller's class sets what it adds to the common layout.
 */
export default function ListRow({
  className,
  active = false,
  children,
  ...button
}: ListRowProps) {
  const classes = ['list-row', active && 'is-active', className].filter(Boolean).join(' ');
  return (
    <button type="button" {...button} className={classes}>
      {children}
    </button>
  );
}
