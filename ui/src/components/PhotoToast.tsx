import { convertFileSrc } from '../bridge';
import { insertPath } from '../stores/terminalPanes';
import { usePhotoToastEvents, usePhotoToastStore, type ReceivedPhoto } from '../stores/usePhotoToastStore';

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
      className="photo-toast"
    >
      <img src={convertFileSrc(photo.path)} alt="" className="photo-toast-thumbnail" />
      <div className="photo-toast-text">
        <div className="photo-toast-title">Photo Received</div>
        <div className="photo-toast-name">{photo.filename}</div>
        <div className="photo-toast-hint">Click to paste path</div>
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={(e) => {
          e.stopPropagation();
          onDismiss(photo.id);
        }}
        className="notice-dismiss"
      >
        ×
      </button>
    </div>
  );
}

const inserting = new Set<number>();

/** A photo whose path a terminal refused stays offered; one click types it at most once. */
function insertPhoto(photo: ReceivedPhoto): void {
  if (inserting.has(photo.id)) return;
  inserting.add(photo.id);
  void insertPath(photo.path).then((outcome) => {
    inserting.delete(photo.id);
    if (outcome !== 'refused') usePhotoToastStore.getState().remove(photo.id);
  });
}

/** The toasts of received photos, newest last; a click types the photo's path into the active terminal. */
export default function PhotoToastStack() {
  usePhotoToastEvents();
  const photos = usePhotoToastStore((s) => s.photos);
  if (photos.length === 0) return null;
  const { remove } = usePhotoToastStore.getState();
  return (
    <div className="photo-toast-stack">
      {photos.map((photo) => (
        <PhotoToast key={photo.id} photo={photo} onInsert={insertPhoto} onDismiss={remove} />
      ))}
    </div>
  );
}
