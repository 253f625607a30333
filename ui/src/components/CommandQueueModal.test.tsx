import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCommandQueueStore } from '../stores/useCommandQueueStore';
import { button, cleanup, click, press, render, settle, typeInto } from '../testing/render';
import CommandQueueModal from './CommandQueueModal';

const store = () => useCommandQueueStore.getState();
const commands = () => store().queue.map((e) => e.command);

function fill(...list: string[]) {
  act(() => {
    store().clearQueue();
    store().clearHistory();
    for (const c of list) store().addToQueue(c);
  });
}

function open() {
  const onSend = vi.fn();
  const onClose = vi.fn();
  const view = render(<CommandQueueModal onSend={onSend} onClose={onClose} />);
  const rows = () => [...view.container.querySelectorAll('[data-testid="queue-row"]')];
  const field = () => view.container.querySelector<HTMLInputElement>('input[placeholder="Add command..."]');
  return { ...view, onSend, onClose, rows, field };
}

beforeEach(() => fill());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('CommandQueueModal queue tab', () => {
  it('adds the field text trimmed, with Enter or Add, and nothing for a blank field', () => {
    const m = open();
    expect(m.container.textContent).toContain('Queue is empty. Add commands above or use voice input.');
    typeInto(m.field(), '  npm test  ');
    press(m.field(), 'Enter');
    typeInto(m.field(), '   ');
    click(button(m.container, 'Add'));
    typeInto(m.field(), 'git status');
    click(button(m.container, 'Add'));
    expect(commands()).toEqual(['npm test', 'git status']);
    expect(m.field()!.value).toBe('');
    expect(button(m.container, 'Queue (2)').getAttribute('aria-selected')).toBe('true');
  });

  it('sends all at 0, 500 and 1000 ms from the list taken when pressed, also after closing', () => {
    vi.useFakeTimers();
    fill('one', 'two', 'three');
    const m = open();
    click(button(m.container, 'Send All'));
    expect(commands()).toEqual([]);
    expect(JSON.parse(localStorage.getItem('quor-cmd-queue')!)).toEqual([]);
    expect(m.onSend.mock.calls).toEqual([['one']]);

    // The modal closes and the queue changes meanwhile: neither touches the run.
    m.unmount();
    act(() => store().addToQueue('four'));
    vi.advanceTimersByTime(499);
    expect(m.onSend).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(m.onSend.mock.calls).toEqual([['one'], ['two']]);
    vi.advanceTimersByTime(500);
    expect(m.onSend.mock.calls).toEqual([['one'], ['two'], ['three']]);
    vi.advanceTimersByTime(5000);
    expect(m.onSend).toHaveBeenCalledTimes(3);
    expect(commands()).toEqual(['four']);
  });

  it('skips an emptied entry with Send Next but sends it with Send All and ▶', () => {
    vi.useFakeTimers();
    fill('first', 'second');
    const m = open();
    typeInto(m.rows()[0].querySelector('input'), '');
    expect(commands()).toEqual(['', 'second']);
    click(button(m.container, 'Send Next'));
    expect(m.onSend).not.toHaveBeenCalled();
    expect(commands()).toEqual(['second']);

    fill('', 'x');
    click(button(m.rows()[0], 'Send now'));
    expect(m.onSend.mock.calls).toEqual([['']]);
    expect(commands()).toEqual(['x']);

    fill('', 'y');
    click(button(m.container, 'Send All'));
    vi.advanceTimersByTime(500);
    expect(m.onSend.mock.calls.slice(1)).toEqual([[''], ['y']]);
  });

  it('leaves the keyboard in the field after Send Next pressed with the mouse, and on the button after Space or Return', () => {
    fill('one', 'two', 'three');
    const m = open();
    const sendNext = () => button(m.container, 'Send Next');
    act(() => {
      sendNext().focus();
      sendNext().dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: 1 }));
    });
    expect(m.onSend.mock.calls).toEqual([['one']]);
    expect(document.activeElement).toBe(m.field());
    // A click a key makes has no count.
    act(() => {
      sendNext().focus();
      sendNext().dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: 0 }));
    });
    expect(m.onSend.mock.calls).toEqual([['one'], ['two']]);
    expect(document.activeElement).toBe(sendNext());
  });

  it('puts a command its terminal would not run back at the front of the queue, from Send Next and ▶', async () => {
    fill('first', 'second', 'third');
    const m = open();
    m.onSend.mockResolvedValue(false);
    click(button(m.container, 'Send Next'));
    expect(commands()).toEqual(['second', 'third']);
    await settle();
    expect(commands()).toEqual(['first', 'second', 'third']);
    click(button(m.rows()[2], 'Send now'));
    await settle();
    expect(commands()).toEqual(['third', 'first', 'second']);
    expect(m.onSend.mock.calls).toEqual([['first'], ['third']]);

    m.onSend.mockResolvedValue(true);
    click(button(m.container, 'Send Next'));
    await settle();
    expect(commands()).toEqual(['first', 'second']);
  });

  it('stores every keystroke of an edit, and removes a row with ×', () => {
    fill('ls', 'pwd');
    const m = open();
    typeInto(m.rows()[0].querySelector('input'), 'ls -l');
    expect(commands()).toEqual(['ls -l', 'pwd']);
    click(button(m.rows()[1], 'Remove'));
    expect(commands()).toEqual(['ls -l']);
    click(button(m.container, 'Clear'));
    expect(commands()).toEqual([]);
  });

  // Dragover events of one drag arrive faster than React renders; each step must start from
  // where the last one left the entry.
  it('reorders under the pointer while the first entry is dragged down over the other two', () => {
    fill('first', 'second', 'third');
    const m = open();
    const [a, b, c] = m.rows();
    const fire = (el: Element, type: string) => {
      const e = new Event(type, { bubbles: true, cancelable: true });
      Object.assign(e, { dataTransfer: { setData() {}, effectAllowed: '' } });
      el.dispatchEvent(e);
    };
    act(() => {
      fire(a, 'dragstart');
      fire(b, 'dragover');
      fire(c, 'dragover');
    });
    expect(commands()).toEqual(['second', 'third', 'first']);
    expect((m.rows()[2] as HTMLElement).style.opacity).toBe('0.5');
    act(() => fire(m.rows()[2], 'dragend'));
    expect(m.rows().map((r) => (r as HTMLElement).style.opacity)).toEqual(['1', '1', '1']);
  });
});

describe('CommandQueueModal history tab', () => {
  it('queues with +Q without touching the history, and runs again with ▶', () => {
    act(() => {
      store().addToHistory('make');
      store().addToHistory('git log');
    });
    const m = open();
    click(button(m.container, 'History (2)'));
    const rows = [...m.container.querySelectorAll('[data-testid="history-row"]')];
    expect(rows.map((r) => r.textContent)).toEqual(['git log+Q\u25B6', 'make+Q\u25B6']);
    click(button(rows[1], 'Add to queue'));
    expect(commands()).toEqual(['make']);
    expect(store().history).toEqual(['git log', 'make']);
    click(button(rows[0], 'Run again'));
    expect(m.onSend).toHaveBeenCalledWith('git log');
    click(button(m.container, 'Clear History'));
    expect(m.container.textContent).toContain('No command history yet.');
  });
});
