import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WhepViewer } from './whep';

const ENDPOINT = 'http://localhost:8889/cam/whep';

class FakePeer {
  static made: FakePeer[] = [];
  ontrack: ((e: { streams: unknown[] }) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  iceGatheringState = 'new';
  iceConnectionState = 'new';
  connectionState = 'new';
  localDescription: { type: string; sdp: string } | null = null;
  remote: { type: string; sdp: string } | null = null;
  transceivers: [string, unknown][] = [];
  closed = false;
  private listeners = new Set<() => void>();
  constructor(...args: unknown[]) {
    expect(args).toEqual([]);
    FakePeer.made.push(this);
  }
  addTransceiver(kind: string, init: unknown) {
    this.transceivers.push([kind, init]);
  }
  async createOffer() {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription(d: { type: string; sdp: string }) {
    this.localDescription = d;
  }
  async setRemoteDescription(d: { type: string; sdp: string }) {
    this.remote = d;
  }
  addEventListener(_: string, fn: () => void) {
    this.listeners.add(fn);
  }
  removeEventListener(_: string, fn: () => void) {
    this.listeners.delete(fn);
  }
  close() {
    this.closed = true;
  }
  finishGathering() {
    this.iceGatheringState = 'complete';
    for (const fn of [...this.listeners]) fn();
  }
}

function setup(answer: () => Response = () => new Response('v=0 answer', { status: 201, headers: { Location: 'whep/s1' } })) {
  const fetch = vi.fn(async (_url: string, init: RequestInit) => (init.method === 'POST' ? answer() : new Response(null)));
  const events: string[] = [];
  const viewer = new WhepViewer(
    { endpoint: ENDPOINT, fetch: fetch as unknown as typeof globalThis.fetch },
    {
      onConnecting: (c) => events.push(c ? 'connecting' : 'not connecting'),
      onStream: (s) => events.push(s === null ? 'no picture' : `picture ${String(s)}`),
    },
  );
  const posts = () => fetch.mock.calls.filter(([, init]) => init.method === 'POST');
  return { viewer, fetch, events, posts };
}

/** Lets the attempt run through its awaits. */
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  FakePeer.made = [];
  vi.stubGlobal('RTCPeerConnection', FakePeer);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('WhepViewer', () => {
  it('offers to receive video then audio, posts the offer once gathered and takes the answer', async () => {
    const { viewer, fetch, events, posts } = setup();
    void viewer.connect();
    await flush();
    const pc = FakePeer.made[0];
    expect(pc.transceivers).toEqual([
      ['video', { direction: 'recvonly' }],
      ['audio', { direction: 'recvonly' }],
    ]);
    expect(posts()).toHaveLength(0);
    pc.finishGathering();
    await flush();
    expect(posts()).toEqual([
      [ENDPOINT, { method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: 'v=0 offer' }],
    ]);
    expect(pc.remote).toEqual({ type: 'answer', sdp: 'v=0 answer' });
    pc.ontrack!({ streams: ['S'] });
    expect(events).toEqual(['connecting', 'picture S', 'not connecting']);

    viewer.close();
    expect(pc.closed).toBe(true);
    expect(fetch).toHaveBeenLastCalledWith('http://localhost:8889/cam/whep/s1', { method: 'DELETE' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakePeer.made).toHaveLength(1);
  });

  it('posts after 3000 ms of gathering at the latest', async () => {
    const { viewer, posts } = setup();
    void viewer.connect();
    await vi.advanceTimersByTimeAsync(2999);
    expect(posts()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(posts()).toHaveLength(1);
  });

  it('a refused offer is retried 3000 ms later on a new connection, silently', async () => {
    const { viewer, events, posts } = setup(() => new Response('no such path', { status: 404 }));
    void viewer.connect();
    await flush();
    FakePeer.made[0].finishGathering();
    await flush();
    expect(events).toEqual(['connecting', 'not connecting', 'no picture']);
    expect(viewer.pending).toBe(true);
    await vi.advanceTimersByTimeAsync(2999);
    expect(FakePeer.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakePeer.made).toHaveLength(2);
    expect(FakePeer.made[0].closed).toBe(true);
    FakePeer.made[1].finishGathering();
    await flush();
    expect(posts()).toHaveLength(2);
    viewer.close();
  });

  it('a connection that breaks is tried again after 2000 ms, once however it breaks', async () => {
    const { viewer, events } = setup();
    void viewer.connect();
    await flush();
    const pc = FakePeer.made[0];
    pc.finishGathering();
    await flush();
    pc.ontrack!({ streams: ['S'] });
    pc.iceConnectionState = 'disconnected';
    pc.oniceconnectionstatechange!();
    pc.connectionState = 'failed';
    pc.onconnectionstatechange!();
    expect(events.slice(-2)).toEqual(['no picture', 'no picture']);
    await vi.advanceTimersByTimeAsync(1999);
    expect(FakePeer.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakePeer.made).toHaveLength(2);
    viewer.close();
  });

  it('closed while it gathers, the attempt stops: no offer, no retry', async () => {
    const { viewer, posts } = setup();
    void viewer.connect();
    await flush();
    viewer.close();
    expect(FakePeer.made[0].closed).toBe(true);
    FakePeer.made[0].finishGathering();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(posts()).toHaveLength(0);
    expect(FakePeer.made).toHaveLength(1);
    expect(viewer.pending).toBe(false);
  });

  it('without WebRTC it keeps trying every 3000 ms', async () => {
    vi.stubGlobal('RTCPeerConnection', undefined);
    const { viewer, events } = setup();
    await viewer.connect();
    expect(events).toEqual(['connecting', 'not connecting', 'no picture']);
    expect(viewer.pending).toBe(true);
    viewer.close();
    expect(viewer.pending).toBe(false);
  });
});
