import { execFileSync } from 'node:child_process';
import type { Page, Route } from '@playwright/test';
import { test, expect, type FakeBridge } from './fixtures/bridge';
import { fakeWebcamStatus, webcamSettings } from '../src/testing/fakeWebcamStatus';
import { answerTerminalCommands, createTerminal } from './terminalHelpers';

const STREAM = 'http://127.0.0.1:3002/stream?token=abc123';
const WHEP = 'http://localhost:8889/cam/whep';
const status = (running: boolean) => fakeWebcamStatus(STREAM, running);

// One real JPEG frame, as the companion server's stream would carry it.
const FRAME = execFileSync('/usr/bin/ffmpeg', [
  '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x90', '-frames:v', '1', '-f', 'mjpeg', 'pipe:1',
]);

/** The page with a terminal open (the top bar shows its feature buttons then) and the camera stopped. */
async function openPage(bridge: FakeBridge, page: Page, whep: (route: Route) => unknown = (r) => r.fulfill({ status: 404 })) {
  answerTerminalCommands(bridge);
  bridge.handle('webcam_status', status(false));
  bridge.handle('webcam_devices', { videoDevices: [{ index: '0', name: 'Built-in Camera' }], audioDevices: [] });
  bridge.handle('webcam_stop', { status: 'stopped' });
  await page.route(`${WHEP}**`, whep);
  await page.route('http://127.0.0.1:3002/stream**', (r) => r.fulfill({ contentType: 'image/jpeg', body: FRAME }));
  await bridge.open();
  await createTerminal(page, bridge, 'cam');
}

const modal = (page: Page) => page.getByTestId('webcam-modal');

test.describe('webcam panel', () => {
  test('Start shows "..." until started, then Stop Streaming with both dots and the live image', async ({ bridge, page }) => {
    await openPage(bridge, page);
    let release!: () => void;
    bridge.handle('webcam_start', () => new Promise((resolve) => (release = () => resolve({ status: 'started' }))));
    await page.getByRole('button', { name: 'Webcam', exact: true }).click();
    await expect(modal(page)).toBeVisible();
    await expect(modal(page).getByText('Webcam not active')).toBeVisible();
    await expect(page.getByTestId('webcam-streaming-dot')).toHaveCount(0);

    await modal(page).getByRole('button', { name: 'Start Streaming' }).click();
    const busy = modal(page).getByRole('button', { name: '...' });
    await expect(busy).toBeDisabled();
    await bridge.waitForCall('webcam_start');
    bridge.handle('webcam_status', status(true));
    release();
    await expect(modal(page).getByRole('button', { name: 'Stop Streaming' })).toBeEnabled();
    await expect(page.getByTestId('webcam-streaming-dot')).toBeVisible();
    await expect(modal(page).getByTestId('webcam-title-dot')).toBeVisible();
    await expect(modal(page).getByRole('textbox', { name: 'Stream URL' })).toHaveValue(STREAM);
    // The page's policy lets the companion server's stream in.
    const image = modal(page).getByRole('img', { name: 'Webcam preview' });
    await expect(image).toHaveAttribute('src', STREAM);
    await expect.poll(() => image.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(160);

    // Stopped, the native side reports so: a status poll after the stop must not bring the dots back.
    bridge.handle('webcam_stop', () => {
      bridge.handle('webcam_status', status(false));
      return { status: 'stopped' };
    });
    await modal(page).getByRole('button', { name: 'Stop Streaming' }).click();
    await expect(modal(page).getByRole('button', { name: 'Start Streaming' })).toBeVisible();
    await expect(page.getByTestId('webcam-streaming-dot')).toHaveCount(0);
    await expect(modal(page).getByTestId('webcam-title-dot')).toHaveCount(0);
    await expect(image).toHaveCount(0);
    expect(bridge.problems().filter((p) => p.includes('CSP'))).toEqual([]);
  });

  test('a capture that ends before its first picture says why instead of falling back silently', async ({ bridge, page }) => {
    await page.clock.install();
    await openPage(bridge, page);
    bridge.handle('webcam_start', () => {
      bridge.handle('webcam_status', status(true));
      return { status: 'started' };
    });
    await page.getByRole('button', { name: 'Webcam', exact: true }).click();
    await modal(page).getByRole('button', { name: 'Start Streaming' }).click();
    await expect(modal(page).getByRole('button', { name: 'Stop Streaming' })).toBeVisible();

    // ffmpeg gives up at once; the next status poll carries its last complaint.
    const reason = 'The camera stopped before its first picture: /dev/video0: No such file or directory';
    bridge.handle('webcam_status', fakeWebcamStatus(STREAM, false, false, reason));
    await page.clock.runFor(3000);
    await expect(modal(page).getByRole('alert')).toHaveText(reason);
    await expect(modal(page).getByRole('button', { name: 'Start Streaming' })).toBeVisible();
    await expect(page.getByTestId('webcam-streaming-dot')).toHaveCount(0);

    // A new start clears it.
    await modal(page).getByRole('button', { name: 'Start Streaming' }).click();
    await expect(modal(page).getByRole('alert')).toHaveCount(0);
  });

  test('Copy reads "Copied" for 2000 ms from the first press', async ({ bridge, page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.clock.install();
    await openPage(bridge, page);
    bridge.handle('webcam_status', status(true));
    await page.getByRole('button', { name: 'Webcam', exact: true }).click();
    const copy = modal(page).getByRole('button', { name: 'Copy', exact: true });
    await expect(copy).toBeVisible();
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt(Date.now() + 60_000);
    await copy.click();
    const copied = modal(page).getByRole('button', { name: 'Copied' });
    await expect(copied).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(STREAM);
    await page.clock.runFor(1000);
    await copied.click(); // copies again, but does not start the time anew
    await page.clock.runFor(999);
    await expect(copied).toBeVisible();
    await page.clock.runFor(1);
    await expect(copy).toBeVisible();
  });

  test('choosing "60 fps" sends only the frame rate, as the number 60', async ({ bridge, page }) => {
    await openPage(bridge, page);
    bridge.handle('webcam_configure', (args: Record<string, unknown>) => ({
      settings: { ...webcamSettings, framerate: args.framerate },
      status: 'ok',
    }));
    await page.getByRole('button', { name: 'Webcam', exact: true }).click();
    const framerate = modal(page).getByLabel('Framerate');
    await expect(framerate).toHaveValue('30');
    await framerate.selectOption({ label: '60 fps' });
    const calls = await bridge.waitForCall('webcam_configure');
    expect(calls.map((c) => c.args)).toStrictEqual([{ framerate: 60 }]);
    await expect(framerate).toHaveValue('60');
  });

  test('closing while a WHEP offer is out leaves no further attempt', async ({ bridge, page }) => {
    const offers: Route[] = [];
    await openPage(bridge, page, (route) => {
      if (route.request().method() === 'POST') offers.push(route);
      else return route.fulfill({ status: 200 });
    });
    await page.getByRole('button', { name: 'Webcam', exact: true }).click();
    await expect.poll(() => offers.length).toBe(1);
    expect(offers[0].request().headers()['content-type']).toBe('application/sdp');
    expect(offers[0].request().postData()).toContain('m=video');
    await modal(page).getByRole('button', { name: 'Close' }).click();
    await expect(modal(page)).toBeHidden();
    // The offer is refused only now; a viewer still open would try again 3 s later.
    await offers[0].fulfill({ status: 404 });
    await page.waitForTimeout(4500);
    expect(offers).toHaveLength(1);
  });
});
