// A microphone and recorder a test drives: getUserMedia hands out streams whose tracks record
// whether they were stopped, and the recorder delivers FakeRecorder.chunks when it stops.
import { vi } from 'vitest';

export class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

export class FakeStream {
  tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
}

export class FakeRecorder extends EventTarget {
  static last: FakeRecorder | null = null;
  /** What the next recording delivers when it stops. */
  static chunks: Blob[] = [];
  state: 'inactive' | 'recording' = 'inactive';
  mimeType = 'audio/mp4';
  constructor(readonly stream: FakeStream) {
    super();
    FakeRecorder.last = this;
  }
  start() {
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    setTimeout(() => {
      for (const data of FakeRecorder.chunks) this.dispatchEvent(Object.assign(new Event('dataavailable'), { data }));
      this.dispatchEvent(new Event('stop'));
    });
  }
}

// jsdom's Blob has no arrayBuffer(); the page's web view does.
if (!Blob.prototype.arrayBuffer) {
  Blob.prototype.arrayBuffer = function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}

/** Installs the fakes in the page; undo with vi.unstubAllGlobals(). */
export function installFakeMicrophone() {
  const streams: FakeStream[] = [];
  const getUserMedia = vi.fn(async () => {
    const s = new FakeStream();
    streams.push(s);
    return s;
  });
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
  vi.stubGlobal('MediaRecorder', FakeRecorder);
  FakeRecorder.last = null;
  FakeRecorder.chunks = [new Blob([new Uint8Array([0, 1, 127, 128, 255])])];
  return { streams, getUserMedia };
}
