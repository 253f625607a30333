import { folderName } from '../lib/format';
import { useNewTerminalEvents, useNewTerminalStore } from '../stores/useNewTerminalStore';
import { useSessionStore } from '../stores/useSessionStore';
import NewTerminalDialog from './NewTerminalDialog';

/** The New Terminal dialog while it is open; a confirmed name becomes a terminal in the pending folder. */
export default function NewTerminal() {
  useNewTerminalEvents();
  const open = useNewTerminalStore((s) => s.open);
  const pendingFolder = useNewTerminalStore((s) => s.pendingFolder);
  if (!open) return null;
  return (
    <NewTerminalDialog
      onConfirm={(title) => {
        const folder = useNewTerminalStore.getState().pendingFolder;
        useSessionStore.getState().createSession(title, folder ?? undefined);
      }}
      onClose={() => useNewTerminalStore.getState().hide()}
      defaultName={pendingFolder !== null ? folderName(pendingFolder) : undefined}
    />
  );
}
