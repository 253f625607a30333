import { create } from 'zustand';
import { errorText } from '../bridge';
import {
  webcamConfigure,
  webcamDevices,
  webcamStart,
  webcamStatus,
  webcamStop,
  type DeviceInfo,
  type WebcamSettings,
} from '../bridge/commands';

/** The settings a configure call changes; members left out are not sent. */
export interface WebcamChange {
  videoDevice?: string;
  audioDevice?: string;
  resolution?: string;
  framerate?: number;
}

export const defaultWebcamSettings: WebcamSettings = {
  video_device: '0',
  audio_device: '0',
  resolution: '1280x720',
  framerate: 30,
};

interface WebcamState {
  /** The native streaming flag. */
  running: boolean;
  /** The companion server's MJPEG address, token included; empty while stopped. */
  streamUrl: string;
  settings: WebcamSettings;
  videoDevices: DeviceInfo[];
  audioDevices: DeviceInfo[];
  /** A device listing or a capture start is under way. */
  loading: boolean;
  /**
   * The text of the last failed action, until an action succeeds; or why the capture ended
   * before its first picture, as the native status reports it until the next start.
   */
  error: string | null;
  fetchStatus(): Promise<void>;
  fetchDevices(): Promise<void>;
  configure(change: WebcamChange): Promise<void>;
  startStream(): Promise<void>;
  stopStream(): Promise<void>;
}

/**
 * The native capture state as the webcam commands report it. Actions never throw: a failure is
 * kept in `error` as the native text.
 */
export const useWebcamStore = create<WebcamState>()((set) => ({
  running: false,
  streamUrl: '',
  settings: defaultWebcamSettings,
  videoDevices: [],
  audioDevices: [],
  loading: false,
  error: null,

  async fetchStatus() {
    try {
      const s = await webcamStatus();
      set({ running: s.running, streamUrl: s.streamUrl, settings: s.settings, error: s.stopReason ?? null });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },

  async fetchDevices() {
    set({ loading: true });
    try {
      const list = await webcamDevices();
      set({ videoDevices: list.videoDevices, audioDevices: list.audioDevices, loading: false, error: null });
    } catch (e) {
      set({ loading: false, error: errorText(e) });
    }
  },

  async configure(change) {
    try {
      const answer = await webcamConfigure({ ...change });
      set({ settings: answer.settings, error: null });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },

  async startStream() {
    set({ loading: true });
    try {
      await webcamStart();
      const s = await webcamStatus();
      set({ running: s.running, streamUrl: s.streamUrl, loading: false, error: s.stopReason ?? null });
    } catch (e) {
      set({ loading: false, error: errorText(e) });
    }
  },

  async stopStream() {
    try {
      await webcamStop();
      set({ running: false, streamUrl: '', error: null });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },
}));
