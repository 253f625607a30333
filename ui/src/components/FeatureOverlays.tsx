import { sendAllToActive } from '../stores/terminalPanes';
import { useCommandQueueStore } from '../stores/useCommandQueueStore';
import { useOverlayStore } from '../stores/useOverlayStore';
import CommandQueueModal from './CommandQueueModal';
import ProjectsModal from './ProjectsModal';
import StarterProjectsModal from './StarterProjectsModal';
import ToolSetupModal from './ToolSetupModal';
import VoiceCommandModal from './VoiceCommandModal';

export interface FeatureOverlaysProps {
  /** Resolves to whether the command ran. */
  runCommand: (command: string) => Promise<boolean>;
}

const addToQueue = (command: string) => useCommandQueueStore.getState().addToQueue(command);
const close = useOverlayStore.getState().close;

/** The overlays the top bar's feature buttons open, each shown while its flag is set. */
export function VoiceAndQueueOverlays({ runCommand }: FeatureOverlaysProps) {
  const open = useOverlayStore((s) => s.open);
  const tool = useOverlayStore((s) => s.toolSetup);
  return (
    <>
      {open.voice && <VoiceCommandModal onConfirm={runCommand} onQueue={addToQueue} onClose={() => close('voice')} />}
      {open.queue && (
        <CommandQueueModal onSend={runCommand} onSendAll={sendAllToActive} onClose={() => close('queue')} />
      )}
      {tool && (
        <ToolSetupModal
          tool={tool}
          onRunInTerminal={runCommand}
          onClose={() => useOverlayStore.getState().closeToolSetup()}
        />
      )}
    </>
  );
}

export function ProjectOverlays({ runCommand }: FeatureOverlaysProps) {
  const open = useOverlayStore((s) => s.open);
  return (
    <>
      {open.repos && <StarterProjectsModal onSelectRepo={runCommand} onClose={() => close('repos')} />}
      {open.folders && <ProjectsModal onSelectFolder={runCommand} onClose={() => close('folders')} />}
    </>
  );
}
