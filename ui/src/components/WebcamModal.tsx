import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { DeviceInfo } from '../bridge/commands';
import { WhepViewer } from '../lib/whep';
import { useWebcamStore } from '../stores/useWebcamStore';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';
import { ChevronDownIcon, RefreshIcon } from './icons';

export interface WebcamModalProps {
  onClose: () => void;
}

export const WHEP_ENDPOINT = __QUOR_WHEP_ENDPOINT__;
export const STATUS_POLL_MS = 3000;
export const COPIED_MS = 2000;
export const RESOLUTIONS = ['640x480', '1280x720', '1920x1080'];
export const FRAMERATES = [15, 24, 30, 60];

const { fetchStatus, fetchDevices, configure, startStream, stopStream } = useWebcamStore.getState();

function Select(props: { value: string | number; onChange: (value: string) => void; children: ReactNode }) {
  return (
    <span className="webcam-select-box">
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)} className="webcam-select">
        {props.children}
      </select>
      <span className="webcam-select-chevron">
        <ChevronDownIcon />
      </span>
    </span>
  );
}

function Dot() {
  return <span data-testid="webcam-title-dot" className="webcam-title-dot" />;
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="webcam-field">
      <span className="webcam-label">{label}</span>
      {children}
    </label>
  );
}

function DeviceSelect(props: { label: string; value: string; devices: DeviceInfo[]; onChange: (v: string) => void }) {
  const { label, value, devices, onChange } = props;
  return (
    <Field label={label}>
      <Select value={value} onChange={onChange}>
        {devices.length === 0 ? (
          <option value={value}>
            Device {value}
          </option>
        ) : (
          devices.map((d, i) => (
            <option key={`${i}:${d.index}`} value={d.index}>
              {d.name}
            </option>
          ))
        )}
      </Select>
    </Field>
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    navigator.clipboard.writeText(text).then(
      () => {
        setCopied(true);
        // A second press while it reads "Copied" copies again but keeps the first press's time.
        if (timer.current !== null) return;
        timer.current = setTimeout(() => {
          timer.current = null;
          setCopied(false);
        }, COPIED_MS);
      },
      (e: unknown) => console.error('copying the stream address failed:', e),
    );
  };
  return (
    <button
      type="button"
      onClick={copy}
      className={copied ? 'webcam-copy is-done' : 'webcam-copy'}
    >
      {copied ? 'Copied' : 'Copy'}
    </button>
  );
}

/**
 * The camera panel: a preview (the WHEP video when a media server offers it, else the companion
 * server's MJPEG stream), the capture devices and format, the stream address and start/stop.
 * While open it polls the capture's status.
 */
export default function WebcamModal({ onClose }: WebcamModalProps) {
  const running = useWebcamStore((s) => s.running);
  const streamUrl = useWebcamStore((s) => s.streamUrl);
  const settings = useWebcamStore((s) => s.settings);
  const videoDevices = useWebcamStore((s) => s.videoDevices);
  const audioDevices = useWebcamStore((s) => s.audioDevices);
  const loading = useWebcamStore((s) => s.loading);
  const error = useWebcamStore((s) => s.error);

  const [connecting, setConnecting] = useState(false);
  const [stream, setStream] = useState<MediaStream | null>(null);
  const videoRef = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    void fetchStatus();
    void fetchDevices();
    const poll = setInterval(() => void fetchStatus(), STATUS_POLL_MS);
    const viewer = new WhepViewer({ endpoint: WHEP_ENDPOINT }, { onConnecting: setConnecting, onStream: setStream });
    void viewer.connect();
    return () => {
      clearInterval(poll);
      viewer.close();
    };
  }, []);

  useEffect(() => {
    if (videoRef.current) videoRef.current.srcObject = stream;
  }, [stream]);

  const showStream = running && streamUrl !== '';

  return (
    <DialogFrame
      title="Webcam"
      titleMark={running ? <Dot /> : undefined}
      onClose={onClose}
      testId="webcam-modal"
      footer={
        <button
          type="button"
          disabled={loading}
          onClick={() => void (running ? stopStream() : startStream())}
          className={running ? 'webcam-toggle is-running' : 'webcam-toggle'}
        >
          {loading ? '...' : running ? 'Stop Streaming' : 'Start Streaming'}
        </button>
      }
    >
      <div
        data-testid="webcam-preview"
        className="webcam-preview"
      >
        {stream !== null ? (
          <video ref={videoRef} autoPlay playsInline muted />
        ) : showStream ? (
          <img src={streamUrl} alt="Webcam preview" />
        ) : (
          <span className="webcam-preview-note">
            {connecting ? 'Connecting to webcam...' : 'Webcam not active'}
          </span>
        )}
      </div>

      {error !== null && (
        <div
          role="alert"
          className="webcam-error"
          style={{ color: colors.danger }}
        >
          {error}
        </div>
      )}

      <div className="webcam-devices-head">
        <span className="webcam-devices-title">Devices</span>
        <button
          type="button"
          data-tooltip="Refresh devices"
          onClick={() => void fetchDevices()}
          className="webcam-refresh"
        >
          <RefreshIcon />
          Refresh
        </button>
      </div>

      <div className="webcam-row">
        <DeviceSelect
          label="Video Device"
          value={settings.video_device}
          devices={videoDevices}
          onChange={(v) => void configure({ videoDevice: v })}
        />
        <DeviceSelect
          label="Audio Device"
          value={settings.audio_device}
          devices={audioDevices}
          onChange={(v) => void configure({ audioDevice: v })}
        />
      </div>

      <div className="webcam-row">
        <Field label="Resolution">
          <Select value={settings.resolution} onChange={(v) => void configure({ resolution: v })}>
            {RESOLUTIONS.map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </Select>
        </Field>
        <Field label="Framerate">
          <Select value={settings.framerate} onChange={(v) => void configure({ framerate: Number(v) })}>
            {FRAMERATES.map((f) => (
              <option key={f} value={f}>
                {f} fps
              </option>
            ))}
          </Select>
        </Field>
      </div>

      {showStream && (
        <div className="webcam-stream">
          <span className="webcam-label">Stream URL</span>
          <div className="webcam-stream-line">
            <input
              readOnly
              aria-label="Stream URL"
              value={streamUrl}
              spellCheck={false}
              className="webcam-stream-url"
            />
            <CopyButton text={streamUrl} />
          </div>
        </div>
      )}

    </DialogFrame>
  );
}
