import { useEffect, useRef, useState, type ReactNode } from 'react';
import { openModalLayer, SIDE_PANEL_VAR, tabStops } from '../lib/modal';
import { focusActiveTerminal } from '../stores/terminalPanes';
import { colors } from '../theme';

export interface DialogFrameProps {
  title: string;
  /** A short line beside the title, in the secondary text colour. */
  subtitle?: string;
  /** A mark beside the title (a status dot, say). */
  titleMark?: ReactNode;
  onClose: () => void;
  children: ReactNode;
  /** The dialog's actions: kept in view under the body, which scrolls when the window is short. */
  footer?: ReactNode;
  /** The widest the panel grows, in pixels; it always keeps 16 px from the window's sides. */
  width?: number;
  /** Marks the layer for tests. */
  testId?: string;
}

/** How far below the window's top edge every dialog's panel begins. */
export const DIALOG_TOP = 'min(10vh, 96px)';

/**
 * The frame every dialog shares: a dimmed, blurred layer over the window with a panel centred
 * across it, a header with the title and a close mark "×", the body below it and the actions, if
 * any, under the body. The panel hangs from a fixed height rather than being centred top to
 * bottom, so a change of content (a recording that starts, a queue that empties) never moves the
 * header or the controls above the change; only the body scrolls. The dialog is modal:
 * the keyboard stays inside while it is open, and nothing behind it can be reached. A press on
 * the layer does nothing and no key closes it; only the dialog's own controls do. When it
 * closes, the keyboard goes back to the active terminal.
 */
export default function DialogFrame({
  title,
  subtitle,
  titleMark,
  onClose,
  children,
  footer,
  width = 512,
  testId,
}: DialogFrameProps) {
  const layerRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const footerRef = useRef<HTMLDivElement>(null);
  const [closeHover, setCloseHover] = useState(false);

  useEffect(() => {
    const layer = layerRef.current!;
    const close = openModalLayer(layer, focusActiveTerminal);
    // The dialog's own content may already have put the focus where it wants it (a name field).
    if (!layer.contains(document.activeElement)) {
      const stops = [...tabStops(bodyRef.current!), ...(footerRef.current ? tabStops(footerRef.current) : [])];
      (stops[0] ?? panelRef.current!).focus();
    }
    return close;
  }, []);

  return (
    <div
      ref={layerRef}
      data-testid={testId}
      data-dialog-layer
      // Focusable itself, so a press on the layer keeps the keyboard in the dialog.
      tabIndex={-1}
      style={{
        position: 'fixed',
        inset: 0,
        // A side panel that stays in use beside dialogs (the request log) keeps its strip.
        right: `var(${SIDE_PANEL_VAR}, 0px)`,
        zIndex: 50,
        display: 'flex',
        alignItems: 'flex-start',
        justifyContent: 'center',
        padding: `${DIALOG_TOP} 16px 16px`,
        background: 'rgba(0, 0, 0, 0.6)',
        backdropFilter: 'blur(8px)',
        WebkitBackdropFilter: 'blur(8px)',
        outline: 'none',
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        style={{
          width: '100%',
          maxWidth: width,
          maxHeight: '100%',
          display: 'flex',
          flexDirection: 'column',
          borderRadius: 16,
          border: '1px solid rgba(255, 255, 255, 0.1)',
          background: colors.background,
          color: colors.textPrimary,
          overflow: 'hidden',
          outline: 'none',
        }}
      >
        <div
          style={{
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'space-between',
            flexShrink: 0,
            padding: '12px 20px',
            borderBottom: '1px solid rgba(255, 255, 255, 0.1)',
          }}
        >
          <h2 style={{ fontSize: 14, fontWeight: 600, color: colors.textPrimary }}>
            {title}
            {titleMark !== undefined && (
              <span style={{ display: 'inline-flex', marginLeft: 8, verticalAlign: 'middle' }}>{titleMark}</span>
            )}
            {subtitle !== undefined && (
              <span style={{ marginLeft: 8, fontSize: 12, fontWeight: 400, color: colors.textSecondary }}>{subtitle}</span>
            )}
          </h2>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            onMouseEnter={() => setCloseHover(true)}
            onMouseLeave={() => setCloseHover(false)}
            style={{
              fontSize: 18,
              lineHeight: 1,
              padding: '0 2px',
              color: closeHover ? 'rgba(255, 255, 255, 0.8)' : 'rgba(255, 255, 255, 0.4)',
            }}
          >
            ×
          </button>
        </div>
        <div
          ref={bodyRef}
          style={{
            display: 'flex',
            flexDirection: 'column',
            gap: 16,
            padding: '16px 20px',
            flex: '1 1 auto',
            minHeight: 0,
            overflowY: 'auto',
          }}
        >
          {children}
        </div>
        {Boolean(footer) && (
          <div
            ref={footerRef}
            data-dialog-footer
            style={{ display: 'flex', flexDirection: 'column', gap: 8, flexShrink: 0, padding: '0 20px 16px' }}
          >
            {footer}
          </div>
        )}
      </div>
    </div>
  );
}
