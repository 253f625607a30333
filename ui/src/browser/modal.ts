// Open dialogs as a stack, and where the keyboard goes when what held it ends. While a dialog is
// open, everything else in the page is inert: no focus, no clicks, no keys reach the terminals or
// the controls behind it. Whatever ends (a dialog, a menu, a notice or a row that goes away with
// the focus in it, a press on text that takes the focus from a control), the keyboard goes back
// to the dialog on top, or with none open, home: the active terminal. A press or drag that
// selected text keeps it, so that it can be copied; the keyboard then goes back on the next key.

/**
 * The width a side panel (the request log) takes from the window's right edge while it is shown.
 * Such a panel carries the attribute data-beside-dialogs and stays in use while a dialog is open;
 * dialogs leave its strip uncovered (the stylesheet's .dialog-layer reads this variable).
 */
export const SIDE_PANEL_VAR = '--quor-side-panel';

interface Layer {
  element: HTMLElement;
  /** The control inside the layer that last had the focus. */
  lastFocused: HTMLElement | null;
}

const layers: Layer[] = [];
const madeInert = new Set<Element>();
let home: () => void = () => {};
let homeNow: () => void = () => {};

/** Elements the browser can give the keyboard to. */
export const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

/** Elements that take keys themselves; one focusable only to hold the keyboard (tabindex -1) does not. */
const TAKES_KEYS = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

/**
 * The attribute that marks a dialog's main field (the one it opens in, where the user types): the
 * keyboard goes there when the control that had it leaves the dialog (a button that goes with the
 * list it acted on).
 */
export const MAIN_FIELD = 'data-main-field';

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

/** Makes `element` the top dialog. Returns the function that closes the layer. */
export function openModalLayer(element: HTMLElement): () => void {
  const layer: Layer = { element, lastFocused: null };
  // The dialog's content may have taken the keyboard as it was mounted, before this runs.
  const holder = document.activeElement;
  if (holder instanceof HTMLElement && holder.matches(TAKES_KEYS) && element.contains(holder)) layer.lastFocused = holder;
  const track = (e: FocusEvent) => {
    if (e.target instanceof HTMLElement && e.target.matches(TAKES_KEYS)) layer.lastFocused = e.target;
  };
  // A button pressed with the mouse leaves the keyboard in the dialog's main field, where the user
  // types, not on itself, where a space would press it again (a click made by a key, Space or
  // Return on a button reached by Tab, has no count and leaves it there). Before the button's own
  // handler, which may close the dialog and send the keyboard on.
  const clicked = (e: MouseEvent) => {
    if (e.detail === 0 || !(e.target instanceof Element) || e.target.closest('button') === null) return;
    const main = element.querySelector<HTMLElement>(`[${MAIN_FIELD}]`);
    if (main !== null && usable(main)) main.focus();
  };
  element.addEventListener('focusin', track);
  element.addEventListener('click', clicked, true);
  layers.push(layer);
  if (layers.length === 1) document.addEventListener('keydown', onKeyDown, true);
  applyInert();
  return () => {
    element.removeEventListener('focusin', track);
    element.removeEventListener('click', clicked, true);
    const index = layers.indexOf(layer);
    if (index < 0) return;
    const wasTop = index === layers.length - 1;
    layers.splice(index, 1);
    if (layers.length === 0) document.removeEventListener('keydown', onKeyDown, true);
    applyInert();
    if (wasTop) returnKeyboard();
  };
}

/** Whether no element has the keyboard: it fell to the page's body. */
export function keyboardNowhere(): boolean {
  const el = document.activeElement;
  return el === null || el === document.body;
}

/** Whether nothing that takes keys has the keyboard: the page's body has it, or a dialog's frame. */
function keyboardIdle(): boolean {
  return keyboardNowhere() || !document.activeElement!.matches(TAKES_KEYS);
}

/**
 * Gives the keyboard back: to the dialog on top (to the control in it that last had it, while that
 * is still there), or with no dialog open, home.
 */
export function returnKeyboard(): void {
  giveBack(home);
}

function giveBack(toHome: () => void): void {
  // A layer whose element has left the page is closing; its own close comes later.
  const top = [...layers].reverse().find((l) => l.element.isConnected);
  if (!top) {
    toHome();
    return;
  }
  const last = top.lastFocused;
  if (last !== null && usable(last)) {
    last.focus();
    return;
  }
  const main = top.element.querySelector<HTMLElement>(`[${MAIN_FIELD}]`);
  (main !== null && usable(main) ? main : top.element).focus();
}

/** Whether `el` can take the keyboard now: on the page, enabled and not made inert. */
function usable(el: HTMLElement): boolean {
  return el.isConnected && el.matches(FOCUSABLE) && el.closest('[inert]') === null;
}

/** Whether the page has text selected (outside any field, whose own selection is its own). */
function textSelected(): boolean {
  const selection = document.getSelection();
  return selection !== null && !selection.isCollapsed && selection.toString() !== '';
}

const MODIFIERS = ['Control', 'Shift', 'Alt', 'Meta', 'Super', 'Hyper', 'OS', 'AltGraph', 'CapsLock'];

/** Whether `e` is Tab or Shift+Tab (which the window's engine reports as key "Unidentified"). */
function isTab(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.keyCode === 9;
}

/**
 * Keys that leave the keyboard where it is while text is selected: those that copy it (Ctrl+C,
 * Ctrl+Insert, Super+C, the terminal's Ctrl+Shift+C) and the modifiers pressed on the way to them.
 */
export function keepsSelection(e: KeyboardEvent): boolean {
  if (MODIFIERS.includes(e.key)) return true;
  const copy = e.code === 'KeyC' || e.key === 'c' || e.key === 'C';
  return (copy && (e.ctrlKey || e.metaKey) && !e.altKey) || (e.key === 'Insert' && e.ctrlKey);
}

/**
 * Whether `e` types a character: the engine sends it on as a keypress (and an input) to wherever
 * the keyboard is once its keydown is over. Every other key acts in its keydown alone.
 */
function typesCharacter(e: KeyboardEvent): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return [...e.key].length === 1 || e.key === 'Dead' || e.key === 'Process' || e.keyCode === 229;
}

/**
 * Hands a keydown whose target was fixed before the keyboard moved on to `to`, a terminal's key
 * field, as the same key. The emulator reads it from its keydown listener (in its current cursor
 * mode), as do the terminal's clipboard keys.
 */
function handOn(e: KeyboardEvent, to: HTMLElement): void {
  const again = new KeyboardEvent('keydown', {
    key: e.key,
    code: e.code,
    location: e.location,
    repeat: e.repeat,
    ctrlKey: e.ctrlKey,
    shiftKey: e.shiftKey,
    altKey: e.altKey,
    metaKey: e.metaKey,
    bubbles: true,
    cancelable: true,
    composed: true,
  });
  // The emulator tells keys apart by their legacy codes, which the event's init may not carry.
  for (const name of ['keyCode', 'which', 'charCode'] as const) {
    if (again[name] !== e[name]) Object.defineProperty(again, name, { value: e[name] });
  }
  e.preventDefault();
  e.stopImmediatePropagation();
  to.dispatchEvent(again);
}

/**
 * Makes `goHome` (giving the active terminal the keyboard) the place the keyboard returns to, and
 * returns it whenever it is left with nothing that takes keys: the element that had it leaves the
 * page (a menu row that was chosen, a notice dismissed or timed out, a row removed), or a press
 * on text that is no control takes it away and selects nothing. A press or drag that selected
 * text leaves the keyboard on the page with the selection, so Ctrl+C copies it; the next key that
 * does not copy takes the keyboard back, as a key nothing takes does (home through `goHomeNow`,
 * the same done at once). The engine sends no blur for a removed element, so its removal is
 * noticed as a change of the page. Returns the function that stops all of it.
 */
export function keepKeyboardHome(goHome: () => void, goHomeNow: () => void = goHome): () => void {
  home = goHome;
  homeNow = goHomeNow;
  let holder: Element | null = null;
  const track = (e: FocusEvent) => {
    holder = e.target instanceof Element ? e.target : null;
  };
  const observer = new MutationObserver(() => {
    if (holder === null || holder.isConnected || !keyboardNowhere()) return;
    holder = null;
    returnKeyboard();
  });
  // A press on what is no control (a notice's words, a dialog's heading) has moved the keyboard to
  // the nearest element that can hold it, the body or the dialog's frame, by the time it is let go.
  let buttonDown = false;
  /** A press left text selected, and the keyboard on the page with it. */
  let kept = false;
  const down = () => {
    buttonDown = true;
  };
  const pressed = () => {
    buttonDown = false;
    kept = false;
    if (!keyboardIdle()) return;
    if (textSelected()) kept = true;
    else returnKeyboard();
  };
  // That selection ending later with the keyboard still on the page (a press inside it, which the
  // engine ends only after the release; a copy that clears it) gives the keyboard back then; its
  // ending as a new press starts another selection does not.
  const selectionChanged = () => {
    if (!kept || buttonDown || textSelected()) return;
    kept = false;
    if (keyboardIdle()) returnKeyboard();
  };
  // Seen before the page's own handlers, with the keyboard given back at once. The key's target
  // was fixed before that: a key that types a character still reaches the new holder as its
  // keypress; any other key a terminal takes is handed on to it. Tab in a dialog goes round the
  // dialog (`trapTab`).
  const keyed = (e: KeyboardEvent) => {
    if (!keyboardIdle() || (textSelected() && keepsSelection(e)) || MODIFIERS.includes(e.key)) return;
    if (isTab(e) && layers.length > 0) return;
    kept = false;
    giveBack(homeNow);
    const to = document.activeElement;
    if (to instanceof HTMLElement && to !== e.target && to.closest('.xterm') !== null && !typesCharacter(e)) handOn(e, to);
  };
  document.addEventListener('focusin', track);
  document.addEventListener('mousedown', down, true);
  document.addEventListener('mouseup', pressed, true);
  document.addEventListener('selectionchange', selectionChanged);
  document.addEventListener('keydown', keyed, true);
  observer.observe(document.body, { childList: true, subtree: true });
  return () => {
    document.removeEventListener('focusin', track);
    document.removeEventListener('mousedown', down, true);
    document.removeEventListener('mouseup', pressed, true);
    document.removeEventListener('selectionchange', selectionChanged);
    document.removeEventListener('keydown', keyed, true);
    observer.disconnect();
    if (home === goHome) {
      home = () => {};
      homeNow = () => {};
    }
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
