import { closeAllTerminals } from '../stores/terminalPanes';
import { useCommandQueueStore } from '../stores/useCommandQueueStore';
import { useNewTerminalStore } from '../stores/useNewTerminalStore';
import { useSessionStore } from '../stores/useSessionStore';
import { appColors, colors } from '../theme';
import NewTerminal from './NewTerminal';
import PhotoToastStack from './PhotoToast';
import RequestLog from './RequestLog';
import TabBar from './TabBar';
import TerminalArea from './TerminalArea';
import TopBar from './TopBar';

export { appColors };

const showNewTerminal = () => useNewTerminalStore.getState().show();
const toggleViewMode = () => useSessionStore.getState().toggleViewMode();

/**
 * The window: top bar, tab strip and terminal area in a column, and the overlays above them.
 * Each panel keeps its state and its native events in its own store.
 */
export default function App() {
  const hasTerminals = useSessionStore((s) => s.sessions.length > 0);
  const viewMode = useSessionStore((s) => s.viewMode);
  const queueCount = useCommandQueueStore((s) => s.queue.length);

  return (
    <>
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
          hasTerminals={hasTerminals}
          onCloseAll={closeAllTerminals}
          viewMode={viewMode}
          onToggleViewMode={toggleViewMode}
        />
        <TabBar onNewTerminal={showNewTerminal} />
        <TerminalArea />
      </div>

      {/* Voice command, command queue, tool setup, webcam, starter projects and projects overlays
          join here, in that order, as their features are built. */}
      <NewTerminal />
      <RequestLog />
      <PhotoToastStack />
    </>
  );
}
