// The companion server's request log: collected from page load on, whether or not the panel is
// shown, and kept to the newest entries.
import { useEffect } from 'react';
import { create } from 'zustand';
import { onDebugLog, type DebugLogPayload } from '../bridge/events';

export interface DebugLogEntry extends DebugLogPayload {
  /** From a counter that starts at 1 for each page load. */
  id: number;
}

export const DEBUG_LOG_LIMIT = 500;

interface RequestLogState {
  entries: DebugLogEntry[];
  open: boolean;
  add(payload: DebugLogPayload): void;
  clear(): void;
  toggle(): void;
  close(): void;
}

let nextId = 1;

export const useRequestLogStore = create<RequestLogState>()((set) => ({
  entries: [],
  open: false,
  add(payload) {
    const entry: DebugLogEntry = { ...payload, id: nextId++ };
    set((s) => {
      const next = [...s.entries, entry];
      return { entries: next.length > DEBUG_LOG_LIMIT ? next.slice(next.length - DEBUG_LOG_LIMIT) : next };
    });
  },
  clear() {
    set({ entries: [] });
  },
  toggle() {
    set((s) => ({ open: !s.open }));
  },
  close() {
    set({ open: false });
  },
}));

/** Cmd+Shift+D (Meta on this keyboard), whatever Caps Lock says. */
export function isRequestLogShortcut(e: Pick<KeyboardEvent, 'metaKey' | 'shiftKey' | 'key'>): boolean {
  return e.metaKey && e.shiftKey && e.key.toLowerCase() === 'd';
}

/** Collects "debug-log" events and toggles the panel on its shortcut anywhere in the window. */
export function useRequestLogEvents(): void {
  useEffect(() => {
    const stop = onDebugLog((payload) => useRequestLogStore.getState().add(payload));
    // Capture phase, so the shortcut is seen before the terminal's own key handling.
    const onKey = (e: KeyboardEvent) => {
      if (!isRequestLogShortcut(e)) return;
      e.preventDefault();
      e.stopPropagation();
      useRequestLogStore.getState().toggle();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      stop();
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);
}
