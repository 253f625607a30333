import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { formatLogTime } from '../lib/format';
import { SIDE_PANEL_VAR } from '../lib/modal';
import type { DebugLogEntry } from '../stores/useRequestLogStore';
import { colors } from '../theme';

export const methodColors: Record<string, string> = {
  GET: colors.accent,
  POST: colors.warning,
  DELETE: colors.danger,
  PUT: colors.success,
  PATCH: colors.success,
  OPTIONS: 'rgba(255,255,255,0.3)',
  HEAD: 'rgba(255,255,255,0.3)',
};

export function methodColor(method: string | undefined): string {
  return (method !== undefined && Object.prototype.hasOwnProperty.call(methodColors, method) && methodColors[method]) || colors.textSecondary;
}

const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));

/** One line of the copied log per entry, in the order the panel shows them. */
export function copyLine(entry: DebugLogEntry): string {
  const time = formatLogTime(entry.timestamp ?? 0);
  if (entry.type === 'system') return `${time} [SYSTEM] ${text(entry.message)}`;
  return [time, text(entry.source_ip), text(entry.method), text(entry.path), text(entry.status), entry.auth_ok === true ? 'auth' : 'noauth'].join(' ');
}

const rowBase: CSSProperties = { display: 'flex', gap: 8, padding: '3px 16px' };

export function DebugLogSystemRow({ entry }: { entry: DebugLogEntry }) {
  return (
    <div data-testid="log-row" style={{ ...rowBase, fontSize: 11, color: 'rgba(255,255,255,0.35)' }}>
      <span style={{ flexShrink: 0 }}>{formatLogTime(entry.timestamp ?? 0)}</span>
      <span style={{ color: 'rgba(255,255,255,0.25)', flexShrink: 0 }}>[SYSTEM]</span>
      <span style={{ overflowWrap: 'anywhere', minWidth: 0 }}>{text(entry.message)}</span>
    </div>
  );
}

export function DebugLogRequestRow({ entry }: { entry: DebugLogEntry }) {
  const status = typeof entry.status === 'number' ? entry.status : 0;
  const ok = status >= 200 && status <= 299;
  const ellipsis: CSSProperties = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };
  return (
    <div data-testid="log-row" style={{ ...rowBase, alignItems: 'center' }}>
      <span style={{ fontSize: 11, color: 'rgba(255,255,255,0.35)', width: 62, flexShrink: 0 }}>
        {formatLogTime(entry.timestamp ?? 0)}
      </span>
      <span style={{ fontSize: 11, color: 'rgba(255,255,255,0.5)', width: 100, flexShrink: 0, ...ellipsis }}>
        {text(entry.source_ip)}
      </span>
      <span
        data-testid="method-badge"
        style={{
          fontSize: 10,
          fontWeight: 700,
          color: colors.background,
          background: methodColor(entry.method),
          padding: '1px 5px',
          borderRadius: 3,
          width: 52,
          flexShrink: 0,
          textAlign: 'center',
        }}
      >
        {text(entry.method)}
      </span>
      <span style={{ fontSize: 12, color: colors.textPrimary, flex: 1, minWidth: 0, ...ellipsis }}>{text(entry.path)}</span>
      <span
        title={entry.auth_ok === true ? 'Authenticated' : 'No auth'}
        style={{ fontSize: 11, opacity: 0.6, flexShrink: 0 }}
      >
        {entry.auth_ok === true ? '\u{1F512}' : '\u{1F513}'}
      </span>
      <span
        data-testid="status"
        style={{
          fontSize: 11,
          fontWeight: 700,
          width: 28,
          flexShrink: 0,
          textAlign: 'right',
          color: ok ? colors.accent : colors.danger,
        }}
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

const outlined: CSSProperties = {
  border: '1px solid rgba(255,255,255,0.15)',
  borderRadius: 6,
  fontSize: 11,
  fontFamily: 'monospace',
  color: colors.textSecondary,
  padding: '3px 10px',
};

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
      style={{
        position: 'fixed',
        top: 0,
        right: 0,
        bottom: 0,
        width: LOG_PANEL_WIDTH,
        maxWidth: '100vw',
        // Above the page, below every dialog.
        zIndex: 40,
        display: 'flex',
        flexDirection: 'column',
        background: colors.background,
        borderLeft: '1px solid rgba(255,255,255,0.1)',
        animation: 'slide-in-right 0.2s ease-out',
      }}
    >
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'space-between',
          padding: '12px 16px',
          borderBottom: '1px solid rgba(255,255,255,0.1)',
        }}
      >
        <div style={{ display: 'flex', alignItems: 'baseline', gap: 8 }}>
          <span
            style={{ fontSize: 13, fontWeight: 700, fontFamily: 'monospace', color: colors.textPrimary, letterSpacing: 0.5 }}
          >
            DEBUG LOG
          </span>
          <span data-testid="log-count" style={{ fontSize: 11, fontFamily: 'monospace', color: colors.textSecondary }}>
            ({logs.length})
          </span>
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <button type="button" onClick={copy} style={{ ...outlined, color: copied ? colors.accent : colors.textSecondary }}>
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button type="button" onClick={onClear} style={outlined}>
            Clear
          </button>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            style={{ fontSize: 18, lineHeight: 1, color: colors.textSecondary, padding: '0 4px' }}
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
        style={{
          flex: 1,
          overflowY: 'auto',
          fontFamily: "'SF Mono', 'Fira Code', 'Cascadia Code', monospace",
          fontSize: 12,
          lineHeight: 1.6,
          padding: '8px 0',
        }}
      >
        {logs.length === 0 ? (
          <div style={{ textAlign: 'center', color: colors.textSecondary, paddingTop: 24 }}>Waiting for requests...</div>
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
