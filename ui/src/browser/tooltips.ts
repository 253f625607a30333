// Names of controls (the attribute data-tooltip), drawn by the page rather than the toolkit. The
// toolkit's tooltip for a title attribute, and the engine's hover state with it, follow only the
// pointer's movements: when the element under a still pointer goes or moves (a tab closed, "+"
// pushed aside by a new tab), the old name stays on screen. So one tooltip at a time is shown for
// the element the pointer rests on, and it goes as soon as that element has left the page, moved,
// changed its name, or is no longer what the pointer is over (the pointer left, a dialog opened
// above it), or is pressed; after a press it comes back only once the pointer has left the element.

const TOOLTIP_DELAY_MS = 400;

/** The space kept between a tooltip and its element, and between a tooltip and the window's edges. */
const GAP_PX = 6;
const EDGE_PX = 4;

function samePlace(a: DOMRect, b: DOMRect): boolean {
  return a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}

/** Starts drawing tooltips in the page; returns the function that stops it. */
export function installTooltips(): () => void {
  let pointer: { x: number; y: number } | null = null;
  // The named element the pointer rests on, whose tooltip is due or shown.
  let owner: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let frame = 0;
  let shown: { tip: HTMLElement; place: DOMRect } | null = null;

  const hide = () => {
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    shown?.tip.remove();
    shown = null;
  };

  // Whether the pointer is still over `el`, and nothing has been laid above it.
  const pointedAt = (el: HTMLElement, place: DOMRect): boolean => {
    if (!pointer || !el.isConnected || !el.dataset.tooltip || el.getAttribute('aria-expanded') === 'true') return false;
    const { x, y } = pointer;
    if (x < place.left || x >= place.right || y < place.top || y >= place.bottom) return false;
    const top = document.elementFromPoint(x, y);
    return top !== null && el.contains(top);
  };

  const watch = () => {
    if (!shown || !owner) return;
    const place = owner.getBoundingClientRect();
    const renamed = owner.dataset.tooltip !== shown.tip.textContent;
    if (renamed || !samePlace(place, shown.place) || !pointedAt(owner, place)) {
      hide();
      owner = null;
      return;
    }
    frame = requestAnimationFrame(watch);
  };

  const show = () => {
    const el = owner;
    if (!el) return;
    const place = el.getBoundingClientRect();
    if (!pointedAt(el, place)) return;
    const tip = document.createElement('div');
    tip.className = 'tooltip';
    tip.setAttribute('role', 'tooltip');
    tip.textContent = el.dataset.tooltip ?? '';
    document.body.append(tip);
    // Centred under the element, kept inside the window; above it when there is no room below.
    const size = tip.getBoundingClientRect();
    const centred = place.left + place.width / 2 - size.width / 2;
    const left = Math.max(EDGE_PX, Math.min(centred, window.innerWidth - size.width - EDGE_PX));
    const below = place.bottom + GAP_PX;
    const top = below + size.height <= window.innerHeight - EDGE_PX ? below : place.top - GAP_PX - size.height;
    tip.style.left = `${left}px`;
    tip.style.top = `${Math.max(EDGE_PX, top)}px`;
    shown = { tip, place };
    frame = requestAnimationFrame(watch);
  };

  const onMove = (e: MouseEvent) => {
    pointer = { x: e.clientX, y: e.clientY };
    const el = e.target instanceof Element ? e.target.closest<HTMLElement>('[data-tooltip]') : null;
    if (el === owner) return;
    hide();
    owner = el;
    if (el) timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };
  // The owner stays, so no new tooltip is due until the pointer reaches another element.
  const onPress = () => hide();
  const onLeave = () => {
    hide();
    owner = null;
    pointer = null;
  };
  // Out of the window: the engine reports a move out to no element.
  const onOut = (e: MouseEvent) => {
    if (e.relatedTarget === null) onLeave();
  };

  document.addEventListener('mousemove', onMove, true);
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('mouseout', onOut, true);
  window.addEventListener('blur', onLeave);
  return () => {
    onLeave();
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('mousedown', onPress, true);
    document.removeEventListener('mouseout', onOut, true);
    window.removeEventListener('blur', onLeave);
  };
}
