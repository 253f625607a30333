import { useNoticeStore } from '../stores/useNoticeStore';
import { backgroundTop, colors } from '../theme';

/** The shell's notices, newest last, in the corner across from the photo toasts. */
export default function NoticeStack() {
  const notices = useNoticeStore((s) => s.notices);
  if (notices.length === 0) return null;
  const { dismiss } = useNoticeStore.getState();
  return (
    <div
      role="status"
      aria-live="polite"
      style={{ position: 'fixed', left: 24, bottom: 24, zIndex: 10001, display: 'flex', flexDirection: 'column', gap: 8, maxWidth: 420 }}
    >
      {notices.map((n) => (
        <div
          key={n.id}
          data-testid="notice"
          style={{
            display: 'flex',
            alignItems: 'flex-start',
            gap: 12,
            padding: '10px 14px',
            background: backgroundTop,
            border: '1px solid rgba(255,255,255,0.12)',
            borderRadius: 10,
            boxShadow: '0 8px 32px rgba(0,0,0,0.6)',
            animation: 'toast-in 0.3s ease',
            color: colors.textPrimary,
            fontSize: 13,
            overflowWrap: 'anywhere',
          }}
        >
          <span style={{ flex: 1 }}>{n.text}</span>
          <button
            type="button"
            aria-label="Dismiss"
            onClick={() => dismiss(n.id)}
            style={{ fontSize: 16, lineHeight: 1, color: colors.textSecondary, padding: '0 4px', flexShrink: 0 }}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
