// Ctrl+C and Ctrl+Insert copy what the page has selected. With nothing selected and the keyboard
// on no text field (a button, the page), the window's engine still runs its copy and takes the
// desktop clipboard with nothing on it: what another program had put there is gone. Such a key
// is kept from the engine. It still reaches the page's own handlers: in a terminal, Ctrl+C stays
// the interrupt.

/** The keys the engine copies with: Ctrl+C and Ctrl+Insert. */
export function isCopyKey(e: KeyboardEvent): boolean {
  if (!e.ctrlKey || e.altKey || e.metaKey) return false;
  return ((e.code === 'KeyC' || e.key === 'c') && !e.shiftKey) || (e.key === 'Insert' && !e.shiftKey);
}

/** Whether a copy now would copy anything: text selected in the page or in the focused field. */
export function somethingToCopy(): boolean {
  const field = document.activeElement;
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    // null for the input types that have no text selection
    if (field.selectionStart !== null && field.selectionStart !== field.selectionEnd) return true;
  }
  const selection = document.getSelection();
  return selection !== null && !selection.isCollapsed && selection.toString() !== '';
}

/** Keeps a copy key with nothing to copy from the engine; returns the function that stops it. */
export function guardEmptyCopy(): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    if (isCopyKey(e) && !somethingToCopy()) e.preventDefault();
  };
  document.addEventListener('keydown', onKeyDown, true);
  return () => document.removeEventListener('keydown', onKeyDown, true);
}
