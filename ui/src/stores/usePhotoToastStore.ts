// Toasts for photos the phone sent: each shows for a while, or until clicked or dismissed.
import { useEffect } from 'react';
import { create } from 'zustand';
import { onFileReceived, type ReceivedFile } from '../bridge/events';

export interface ReceivedPhoto extends ReceivedFile {
  /** From a counter that starts at 1 for each page load. */
  id: number;
}

export const TOAST_LIFETIME_MS = 8000;

interface PhotoToastState {
  photos: ReceivedPhoto[];
  add(file: ReceivedFile): void;
  remove(id: number): void;
}

let nextId = 1;

export const usePhotoToastStore = create<PhotoToastState>()((set, get) => ({
  photos: [],
  add(file) {
    const photo: ReceivedPhoto = { id: nextId++, filename: file.filename, path: file.path };
    set((s) => ({ photos: [...s.photos, photo] }));
    // Tied to this toast's id, so a timer that fires after it is gone changes nothing.
    setTimeout(() => get().remove(photo.id), TOAST_LIFETIME_MS);
  },
  remove(id) {
    if (!get().photos.some((p) => p.id === id)) return;
    set((s) => ({ photos: s.photos.filter((p) => p.id !== id) }));
  },
}));

export function usePhotoToastEvents(): void {
  useEffect(() => onFileReceived((file) => usePhotoToastStore.getState().add(file)), []);
}
