import { useEffect, useRef, useState, type KeyboardEvent, type WheelEvent } from 'react';
import { focusActiveTerminal } from '../stores/terminalPanes';
import { originIcons, parseTmuxSessionName, useSessionStore, type TerminalSession } from '../stores/useSessionStore';

export interface TabBarProps {
  onNewTerminal: () => void;
}

interface TabProps {
  session: TerminalSession;
  active: boolean;
  /** The one tab that Tab reaches; arrows move among the others. */
  tabStop: boolean;
  register: (id: string, el: HTMLDivElement | null) => void;
  onKeyDown: (e: KeyboardEvent<HTMLDivElement>, id: string) => void;
  onFocusChange: (id: string, focused: boolean) => void;
}

function Tab({ session, active, tabStop, register, onKeyDown, onFocusChange }: TabProps) {
  const { icon, label } = parseTmuxSessionName(session.tmuxName);

  return (
    <div
      ref={(el) => register(session.id, el)}
      role="tab"
      aria-selected={active}
      tabIndex={tabStop ? 0 : -1}
      data-tab-id={session.id}
      data-tooltip={session.title}
      onClick={() => {
        useSessionStore.getState().setActive(session.id);
        focusActiveTerminal();
      }}
      onKeyDown={(e) => onKeyDown(e, session.id)}
      onFocus={() => onFocusChange(session.id, true)}
      onBlur={() => onFocusChange(session.id, false)}
      className="tab"
    >
      <span data-tab-icon className="tab-icon">
        {originIcons[icon]}
      </span>
      <span data-tab-label className="tab-label">
        {label}
      </span>
      <button
        type="button"
        aria-label="Close tab"
        // Reached from the keyboard by Delete on the tab, so it is no stop of its own.
        tabIndex={-1}
        onClick={(e) => {
          e.stopPropagation();
          useSessionStore.getState().closeSession(session.id);
          focusActiveTerminal();
        }}
        className="tab-close"
      >
        ×
      </button>
    </div>
  );
}

/** Scrolls the strip just enough to show all of `tab`. */
function reveal(strip: HTMLElement, tab: HTMLElement): void {
  const left = tab.offsetLeft - strip.offsetLeft;
  const right = left + tab.offsetWidth;
  if (left < strip.scrollLeft) strip.scrollLeft = left;
  else if (right > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = right - strip.clientWidth;
}

const LINE_PX = 16;

/**
 * The strip of open terminals and the "+" that opens a new one. The tabs scroll sideways (the
 * wheel's vertical movement too) while "+" stays in view; the active tab is scrolled into view
 * whenever it changes. From the keyboard the tabs are one stop: arrows, Home and End move among
 * them, Enter goes to that terminal, Delete (or Backspace) closes it.
 */
export default function TabBar({ onNewTerminal }: TabBarProps) {
  const sessions = useSessionStore((s) => s.sessions);
  const activeId = useSessionStore((s) => s.activeId);
  const stripRef = useRef<HTMLDivElement>(null);
  const plusRef = useRef<HTMLButtonElement>(null);
  const tabs = useRef(new Map<string, HTMLDivElement>());
  const [focusedId, setFocusedId] = useState<string | null>(null);

  const register = (id: string, el: HTMLDivElement | null) => {
    if (el) tabs.current.set(id, el);
    else tabs.current.delete(id);
  };

  useEffect(() => {
    const tab = activeId === null ? undefined : tabs.current.get(activeId);
    if (tab && stripRef.current) reveal(stripRef.current, tab);
  }, [activeId, sessions.length]);

  const focusTab = (id: string) => {
    const tab = tabs.current.get(id);
    if (!tab) return;
    tab.focus({ preventScroll: true });
    if (stripRef.current) reveal(stripRef.current, tab);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>, id: string) => {
    if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey) return;
    const ids = sessions.map((s) => s.id);
    const index = ids.indexOf(id);
    let handled = true;
    switch (e.key) {
      case 'ArrowRight':
        focusTab(ids[(index + 1) % ids.length]);
        break;
      case 'ArrowLeft':
        focusTab(ids[(index - 1 + ids.length) % ids.length]);
        break;
      case 'Home':
        focusTab(ids[0]);
        break;
      case 'End':
        focusTab(ids[ids.length - 1]);
        break;
      case 'Enter':
      case ' ':
        useSessionStore.getState().setActive(id);
        focusActiveTerminal();
        break;
      case 'Delete':
      case 'Backspace': {
        useSessionStore.getState().closeSession(id);
        const rest = ids.filter((x) => x !== id);
        // The keyboard stays in the strip, on the tab that took the closed one's place. A pane
        // made active by the close takes the keyboard in the next frame; this comes after it.
        const next = rest[Math.min(index, rest.length - 1)];
        if (rest.length > 0) requestAnimationFrame(() => requestAnimationFrame(() => focusTab(next)));
        else plusRef.current?.focus();
        break;
      }
      default:
        handled = false;
    }
    if (handled) e.preventDefault();
  };

  const onWheel = (e: WheelEvent<HTMLDivElement>) => {
    const strip = stripRef.current;
    if (!strip || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
    strip.scrollLeft += e.deltaMode === 1 ? e.deltaY * LINE_PX : e.deltaY;
  };

  // The stop is the tab that last had the keyboard while it is in the strip, else the active one.
  const stopId = focusedId !== null && sessions.some((s) => s.id === focusedId) ? focusedId : (activeId ?? sessions[0]?.id);

  return (
    <div
      data-testid="tab-strip"
      className="tab-strip"
    >
      <div
        ref={stripRef}
        role="tablist"
        aria-orientation="horizontal"
        onWheel={onWheel}
        className="tab-list"
      >
        {sessions.map((s) => (
          <Tab
            key={s.id}
            session={s}
            active={s.id === activeId}
            tabStop={s.id === stopId}
            register={register}
            onKeyDown={onKeyDown}
            onFocusChange={(id, focused) => setFocusedId((current) => (focused ? id : current === id ? null : current))}
          />
        ))}
      </div>
      <button
        ref={plusRef}
        type="button"
        aria-label="New tab"
        data-tooltip="New tab"
        onClick={() => onNewTerminal()}
        className="tab-new"
      >
        +
      </button>
    </div>
  );
}
