import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge';
import { folderName } from '../lib/format';
import { hasControlChars } from '../lib/terminalText';
import { useCommandQueueStore } from '../stores/useCommandQueueStore';
import { isFontSizeName, persistSessionsOnChange, useSessionStore } from '../stores/useSessionStore';
import { appColors, colors } from '../theme';
import { useOverlayStore } from '../stores/useOverlayStore';
import DebugLogPanel, { type DebugLogEntry } from './DebugLogPanel';
import { ProjectOverlays, VoiceAndQueueOverlays } from './FeatureOverlays';
import NewTerminalDialog from './NewTerminalDialog';
import PhotoToastStack, { type ReceivedPhoto } from './PhotoToast';
import TabBar from './TabBar';
import TerminalPane, { type TerminalPaneElement } from './TerminalPane';
import TopBar from './TopBar';

export { appColors };

export const DEBUG_LOG_LIMIT = 500;
const TOAST_LIFETIME_MS = 8000;

const { toggle: toggleOverlay, showToolSetup } = useOverlayStore.getState();

export default function App() {
  const sessions = useSessionStore((s) => s.sessions);
  const activeId = useSessionStore((s) => s.activeId);
  const viewMode = useSessionStore((s) => s.viewMode);
  const queueCount = useCommandQueueStore((s) => s.queue.length);

  const [newTerminalOpen, setNewTerminalOpen] = useState(false);
  const [debugLogOpen, setDebugLogOpen] = useState(false);
  const [pendingFolder, setPendingFolder] = useState<string | null>(null);
  const [photos, setPhotos] = useState<ReceivedPhoto[]>([]);
  const [logs, setLogs] = useState<DebugLogEntry[]>([]);

  const pendingFolderRef = useRef<string | null>(null);
  pendingFolderRef.current = pendingFolder;
  const photoCounter = useRef(1);
  const logCounter = useRef(1);
  const terminalArea = useRef<HTMLDivElement>(null);

  const removePhoto = useCallback((id: number) => {
    setPhotos((list) => list.filter((p) => p.id !== id));
  }, []);

  // ---- operations handed to hosted components ----

  const runCommand = useCallback((command: string) => {
    const active = useSessionStore.getState().activeId;
    if (!active) return;
    useCommandQueueStore.getState().addToHistory(command);
    const pane = [...(terminalArea.current?.querySelectorAll<TerminalPaneElement>('[data-session-id]') ?? [])].find(
      (el) => el.dataset.sessionId === active,
    );
    if (!pane) return;
    pane.sendCommand?.(command);
    setTimeout(() => pane.querySelector<HTMLTextAreaElement>('.xterm-helper-textarea')?.focus(), 50);
  }, []);

  const insertText = useCallback((text: string) => {
    const active = useSessionStore.getState().activeId;
    if (!active) return;
    invoke('write_pty', { id: active, data: text }).catch((e) => console.error('write_pty failed:', e));
  }, []);

  const closeAllTerminals = useCallback(() => {
    const ids = useSessionStore.getState().sessions.map((s) => s.id);
    useSessionStore.getState().closeAll();
    for (const id of ids) invoke('close_pty', { id }).catch(() => {});
  }, []);

  // ---- start-up: events, keys, unload, restore offer ----

  useEffect(() => {
    const stopPersisting = persistSessionsOnChange();
    const unlisten = [
      listen<string>('open-folder', ({ payload }) => {
        if (typeof payload !== 'string') return;
        setPendingFolder(payload);
        setNewTerminalOpen(true);
      }),
      listen<string>('set-font-size', ({ payload }) => {
        if (isFontSizeName(payload)) useSessionStore.getState().setFontSize(payload);
      }),
      listen<{ filename?: unknown; path?: unknown }>('file-received', ({ payload }) => {
        if (!payload || typeof payload.path !== 'string') return;
        const photo: ReceivedPhoto = {
          id: photoCounter.current++,
          filename: typeof payload.filename === 'string' ? payload.filename : folderName(payload.path),
          path: payload.path,
        };
        setPhotos((list) => [...list, photo]);
        setTimeout(() => removePhoto(photo.id), TOAST_LIFETIME_MS);
      }),
      listen<Omit<DebugLogEntry, 'id'>>('debug-log', ({ payload }) => {
        if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return;
        const entry: DebugLogEntry = { ...payload, id: logCounter.current++ };
        setLogs((list) => {
          const next = [...list, entry];
          return next.length > DEBUG_LOG_LIMIT ? next.slice(next.length - DEBUG_LOG_LIMIT) : next;
        });
      }),
    ];

    // Capture phase, so the shortcut is seen before the terminal's own key handling.
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey && e.shiftKey && e.key.toLowerCase() === 'd') {
        e.preventDefault();
        e.stopPropagation();
        setDebugLogOpen((open) => !open);
      }
    };
    const onUnload = () => useSessionStore.getState().persistSessions();
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('beforeunload', onUnload);

    let alive = true;
    invoke<unknown>('list_tmux_sessions').then(
      (names) => {
        if (!alive || !Array.isArray(names)) return;
        const live = names.filter((n): n is string => typeof n === 'string' && n !== '');
        if (live.length === 0) return;
        useSessionStore.getState().loadClosedSessions(live);
        setNewTerminalOpen(true);
      },
      () => {},
    );

    return () => {
      alive = false;
      stopPersisting();
      unlisten.forEach((off) => off());
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [removePhoto]);

  const openNewTerminal = useCallback(() => setNewTerminalOpen(true), []);

  const confirmNewTerminal = useCallback((title: string) => {
    useSessionStore.getState().createSession(title, pendingFolderRef.current ?? undefined);
  }, []);

  const closeNewTerminal = useCallback(() => {
    setNewTerminalOpen(false);
    setPendingFolder(null);
  }, []);

  const split = viewMode === 'split';

  return (
    <div
      style={{
        display: 'flex',
        flexDirection: 'column',
        width: '100%',
        height: '100vh',
        background: colors.background,
      }}
    >
      <TopBar
        queueCount={queueCount}
        hasTerminals={sessions.length > 0}
        onCloseAll={closeAllTerminals}
        viewMode={viewMode}
        onToggleViewMode={() => useSessionStore.getState().toggleViewMode()}
        onToggleQueue={() => toggleOverlay('queue')}
        onToggleVoice={() => toggleOverlay('voice')}
        onToggleFolders={() => toggleOverlay('folders')}
        onToggleRepos={() => toggleOverlay('repos')}
        onInsertText={insertText}
        onLaunchTool={runCommand}
        onShowToolSetup={showToolSetup}
      />
      <TabBar onNewTerminal={openNewTerminal} />
      <div
        ref={terminalArea}
        data-testid="terminal-area"
        style={{
          flex: 1,
          minHeight: 0,
          overflow: 'hidden',
          position: 'relative',
          display: split ? 'flex' : 'block',
        }}
      >
        {sessions.length === 0 ? (
          <div
            style={{
              height: '100%',
              width: '100%',
              flex: 1,
              display: 'flex',
              flexDirection: 'column',
              alignItems: 'center',
              justifyContent: 'center',
              gap: 16,
            }}
          >
            <div style={{ color: colors.textSecondary, fontSize: 14 }}>No terminals open</div>
            <button
              type="button"
              onClick={openNewTerminal}
              style={{
                background: colors.accent,
                color: colors.background,
                fontSize: 13,
                fontWeight: 600,
                padding: '8px 16px',
                borderRadius: 8,
              }}
            >
              New Terminal
            </button>
          </div>
        ) : (
          sessions.map((session, index) => {
            const active = session.id === activeId;
            const visible = split || active;
            return (
              <div
                key={session.id}
                style={
                  split
                    ? {
                        flex: '1 1 0',
                        minWidth: 0,
                        height: '100%',
                        borderRight: index < sessions.length - 1 ? '1px solid rgba(255, 255, 255, 0.1)' : undefined,
                      }
                    : {
                        position: 'absolute',
                        inset: 0,
                        visibility: visible ? 'visible' : 'hidden',
                        pointerEvents: visible ? 'auto' : 'none',
                      }
                }
              >
                <TerminalPane
                  sessionId={session.id}
                  isVisible={visible}
                  isFocused={active}
                  onFocus={() => useSessionStore.getState().setActive(session.id)}
                  initialDir={session.initialDir}
                  tmuxName={session.tmuxName}
                />
              </div>
            );
          })
        )}
      </div>

      <VoiceAndQueueOverlays runCommand={runCommand} />
      {/* The webcam overlay joins here. */}
      <ProjectOverlays runCommand={runCommand} />
      {newTerminalOpen && (
        <NewTerminalDialog
          onConfirm={confirmNewTerminal}
          onClose={closeNewTerminal}
          defaultName={pendingFolder !== null ? folderName(pendingFolder) : undefined}
        />
      )}
      {debugLogOpen && (
        <DebugLogPanel logs={logs} onClose={() => setDebugLogOpen(false)} onClear={() => setLogs([])} />
      )}
      <PhotoToastStack
        photos={photos}
        onInsert={(photo) => {
          // A control character would act on the shell's line editor instead of being typed.
          if (hasControlChars(photo.path)) console.error('not typing a received file path with control characters:', JSON.stringify(photo.path));
          else insertText(photo.path);
          removePhoto(photo.id);
        }}
        onDismiss={removePhoto}
      />
    </div>
  );
}
