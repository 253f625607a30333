import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { button, cleanup, click, queryButton, render, settle, typeInto } from '../testing/render';
import VoiceCommandModal from './VoiceCommandModal';

// ---- a microphone and recorder the test drives ----

class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

class FakeStream {
  tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
}

class FakeRecorder extends EventTarget {
  static last: FakeRecorder | null = null;
  /** What the next recording delivers when it stops. */
  static chunks: Blob[] = [];
  state: 'inactive' | 'recording' = 'inactive';
  mimeType = 'audio/mp4';
  constructor(readonly stream: FakeStream) {
    super();
    FakeRecorder.last = this;
  }
  start() {
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    setTimeout(() => {
      for (const data of FakeRecorder.chunks) this.dispatchEvent(Object.assign(new Event('dataavailable'), { data }));
      this.dispatchEvent(new Event('stop'));
    });
  }
}

// jsdom's Blob has no arrayBuffer(); the page's web view does.
if (!Blob.prototype.arrayBuffer) {
  Blob.prototype.arrayBuffer = function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}

let native: ReturnType<typeof installFakeCommands>;
let getUserMedia: ReturnType<typeof vi.fn>;
let streams: FakeStream[];

beforeEach(() => {
  native = installFakeCommands();
  streams = [];
  getUserMedia = vi.fn(async () => {
    const s = new FakeStream();
    streams.push(s);
    return s;
  });
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
  vi.stubGlobal('MediaRecorder', FakeRecorder);
  FakeRecorder.last = null;
  FakeRecorder.chunks = [new Blob([new Uint8Array([0, 1, 127, 128, 255])])];
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function open(withQueue = true) {
  const onConfirm = vi.fn();
  const onQueue = vi.fn();
  const onClose = vi.fn();
  const view = render(
    <VoiceCommandModal onConfirm={onConfirm} onQueue={withQueue ? onQueue : undefined} onClose={onClose} />,
  );
  const phase = () => view.container.querySelector('[data-phase]')!.getAttribute('data-phase');
  const box = () => view.container.querySelector('textarea');
  const badge = () => view.container.querySelector('[data-testid="safety-badge"]')?.textContent;
  return { ...view, onConfirm, onQueue, onClose, phase, box, badge };
}

function translation(reply: object) {
  native.handle('api_proxy', (args: Record<string, unknown>) =>
    args.path === '/api/translate' ? JSON.stringify(reply) : Promise.reject('unexpected'),
  );
}

describe('VoiceCommandModal with example phrases', () => {
  it('answers a table phrase locally and sends it', async () => {
    const m = open();
    expect(m.phase()).toBe('ready');
    expect(m.container.textContent).toContain('Tap to start recording');
    click(button(m.container, 'Show hidden files'));
    await settle();
    expect(m.phase()).toBe('done');
    expect(m.container.textContent).toContain('You saidShow hidden files');
    expect(m.box()!.value).toBe('ls -la');
    expect(m.badge()).toBe('\u2714Safe');
    expect(native.calls('api_proxy')).toEqual([]);
    click(button(m.container, 'Send'));
    expect(m.onConfirm).toHaveBeenCalledWith('ls -la');
    expect(m.onClose).toHaveBeenCalledTimes(1);
  });

  it('asks before running a creative command, and Go Back keeps the command', async () => {
    native.handle('api_proxy', JSON.stringify({ prompt: "a 'cool' app", explanation: 'Builds it' }));
    const m = open();
    click(button(m.container, 'Surprise me'));
    await settle();
    expect(native.calls('api_proxy')[0].args).toEqual({ path: '/api/creative', body: { text: 'Surprise me' }, token: '' });
    const command = "claude 'a '\\''cool'\\'' app'";
    expect(m.box()!.value).toBe(command);

    click(button(m.container, 'Send'));
    expect(m.phase()).toBe('confirm-folder');
    expect(m.container.textContent).toContain('This folder may not be empty');
    expect(m.container.textContent).toContain('run "Go to Quorvantis" first.');
    expect(m.box()).toBeNull();
    expect(m.onConfirm).not.toHaveBeenCalled();

    click(button(m.container, 'Go Back'));
    expect(m.phase()).toBe('done');
    expect(m.box()!.value).toBe(command);

    click(button(m.container, 'Send'));
    click(button(m.container, 'Run Here'));
    expect(m.onConfirm).toHaveBeenCalledWith(command);
    expect(m.onClose).toHaveBeenCalled();
  });

  it('refuses to send a blocked command even once edited, but queues the edited text', async () => {
    translation({ command: ' rm -rf / ', explanation: 'Wipes', safety: 'caution' });
    const m = open();
    click(button(m.container, 'Find file named config'));
    await settle();
    expect(m.badge()).toBe('\u2718Blocked');
    expect(m.container.textContent).toContain('\u26D4Deletes everything from the root filesystem');
    expect(m.box()!.value).toBe('rm -rf /');
    expect(button(m.container, 'Send').disabled).toBe(true);

    typeInto(m.box(), 'ls');
    click(button(m.container, 'Send'));
    expect(m.onConfirm).not.toHaveBeenCalled();
    click(button(m.container, 'Queue'));
    expect(m.onQueue).toHaveBeenCalledWith('ls');
    expect(m.onClose).toHaveBeenCalledTimes(1);
  });

  it('sends whatever is typed over a command that was not blocked, without screening it again', async () => {
    translation({ command: 'find . -name config', explanation: 'Finds', safety: 'safe' });
    const m = open();
    click(button(m.container, 'Find file named config'));
    await settle();
    typeInto(m.box(), '  rm -rf /\n');
    click(button(m.container, 'Send'));
    expect(m.onConfirm).toHaveBeenCalledWith('rm -rf /');
  });

  it('does nothing for an emptied command box, and hides Queue without a queue', async () => {
    const m = open(false);
    click(button(m.container, 'Disk space'));
    await settle();
    expect(queryButton(m.container, 'Queue')).toBeNull();
    typeInto(m.box(), ' \n ');
    click(button(m.container, 'Send'));
    expect(m.onConfirm).not.toHaveBeenCalled();
    expect(m.onClose).not.toHaveBeenCalled();
  });

  it('shows an unknown rating as Safe in a danger-coloured box', async () => {
    translation({ command: 'ls', explanation: 'x', safety: 'spicy' });
    const m = open();
    click(button(m.container, 'Find file named config'));
    await settle();
    expect(m.badge()).toBe('\u2714Safe');
    expect(m.box()!.style.border).toContain('var(--quor-danger) 40%');
  });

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
  ])('shows an error when %s, and offers the chips again', async (_what, reply, text) => {
    native.handle('api_proxy', () => ('reject' in reply ? Promise.reject(reply.reject) : reply.body));
    const m = open();
    click(button(m.container, 'Find file named config'));
    await settle();
    expect(m.phase()).toBe('error');
    expect(m.container.querySelector('[role="alert"]')!.textContent).toMatch(text);
    expect(queryButton(m.container, 'Start recording')).not.toBeNull();
    expect(queryButton(m.container, 'Who am I')).not.toBeNull();
  });

  it('drops a translation that answers after the modal has closed', async () => {
    const reply = deferred<string>();
    native.handle('api_proxy', () => reply.promise);
    const errors = vi.spyOn(console, 'error');
    const m = open();
    click(button(m.container, 'Find file named config'));
    await settle();
    expect(m.phase()).toBe('processing');
    expect(m.container.textContent).toContain('Translating command...');
    m.unmount();
    reply.resolve(JSON.stringify({ command: 'ls', safety: 'safe' }));
    await settle();
    expect(m.onConfirm).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('VoiceCommandModal recording', () => {
  async function record(m: ReturnType<typeof open>) {
    click(button(m.container, 'Start recording'));
    await settle();
    expect(m.phase()).toBe('recording');
    expect(m.container.textContent).toContain('Listening...');
    click(button(m.container, 'Stop recording'));
    await settle();
  }

  it('sends the recording as a plain array of byte values and translates the transcript', async () => {
    native.handle('transcribe_audio', '  List files\n');
    const m = open();
    await record(m);
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(native.calls('transcribe_audio')).toEqual([
      { cmd: 'transcribe_audio', args: { audioData: [0, 1, 127, 128, 255] } },
    ]);
    expect(streams[0].tracks[0].stopped).toBe(true);
    expect(m.phase()).toBe('done');
    expect(m.container.textContent).toContain('List files');
    expect(m.box()!.value).toBe('ls -la');
  });

  it.each([
    ['a blank transcript', () => ' \n', 'No speech detected. Try again.'],
    ['a transcriber that heard nothing', () => Promise.reject(new Error('No speech detected')), 'No speech detected'],
    ['a transcriber that failed', () => Promise.reject(new Error('Transcription failed')), 'Transcription failed'],
  ])('reports %s', async (_what, answer, text) => {
    native.handle('transcribe_audio', answer);
    const m = open();
    await record(m);
    expect(m.phase()).toBe('error');
    expect(m.container.querySelector('[role="alert"]')!.textContent).toBe(text);
  });

  it('reports a recording without data and asks for nothing', async () => {
    FakeRecorder.chunks = [new Blob([])];
    const m = open();
    await record(m);
    expect(m.container.querySelector('[role="alert"]')!.textContent).toBe('No audio recorded. Try again.');
    expect(native.calls('transcribe_audio')).toEqual([]);
  });

  it('reports a refused microphone and offers recording again', async () => {
    getUserMedia.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'));
    const m = open();
    click(button(m.container, 'Start recording'));
    await settle();
    expect(m.container.querySelector('[role="alert"]')!.textContent).toBe(
      'Microphone access denied. Check System Settings > Privacy & Security > Microphone.',
    );
    native.handle('transcribe_audio', 'pwd');
    await record(m);
    expect(m.box()!.value).toBe('pwd');
  });

  it('releases the microphone when closed while recording, and transcribes nothing', async () => {
    const m = open();
    click(button(m.container, 'Start recording'));
    await settle();
    const recorder = FakeRecorder.last!;
    m.unmount();
    await settle();
    expect(recorder.state).toBe('inactive');
    expect(streams[0].tracks[0].stopped).toBe(true);
    expect(native.calls('transcribe_audio')).toEqual([]);
  });

  it('releases a microphone granted after the modal closed', async () => {
    const grant = deferred<FakeStream>();
    getUserMedia.mockReturnValueOnce(grant.promise);
    const m = open();
    click(button(m.container, 'Start recording'));
    m.unmount();
    const late = new FakeStream();
    grant.resolve(late);
    await settle();
    expect(late.tracks[0].stopped).toBe(true);
  });

  it('stops a recording whose Stop came before the microphone answered', async () => {
    const grant = deferred<FakeStream>();
    getUserMedia.mockReturnValueOnce(grant.promise);
    native.handle('transcribe_audio', 'pwd');
    const m = open();
    click(button(m.container, 'Start recording'));
    click(button(m.container, 'Stop recording'));
    grant.resolve(new FakeStream());
    await settle();
    expect(m.box()!.value).toBe('pwd');
  });

  it('drops a transcription that answers after the modal closed', async () => {
    const transcript = deferred<string>();
    native.handle('transcribe_audio', () => transcript.promise);
    const m = open();
    await record(m);
    expect(m.container.textContent).toContain('Transcribing...');
    m.unmount();
    transcript.resolve('list files');
    await settle();
    expect(native.calls('api_proxy')).toEqual([]);
  });

  it('starts over with Re-record', async () => {
    native.handle('transcribe_audio', 'whoami');
    const m = open();
    await record(m);
    click(button(m.container, 'Re-record'));
    expect(m.phase()).toBe('ready');
    expect(m.container.textContent).not.toContain('whoami');
  });
});
