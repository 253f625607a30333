import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCommands } from '../testing/fakeCommands';
import { FakeRecorder, installFakeMicrophone } from '../testing/fakeMicrophone';
import { button, cleanup, click, queryButton, render, settle, typeInto } from '../testing/render';
import VoiceCommandModal from './VoiceCommandModal';

let native: ReturnType<typeof installFakeCommands>;
let streams: ReturnType<typeof installFakeMicrophone>['streams'];

beforeEach(() => {
  native = installFakeCommands();
  streams = installFakeMicrophone().streams;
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

  it('shows a failed translation with the record button and the phrases again', async () => {
    native.handle('api_proxy', () => Promise.reject('Unauthorized'));
    const m = open();
    click(button(m.container, 'Find file named config'));
    await settle();
    expect(m.phase()).toBe('error');
    expect(m.container.querySelector('[role="alert"]')!.textContent).toBe('Translation failed: Unauthorized');
    expect(queryButton(m.container, 'Start recording')).not.toBeNull();
    expect(queryButton(m.container, 'Who am I')).not.toBeNull();
  });
});

describe('VoiceCommandModal recording', () => {
  it('shows Listening while recording, then the transcript and its command', async () => {
    native.handle('transcribe_audio', '  List files\n');
    const m = open();
    click(button(m.container, 'Start recording'));
    await settle();
    expect(m.phase()).toBe('recording');
    expect(m.container.textContent).toContain('Listening...');
    click(button(m.container, 'Stop recording'));
    await settle();
    expect(m.phase()).toBe('done');
    expect(m.container.textContent).toContain('List files');
    expect(m.box()!.value).toBe('ls -la');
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

  it('opens afresh after a closed attempt', async () => {
    const first = open();
    click(button(first.container, 'Disk space'));
    await settle();
    expect(first.phase()).toBe('done');
    first.unmount();
    const second = open();
    expect(second.phase()).toBe('ready');
    expect(second.box()).toBeNull();
  });
});
