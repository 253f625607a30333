import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { backgroundTop, colors } from '../theme';

export interface DialogFrameProps {
  title: string;
  /** A short line beside the title, in the secondary text colour. */
  subtitle?: string;
  onClose: () => void;
  children: ReactNode;
  /** Card width in pixels; the card never grows past the window. */
  width?: number;
  /** Test hook and accessible name for the dialog element. */
  testId?: string;
}

/**
 * The frame every modal dialog shares: a dimmed backdrop over the window, a centred card with a
 * title and a close control. Escape and a press on the backdrop close it.
 */
export default function DialogFrame({ title, subtitle, onClose, children, width = 440, testId }: DialogFrameProps) {
  const onCloseRef = useRef(onClose);
  useLayoutEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCloseRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 1000,
        background: 'rgba(0, 0, 0, 0.6)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        data-testid={testId}
        style={{
          width,
          maxWidth: 'calc(100vw - 32px)',
          maxHeight: 'calc(100vh - 32px)',
          display: 'flex',
          flexDirection: 'column',
          background: backgroundTop,
          border: '1px solid rgba(255, 255, 255, 0.1)',
          borderRadius: 16,
          boxShadow: '0 16px 48px rgba(0, 0, 0, 0.6)',
          color: colors.textPrimary,
          overflow: 'hidden',
        }}
      >
        <div
          style={{
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'space-between',
            padding: '14px 18px',
            borderBottom: '1px solid rgba(255, 255, 255, 0.08)',
          }}
        >
          <h2 style={{ fontSize: 15, fontWeight: 600 }}>
            {title}
            {subtitle !== undefined && (
              <span style={{ marginLeft: 8, fontSize: 12, fontWeight: 400, color: colors.textSecondary }}>{subtitle}</span>
            )}
          </h2>
          <button
            type="button"
            aria-label="Close"
            title="Close"
            onClick={onClose}
            style={{ fontSize: 18, lineHeight: 1, color: colors.textSecondary, padding: '2px 6px' }}
          >
            ×
          </button>
        </div>
        <div style={{ padding: 18, overflowY: 'auto' }}>{children}</div>
      </div>
    </div>
  );
}
