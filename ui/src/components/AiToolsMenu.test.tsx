import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { aiTools } from '../lib/aiTools';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { button, cleanup, click, render, settle } from '../testing/render';
import AiToolsMenu from './AiToolsMenu';
import ToolSetupModal from './ToolSetupModal';

let native: ReturnType<typeof installFakeCommands>;
beforeEach(() => {
  native = installFakeCommands();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const installed = (...names: string[]) =>
  native.handle('check_tools', ({ tools }: Record<string, unknown>) =>
    (tools as string[]).map((id) => ({ id, available: names.includes(id) })),
  );

function openMenu() {
  const onLaunchTool = vi.fn();
  const onShowToolSetup = vi.fn();
  const view = render(<AiToolsMenu onLaunchTool={onLaunchTool} onShowToolSetup={onShowToolSetup} />);
  const quor = button(view.container, 'Quor');
  const row = (id: string) => view.container.querySelector<HTMLElement>(`[data-tool="${id}"]`);
  return { ...view, onLaunchTool, onShowToolSetup, quor, row };
}

describe('AiToolsMenu', () => {
  it('asks for the four programs at every opening and colours the dots from the last answer', async () => {
    installed('claude');
    const m = openMenu();
    click(m.quor);
    expect(native.calls('check_tools').map((c) => c.args)).toEqual([{ tools: ['claude', 'codex', 'gh', 'gemini'] }]);
    expect(m.row('claude')!.dataset.available).toBe('unknown');
    await settle();
    expect(aiTools.map((t) => m.row(t.id)!.dataset.available)).toEqual(['true', 'false', 'false', 'false']);

    click(m.quor);
    expect(m.row('claude')).toBeNull();
    installed('claude', 'gemini');
    click(m.quor);
    expect(m.row('gemini')!.dataset.available).toBe('false');
    await settle();
    expect(m.row('gemini')!.dataset.available).toBe('true');
    expect(native.calls('check_tools')).toHaveLength(2);
  });

  it('opens the guide for a tool chosen before the first answer, even an installed one', async () => {
    const answer = deferred<unknown>();
    native.handle('check_tools', () => answer.promise);
    const m = openMenu();
    click(m.quor);
    click(m.row('claude'));
    expect(m.onShowToolSetup).toHaveBeenCalledWith(aiTools[0]);
    expect(m.onLaunchTool).not.toHaveBeenCalled();
    expect(m.row('claude')).toBeNull();
    answer.resolve([{ id: 'claude', available: true }]);
    await settle();
  });

  it('launches gh copilot when gh is found, and guides for a missing tool', async () => {
    installed('gh');
    const m = openMenu();
    click(m.quor);
    await settle();
    click(m.row('copilot'));
    expect(m.onLaunchTool).toHaveBeenCalledWith('gh copilot');
    click(m.quor);
    await settle();
    click(m.row('codex'));
    expect(m.onShowToolSetup).toHaveBeenCalledWith(aiTools[1]);
  });

  it('keeps the map when the check is refused, and closes on a press outside', async () => {
    native.handle('check_tools', () => Promise.reject('boom'));
    const m = openMenu();
    click(m.quor);
    await settle();
    expect(m.row('claude')!.dataset.available).toBe('unknown');
    act(() => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(m.row('claude')).toBeNull();
  });
});

describe('ToolSetupModal', () => {
  function openGuide(id: string) {
    const tool = aiTools.find((t) => t.id === id)!;
    const onRunInTerminal = vi.fn();
    const onClose = vi.fn();
    const view = render(<ToolSetupModal tool={tool} onRunInTerminal={onRunInTerminal} onClose={onClose} />);
    return { ...view, tool, onRunInTerminal, onClose };
  }

  it('lists the steps and runs the one install command, not the steps', () => {
    const g = openGuide('codex');
    expect(g.container.textContent).toContain('OpenAI Codex is not installed');
    const steps = [...g.container.querySelectorAll('[data-testid="install-step"]')].map((s) => s.textContent);
    expect(steps[1]).toBe('2. Install Codex globally via npmnpm install -g @openai/codex');
    expect(steps[0]).toContain('curl -fsSL https://deb.nodesource.com/setup_lts.x | sudo -E bash - && sudo apt-get install -y nodejs');
    click(button(g.container, 'Run in Terminal'));
    expect(g.onRunInTerminal).toHaveBeenCalledWith('npm install -g @openai/codex');
    expect(g.onClose).toHaveBeenCalled();
  });

  it('shows a step without a command as its instruction only', () => {
    const tool = { ...aiTools[0], installSteps: [{ instruction: 'Restart your shell', command: '' }] };
    const view = render(<ToolSetupModal tool={tool} onRunInTerminal={() => {}} onClose={() => {}} />);
    const step = view.container.querySelector('[data-testid="install-step"]')!;
    expect(step.textContent).toBe('1. Restart your shell');
    expect(step.querySelector('code')).toBeNull();
  });

  it('reads "Copied!" for two seconds after a copy, and nothing on a refused one', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'));
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    const g = openGuide('gemini');
    vi.useFakeTimers();
    click(button(g.container, 'Copy Install Command'));
    await act(async () => {});
    expect(writeText).toHaveBeenCalledWith('npm install -g @google/gemini-cli');
    expect(button(g.container, 'Copied!')).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    click(button(g.container, 'Copy Install Command'));
    await act(async () => {});
    expect(button(g.container, 'Copy Install Command')).toBeTruthy();
  });

  it('opens the documentation through the shell opener', async () => {
    const g = openGuide('claude');
    native.handle('shell:open_url', null);
    click(button(g.container, 'View Documentation'));
    await settle();
    expect(native.calls('shell:open_url')).toEqual([{ cmd: 'shell:open_url', args: { url: g.tool.docsUrl } }]);
  });
});
