import { colors } from '../theme';
import { VideoCameraIcon } from './icons';
import { useHover } from './useHover';

export interface WebcamButtonProps {
  onToggleWebcam: () => void;
  /** The capture runs: a dot in the accent colour marks the button. */
  isStreaming: boolean;
}

export default function WebcamButton({ onToggleWebcam, isStreaming }: WebcamButtonProps) {
  const [hover, hoverProps] = useHover();
  return (
    <button
      type="button"
      aria-label="Webcam"
      data-tooltip="Webcam"
      onClick={onToggleWebcam}
      {...hoverProps}
      style={{
        position: 'relative',
        display: 'flex',
        padding: 8,
        borderRadius: 6,
        color: colors.textSecondary,
        background: hover ? 'rgba(255,255,255,0.05)' : 'transparent',
      }}
    >
      <VideoCameraIcon />
      {isStreaming && (
        <span
          data-testid="webcam-streaming-dot"
          style={{
            position: 'absolute',
            top: 4,
            right: 4,
            width: 8,
            height: 8,
            borderRadius: '50%',
            background: colors.accent,
          }}
        />
      )}
    </button>
  );
}
