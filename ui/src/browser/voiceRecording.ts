// One microphone recording: the web view's own recorder with its default settings, whose data
// arrives in one piece when it stops.

export interface VoiceRecording {
  /**
   * Stops the recorder and releases the microphone. Resolves with the audio, typed with the
   * format the recorder reports, or null when it delivered nothing.
   */
  stop(): Promise<Blob | null>;
  /** Stops everything and drops the audio; nothing is delivered. */
  discard(): void;
}

function release(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

/** Rejects when the microphone is refused or missing, or the recorder cannot start. */
export async function startVoiceRecording(): Promise<VoiceRecording> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const chunks: Blob[] = [];
  let recorder: MediaRecorder;
  try {
    recorder = new MediaRecorder(stream);
    recorder.addEventListener('dataavailable', (e) => {
      if (e.data.size > 0) chunks.push(e.data);
    });
    recorder.start();
  } catch (e) {
    release(stream);
    throw e;
  }

  let stopped: Promise<Blob | null> | null = null;
  return {
    stop() {
      stopped ??= new Promise((resolve) => {
        recorder.addEventListener(
          'stop',
          () => {
            release(stream);
            // The name the native side stores it under says nothing about the format; the
            // recorder's report does.
            const type = recorder.mimeType || chunks[0]?.type || '';
            resolve(chunks.length === 0 ? null : new Blob(chunks, { type }));
          },
          { once: true },
        );
        if (recorder.state === 'inactive') recorder.dispatchEvent(new Event('stop'));
        else recorder.stop();
      });
      return stopped;
    },
    discard() {
      chunks.length = 0;
      if (recorder.state !== 'inactive') {
        try {
          recorder.stop();
        } catch {
          // already stopping
        }
      }
      release(stream);
    },
  };
}
