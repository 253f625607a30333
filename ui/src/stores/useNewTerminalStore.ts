// Whether the New Terminal dialog is shown, and the folder a terminal made from it starts in.
import { useEffect } from 'react';
import { create } from 'zustand';
import { listTmuxSessions } from '../bridge/commands';
import { onOpenFolder } from '../bridge/events';
import { useSessionStore } from './useSessionStore';

interface NewTerminalState {
  open: boolean;
  /** A folder delivered by an open-folder request, until the dialog closes. */
  pendingFolder: string | null;
  show(): void;
  showForFolder(path: string): void;
  hide(): void;
}

export const useNewTerminalStore = create<NewTerminalState>()((set) => ({
  open: false,
  pendingFolder: null,
  show() {
    set({ open: true });
  },
  showForFolder(path) {
    set({ open: true, pendingFolder: path });
  },
  hide() {
    set({ open: false, pendingFolder: null });
  },
}));

/**
 * Opens the dialog for open-folder requests, and once at start-up when tmux has live sessions
 * to offer for restore. No terminal opens by itself.
 */
export function useNewTerminalEvents(): void {
  useEffect(() => {
    const stop = onOpenFolder((path) => useNewTerminalStore.getState().showForFolder(path));
    let alive = true;
    listTmuxSessions().then(
      (names) => {
        if (!alive || !Array.isArray(names)) return;
        const live = names.filter((n): n is string => typeof n === 'string' && n !== '');
        if (live.length === 0) return;
        useSessionStore.getState().loadClosedSessions(live);
        useNewTerminalStore.getState().show();
      },
      () => {},
    );
    return () => {
      alive = false;
      stop();
    };
  }, []);
}
