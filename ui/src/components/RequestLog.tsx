import { useRequestLogEvents, useRequestLogStore } from '../stores/useRequestLogStore';
import DebugLogPanel from './DebugLogPanel';

/** The request-log panel while it is open; the log itself is collected all the time. */
export default function RequestLog() {
  useRequestLogEvents();
  const open = useRequestLogStore((s) => s.open);
  const entries = useRequestLogStore((s) => s.entries);
  if (!open) return null;
  const { close, clear } = useRequestLogStore.getState();
  return <DebugLogPanel logs={entries} onClose={close} onClear={clear} />;
}
