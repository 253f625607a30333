import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { keyboardNowhere, returnKeyboard } from '../browser/modal';

/**
 * Open state of a menu anchored to a button: a mouse press outside both closes it, and so does
 * Escape. However it closes (a choice, whatever that choice then does, Escape, a press outside),
 * the keyboard goes back to the terminal, unless the press outside gave it to another control.
 */
export function usePopover(onClosed?: () => void) {
  const [open, setOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const onClosedRef = useRef(onClosed);
  useEffect(() => {
    onClosedRef.current = onClosed;
  });

  const close = useCallback(() => {
    setOpen(false);
    onClosedRef.current?.();
    // A frame later the press outside has moved the focus, if it does; a chosen row has gone.
    requestAnimationFrame(() => {
      if (keyboardNowhere() || buttonRef.current?.contains(document.activeElement)) returnKeyboard();
    });
  }, []);

  // Before the menu is drawn: an Escape pressed as soon as it shows closes it.
  useLayoutEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (buttonRef.current?.contains(target) || panelRef.current?.contains(target)) return;
      close();
    };
    // Seen first, wherever the keyboard is: a terminal that took it as the menu opened (a command
    // just run hands it the keyboard a moment later) would take the Escape itself and stop it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open, close]);

  return { open, setOpen, close, buttonRef, panelRef };
}
