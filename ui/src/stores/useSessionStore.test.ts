import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative } from '../testing/fakeNative';
import {
  buildTmuxSessionName,
  followFontSizeMenu,
  parseTmuxSessionName,
  persistSessionsOnChange,
  tmuxSlug,
  useSessionStore,
  type ClosedSession,
} from './useSessionStore';

const initial = useSessionStore.getState();

function reset() {
  localStorage.clear();
  useSessionStore.setState({ ...initial, sessions: [], activeId: null, closedSessions: [], viewMode: 'split' }, true);
}

const stored = (key: string) => {
  const text = localStorage.getItem(key);
  return text === null ? null : JSON.parse(text);
};

describe('tmux naming', () => {
  it.each([
    ['My Project!', 'my-project'],
    ['', 'terminal'],
    ['!!!', ''],
    ['my_app  beta', 'my_app-beta'],
    ['a__b', 'a__b'],
    ['--x--', 'x'],
    ['a-very-long-title-of-many-words-here', 'a-very-long-title-of-many-word'],
    ['x'.repeat(40), 'x'.repeat(30)],
    ['Café Ünïcode', 'caf-n-code'],
    ["it's \"quoted\" $(rm -rf)", 'it-s-quoted-rm-rf'],
    ['abcdefghijklmnopqrstuvwxyz abcd!efgh', 'abcdefghijklmnopqrstuvwxyz-abc'],
    ['abcdefghijklmnopqrstuvwxyz abc!efgh', 'abcdefghijklmnopqrstuvwxyz-abc'],
    ['abcdefghijklmnopqrstuvwxyz abc', 'abcdefghijklmnopqrstuvwxyz-abc'],
    ['abcdefghijklmnopqrstuvwxyzabcd efg', 'abcdefghijklmnopqrstuvwxyzabcd'],
    ['abcdefghijklmnopqrstuvwxyzabc efg', 'abcdefghijklmnopqrstuvwxyzabc-'],
  ])('slug of %j is %j', (title, slug) => {
    expect(tmuxSlug(title)).toBe(slug);
  });

  it('appends the time in base 36 seconds', () => {
    expect(buildTmuxSessionName('My Project!', 1_765_738_800_999)).toBe('quor-desktop-my-project-t79ws0');
    expect(buildTmuxSessionName('!!!', 1_765_738_800_000)).toBe('quor-desktop--t79ws0');
    expect(buildTmuxSessionName('x', 0)).toBe('quor-desktop-x-0');
  });

  it.each([
    ['quor-desktop-my-project-t79ws0', 'desktop', 'my-project-t79ws0'],
    ['quor-mobile-notes', 'mobile', 'notes'],
    ['work', 'terminal', 'work'],
    ['quor-build', 'terminal', 'build'],
    ['desktop-x', 'desktop', 'x'],
    ['mobile-', 'mobile', ''],
    ['quor-', 'terminal', ''],
    ['quor-quor-mobile-x', 'terminal', 'quor-mobile-x'],
  ])('%j reads as %s / %j', (name, icon, label) => {
    expect(parseTmuxSessionName(name)).toEqual({ icon, label });
  });
});

describe('session store', () => {
  beforeEach(reset);

  it('creates terminals with fresh ids, a default title and the folder', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_765_738_800_000);
    try {
      const s = useSessionStore.getState();
      const a = s.createSession('', undefined);
      const b = s.createSession('Same', '/tmp/x');
      const c = s.createSession('Same');
      const { sessions, activeId } = useSessionStore.getState();
      expect(new Set([a, b, c]).size).toBe(3);
      expect(a).toMatch(/^session-\d+$/);
      expect(activeId).toBe(c);
      expect(sessions[0]).toEqual({ id: a, title: 'Terminal', tmuxName: 'quor-desktop-terminal-t79ws0' });
      expect(sessions[1]).toEqual({ id: b, title: 'Same', initialDir: '/tmp/x', tmuxName: 'quor-desktop-same-t79ws0' });
      // Same title in the same second: the same tmux session.
      expect(sessions[2].tmuxName).toBe(sessions[1].tmuxName);
      expect('initialDir' in sessions[2]).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    // [active index before, closed index, expected active index after (in the shortened list) or null]
    { active: 1, close: 1, count: 3, after: 1 },
    { active: 2, close: 2, count: 3, after: 1 },
    { active: 0, close: 0, count: 1, after: null },
    { active: 0, close: 2, count: 3, after: 0 },
    { active: 2, close: 0, count: 3, after: 1 },
  ])('closing index $close of $count with $active active', ({ active, close, count, after }) => {
    const s = useSessionStore.getState();
    const ids = Array.from({ length: count }, (_, i) => s.createSession(`t${i}`));
    s.setActive(ids[active]);
    s.closeSession(ids[close]);
    const state = useSessionStore.getState();
    const rest = ids.filter((_, i) => i !== close);
    expect(state.sessions.map((x) => x.id)).toEqual(rest);
    expect(state.activeId).toBe(after === null ? null : rest[after]);
    expect(state.closedSessions.map((r) => r.title)).toEqual([`t${close}`]);
    expect(stored('tmux-closed-sessions')).toEqual(state.closedSessions);
  });

  it('closing an unknown id changes nothing and writes nothing', () => {
    const s = useSessionStore.getState();
    s.createSession('a');
    const before = useSessionStore.getState();
    s.closeSession('session-999999');
    expect(useSessionStore.getState()).toBe(before);
    expect(localStorage.getItem('tmux-closed-sessions')).toBeNull();
  });

  it('closeAll appends every open terminal behind existing records', () => {
    const s = useSessionStore.getState();
    const a = s.createSession('a', '/a');
    s.createSession('b');
    s.closeSession(a);
    s.createSession('c');
    s.closeAll();
    const state = useSessionStore.getState();
    expect(state.sessions).toEqual([]);
    expect(state.activeId).toBeNull();
    expect(state.closedSessions.map((r) => r.title)).toEqual(['a', 'b', 'c']);
    expect(state.closedSessions[0].initialDir).toBe('/a');
    expect('initialDir' in state.closedSessions[1]).toBe(false);
    expect(stored('tmux-closed-sessions')).toEqual(state.closedSessions);
  });

  it('merges stored closed and open records with the live names', () => {
    const closed: ClosedSession[] = [
      { tmuxName: 'dup', title: 'closed dup', initialDir: '/c' },
      { tmuxName: 'gone', title: 'not live' },
    ];
    const open: ClosedSession[] = [
      { tmuxName: 'dup', title: 'open dup' },
      { tmuxName: 'o1', title: 'open one', initialDir: '/o' },
    ];
    localStorage.setItem('tmux-closed-sessions', JSON.stringify(closed));
    localStorage.setItem('tmux-sessions', JSON.stringify(open));
    // A terminal already open on one of the live names is never offered.
    useSessionStore.setState({ sessions: [{ id: 'session-x', title: 'busy', tmuxName: 'busy' }] });

    useSessionStore.getState().loadClosedSessions(['bare', 'o1', 'dup', 'busy']);
    const expected = [
      { tmuxName: 'dup', title: 'closed dup', initialDir: '/c' },
      { tmuxName: 'o1', title: 'open one', initialDir: '/o' },
      { tmuxName: 'bare', title: 'bare' },
    ];
    expect(useSessionStore.getState().closedSessions).toEqual(expected);
    expect(stored('tmux-closed-sessions')).toEqual(expected);
    expect(localStorage.getItem('tmux-sessions')).toBeNull();

    useSessionStore.getState().loadClosedSessions([]);
    expect(useSessionStore.getState().closedSessions).toEqual([]);
    expect(localStorage.getItem('tmux-closed-sessions')).toBeNull();
  });

  it.each([
    ['{"tmuxName":"x"}'],
    ['not json'],
    ['[1, null, "x", {"title":"no name"}, {"tmuxName": 5}]'],
    ['null'],
  ])('stored records of the wrong shape (%s) read as nothing', (text) => {
    localStorage.setItem('tmux-closed-sessions', text);
    localStorage.setItem('tmux-sessions', text);
    expect(() => useSessionStore.getState().loadClosedSessions(['x'])).not.toThrow();
    expect(useSessionStore.getState().closedSessions).toEqual([{ tmuxName: 'x', title: 'x' }]);
  });

  it('restores the first record of a name and drops all records of it', () => {
    const s = useSessionStore.getState();
    const a = s.createSession('twin', '/first');
    const b = s.createSession('twin', '/second');
    const name = useSessionStore.getState().sessions[0].tmuxName;
    s.closeSession(a);
    s.closeSession(b);
    expect(useSessionStore.getState().closedSessions.map((r) => r.tmuxName)).toEqual([name, name]);

    const id = s.restoreClosedSession(name);
    const state = useSessionStore.getState();
    expect(id).not.toBe('');
    expect(id).not.toBe(a);
    expect(state.activeId).toBe(id);
    expect(state.sessions).toEqual([{ id, title: 'twin', initialDir: '/first', tmuxName: name }]);
    expect(state.closedSessions).toEqual([]);
    expect(localStorage.getItem('tmux-closed-sessions')).toBeNull();

    const before = useSessionStore.getState();
    expect(s.restoreClosedSession(name)).toBe('');
    expect(useSessionStore.getState()).toBe(before);
  });

  it('removes and clears restorable records', () => {
    localStorage.setItem('tmux-closed-sessions', JSON.stringify([{ tmuxName: 'a', title: 'a' }]));
    const s = useSessionStore.getState();
    s.loadClosedSessions(['a', 'b', 'c']);
    s.removeClosedSession('b');
    expect(stored('tmux-closed-sessions').map((r: ClosedSession) => r.tmuxName)).toEqual(['a', 'c']);
    s.clearClosedSessions();
    expect(useSessionStore.getState().closedSessions).toEqual([]);
    expect(localStorage.getItem('tmux-closed-sessions')).toBeNull();
  });

  it('persists from the subscription only when the list changes', () => {
    localStorage.setItem('tmux-sessions', JSON.stringify([{ tmuxName: 'previous', title: 'p' }]));
    const stop = persistSessionsOnChange();
    try {
      const s = useSessionStore.getState();
      s.toggleViewMode();
      s.setFontSize('small');
      // Nothing about the terminal list changed: the previous page's record is still there.
      expect(stored('tmux-sessions')).toEqual([{ tmuxName: 'previous', title: 'p' }]);
      const id = s.createSession('new', '/d');
      expect(stored('tmux-sessions')).toEqual([
        { tmuxName: useSessionStore.getState().sessions[0].tmuxName, title: 'new', initialDir: '/d' },
      ]);
      s.closeSession(id);
      expect(localStorage.getItem('tmux-sessions')).toBeNull();
    } finally {
      stop();
    }
  });

  it('toggles the view and stores the font size inside the other preferences', () => {
    localStorage.setItem('terminal-preferences', JSON.stringify({ fontSize: 'medium', other: 1 }));
    const s = useSessionStore.getState();
    s.toggleViewMode();
    expect(useSessionStore.getState().viewMode).toBe('tabbed');
    s.toggleViewMode();
    expect(useSessionStore.getState().viewMode).toBe('split');
    s.setFontSize('large');
    expect(useSessionStore.getState().fontSize).toBe('large');
    expect(stored('terminal-preferences')).toEqual({ fontSize: 'large', other: 1 });
  });
});

describe('font size from the menu', () => {
  it('takes the sizes it knows and ignores other names', () => {
    reset();
    installFakeNative();
    const emit = (payload: unknown) => window.__QUOR__!._emit('set-font-size', payload);
    const stop = followFontSizeMenu();
    try {
      emit('large');
      expect(useSessionStore.getState().fontSize).toBe('large');
      emit('huge');
      expect(useSessionStore.getState().fontSize).toBe('large');
      emit('xsmall');
      expect(useSessionStore.getState().fontSize).toBe('xsmall');
    } finally {
      stop();
    }
  });
});

describe('font size at page load', () => {
  it.each([
    [JSON.stringify({ fontSize: 'large' }), 'large'],
    ['not json', 'medium'],
    [null, 'medium'],
    ['[1,2]', 'medium'],
    ['"large"', 'medium'],
    [JSON.stringify({ fontSize: 'huge' }), 'medium'],
  ])('stored %j starts at %s', async (text, expected) => {
    localStorage.clear();
    if (text !== null) localStorage.setItem('terminal-preferences', text);
    vi.resetModules();
    const fresh = await import('./useSessionStore');
    expect(fresh.useSessionStore.getState().fontSize).toBe(expected);
  });
});
