import { convertFileSrc } from '../bridge';
import { insertPath } from '../stores/terminalPanes';
import { usePhotoToastEvents, usePhotoToastStore, type ReceivedPhoto } from '../stores/usePhotoToastStore';
import { backgroundTop, colors } from '../theme';

export interface PhotoToastProps {
  photo: ReceivedPhoto;
  onInsert: (photo: ReceivedPhoto) => void;
  onDismiss: (id: number) => void;
}

export function PhotoToast({ photo, onInsert, onDismiss }: PhotoToastProps) {
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="photo-toast"
      onClick={() => onInsert(photo)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onInsert(photo);
      }}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '12px 16px',
        background: backgroundTop,
        border: '1px solid rgba(255,255,255,0.12)',
        borderRadius: 12,
        boxShadow: '0 8px 32px rgba(0,0,0,0.6)',
        animation: 'toast-in 0.3s ease',
        cursor: 'pointer',
      }}
    >
      <img
        src={convertFileSrc(photo.path)}
        alt=""
        style={{ width: 40, height: 40, objectFit: 'cover', borderRadius: 6, flexShrink: 0 }}
      />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 12, color: 'rgba(255,255,255,0.5)', fontWeight: 600 }}>Photo Received</div>
        <div
          style={{ fontSize: 13, color: colors.textPrimary, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
        >
          {photo.filename}
        </div>
        <div style={{ fontSize: 10, color: colors.accent }}>Click to paste path</div>
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={(e) => {
          e.stopPropagation();
          onDismiss(photo.id);
        }}
        style={{ fontSize: 16, lineHeight: 1, color: colors.textSecondary, padding: '0 4px', flexShrink: 0 }}
      >
        ×
      </button>
    </div>
  );
}

function insertPhoto(photo: ReceivedPhoto): void {
  insertPath(photo.path);
  usePhotoToastStore.getState().remove(photo.id);
}

/** The toasts of received photos, newest last; a click types the photo's path into the active terminal. */
export default function PhotoToastStack() {
  usePhotoToastEvents();
  const photos = usePhotoToastStore((s) => s.photos);
  if (photos.length === 0) return null;
  const { remove } = usePhotoToastStore.getState();
  return (
    <div
      style={{
        position: 'fixed',
        right: 24,
        bottom: 24,
        zIndex: 9999,
        display: 'flex',
        flexDirection: 'column',
        gap: 8,
        maxWidth: 320,
      }}
    >
      {photos.map((photo) => (
        <PhotoToast key={photo.id} photo={photo} onInsert={insertPhoto} onDismiss={remove} />
      ))}
    </div>
  );
}
