import type { ButtonHTMLAttributes, CSSProperties } from 'react';
import { useHover } from './useHover';

export interface ListRowProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type' | 'style'> {
  /** Values the caller computes; its class sets what the row adds to the common layout. */
  style?: CSSProperties;
  /** Highlighted as if hovered, e.g. the entry whose sub-list is open. */
  active?: boolean;
  background?: string;
  hoverBackground?: string;
}

/** A full-width row of a menu or a pick list that lights up under the pointer or the keyboard focus. */
export default function ListRow({
  style,
  className,
  active = false,
  background = 'transparent',
  hoverBackground = 'rgba(255,255,255,0.06)',
  children,
  ...button
}: ListRowProps) {
  const [hover, hoverProps] = useHover();
  return (
    <button
      type="button"
      {...button}
      {...hoverProps}
      className={className ? `list-row ${className}` : 'list-row'}
      style={{ ...style, background: active || hover ? hoverBackground : background }}
    >
      {children}
    </button>
  );
}
