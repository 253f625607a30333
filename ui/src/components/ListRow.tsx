import type { ButtonHTMLAttributes, CSSProperties } from 'react';
import { useHover } from './useHover';

export interface ListRowProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type' | 'style'> {
  /** What the row adds to or changes in the common layout: padding, corners, type size, direction. */
  style?: CSSProperties;
  /** Highlighted as if hovered, e.g. the entry whose sub-list is open. */
  active?: boolean;
  background?: string;
  hoverBackground?: string;
}

/** A full-width row of a menu or a pick list that lights up under the pointer or the keyboard focus. */
export default function ListRow({
  style,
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
      style={{
        width: '100%',
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        textAlign: 'left',
        ...style,
        background: active || hover ? hoverBackground : background,
      }}
    >
      {children}
    </button>
  );
}
