import { beforeEach, describe, expect, it } from 'vitest';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { defaultWebcamSettings, useWebcamStore } from './useWebcamStore';

let native: ReturnType<typeof installFakeCommands>;
const store = useWebcamStore;
const status = (running: boolean, streamUrl = running ? 'http://10.0.0.5:3002/stream?token=t' : '') => ({
  localIp: '10.0.0.5',
  port: 3002,
  running,
  settings: { video_device: '1', audio_device: '0', resolution: '640x480', framerate: 15 },
  streamUrl,
  token: 't',
});

beforeEach(() => {
  native = installFakeCommands();
  store.setState(store.getInitialState(), true);
  native.handle('webcam_status', status(false));
});

describe('useWebcamStore', () => {
  it('starts empty with the default settings', () => {
    const s = store.getState();
    expect([s.running, s.streamUrl, s.settings, s.videoDevices, s.loading, s.error]).toEqual([
      false,
      '',
      defaultWebcamSettings,
      [],
      false,
      null,
    ]);
  });

  it('fetchStatus takes running, the address and the settings; a failure keeps them', async () => {
    native.handle('webcam_status', status(true));
    await store.getState().fetchStatus();
    expect(store.getState()).toMatchObject({
      running: true,
      streamUrl: 'http://10.0.0.5:3002/stream?token=t',
      settings: { video_device: '1', framerate: 15 },
      error: null,
    });
    native.handle('webcam_status', () => Promise.reject('the bridge went away'));
    await store.getState().fetchStatus();
    expect(store.getState()).toMatchObject({ running: true, error: 'the bridge went away' });
  });

  it('a capture that ended before its first picture shows its reason until a start clears it', async () => {
    const reason = 'The camera stopped before its first picture: /dev/video0: Device or resource busy';
    native.handle('webcam_status', { ...status(false), stopReason: reason });
    await store.getState().fetchStatus();
    expect(store.getState()).toMatchObject({ running: false, error: reason });
    native.handle('webcam_start', { status: 'started' });
    native.handle('webcam_status', status(true));
    await store.getState().startStream();
    expect(store.getState()).toMatchObject({ running: true, error: null });
  });

  it('fetchDevices is loading until the listing answers', async () => {
    const listing = deferred<unknown>();
    native.handle('webcam_devices', () => listing.promise);
    const done = store.getState().fetchDevices();
    expect(store.getState().loading).toBe(true);
    listing.resolve({ videoDevices: [{ index: '0', name: 'Cam' }], audioDevices: [{ index: '3', name: 'Mic' }] });
    await done;
    expect(store.getState()).toMatchObject({
      videoDevices: [{ index: '0', name: 'Cam' }],
      audioDevices: [{ index: '3', name: 'Mic' }],
      loading: false,
    });

    store.setState({ error: 'old' });
    native.handle('webcam_devices', () => Promise.reject('Failed to run ffmpeg: No such file or directory'));
    await store.getState().fetchDevices();
    expect(store.getState()).toMatchObject({ loading: false, error: 'Failed to run ffmpeg: No such file or directory' });
    expect(store.getState().videoDevices).toHaveLength(1);
  });

  it('configure sends only the members of the change and takes the answer', async () => {
    const settings = { video_device: '0', audio_device: '0', resolution: '1280x720', framerate: 60 };
    native.handle('webcam_configure', { settings, status: 'ok' });
    store.setState({ error: 'earlier failure' });
    await store.getState().configure({ framerate: 60 });
    expect(native.calls('webcam_configure').at(-1)!.args).toStrictEqual({ framerate: 60 });
    expect(store.getState()).toMatchObject({ settings, error: null });

    native.handle('webcam_configure', () => Promise.reject('Failed to write temp file: No space left on device'));
    await store.getState().configure({ videoDevice: '2', resolution: '640x480' });
    expect(native.calls('webcam_configure').at(-1)!.args).toStrictEqual({ videoDevice: '2', resolution: '640x480' });
    expect(store.getState()).toMatchObject({ settings, error: 'Failed to write temp file: No space left on device' });
  });

  it('startStream asks for the status after the start and is loading until both answered', async () => {
    const started = deferred<unknown>();
    native.handle('webcam_start', () => started.promise);
    native.handle('webcam_status', status(true));
    const done = store.getState().startStream();
    expect(store.getState().loading).toBe(true);
    expect(native.calls('webcam_status')).toHaveLength(0);
    started.resolve({ status: 'started' });
    await done;
    expect(native.calls().map((c) => c.cmd)).toEqual(['webcam_start', 'webcam_status']);
    expect(store.getState()).toMatchObject({
      running: true,
      streamUrl: 'http://10.0.0.5:3002/stream?token=t',
      loading: false,
      error: null,
    });
    expect(store.getState().settings).toEqual(defaultWebcamSettings);
  });

  it('a start that fails leaves the stream stopped and shows why', async () => {
    native.handle('webcam_start', () => Promise.reject('Failed to spawn ffmpeg: No such file or directory'));
    await store.getState().startStream();
    expect(store.getState()).toMatchObject({
      running: false,
      loading: false,
      error: 'Failed to spawn ffmpeg: No such file or directory',
    });
  });

  it('stopStream forgets the address', async () => {
    native.handle('webcam_stop', { status: 'stopped' });
    store.setState({ running: true, streamUrl: 'http://x/stream', error: 'e' });
    await store.getState().stopStream();
    expect(store.getState()).toMatchObject({ running: false, streamUrl: '', error: null });
  });
});
