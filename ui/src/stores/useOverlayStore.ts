import { create } from 'zustand';
import type { AiTool } from '../lib/aiTools';

/** The overlays the top bar opens; each has its own flag and any number may be open at once. */
export type OverlayName = 'voice' | 'queue' | 'webcam' | 'repos' | 'folders';

interface OverlayState {
  open: Record<OverlayName, boolean>;
  /** The tool whose install guide is shown, if any. */
  toolSetup: AiTool | null;
  toggle(name: OverlayName): void;
  close(name: OverlayName): void;
  showToolSetup(tool: AiTool): void;
  closeToolSetup(): void;
}

export const useOverlayStore = create<OverlayState>()((set) => ({
  open: { voice: false, queue: false, webcam: false, repos: false, folders: false },
  toolSetup: null,
  toggle: (name) => set((s) => ({ open: { ...s.open, [name]: !s.open[name] } })),
  close: (name) => set((s) => ({ open: { ...s.open, [name]: false } })),
  showToolSetup: (tool) => set({ toolSetup: tool }),
  closeToolSetup: () => set({ toolSetup: null }),
}));
