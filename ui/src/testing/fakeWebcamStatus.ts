export const webcamSettings = { video_device: '0', audio_device: '0', resolution: '1280x720', framerate: 30 };

/**
 * The native side's answer to "webcam_status" for a companion whose stream address is `stream`.
 * A stopped capture reports no address, unless `staleAddress` leaves one behind, which the panel
 * must not show either. `stopReason` is why a capture ended before its first picture.
 */
export function fakeWebcamStatus(stream: string, running: boolean, staleAddress = false, stopReason: string | null = null) {
  const url = new URL(stream);
  return {
    localIp: url.hostname,
    port: Number(url.port),
    running,
    settings: webcamSettings,
    streamUrl: running || staleAddress ? stream : '',
    token: url.searchParams.get('token') ?? '',
    stopReason,
  };
}
