import { useLayoutEffect, useRef, type ReactNode } from 'react';
import { openModalLayer, tabStops } from '../browser/modal';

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


/**
 * The frame every dialog shares: a dimmed, blurred layer over the window with a panel centred
 * across it, a header with the title and a close mark "×", the body below it and the actions, if
 * any, under the body. The panel hangs from a fixed height rather than being centred top to
 * bottom, so a change of content (a recording that starts, a queue that empties) never moves the
 * header or the controls above the change; only the body scrolls. The dialog is modal:
 * the keyboard stays inside while it is open, and nothing behind it can be reached. A press on
 * the layer does nothing and no key closes it; only the dialog's own controls do. A dialog with a
 * field to type in marks it `data-main-field`: when the control that had the keyboard leaves the
 * dialog (a Send All button that goes with the emptied queue), the keyboard goes to that field.
 * When the dialog closes, the keyboard goes back to the active terminal.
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

  // Before the dialog is drawn, so that no key pressed as it shows reaches what is behind it.
  useLayoutEffect(() => {
    const layer = layerRef.current!;
    const close = openModalLayer(layer);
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
      className="dialog-layer"
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className="dialog-panel"
        style={{ maxWidth: width }}
      >
        <div className="dialog-head">
          <h2 className="dialog-title">
            {title}
            {titleMark !== undefined && (
              <span className="dialog-title-mark">{titleMark}</span>
            )}
            {subtitle !== undefined && (
              <span className="dialog-subtitle">{subtitle}</span>
            )}
          </h2>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="dialog-close"
          >
            ×
          </button>
        </div>
        <div
          ref={bodyRef}
          className="dialog-body"
        >
          {children}
        </div>
        {Boolean(footer) && (
          <div
            ref={footerRef}
            data-dialog-footer
            className="dialog-footer"
          >
            {footer}
          </div>
        )}
      </div>
    </div>
  );
}
