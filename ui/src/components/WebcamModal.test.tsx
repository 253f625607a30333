import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useWebcamStore } from '../stores/useWebcamStore';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { button, cleanup, click, render, settle } from '../testing/render';
import { fakeWebcamStatus } from '../testing/fakeWebcamStatus';
import { colors } from '../theme';
import WebcamModal from './WebcamModal';

let native: ReturnType<typeof installFakeCommands>;
const STREAM = 'http://10.0.0.5:3002/stream?token=abc';
// The stopped status still carries an address: the panel goes by `running`, not by the address.
const status = (running: boolean) => fakeWebcamStatus(STREAM, running, true);

beforeEach(() => {
  native = installFakeCommands();
  useWebcamStore.setState(useWebcamStore.getInitialState(), true);
  native.handle('webcam_status', status(false));
  native.handle('webcam_devices', { videoDevices: [], audioDevices: [] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function open() {
  const onClose = vi.fn();
  const view = render(<WebcamModal onClose={onClose} />);
  const text = () => view.container.textContent ?? '';
  const preview = () => view.container.querySelector('[data-testid="webcam-preview"]')!;
  const selects = () => [...view.container.querySelectorAll('select')];
  return { ...view, onClose, text, preview, selects };
}

describe('WebcamModal', () => {
  it('opens on a stopped capture: status and devices asked once, nothing to show or copy', async () => {
    const m = open();
    await settle();
    expect(native.calls('webcam_status')).toHaveLength(1);
    expect(native.calls('webcam_devices')).toHaveLength(1);
    // This page has no WebRTC, so the preview's attempt fails at once.
    expect(m.preview().textContent).toBe('Webcam not active');
    expect(button(m.container, 'Start Streaming').disabled).toBe(false);
    expect(m.text()).not.toContain('Stream URL');
    expect(m.container.querySelector('img')).toBeNull();
    // No devices listed: each device selector offers the stored index.
    expect(m.selects().map((s) => [...s.options].map((o) => [o.value, o.text]))).toEqual([
      [['0', 'Device 0']],
      [['0', 'Device 0']],
      [
        ['640x480', '640x480'],
        ['1280x720', '1280x720'],
        ['1920x1080', '1920x1080'],
      ],
      [
        ['15', '15 fps'],
        ['24', '24 fps'],
        ['30', '30 fps'],
        ['60', '60 fps'],
      ],
    ]);
    expect(m.selects().map((s) => s.value)).toEqual(['0', '0', '1280x720', '30']);
  });

  it('lists the devices by name and shows the image, address and stop while running', async () => {
    native.handle('webcam_status', status(true));
    native.handle('webcam_devices', {
      videoDevices: [
        { index: '0', name: 'Built-in Camera' },
        { index: '1', name: 'Desk Camera' },
      ],
      audioDevices: [{ index: '0', name: 'Mic' }],
    });
    const m = open();
    await settle();
    expect([...m.selects()[0].options].map((o) => [o.value, o.text])).toEqual([
      ['0', 'Built-in Camera'],
      ['1', 'Desk Camera'],
    ]);
    const img = m.preview().querySelector('img')!;
    expect(img.getAttribute('src')).toBe(STREAM);
    expect(img.alt).toBe('Webcam preview');
    expect(m.container.querySelector<HTMLInputElement>('input[aria-label="Stream URL"]')!.value).toBe(STREAM);
    expect(button(m.container, 'Copy')).toBeTruthy();
    expect(button(m.container, 'Stop Streaming')).toBeTruthy();
  });

  it('the main button reads "..." and waits while a start is under way', async () => {
    const started = deferred<unknown>();
    native.handle('webcam_start', () => started.promise);
    const m = open();
    await settle();
    click(button(m.container, 'Start Streaming'));
    expect(button(m.container, '...').disabled).toBe(true);
    native.handle('webcam_status', status(true));
    started.resolve({ status: 'started' });
    await settle();
    expect(button(m.container, 'Stop Streaming').disabled).toBe(false);
    expect(m.preview().querySelector('img')).not.toBeNull();
  });

  it('shows a failed action in the danger colour until one succeeds', async () => {
    native.handle('webcam_start', () => Promise.reject('Failed to spawn ffmpeg: No such file or directory'));
    const m = open();
    await settle();
    click(button(m.container, 'Start Streaming'));
    await settle();
    const alert = m.container.querySelector<HTMLElement>('[role="alert"]')!;
    expect(alert.textContent).toBe('Failed to spawn ffmpeg: No such file or directory');
    expect(alert.style.color).toBe(colors.danger);
    click(button(m.container, 'Refresh devices'));
    await settle();
    expect(m.container.querySelector('[role="alert"]')).toBeNull();
    expect(native.calls('webcam_devices')).toHaveLength(2);
  });

  it('polls the status every 3000 ms while open, and only then', async () => {
    vi.useFakeTimers();
    const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
    const m = open();
    await advance(0);
    expect(native.calls('webcam_status')).toHaveLength(1);
    await advance(2999);
    expect(native.calls('webcam_status')).toHaveLength(1);
    native.handle('webcam_status', status(true));
    await advance(1);
    expect(native.calls('webcam_status')).toHaveLength(2);
    expect(button(m.container, 'Stop Streaming')).toBeTruthy();
    m.unmount();
    await advance(30_000);
    expect(native.calls('webcam_status')).toHaveLength(2);
  });

  it('closes through its own close mark', async () => {
    const m = open();
    await settle();
    click(button(m.container, 'Close'));
    expect(m.onClose).toHaveBeenCalledOnce();
  });
});
