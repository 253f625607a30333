// The webcam preview's WebRTC viewer: offers to receive video and audio from a WHEP endpoint on
// this machine and retries for as long as it is open (2 s after a connection breaks, 3 s after
// an attempt fails). At most one attempt is pending; once closed, nothing is attempted again.

export interface WhepCallbacks {
  /** An attempt started (true) or ended without a picture (false). */
  onConnecting(connecting: boolean): void;
  /** The picture arrived (a stream) or was lost (null). */
  onStream(stream: MediaStream | null): void;
}

export interface WhepOptions {
  endpoint: string;
  retryAfterBreakMs?: number;
  retryAfterFailureMs?: number;
  /** The longest wait for ICE gathering before the offer goes out as it is. */
  gatheringLimitMs?: number;
  fetch?: typeof fetch;
}

export class WhepViewer {
  private pc: RTCPeerConnection | null = null;
  private resource: string | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private readonly endpoint: string;
  private readonly breakMs: number;
  private readonly failMs: number;
  private readonly gatherMs: number;
  private readonly fetch: typeof fetch;

  constructor(options: WhepOptions, private readonly cb: WhepCallbacks) {
    this.endpoint = options.endpoint;
    this.breakMs = options.retryAfterBreakMs ?? 2000;
    this.failMs = options.retryAfterFailureMs ?? 3000;
    this.gatherMs = options.gatheringLimitMs ?? 3000;
    this.fetch = options.fetch ?? ((...a) => fetch(...a));
  }

  /** One attempt. Failures are not reported; the next attempt follows. */
  async connect(): Promise<void> {
    if (this.closed) return;
    this.cb.onConnecting(true);
    let pc: RTCPeerConnection | null = null;
    try {
      this.dropConnection();
      pc = new RTCPeerConnection();
      this.pc = pc;
      const mine = pc;
      pc.ontrack = (e) => {
        if (this.pc !== mine || e.streams.length === 0) return;
        this.cb.onStream(e.streams[0]);
        this.cb.onConnecting(false);
      };
      const broken = () => {
        if (this.pc !== mine) return;
        this.cb.onStream(null);
        this.schedule(this.breakMs);
      };
      pc.oniceconnectionstatechange = () => {
        if (mine.iceConnectionState === 'failed' || mine.iceConnectionState === 'disconnected') broken();
      };
      pc.onconnectionstatechange = () => {
        if (mine.connectionState === 'failed') broken();
      };
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      await this.gathered(pc);
      this.checkOpen(pc);
      const res = await this.fetch(this.endpoint, {
        method: 'POST',
        headers: { 'Content-Type': 'application/sdp' },
        body: pc.localDescription?.sdp ?? '',
      });
      this.checkOpen(pc);
      if (!res.ok) throw new Error(`WHEP ${res.status}`);
      const location = res.headers.get('Location');
      this.resource = location === null ? null : new URL(location, this.endpoint).href;
      const sdp = await res.text();
      this.checkOpen(pc);
      await pc.setRemoteDescription({ type: 'answer', sdp });
    } catch {
      if (this.closed || (pc !== null && this.pc !== pc)) return;
      this.cb.onConnecting(false);
      this.cb.onStream(null);
      this.schedule(this.failMs);
    }
  }

  /** Ends the preview: no further attempt, the WHEP session deleted, the connection closed. */
  close(): void {
    this.closed = true;
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    if (this.resource !== null) this.fetch(this.resource, { method: 'DELETE' }).catch(() => {});
    this.resource = null;
    this.dropConnection();
  }

  /** Whether an attempt is waiting to start. */
  get pending(): boolean {
    return this.retry !== null;
  }

  private schedule(ms: number) {
    if (this.closed) return;
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = setTimeout(() => {
      this.retry = null;
      void this.connect();
    }, ms);
  }

  private dropConnection() {
    const pc = this.pc;
    this.pc = null;
    pc?.close();
  }

  // An attempt that outlived its preview (or was replaced) stops where it is.
  private checkOpen(pc: RTCPeerConnection) {
    if (this.closed || this.pc !== pc) throw new Error('superseded');
  }

  private gathered(pc: RTCPeerConnection): Promise<void> {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        pc.removeEventListener('icegatheringstatechange', onChange);
        resolve();
      };
      const onChange = () => {
        if (pc.iceGatheringState === 'complete') done();
      };
      const timer = setTimeout(done, this.gatherMs);
      pc.addEventListener('icegatheringstatechange', onChange);
    });
  }
}
