import { afterEach, describe, expect, it } from 'vitest';
import { guardEmptyCopy } from './copyKeys';

describe('a copy key with nothing to copy', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    document.getSelection()?.removeAllRanges();
  });

  it('is kept from the engine; one with text selected in the page or a field goes on, as does every other key', () => {
    const page = () => {
      document.body.innerHTML = `
        <p id="words">Queue is empty.</p>
        <input id="field" value="echo one" />
        <textarea id="terminal"></textarea>
        <button id="add">Add</button>`;
    };
    const el = (id: string) => document.getElementById(id)!;
    const selectWords = () => {
      const range = document.createRange();
      range.selectNodeContents(el('words'));
      document.getSelection()!.addRange(range);
    };
    const selectInField = () => {
      el('field').focus();
      (el('field') as HTMLInputElement).setSelectionRange(0, 4);
    };
    const CTRL_C = { key: 'c', code: 'KeyC', ctrlKey: true };
    const cases: [string, () => void, KeyboardEventInit, boolean][] = [
      ['on a button', () => el('add').focus(), CTRL_C, true],
      ['on the page', () => {}, CTRL_C, true],
      ['in a field, nothing selected', () => el('field').focus(), CTRL_C, true],
      ['in the terminal (its interrupt)', () => el('terminal').focus(), CTRL_C, true],
      ['Ctrl+Insert on a button', () => el('add').focus(), { key: 'Insert', ctrlKey: true }, true],
      ["another layout's C key", () => el('add').focus(), { key: 'с', code: 'KeyC', ctrlKey: true }, true],
      ['words selected', selectWords, CTRL_C, false],
      ['text selected in a field', selectInField, CTRL_C, false],
      ['Ctrl+Shift+C', () => el('add').focus(), { key: 'C', code: 'KeyC', ctrlKey: true, shiftKey: true }, false],
      ['Ctrl+V', () => el('add').focus(), { key: 'v', code: 'KeyV', ctrlKey: true }, false],
      ['C alone', () => el('add').focus(), { key: 'c', code: 'KeyC' }, false],
    ];
    const stop = guardEmptyCopy();
    try {
      for (const [what, prepare, init, kept] of cases) {
        page();
        document.getSelection()!.removeAllRanges();
        prepare();
        const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
        (document.activeElement ?? document.body).dispatchEvent(e);
        expect(e.defaultPrevented, what).toBe(kept);
      }
    } finally {
      stop();
    }
    el('add').focus();
    const after = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...CTRL_C });
    el('add').dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });
});
