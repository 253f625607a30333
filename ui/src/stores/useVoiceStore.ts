// The voice dialog: record, transcribe, translate, review. One attempt at a time: starting over,
// picking a phrase or closing the dialog makes every answer of the previous attempt stale.
import { create } from 'zustand';
import { errorText as rejectionText } from '../bridge';
import { transcribeAudio } from '../bridge/commands';
import { startVoiceRecording, type VoiceRecording } from '../browser/voiceRecording';
import { translateCommand, type CommandSuggestion } from '../lib/commandSuggestion';

export type VoicePhase = 'ready' | 'recording' | 'processing' | 'done' | 'error' | 'confirm-folder';

const MIC_DENIED = 'Microphone access denied. Check System Settings > Privacy & Security > Microphone.';

interface VoiceFields {
  phase: VoicePhase;
  /** What the user said, or the phrase they picked. */
  transcript: string;
  suggestion: CommandSuggestion | null;
  /** The command as the user edits it. */
  commandText: string;
  errorText: string;
  /** The step shown while processing: transcribing or translating. */
  progressText: string;
}

interface VoiceState extends VoiceFields {
  startRecording(): void;
  stopRecording(): void;
  choosePhrase(phrase: string): void;
  setCommandText(text: string): void;
  /**
   * The command to run now, or null: nothing to send, a blocked command, or a creative one that
   * first asks about the folder.
   */
  send(): string | null;
  /** From the folder question back to the review. */
  backToReview(): void;
  reRecord(): void;
  /** The dialog closed: the microphone is released and the next opening starts afresh. */
  close(): void;
}

const initial: VoiceFields = {
  phase: 'ready',
  transcript: '',
  suggestion: null,
  commandText: '',
  errorText: '',
  progressText: '',
};

let attempt = 0;
// The recording being made, from the moment it was asked for: Stop may come before the
// microphone has answered.
let recording: Promise<VoiceRecording> | null = null;

function discardRecording(): void {
  recording?.then(
    (r) => r.discard(),
    () => {},
  );
  recording = null;
}

export const useVoiceStore = create<VoiceState>()((set, get) => {
  const fail = (text: string) => set({ errorText: text, phase: 'error' });

  const translate = (phrase: string, mine: number) => {
    set({ progressText: 'Translating command...', phase: 'processing' });
    translateCommand(phrase).then(
      (result) => {
        if (attempt !== mine) return;
        set({ suggestion: result, commandText: result.command, phase: 'done' });
      },
      (e: unknown) => {
        if (attempt !== mine) return;
        // The reason stays with the heading: a missing service address or a refused token is
        // something the user can act on.
        fail(e instanceof Error ? e.message : `Translation failed: ${rejectionText(e)}`);
      },
    );
  };

  const transcribe = async (audio: Blob, mine: number) => {
    set({ progressText: 'Transcribing...', phase: 'processing' });
    let text: string;
    try {
      const bytes = new Uint8Array(await audio.arrayBuffer());
      if (attempt !== mine) return;
      text = await transcribeAudio({ audioData: Array.from(bytes) });
    } catch (e) {
      if (attempt === mine) fail(rejectionText(e));
      return;
    }
    if (attempt !== mine) return;
    if (typeof text !== 'string' || text.trim() === '') {
      fail('No speech detected. Try again.');
      return;
    }
    set({ transcript: text });
    translate(text, mine);
  };

  return {
    ...initial,
    startRecording() {
      const mine = ++attempt;
      set({ phase: 'recording', errorText: '', transcript: '', commandText: '', suggestion: null });
      const started = startVoiceRecording();
      recording = started;
      started.catch((e: unknown) => {
        console.error('could not record the microphone:', e);
        if (attempt !== mine) return;
        recording = null;
        fail(MIC_DENIED);
      });
    },
    stopRecording() {
      const pending = recording;
      if (!pending) return;
      const mine = attempt;
      recording = null;
      pending.then(
        (r) =>
          r.stop().then((audio) => {
            if (attempt !== mine) return;
            if (audio === null) fail('No audio recorded. Try again.');
            else void transcribe(audio, mine);
          }),
        () => {},
      );
    },
    choosePhrase(phrase) {
      const mine = ++attempt;
      set({ transcript: phrase });
      translate(phrase, mine);
    },
    setCommandText(text) {
      set({ commandText: text });
    },
    send() {
      const { commandText, suggestion } = get();
      const command = commandText.trim();
      if (command === '' || !suggestion || suggestion.blocked) return null;
      if (suggestion.creative) {
        set({ phase: 'confirm-folder' });
        return null;
      }
      return command;
    },
    backToReview() {
      set({ phase: 'done' });
    },
    reRecord() {
      attempt += 1;
      discardRecording();
      set({ phase: 'ready', transcript: '', commandText: '', errorText: '', suggestion: null });
    },
    close() {
      attempt += 1;
      discardRecording();
      set(initial);
    },
  };
});
