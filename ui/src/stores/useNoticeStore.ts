// Short notices for actions that ended without a place of their own to say so (a copy that failed,
// a link the desktop could not open): each shows for a while, or until dismissed.
import { create } from 'zustand';
import { onTell } from '../lib/notices';

export interface Notice {
  /** From a counter that starts at 1 for each page load. */
  id: number;
  text: string;
}

export const NOTICE_LIFETIME_MS = 6000;

interface NoticeState {
  notices: Notice[];
  show(text: string): void;
  dismiss(id: number): void;
}

let nextId = 1;

export const useNoticeStore = create<NoticeState>()((set, get) => ({
  notices: [],
  show(text) {
    const notice = { id: nextId++, text };
    set((s) => ({ notices: [...s.notices, notice] }));
    setTimeout(() => get().dismiss(notice.id), NOTICE_LIFETIME_MS);
  },
  dismiss(id) {
    if (!get().notices.some((n) => n.id === id)) return;
    set((s) => ({ notices: s.notices.filter((n) => n.id !== id) }));
  },
}));

/** Shows `text` to the user as a notice; for failures, pass the reason as the native side gave it. */
export function showNotice(text: string): void {
  useNoticeStore.getState().show(text);
}

// What the layers below the stores tell reaches the same stack.
onTell(showNotice);
