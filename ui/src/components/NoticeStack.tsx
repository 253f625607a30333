import { useNoticeStore } from '../stores/useNoticeStore';

/** The shell's notices, newest last, in the corner across from the photo toasts. */
export default function NoticeStack() {
  const notices = useNoticeStore((s) => s.notices);
  if (notices.length === 0) return null;
  const { dismiss } = useNoticeStore.getState();
  return (
    <div
      role="status"
      aria-live="polite"
      className="notice-stack"
    >
      {notices.map((n) => (
        <div
          key={n.id}
          data-testid="notice"
          className="notice"
        >
          <span className="notice-text">{n.text}</span>
          <button
            type="button"
            aria-label="Dismiss"
            onClick={() => dismiss(n.id)}
            className="notice-dismiss"
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
