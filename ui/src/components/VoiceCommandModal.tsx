import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { errorText as rejectionText } from '../bridge';
import { transcribeAudio } from '../bridge/commands';
import { translateCommand, type CommandSuggestion } from '../lib/commandSuggestion';
import { startVoiceRecording, type VoiceRecording } from '../lib/voiceRecording';
import { colors, withAlpha } from '../theme';
import DialogFrame from './DialogFrame';
import { MicIcon, Spinner } from './icons';
import SafetyBadge from './SafetyBadge';
import { useHover } from './useHover';

export interface VoiceCommandModalProps {
  onConfirm: (command: string) => void;
  onQueue?: (command: string) => void;
  onClose: () => void;
}

type Phase = 'ready' | 'recording' | 'processing' | 'done' | 'error' | 'confirm-folder';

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

const MIC_DENIED = 'Microphone access denied. Check System Settings > Privacy & Security > Microphone.';

function borderColor(suggestion: CommandSuggestion | null): string {
  if (!suggestion || suggestion.blocked) return colors.danger;
  if (suggestion.safety === 'safe') return colors.success;
  if (suggestion.safety === 'caution') return colors.warning;
  return colors.danger;
}

const label: CSSProperties = { fontSize: 12, fontWeight: 600, color: colors.textSecondary };
const centredText: CSSProperties = { fontSize: 14, color: colors.textSecondary, textAlign: 'center' };
const card: CSSProperties = {
  padding: 16,
  borderRadius: 12,
  background: 'rgba(255,255,255,0.05)',
  display: 'flex',
  flexDirection: 'column',
  gap: 8,
};
const buttonRow: CSSProperties = { display: 'flex', gap: 8 };
const button = (primary: boolean): CSSProperties => ({
  flex: 1,
  padding: '10px 0',
  borderRadius: 8,
  fontSize: 14,
  fontWeight: primary ? 600 : undefined,
  color: primary ? colors.background : colors.textSecondary,
  background: primary ? colors.accent : 'rgba(255,255,255,0.1)',
});
const disabledButton: CSSProperties = { ...button(false), opacity: 0.3 };

function Chip({ text, onClick }: { text: string; onClick: () => void }) {
  const [hover, hoverProps] = useHover();
  return (
    <button
      type="button"
      onClick={onClick}
      {...hoverProps}
      style={{
        padding: '4px 10px',
        borderRadius: 9999,
        fontSize: 12,
        color: colors.textPrimary,
        background: 'rgba(255,255,255,0.08)',
        border: `1px solid ${hover ? 'rgba(255,255,255,0.15)' : 'rgba(255,255,255,0.12)'}`,
      }}
    >
      {text}
    </button>
  );
}

function RecordButton({ onClick, autoFocus }: { onClick: () => void; autoFocus?: boolean }) {
  const [hover, hoverProps] = useHover();
  return (
    <button
      type="button"
      aria-label="Start recording"
      autoFocus={autoFocus}
      onClick={onClick}
      {...hoverProps}
      style={{
        width: 64,
        height: 64,
        borderRadius: '50%',
        background: colors.danger,
        color: '#fff',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        transform: hover ? 'scale(1.05)' : undefined,
        transition: 'transform 0.15s',
      }}
    >
      <MicIcon size={24} />
    </button>
  );
}

/** A text box of one row that grows with its content up to 200 px, then scrolls. */
function CommandBox({
  value,
  onChange,
  autoFocus,
  style,
}: {
  value: string;
  onChange: (v: string) => void;
  autoFocus: boolean;
  style: CSSProperties;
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
      className="font-mono"
      style={{ resize: 'none', maxHeight: 200, overflowY: 'auto', ...style }}
    />
  );
}

export default function VoiceCommandModal({ onConfirm, onQueue, onClose }: VoiceCommandModalProps) {
  const [phase, setPhase] = useState<Phase>('ready');
  const [transcript, setTranscript] = useState('');
  const [suggestion, setSuggestion] = useState<CommandSuggestion | null>(null);
  const [commandText, setCommandText] = useState('');
  const [errorText, setErrorText] = useState('');
  const [progressText, setProgressText] = useState('');

  // Every recording or translation belongs to one attempt; an answer for an attempt that is no
  // longer the current one (the modal closed, or the user started over) is dropped.
  const attempt = useRef(0);
  // The recording being made, from the moment it was asked for: Stop may come before the
  // microphone has answered.
  const recording = useRef<Promise<VoiceRecording> | null>(null);

  const discardRecording = () => {
    recording.current?.then(
      (r) => r.discard(),
      () => {},
    );
    recording.current = null;
  };

  useEffect(
    () => () => {
      attempt.current += 1;
      discardRecording();
    },
    [],
  );

  const fail = (text: string) => {
    setErrorText(text);
    setPhase('error');
  };

  const translate = (phrase: string, mine: number) => {
    setProgressText('Translating command...');
    setPhase('processing');
    translateCommand(phrase).then(
      (result) => {
        if (attempt.current !== mine) return;
        setSuggestion(result);
        setCommandText(result.command);
        setPhase('done');
      },
      (e: unknown) => {
        if (attempt.current !== mine) return;
        // The reason stays with the heading: a missing service address or a refused token is
        // something the user can act on.
        fail(e instanceof Error ? e.message : `Translation failed: ${rejectionText(e)}`);
      },
    );
  };

  const transcribe = async (audio: Blob, mine: number) => {
    setProgressText('Transcribing...');
    setPhase('processing');
    let text: string;
    try {
      const bytes = new Uint8Array(await audio.arrayBuffer());
      if (attempt.current !== mine) return;
      text = await transcribeAudio({ audioData: Array.from(bytes) });
    } catch (e) {
      if (attempt.current === mine) fail(rejectionText(e));
      return;
    }
    if (attempt.current !== mine) return;
    if (typeof text !== 'string' || text.trim() === '') {
      fail('No speech detected. Try again.');
      return;
    }
    setTranscript(text);
    translate(text, mine);
  };

  const startRecording = () => {
    const mine = ++attempt.current;
    setPhase('recording');
    setErrorText('');
    setTranscript('');
    setCommandText('');
    setSuggestion(null);
    const started = startVoiceRecording();
    recording.current = started;
    started.catch((e: unknown) => {
      console.error('could not record the microphone:', e);
      if (attempt.current !== mine) return;
      recording.current = null;
      fail(MIC_DENIED);
    });
  };

  const stopRecording = () => {
    const pending = recording.current;
    if (!pending) return;
    const mine = attempt.current;
    recording.current = null;
    pending.then(
      (r) =>
        r.stop().then((audio) => {
          if (attempt.current !== mine) return;
          if (audio === null) fail('No audio recorded. Try again.');
          else void transcribe(audio, mine);
        }),
      () => {},
    );
  };

  const chooseChip = (chip: string) => {
    const mine = ++attempt.current;
    setTranscript(chip);
    translate(chip, mine);
  };

  const send = () => {
    const command = commandText.trim();
    if (command === '' || !suggestion || suggestion.blocked) return;
    if (suggestion.creative) {
      setPhase('confirm-folder');
      return;
    }
    onConfirm(command);
    onClose();
  };

  const queue = () => {
    const command = commandText.trim();
    if (command === '' || !onQueue) return;
    onQueue(command);
    onClose();
  };

  const reRecord = () => {
    attempt.current += 1;
    discardRecording();
    setPhase('ready');
    setTranscript('');
    setCommandText('');
    setErrorText('');
    setSuggestion(null);
  };

  const runHere = () => {
    onConfirm(commandText.trim());
    onClose();
  };

  const blocked = suggestion?.blocked === true;

  const chips = (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      <div style={label}>Try saying</div>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
        {suggestionChips.map((chip) => (
          <Chip key={chip} text={chip} onClick={() => chooseChip(chip)} />
        ))}
      </div>
    </div>
  );

  const centred: CSSProperties = { display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12 };

  const actions =
    phase === 'done' && suggestion ? (
      <div key="review" style={buttonRow}>
        <button type="button" onClick={reRecord} style={button(false)}>
          Re-record
        </button>
        {onQueue && (
          <button type="button" onClick={queue} style={button(false)}>
            Queue
          </button>
        )}
        <button
          type="button"
          onClick={send}
          disabled={blocked}
          autoFocus={!blocked}
          style={blocked ? disabledButton : button(true)}
        >
          Send
        </button>
      </div>
    ) : phase === 'confirm-folder' ? (
      <div key="confirm-folder" style={buttonRow}>
        <button type="button" onClick={() => setPhase('done')} autoFocus style={button(false)}>
          Go Back
        </button>
        <button type="button" onClick={runHere} style={button(true)}>
          Run Here
        </button>
      </div>
    ) : undefined;

  return (
    <DialogFrame title="Voice Command" onClose={onClose} width={512} testId="voice-command-modal" footer={actions}>
      <div data-phase={phase} style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
        {phase === 'ready' && (
          <>
            <div style={centred}>
              <div style={centredText}>Tap to start recording</div>
              <RecordButton onClick={startRecording} autoFocus />
            </div>
            {chips}
          </>
        )}

        {phase === 'recording' && (
          <div style={centred}>
            <div style={{ fontSize: 14, color: '#fff', textAlign: 'center' }}>Listening...</div>
            <button
              type="button"
              aria-label="Stop recording"
              autoFocus
              onClick={stopRecording}
              className="animate-pulse"
              style={{
                width: 64,
                height: 64,
                borderRadius: '50%',
                background: colors.danger,
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
              }}
            >
              <span style={{ width: 20, height: 20, borderRadius: 4, background: '#fff' }} />
            </button>
          </div>
        )}

        {phase === 'processing' && (
          <div style={centred}>
            <Spinner />
            <div style={centredText}>{progressText}</div>
          </div>
        )}

        {phase === 'error' && (
          <>
            <div style={centred}>
              <div style={{ fontSize: 24 }}>{'\u26A0'}</div>
              <div role="alert" style={centredText}>
                {errorText}
              </div>
              <RecordButton onClick={startRecording} autoFocus />
            </div>
            {chips}
          </>
        )}

        {phase === 'done' && suggestion && (
          <>
            <div style={{ ...card, border: '1px solid rgba(255,255,255,0.1)' }}>
              <div style={label}>You said</div>
              <div style={{ fontSize: 14, color: 'rgba(255,255,255,0.7)' }}>{transcript}</div>
              <div style={{ height: 1, background: 'rgba(255,255,255,0.1)', margin: '4px 0' }} />
              <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
                <div style={label}>Command</div>
                <SafetyBadge safety={suggestion.safety} blocked={blocked} />
              </div>
              <CommandBox
                value={commandText}
                onChange={setCommandText}
                autoFocus={blocked}
                style={{
                  width: '100%',
                  padding: '8px 10px',
                  borderRadius: 8,
                  fontSize: 13,
                  background: 'rgba(0,0,0,0.3)',
                  color: blocked ? colors.danger : colors.textPrimary,
                  border: `1px solid ${withAlpha(borderColor(suggestion), 0x66 / 0xff)}`,
                }}
              />
              {suggestion.explanation !== undefined && (
                <div style={{ fontSize: 12, color: colors.textSecondary }}>{suggestion.explanation}</div>
              )}
              {blocked && suggestion.blockReason && (
                <div
                  role="alert"
                  style={{
                    display: 'flex',
                    gap: 6,
                    padding: '6px 10px',
                    borderRadius: 8,
                    fontSize: 12,
                    color: colors.danger,
                    background: withAlpha(colors.danger, 0x1a / 0xff),
                  }}
                >
                  <span>{'\u26D4'}</span>
                  <span>{suggestion.blockReason}</span>
                </div>
              )}
            </div>
          </>
        )}

        {phase === 'confirm-folder' && (
          <>
            <div style={{ ...card, border: `1px solid ${withAlpha(colors.warning, 0x44 / 0xff)}` }}>
              <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                <span>{'\u26A0\uFE0F'}</span>
                <span style={{ fontSize: 14, fontWeight: 600, color: '#fff' }}>This folder may not be empty</span>
              </div>
              <div style={{ fontSize: 12, color: colors.textSecondary }}>
                This command will create files in your current directory. For a clean workspace, navigate to an empty
                folder or run &quot;Go to Quorvantis&quot; first.
              </div>
              <div
                className="font-mono"
                style={{ fontSize: 12, color: colors.accent, whiteSpace: 'pre-wrap', wordBreak: 'break-all' }}
              >
                {commandText}
              </div>
            </div>
          </>
        )}
      </div>
    </DialogFrame>
  );
}
