import { useState } from 'react';

export interface HoverProps {
  onMouseEnter: () => void;
  onMouseLeave: () => void;
  onFocus: () => void;
  onBlur: () => void;
}

/**
 * Whether the pointer is over an element or the keyboard focus is inside it: controls that only
 * show on hover must also show to someone who tabs to them.
 */
export function useHover(): [boolean, HoverProps] {
  const [pointer, setPointer] = useState(false);
  const [focus, setFocus] = useState(false);
  return [
    pointer || focus,
    {
      onMouseEnter: () => setPointer(true),
      onMouseLeave: () => setPointer(false),
      onFocus: () => setFocus(true),
      onBlur: () => setFocus(false),
    },
  ];
}
