import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import type { DeviceInfo } from '../bridge/commands';
import { WhepViewer } from '../lib/whep';
import { useWebcamStore } from '../stores/useWebcamStore';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';
import { ChevronDownIcon, RefreshIcon } from './icons';
import { useHover } from './useHover';

export interface WebcamModalProps {
  onClose: () => void;
}

export const WHEP_ENDPOINT = __QUOR_WHEP_ENDPOINT__;
export const STATUS_POLL_MS = 3000;
export const COPIED_MS = 2000;
export const RESOLUTIONS = ['640x480', '1280x720', '1920x1080'];
export const FRAMERATES = [15, 24, 30, 60];

const { fetchStatus, fetchDevices, configure, startStream, stopStream } = useWebcamStore.getState();

// Drawn by the page, not the toolkit, so the dark colours hold; the list itself is dark too.
const selectStyle: CSSProperties = {
  width: '100%',
  padding: '6px 24px 6px 8px',
  borderRadius: 8,
  fontSize: 12,
  background: 'rgba(255,255,255,0.05)',
  color: colors.textPrimary,
  border: '1px solid rgba(255,255,255,0.1)',
  appearance: 'none',
  WebkitAppearance: 'none',
  colorScheme: 'dark',
};

const optionStyle: CSSProperties = { background: colors.background, color: colors.textPrimary };

function Select(props: { value: string | number; onChange: (value: string) => void; children: ReactNode }) {
  return (
    <span style={{ position: 'relative', display: 'block' }}>
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)} style={selectStyle}>
        {props.children}
      </select>
      <span
        style={{
          position: 'absolute',
          right: 8,
          top: '50%',
          transform: 'translateY(-50%)',
          display: 'flex',
          color: colors.textSecondary,
          pointerEvents: 'none',
        }}
      >
        <ChevronDownIcon />
      </span>
    </span>
  );
}

const labelStyle: CSSProperties = { fontSize: 11, color: colors.textSecondary };

function Dot() {
  return <span data-testid="webcam-title-dot" style={{ width: 8, height: 8, borderRadius: '50%', background: colors.accent }} />;
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 4 }}>
      <span style={labelStyle}>{label}</span>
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
          <option value={value} style={optionStyle}>
            Device {value}
          </option>
        ) : (
          devices.map((d, i) => (
            <option key={`${i}:${d.index}`} value={d.index} style={optionStyle}>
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
      style={{
        flexShrink: 0,
        padding: '6px 10px',
        borderRadius: 8,
        fontSize: 12,
        background: 'rgba(255,255,255,0.05)',
        border: '1px solid rgba(255,255,255,0.1)',
        color: copied ? colors.accent : colors.textSecondary,
      }}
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
  const [refreshHover, refreshHoverProps] = useHover();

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

  const fill: CSSProperties = { width: '100%', height: '100%', objectFit: 'cover', display: 'block' };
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
          style={{
            width: '100%',
            flexShrink: 0,
            padding: '10px 0',
            borderRadius: 10,
            fontSize: 13,
            fontWeight: 600,
            background: running ? colors.danger : colors.accent,
            color: running ? '#fff' : colors.background,
            opacity: loading ? 0.5 : 1,
            cursor: loading ? 'default' : 'pointer',
          }}
        >
          {loading ? '...' : running ? 'Stop Streaming' : 'Start Streaming'}
        </button>
      }
    >
      <div
        data-testid="webcam-preview"
        style={{
          aspectRatio: '16 / 9',
          borderRadius: 12,
          overflow: 'hidden',
          background: 'rgba(255,255,255,0.03)',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          flexShrink: 0,
        }}
      >
        {stream !== null ? (
          <video ref={videoRef} autoPlay playsInline muted style={fill} />
        ) : showStream ? (
          <img src={streamUrl} alt="Webcam preview" style={fill} />
        ) : (
          <span style={{ fontSize: 12, color: colors.textSecondary }}>
            {connecting ? 'Connecting to webcam...' : 'Webcam not active'}
          </span>
        )}
      </div>

      {error !== null && (
        <div
          role="alert"
          style={{
            fontSize: 12,
            color: colors.danger,
            background: 'rgba(255,77,77,0.1)',
            borderRadius: 8,
            padding: '8px 10px',
            overflowWrap: 'anywhere',
          }}
        >
          {error}
        </div>
      )}

      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <span style={{ fontSize: 12, fontWeight: 600, color: colors.textPrimary }}>Devices</span>
        <button
          type="button"
          title="Refresh devices"
          onClick={() => void fetchDevices()}
          {...refreshHoverProps}
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 4,
            padding: '2px 6px',
            borderRadius: 6,
            fontSize: 11,
            color: refreshHover ? colors.textPrimary : colors.textSecondary,
          }}
        >
          <RefreshIcon />
          Refresh
        </button>
      </div>

      <div style={{ display: 'flex', gap: 12 }}>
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

      <div style={{ display: 'flex', gap: 12 }}>
        <Field label="Resolution">
          <Select value={settings.resolution} onChange={(v) => void configure({ resolution: v })}>
            {RESOLUTIONS.map((r) => (
              <option key={r} value={r} style={optionStyle}>
                {r}
              </option>
            ))}
          </Select>
        </Field>
        <Field label="Framerate">
          <Select value={settings.framerate} onChange={(v) => void configure({ framerate: Number(v) })}>
            {FRAMERATES.map((f) => (
              <option key={f} value={f} style={optionStyle}>
                {f} fps
              </option>
            ))}
          </Select>
        </Field>
      </div>

      {showStream && (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
          <span style={labelStyle}>Stream URL</span>
          <div style={{ display: 'flex', gap: 8 }}>
            <input
              readOnly
              aria-label="Stream URL"
              value={streamUrl}
              spellCheck={false}
              style={{
                flex: 1,
                minWidth: 0,
                padding: '6px 8px',
                borderRadius: 8,
                fontSize: 11,
                fontFamily: 'ui-monospace, SFMono-Regular, Menlo, monospace',
                color: colors.textSecondary,
                background: 'rgba(255,255,255,0.05)',
                border: '1px solid rgba(255,255,255,0.1)',
              }}
            />
            <CopyButton text={streamUrl} />
          </div>
        </div>
      )}

    </DialogFrame>
  );
}
