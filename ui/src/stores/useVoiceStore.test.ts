import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { FakeRecorder, FakeStream, installFakeMicrophone } from '../testing/fakeMicrophone';
import { settle } from '../testing/render';
import { useVoiceStore } from './useVoiceStore';

let native: ReturnType<typeof installFakeCommands>;
let mic: ReturnType<typeof installFakeMicrophone>;

const state = () => useVoiceStore.getState();

beforeEach(() => {
  native = installFakeCommands();
  mic = installFakeMicrophone();
  localStorage.clear();
});

afterEach(() => {
  state().close();
  vi.unstubAllGlobals();
});

describe('voice store with example phrases', () => {
  it.each([
    ['the web service refuses the token', { reject: 'Unauthorized' }, 'Translation failed: Unauthorized'],
    ['the rate limit is reached', { reject: 'Rate limit exceeded. Try again later.' }, 'Translation failed: Rate limit exceeded. Try again later.'],
    [
      'no service address is set in this build',
      { reject: "The web service's address is not set in this build (WEB_SERVICE_BASE_URL)" },
      "Translation failed: The web service's address is not set in this build (WEB_SERVICE_BASE_URL)",
    ],
    ['the reply is not JSON', { body: 'oops' }, /JSON/],
    ['the reply has no command', { body: '{"safety":"safe"}' }, "The web service's reply has no command text"],
  ])('fails when %s', async (_what, reply, text) => {
    native.handle('api_proxy', () => ('reject' in reply ? Promise.reject(reply.reject) : reply.body));
    state().choosePhrase('Find file named config');
    await settle();
    expect(state().phase).toBe('error');
    expect(state().errorText).toMatch(text);
  });

  it('drops a translation that answers after the dialog has closed', async () => {
    const reply = deferred<string>();
    native.handle('api_proxy', () => reply.promise);
    const errors = vi.spyOn(console, 'error');
    state().choosePhrase('Find file named config');
    await settle();
    expect(state().phase).toBe('processing');
    expect(state().progressText).toBe('Translating command...');
    state().close();
    reply.resolve(JSON.stringify({ command: 'ls', safety: 'safe' }));
    await settle();
    expect(state().phase).toBe('ready');
    expect(state().suggestion).toBeNull();
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('voice store recording', () => {
  async function record() {
    state().startRecording();
    await settle();
    expect(state().phase).toBe('recording');
    state().stopRecording();
    await settle();
  }

  it('sends the recording as a plain array of byte values and translates the transcript', async () => {
    native.handle('transcribe_audio', '  List files\n');
    await record();
    expect(mic.getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(native.calls('transcribe_audio')).toEqual([
      { cmd: 'transcribe_audio', args: { audioData: [0, 1, 127, 128, 255] } },
    ]);
    expect(mic.streams[0].tracks[0].stopped).toBe(true);
    expect(state().phase).toBe('done');
    expect(state().transcript).toContain('List files');
    expect(state().commandText).toBe('ls -la');
  });

  it.each([
    ['a blank transcript', () => ' \n', 'No speech detected. Try again.'],
    ['a transcriber that heard nothing', () => Promise.reject(new Error('No speech detected')), 'No speech detected'],
    ['a transcriber that failed', () => Promise.reject(new Error('Transcription failed')), 'Transcription failed'],
  ])('reports %s', async (_what, answer, text) => {
    native.handle('transcribe_audio', answer);
    await record();
    expect(state().phase).toBe('error');
    expect(state().errorText).toBe(text);
  });

  it('reports a recording without data and asks for nothing', async () => {
    FakeRecorder.chunks = [new Blob([])];
    await record();
    expect(state().errorText).toBe('No audio recorded. Try again.');
    expect(native.calls('transcribe_audio')).toEqual([]);
  });

  it('reports a refused microphone and can record again', async () => {
    mic.getUserMedia.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'));
    state().startRecording();
    await settle();
    expect(state().phase).toBe('error');
    expect(state().errorText).toBe(
      'Microphone access denied. Check System Settings > Privacy & Security > Microphone.',
    );
    native.handle('transcribe_audio', 'pwd');
    await record();
    expect(state().commandText).toBe('pwd');
  });

  it('releases a microphone granted after the dialog closed', async () => {
    const grant = deferred<FakeStream>();
    mic.getUserMedia.mockReturnValueOnce(grant.promise);
    state().startRecording();
    state().close();
    const late = new FakeStream();
    grant.resolve(late);
    await settle();
    expect(late.tracks[0].stopped).toBe(true);
  });

  it('stops a recording whose Stop came before the microphone answered', async () => {
    const grant = deferred<FakeStream>();
    mic.getUserMedia.mockReturnValueOnce(grant.promise);
    native.handle('transcribe_audio', 'pwd');
    state().startRecording();
    state().stopRecording();
    grant.resolve(new FakeStream());
    await settle();
    expect(state().commandText).toBe('pwd');
  });

  it('drops a transcription that answers after the dialog closed', async () => {
    const transcript = deferred<string>();
    native.handle('transcribe_audio', () => transcript.promise);
    await record();
    expect(state().progressText).toBe('Transcribing...');
    state().close();
    transcript.resolve('list files');
    await settle();
    expect(native.calls('api_proxy')).toEqual([]);
  });

  it('starts over with Re-record', async () => {
    native.handle('transcribe_audio', 'whoami');
    await record();
    expect(state().transcript).toBe('whoami');
    state().reRecord();
    expect(state().phase).toBe('ready');
    expect(state().transcript).toBe('');
    expect(state().commandText).toBe('');
  });
});
