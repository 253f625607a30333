import { useEffect } from 'react';
import { create } from 'zustand';
import { onSetFontSize } from '../bridge/events';
import { readJson, removeKey, writeJson } from '../lib/storage';

export const fontSizeNames = ['xsmall', 'small', 'medium', 'large'] as const;
export type FontSizeName = (typeof fontSizeNames)[number];

export function isFontSizeName(value: unknown): value is FontSizeName {
  return typeof value === 'string' && (fontSizeNames as readonly string[]).includes(value);
}

export interface TerminalSession {
  id: string;
  title: string;
  initialDir?: string;
  tmuxName: string;
}

export interface ClosedSession {
  tmuxName: string;
  title: string;
  initialDir?: string;
}

export type ViewMode = 'split' | 'tabbed';

export const fontSizes: Record<FontSizeName, number> = {
  xsmall: 11,
  small: 13,
  medium: 14,
  large: 17,
};

export type SessionOrigin = 'mobile' | 'desktop' | 'terminal';

export const originIcons: Record<SessionOrigin, string> = {
  mobile: '\u{1F4F1}',
  desktop: '\u{1F5A5}',
  terminal: '\u2328',
};

export const STORAGE_KEYS = {
  preferences: 'terminal-preferences',
  open: 'tmux-sessions',
  closed: 'tmux-closed-sessions',
} as const;

// ---- naming ----

export function tmuxSlug(title: string): string {
  let slug = (title === '' ? 'terminal' : title).toLowerCase();
  slug = slug.replace(/[^a-z0-9_-]/g, '-');
  slug = slug.replace(/-+/g, '-');
  if (slug.startsWith('-')) slug = slug.slice(1);
  if (slug.endsWith('-')) slug = slug.slice(0, -1);
  return slug.slice(0, 30);
}

export function buildTmuxSessionName(title: string, nowMs: number = Date.now()): string {
  const seconds = Math.floor(nowMs / 1000);
  return `quor-desktop-${tmuxSlug(title)}-${seconds.toString(36)}`;
}

export function parseTmuxSessionName(name: string): { icon: SessionOrigin; label: string } {
  let rest = name.startsWith('quor-') ? name.slice(5) : name;
  let icon: SessionOrigin = 'terminal';
  if (rest.startsWith('mobile-')) {
    icon = 'mobile';
    rest = rest.slice(7);
  } else if (rest.startsWith('desktop-')) {
    icon = 'desktop';
    rest = rest.slice(8);
  }
  return { icon, label: rest };
}

let sessionCounter = 1;

export function nextSessionId(): string {
  return `session-${sessionCounter++}`;
}

// ---- stored records and preferences ----

export interface TerminalPreferences {
  fontSize: FontSizeName;
  [member: string]: unknown;
}

export function loadTerminalPreferences(): TerminalPreferences {
  const stored = readJson(STORAGE_KEYS.preferences);
  // Valid JSON of another shape (an array, a number, null) is treated as no preferences at all.
  const overlay = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  return { fontSize: 'medium', ...(overlay as Record<string, unknown>) } as TerminalPreferences;
}

export function saveTerminalPreferences(prefs: TerminalPreferences): void {
  writeJson(STORAGE_KEYS.preferences, prefs);
}

function toRecord(value: unknown): ClosedSession | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.tmuxName !== 'string' || v.tmuxName === '') return null;
  const record: ClosedSession = {
    tmuxName: v.tmuxName,
    title: typeof v.title === 'string' ? v.title : v.tmuxName,
  };
  if (typeof v.initialDir === 'string') record.initialDir = v.initialDir;
  return record;
}

/** A list of records from storage; anything that is not one reads as nothing, never a crash. */
function readRecords(key: string): ClosedSession[] {
  const stored = readJson(key);
  if (!Array.isArray(stored)) return [];
  return stored.map(toRecord).filter((r): r is ClosedSession => r !== null);
}

function writeRecords(key: string, records: ClosedSession[]): void {
  if (records.length === 0) removeKey(key);
  else writeJson(key, records);
}

function recordOf(s: { tmuxName: string; title: string; initialDir?: string }): ClosedSession {
  const record: ClosedSession = { tmuxName: s.tmuxName, title: s.title };
  if (s.initialDir !== undefined) record.initialDir = s.initialDir;
  return record;
}

// ---- the store ----

export interface SessionState {
  sessions: TerminalSession[];
  activeId: string | null;
  viewMode: ViewMode;
  closedSessions: ClosedSession[];
  fontSize: FontSizeName;

  createSession(title: string, initialDir?: string): string;
  closeSession(id: string): void;
  closeAll(): void;
  setActive(id: string): void;
  toggleViewMode(): void;
  setFontSize(size: FontSizeName): void;
  persistSessions(): void;
  loadClosedSessions(liveNames: string[]): void;
  restoreClosedSession(tmuxName: string): string;
  removeClosedSession(tmuxName: string): void;
  clearClosedSessions(): void;
}

function initialFontSize(): FontSizeName {
  const stored = loadTerminalPreferences().fontSize;
  return isFontSizeName(stored) ? stored : 'medium';
}

export const useSessionStore = create<SessionState>()((set, get) => ({
  sessions: [],
  activeId: null,
  viewMode: 'split',
  closedSessions: [],
  fontSize: initialFontSize(),

  createSession(title, initialDir) {
    const id = nextSessionId();
    const session: TerminalSession = {
      id,
      title: title === '' ? 'Terminal' : title,
      tmuxName: buildTmuxSessionName(title),
    };
    if (initialDir !== undefined) session.initialDir = initialDir;
    set((s) => ({ sessions: [...s.sessions, session], activeId: id }));
    return id;
  },

  closeSession(id) {
    const { sessions, activeId, closedSessions } = get();
    const index = sessions.findIndex((s) => s.id === id);
    if (index < 0) return;
    const closed = [...closedSessions, recordOf(sessions[index])];
    writeRecords(STORAGE_KEYS.closed, closed);
    const rest = sessions.filter((_, i) => i !== index);
    let nextActive = activeId;
    if (activeId === id) nextActive = rest.length === 0 ? null : rest[Math.min(index, rest.length - 1)].id;
    set({ sessions: rest, activeId: nextActive, closedSessions: closed });
  },

  closeAll() {
    const { sessions, closedSessions } = get();
    const closed = [...closedSessions, ...sessions.map(recordOf)];
    writeRecords(STORAGE_KEYS.closed, closed);
    set({ sessions: [], activeId: null, closedSessions: closed });
  },

  setActive(id) {
    set({ activeId: id });
  },

  toggleViewMode() {
    set((s) => ({ viewMode: s.viewMode === 'split' ? 'tabbed' : 'split' }));
  },

  setFontSize(size) {
    const prefs = loadTerminalPreferences();
    prefs.fontSize = size;
    saveTerminalPreferences(prefs);
    set({ fontSize: size });
  },

  persistSessions() {
    writeRecords(STORAGE_KEYS.open, get().sessions.map(recordOf));
  },

  loadClosedSessions(liveNames) {
    const live = new Set(liveNames);
    const taken = new Set<string>();
    const result: ClosedSession[] = [];
    const take = (record: ClosedSession) => {
      if (!live.has(record.tmuxName) || taken.has(record.tmuxName)) return;
      taken.add(record.tmuxName);
      result.push(record);
    };
    readRecords(STORAGE_KEYS.closed).forEach(take);
    readRecords(STORAGE_KEYS.open).forEach(take);
    for (const name of liveNames) take({ tmuxName: name, title: name });
    const open = new Set(get().sessions.map((s) => s.tmuxName));
    const closed = result.filter((r) => !open.has(r.tmuxName));
    writeRecords(STORAGE_KEYS.closed, closed);
    removeKey(STORAGE_KEYS.open);
    set({ closedSessions: closed });
  },

  restoreClosedSession(tmuxName) {
    const { closedSessions } = get();
    const record = closedSessions.find((r) => r.tmuxName === tmuxName);
    if (!record) return '';
    const id = nextSessionId();
    const session: TerminalSession = { id, title: record.title, tmuxName: record.tmuxName };
    if (record.initialDir !== undefined) session.initialDir = record.initialDir;
    const closed = closedSessions.filter((r) => r.tmuxName !== tmuxName);
    writeRecords(STORAGE_KEYS.closed, closed);
    set((s) => ({ sessions: [...s.sessions, session], activeId: id, closedSessions: closed }));
    return id;
  },

  removeClosedSession(tmuxName) {
    const closed = get().closedSessions.filter((r) => r.tmuxName !== tmuxName);
    writeRecords(STORAGE_KEYS.closed, closed);
    set({ closedSessions: closed });
  },

  clearClosedSessions() {
    removeKey(STORAGE_KEYS.closed);
    set({ closedSessions: [] });
  },
}));

/**
 * Keeps "tmux-sessions" in step with the open terminals. It writes only when the list itself
 * changes, so the empty list a page starts with never wipes the previous page's record before
 * the start-up restore has read it.
 */
export function persistSessionsOnChange(): () => void {
  return useSessionStore.subscribe((state, previous) => {
    if (state.sessions !== previous.sessions) state.persistSessions();
  });
}

/** Follows the menu's font size; a name that is not one of the sizes changes nothing. */
export function followFontSizeMenu(): () => void {
  return onSetFontSize((size) => {
    if (isFontSizeName(size)) useSessionStore.getState().setFontSize(size);
  });
}

/**
 * What the store listens to while terminals are shown: the menu's font size, and every change of
 * the terminal list (and the page's unload) written to storage.
 */
export function useSessionEvents(): void {
  useEffect(() => {
    const stopPersisting = persistSessionsOnChange();
    const stopFontSize = followFontSizeMenu();
    const onUnload = () => useSessionStore.getState().persistSessions();
    window.addEventListener('beforeunload', onUnload);
    return () => {
      stopPersisting();
      stopFontSize();
      window.removeEventListener('beforeunload', onUnload);
    };
  }, []);
}
