import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { formatLogTime } from '../lib/format';
import { SIDE_PANEL_VAR } from '../browser/modal';
import type { DebugLogEntry } from '../stores/useRequestLogStore';

const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));

/** One line of the copied log per entry, in the order the panel shows them. */
export function copyLine(entry: DebugLogEntry): string {
  const time = formatLogTime(entry.timestamp ?? 0);
  if (entry.type === 'system') return `${time} [SYSTEM] ${text(entry.message)}`;
  return [time, text(entry.source_ip), text(entry.method), text(entry.path), text(entry.status), entry.auth_ok === true ? 'auth' : 'noauth'].join(' ');
}

export function DebugLogSystemRow({ entry }: { entry: DebugLogEntry }) {
  return (
    <div data-testid="log-row" className="log-row is-system">
      <span className="log-fixed">{formatLogTime(entry.timestamp ?? 0)}</span>
      <span className="log-system-tag">[SYSTEM]</span>
      <span className="log-message">{text(entry.message)}</span>
    </div>
  );
}

export function DebugLogRequestRow({ entry }: { entry: DebugLogEntry }) {
  const status = typeof entry.status === 'number' ? entry.status : 0;
  const ok = status >= 200 && status <= 299;
  const auth = entry.auth_ok === true ? 'Authenticated' : 'No auth';
  return (
    <div data-testid="log-row" className="log-row is-request">
      <span className="log-time">{formatLogTime(entry.timestamp ?? 0)}</span>
      <span className="log-ip">{text(entry.source_ip)}</span>
      <span
        data-testid="method-badge"
        data-method={text(entry.method)}
        className="log-method"
      >
        {text(entry.method)}
      </span>
      <span className="log-path">{text(entry.path)}</span>
      <span role="img" aria-label={auth} data-tooltip={auth} className="log-auth">
        {entry.auth_ok === true ? '\u{1F512}' : '\u{1F513}'}
      </span>
      <span
        data-testid="status"
        className={ok ? 'log-status is-ok' : 'log-status'}
      >
        {text(entry.status)}
      </span>
    </div>
  );
}

export const LOG_PANEL_WIDTH = 520;

export interface DebugLogPanelProps {
  logs: DebugLogEntry[];
  onClose: () => void;
  onClear: () => void;
}

export default function DebugLogPanel({ logs, onClose, onClear }: DebugLogPanelProps) {
  const [copied, setCopied] = useState(false);
  const stickToBottom = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();

  // Follows every new entry, also once the log is full and its length no longer changes. The
  // jump is immediate: a smooth scroll still under way when the next entries arrive would read
  // as the user having scrolled up, and following would stop.
  const newest = logs.length > 0 ? logs[logs.length - 1].id : null;
  useLayoutEffect(() => {
    const list = listRef.current;
    if (list && stickToBottom.current) list.scrollTop = list.scrollHeight;
  }, [newest]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  // The panel is no dialog: it stays in use beside one, and dialogs keep clear of its strip.
  useLayoutEffect(() => {
    const root = document.documentElement.style;
    root.setProperty(SIDE_PANEL_VAR, `min(${LOG_PANEL_WIDTH}px, 100vw)`);
    return () => {
      root.removeProperty(SIDE_PANEL_VAR);
    };
  }, []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(logs.map(copyLine).join('\n'));
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), 1500);
  };

  return (
    <div
      data-testid="debug-log-panel"
      data-beside-dialogs
      className="log-panel"
      style={{ width: LOG_PANEL_WIDTH }}
    >
      <div className="log-head">
        <div className="log-heading">
          <span className="log-title">DEBUG LOG</span>
          <span data-testid="log-count" className="log-count">
            ({logs.length})
          </span>
        </div>
        <div className="log-tools">
          <button type="button" onClick={copy} className={copied ? 'log-tool is-done' : 'log-tool'}>
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button type="button" onClick={onClear} className="log-tool">
            Clear
          </button>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="log-close"
          >
            ×
          </button>
        </div>
      </div>
      <div
        ref={listRef}
        data-testid="log-list"
        onScroll={(e) => {
          const el = e.currentTarget;
          stickToBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        }}
        className="log-list"
      >
        {logs.length === 0 ? (
          <div className="log-waiting">Waiting for requests...</div>
        ) : (
          <>
            {logs.map((entry) =>
              entry.type === 'system' ? (
                <DebugLogSystemRow key={entry.id} entry={entry} />
              ) : (
                <DebugLogRequestRow key={entry.id} entry={entry} />
              ),
            )}
            <div />
          </>
        )}
      </div>
    </div>
  );
}
