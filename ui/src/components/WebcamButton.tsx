import { VideoCameraIcon } from './icons';

export interface WebcamButtonProps {
  onToggleWebcam: () => void;
  /** The capture runs: a dot in the accent colour marks the button. */
  isStreaming: boolean;
}

export default function WebcamButton({ onToggleWebcam, isStreaming }: WebcamButtonProps) {
  return (
    <button
      type="button"
      aria-label="Webcam"
      data-tooltip="Webcam"
      onClick={onToggleWebcam}
      className="webcam-button"
    >
      <VideoCameraIcon />
      {isStreaming && (
        <span
          data-testid="webcam-streaming-dot"
          className="webcam-streaming-dot"
        />
      )}
    </button>
  );
}
