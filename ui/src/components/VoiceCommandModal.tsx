import { useEffect, useLayoutEffect, useRef } from 'react';
import type { CommandSuggestion } from '../lib/commandSuggestion';
import { useVoiceStore } from '../stores/useVoiceStore';
import { colors, withAlpha } from '../theme';
import DialogFrame from './DialogFrame';
import { MicIcon, Spinner } from './icons';
import SafetyBadge from './SafetyBadge';

export interface VoiceCommandModalProps {
  onConfirm: (command: string) => void;
  onQueue?: (command: string) => void;
  onClose: () => void;
}

export const suggestionChips = [
  'Surprise me',
  'Build me a cool app',
  'Build me a website',
  'List all files',
  'Go to Quorvantis',
  'Go to Desktop',
  'Show hidden files',
  'Current directory',
  'Show hostname',
  'Who am I',
  'Disk space',
  'Running processes',
  'Show IP address',
  'Go back one folder',
  'Find file named config',
  'Clear the screen',
] as const;

function borderColor(suggestion: CommandSuggestion | null): string {
  if (!suggestion || suggestion.blocked) return colors.danger;
  if (suggestion.safety === 'safe') return colors.success;
  if (suggestion.safety === 'caution') return colors.warning;
  return colors.danger;
}

function Chip({ text, onClick }: { text: string; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="voice-chip">
      {text}
    </button>
  );
}

function RecordButton({ onClick, autoFocus }: { onClick: () => void; autoFocus?: boolean }) {
  return (
    <button type="button" aria-label="Start recording" autoFocus={autoFocus} onClick={onClick} className="voice-record">
      <MicIcon size={24} />
    </button>
  );
}

/** A text box of one row that grows with its content up to 200 px, then scrolls. */
function CommandBox({
  value,
  onChange,
  autoFocus,
  blocked,
  border,
}: {
  value: string;
  onChange: (v: string) => void;
  autoFocus: boolean;
  blocked: boolean;
  border: string;
}) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    box.style.height = 'auto';
    // The content's height plus the borders, since the box sizes its border edge.
    const borders = box.offsetHeight - box.clientHeight;
    box.style.height = `${Math.min(box.scrollHeight + borders, 200)}px`;
  }, [value]);
  return (
    <textarea
      ref={ref}
      aria-label="Command"
      rows={1}
      autoFocus={autoFocus}
      spellCheck={false}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className={blocked ? 'voice-command-box is-blocked font-mono' : 'voice-command-box font-mono'}
      style={{ border }}
    />
  );
}

export default function VoiceCommandModal({ onConfirm, onQueue, onClose }: VoiceCommandModalProps) {
  const { phase, transcript, suggestion, commandText, errorText, progressText } = useVoiceStore();
  const { startRecording, stopRecording, choosePhrase, setCommandText, backToReview, reRecord } =
    useVoiceStore.getState();

  useEffect(() => () => useVoiceStore.getState().close(), []);

  const send = () => {
    const command = useVoiceStore.getState().send();
    if (command === null) return;
    onConfirm(command);
    onClose();
  };

  const queue = () => {
    const command = commandText.trim();
    if (command === '' || !onQueue) return;
    onQueue(command);
    onClose();
  };

  const runHere = () => {
    onConfirm(commandText.trim());
    onClose();
  };

  const blocked = suggestion?.blocked === true;

  const chips = (
    <div className="voice-phrases">
      <div className="voice-label">Try saying</div>
      <div className="voice-chips">
        {suggestionChips.map((chip) => (
          <Chip key={chip} text={chip} onClick={() => choosePhrase(chip)} />
        ))}
      </div>
    </div>
  );

  const actions =
    phase === 'done' && suggestion ? (
      <div key="review" className="voice-actions">
        <button type="button" onClick={reRecord} className="voice-button">
          Re-record
        </button>
        {onQueue && (
          <button type="button" onClick={queue} className="voice-button">
            Queue
          </button>
        )}
        <button
          type="button"
          onClick={send}
          disabled={blocked}
          autoFocus={!blocked}
          className={blocked ? 'voice-button' : 'voice-button is-primary'}
        >
          Send
        </button>
      </div>
    ) : phase === 'confirm-folder' ? (
      <div key="confirm-folder" className="voice-actions">
        <button type="button" onClick={backToReview} autoFocus className="voice-button">
          Go Back
        </button>
        <button type="button" onClick={runHere} className="voice-button is-primary">
          Run Here
        </button>
      </div>
    ) : undefined;

  // The line above the record button and the button's place are the same in every phase before a
  // result, an error's included, so Stop lands where Record was and Record comes back there.
  const status =
    phase === 'ready' ? (
      <div className="voice-centred-text">Tap to start recording</div>
    ) : phase === 'recording' ? (
      <div className="voice-listening">Listening...</div>
    ) : phase === 'processing' ? (
      <div className="voice-centred-text">{progressText}</div>
    ) : phase === 'error' ? (
      <div className="voice-error">
        <span className="voice-warning-sign">{'\u26A0'}</span>
        <span role="alert" className="voice-centred-text">
          {errorText}
        </span>
      </div>
    ) : null;

  const control =
    phase === 'recording' ? (
      <button
        type="button"
        aria-label="Stop recording"
        autoFocus
        onClick={stopRecording}
        className="voice-stop animate-pulse"
      >
        <span className="voice-stop-square" />
      </button>
    ) : phase === 'processing' ? (
      <Spinner />
    ) : (
      <RecordButton onClick={startRecording} autoFocus />
    );

  return (
    <DialogFrame title="Voice Command" onClose={onClose} width={512} testId="voice-command-modal" footer={actions}>
      <div data-phase={phase} className="voice-body">
        {status !== null && (
          <div className="voice-centred">
            <div data-testid="voice-status" className="voice-status">
              {status}
            </div>
            <div className="voice-control">{control}</div>
          </div>
        )}
        {(phase === 'ready' || phase === 'error') && chips}

        {phase === 'done' && suggestion && (
          <div className="voice-card">
            <div className="voice-label">You said</div>
            <div className="voice-transcript">{transcript}</div>
            <div className="voice-rule" />
            <div className="voice-command-head">
              <div className="voice-label">Command</div>
              <SafetyBadge safety={suggestion.safety} blocked={blocked} />
            </div>
            <CommandBox
              value={commandText}
              onChange={setCommandText}
              autoFocus={blocked}
              blocked={blocked}
              border={`1px solid ${withAlpha(borderColor(suggestion), 0x66 / 0xff)}`}
            />
            {suggestion.explanation !== undefined && <div className="voice-note">{suggestion.explanation}</div>}
            {blocked && suggestion.blockReason && (
              <div role="alert" className="voice-block-reason">
                <span>{'\u26D4'}</span>
                <span>{suggestion.blockReason}</span>
              </div>
            )}
          </div>
        )}

        {phase === 'confirm-folder' && (
          <div className="voice-card is-warning">
            <div className="voice-folder-head">
              <span>{'\u26A0\uFE0F'}</span>
              <span className="voice-folder-title">This folder may not be empty</span>
            </div>
            <div className="voice-note">
              This command will create files in your current directory. For a clean workspace, navigate to an empty
              folder or run &quot;Go to Quorvantis&quot; first.
            </div>
            <div className="voice-folder-command font-mono">{commandText}</div>
          </div>
        )}
      </div>
    </DialogFrame>
  );
}
