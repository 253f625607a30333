import { useEffect, type MouseEvent } from 'react';
import { guardEmptyCopy } from '../browser/copyKeys';
import { FOCUSABLE, keepKeyboardHome } from '../browser/modal';
import { installTooltips } from '../browser/tooltips';
import { closeAllTerminals, focusActiveTerminal, focusActiveTerminalNow, insertText, runCommand } from '../stores/terminalPanes';
import { useCommandQueueStore } from '../stores/useCommandQueueStore';
import { useNewTerminalStore } from '../stores/useNewTerminalStore';
import { useOverlayStore } from '../stores/useOverlayStore';
import { useSessionStore } from '../stores/useSessionStore';
import { useWebcamStore } from '../stores/useWebcamStore';
import { ProjectOverlays, VoiceAndQueueOverlays } from './FeatureOverlays';
import NewTerminal from './NewTerminal';
import NoticeStack from './NoticeStack';
import PhotoToastStack from './PhotoToast';
import RequestLog from './RequestLog';
import TabBar from './TabBar';
import TerminalArea from './TerminalArea';
import TopBar from './TopBar';
import WebcamModal from './WebcamModal';

const showNewTerminal = () => useNewTerminalStore.getState().show();
const toggleViewMode = () => {
  useSessionStore.getState().toggleViewMode();
  focusActiveTerminal();
};
const { toggle: toggleOverlay, showToolSetup } = useOverlayStore.getState();

// A press on the bars' background (the drag region, the strip beside the tabs) leaves the keyboard
// where it is, in the terminal. The hand-back on release (browser/modal.ts) would end there too,
// but only after a blur and a refocus of the terminal (its cursor drawn hollow between them), and
// a drag over the bars' words would select them and hold the keyboard until the next key.
const keepKeyboard = (e: MouseEvent) => {
  if (!(e.target instanceof Element) || !e.target.closest(FOCUSABLE)) e.preventDefault();
};

/**
 * The window: top bar, tab strip and terminal area in a column, and the overlays above them.
 * Each panel keeps its state and its native events in its own store.
 */
export default function App() {
  const hasTerminals = useSessionStore((s) => s.sessions.length > 0);
  const viewMode = useSessionStore((s) => s.viewMode);
  const queueCount = useCommandQueueStore((s) => s.queue.length);
  const webcamRunning = useWebcamStore((s) => s.running);
  const webcamOpen = useOverlayStore((s) => s.open.webcam);

  useEffect(() => keepKeyboardHome(focusActiveTerminal, focusActiveTerminalNow), []);
  useEffect(installTooltips, []);
  useEffect(guardEmptyCopy, []);

  return (
    <>
      <div className="app-column">
        <div onMouseDown={keepKeyboard} className="app-top">
          <TopBar
            queueCount={queueCount}
            hasTerminals={hasTerminals}
            onCloseAll={closeAllTerminals}
            viewMode={viewMode}
            onToggleViewMode={toggleViewMode}
            onToggleQueue={() => toggleOverlay('queue')}
            onToggleVoice={() => toggleOverlay('voice')}
            onToggleFolders={() => toggleOverlay('folders')}
            onToggleRepos={() => toggleOverlay('repos')}
            onInsertText={insertText}
            onLaunchTool={runCommand}
            onShowToolSetup={showToolSetup}
            onToggleWebcam={() => toggleOverlay('webcam')}
            isWebcamStreaming={webcamRunning}
          />
          <TabBar onNewTerminal={showNewTerminal} />
        </div>
        <TerminalArea />
      </div>

      <VoiceAndQueueOverlays runCommand={runCommand} />
      {webcamOpen && <WebcamModal onClose={() => useOverlayStore.getState().close('webcam')} />}
      <ProjectOverlays runCommand={runCommand} />
      <NewTerminal />
      <RequestLog />
      <PhotoToastStack />
      <NoticeStack />
    </>
  );
}
