// Open dialogs as a stack. While one is open, everything else in the page is inert: no focus,
// no clicks, no keys reach the terminals or the controls behind it. When the last one closes,
// the keyboard goes back to the active terminal; when one of several closes, to the dialog
// that is on top again.

/**
 * The width a side panel (the request log) takes from the window's right edge while it is shown.
 * Such a panel carries the attribute data-beside-dialogs and stays in use while a dialog is open;
 * dialogs leave its strip uncovered.
 */
export const SIDE_PANEL_VAR = '--quor-side-panel';

interface Layer {
  element: HTMLElement;
  /** The element inside the layer that last had the focus. */
  lastFocused: HTMLElement | null;
}

const layers: Layer[] = [];
const madeInert = new Set<Element>();

/** Elements the browser can give the keyboard to. */
export const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

function applyInert(): void {
  for (const el of madeInert) el.removeAttribute('inert');
  madeInert.clear();
  const top = layers.at(-1)?.element;
  if (!top) return;
  // Everything beside the layer and beside each of its ancestors up to the body: the rest of
  // the application and the other layers.
  for (let node: Element = top; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) {
      // A panel marked to stay in use beside dialogs keeps working (the request log).
      if (sibling === node || sibling.hasAttribute('inert') || sibling.hasAttribute('data-beside-dialogs')) continue;
      sibling.setAttribute('inert', '');
      madeInert.add(sibling);
    }
  }
}

/** The elements of `root` that Tab can reach, in order. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if (el.closest('[inert]') || el.tabIndex < 0) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none' && el.getClientRects().length > 0;
  });
}

// Tab is kept inside the top dialog from the document, so it also works when the element that
// had the focus was removed (a discarded row) and the focus fell back to the body.
function onKeyDown(e: KeyboardEvent): void {
  const top = layers.at(-1);
  if (top) trapTab(e, top.element);
}

/**
 * Makes `element` the top dialog. `onEmpty` runs when the last dialog has
 * closed, to hand the keyboard back. Returns the function that closes the layer.
 */
export function openModalLayer(element: HTMLElement, onEmpty: () => void): () => void {
  const layer: Layer = { element, lastFocused: null };
  const track = (e: FocusEvent) => {
    if (e.target instanceof HTMLElement) layer.lastFocused = e.target;
  };
  element.addEventListener('focusin', track);
  layers.push(layer);
  if (layers.length === 1) document.addEventListener('keydown', onKeyDown, true);
  applyInert();
  return () => {
    element.removeEventListener('focusin', track);
    const index = layers.indexOf(layer);
    if (index < 0) return;
    const wasTop = index === layers.length - 1;
    layers.splice(index, 1);
    if (layers.length === 0) document.removeEventListener('keydown', onKeyDown, true);
    applyInert();
    if (!wasTop) return;
    const top = layers.at(-1);
    if (top) (top.lastFocused ?? top.element).focus();
    else onEmpty();
  };
}

/** Keeps Tab and Shift+Tab going round the stops of `root`. */
export function trapTab(e: KeyboardEvent, root: HTMLElement): void {
  // The window's engine reports Shift+Tab as key "Unidentified"; its key code is 9 all the same.
  const tab = e.key === 'Tab' || e.keyCode === 9;
  if (!tab || e.altKey || e.ctrlKey || e.metaKey) return;
  const stops = tabStops(root);
  if (stops.length === 0) {
    e.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const current = document.activeElement;
  const inside = current instanceof HTMLElement && root.contains(current) && stops.includes(current);
  if (e.shiftKey && (!inside || current === first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || current === last)) {
    e.preventDefault();
    first.focus();
  }
}
