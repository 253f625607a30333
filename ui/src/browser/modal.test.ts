import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keepKeyboardHome, keepsSelection, openModalLayer, trapTab } from './modal';

// The page as the application builds it: the application's column, then dialog layers beside it.
function page() {
  document.body.innerHTML = `
    <div id="root">
      <div id="app"><button id="close-all">Close All</button><textarea id="terminal"></textarea></div>
      <div id="first" tabindex="-1"><button id="first-a">a</button><button id="first-b">b</button></div>
      <div id="second" tabindex="-1"><button id="x">×</button><input id="name" /><button id="create">Create</button></div>
      <div id="third" tabindex="-1"><p id="words">Queue is empty.</p><input id="entry" data-main-field /><button id="send">Send All</button></div>
    </div>`;
  const el = (id: string) => document.getElementById(id)!;
  return { el };
}

/** A mouse press on `target`: the browser moves the focus, and the button is let go. */
function press(target: Element, moveFocus: () => void) {
  target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
  moveFocus();
  target.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true }));
}

function pressKey(init: KeyboardEventInit) {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
}

describe('modal layers', () => {
  beforeEach(() => {
    // Laid out as in a browser: every element has a box.
    vi.spyOn(Element.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList);
  });
  afterEach(() => vi.restoreAllMocks());

  it('make everything beside the top layer inert, and hand the keyboard back as they close', () => {
    const { el } = page();
    const onEmpty = vi.fn();
    const stop = keepKeyboardHome(onEmpty);
    const closeFirst = openModalLayer(el('first'));
    expect(el('app').hasAttribute('inert')).toBe(true);
    expect(el('second').hasAttribute('inert')).toBe(true);
    expect(el('first').hasAttribute('inert')).toBe(false);

    el('first-b').focus();
    const closeSecond = openModalLayer(el('second'));
    expect(el('first').hasAttribute('inert')).toBe(true);
    expect(el('second').hasAttribute('inert')).toBe(false);

    // The top one closes: the one below is live again and gets back its own last focus.
    closeSecond();
    expect(el('first').hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(el('first-b'));
    expect(onEmpty).not.toHaveBeenCalled();

    closeFirst();
    expect(document.querySelectorAll('[inert]')).toHaveLength(0);
    expect(onEmpty).toHaveBeenCalledTimes(1);
    closeFirst(); // twice is harmless
    expect(onEmpty).toHaveBeenCalledTimes(1);
    stop();
  });

  it('keep Tab going round the top layer, also for the Shift+Tab the window reports as "Unidentified"', () => {
    const { el } = page();
    const close = openModalLayer(el('second'));
    try {
      const cases: [string, KeyboardEventInit, string][] = [
        ['create', { key: 'Tab' }, 'x'],
        ['x', { key: 'Tab', shiftKey: true }, 'create'],
        ['x', { key: 'Unidentified', keyCode: 9, shiftKey: true }, 'create'],
        // Focus lost to the body (its control went away): Tab comes back in at the first stop.
        ['body', { key: 'Tab' }, 'x'],
        ['body', { key: 'Tab', shiftKey: true }, 'create'],
      ];
      for (const [from, init, to] of cases) {
        if (from === 'body') (document.activeElement as HTMLElement | null)?.blur();
        else el(from).focus();
        const e = pressKey(init);
        expect(document.activeElement?.id, `${from} ${JSON.stringify(init)}`).toBe(to);
        expect(e.defaultPrevented).toBe(true);
      }
      // Between the ends the browser moves the focus itself.
      el('name').focus();
      expect(pressKey({ key: 'Tab' }).defaultPrevented).toBe(false);
      // Other keys pass.
      expect(pressKey({ key: 'Escape' }).defaultPrevented).toBe(false);
    } finally {
      close();
    }
  });

  it('give the keyboard back when the element that had it leaves the page or gives it to nothing, and only then', async () => {
    const { el } = page();
    const home = vi.fn();
    const stop = keepKeyboardHome(home);
    const changed = () => new Promise((r) => setTimeout(r, 0)); // the page's change is seen in a microtask
    try {
      // A control of the application goes with the keyboard in it (a chosen menu row, a notice).
      el('close-all').focus();
      el('close-all').remove();
      await changed();
      expect(home).toHaveBeenCalledTimes(1);

      // A press on text beside every control (a notice's words) takes it away to nothing.
      el('terminal').focus();
      press(el('app'), () => el('terminal').blur());
      await changed();
      expect(home).toHaveBeenCalledTimes(2);

      // A press that gives it to a control, and a removal elsewhere while a control keeps it,
      // change nothing.
      press(el('first-a'), () => el('first-a').focus());
      el('terminal').focus();
      el('first-b').remove();
      await changed();
      expect(home).toHaveBeenCalledTimes(2);
      expect(document.activeElement).toBe(el('terminal'));

      // Inside a dialog the keyboard stays in the dialog: on the dialog itself when its control
      // went (a discarded row), on the control that last had it after a press on its text.
      const close = openModalLayer(el('second'));
      el('x').focus();
      el('x').remove();
      await changed();
      expect(document.activeElement).toBe(el('second'));
      el('name').focus();
      press(el('second'), () => el('second').focus());
      await changed();
      expect(document.activeElement).toBe(el('name'));
      expect(home).toHaveBeenCalledTimes(2);
      close();
      expect(home).toHaveBeenCalledTimes(3);
    } finally {
      stop();
    }
  });

  it("give the keyboard to the dialog's main field when the control that had it goes, else to the dialog", async () => {
    const { el } = page();
    const stop = keepKeyboardHome(vi.fn());
    const changed = () => new Promise((r) => setTimeout(r, 0));
    try {
      const cases: [string, () => void, string][] = [
        ['a main field', () => {}, 'entry'],
        ['a main field that is disabled', () => el('entry').setAttribute('disabled', ''), 'third'],
        ['no main field', () => el('entry').remove(), 'third'],
      ];
      for (const [what, prepare, to] of cases) {
        page();
        prepare();
        const close = openModalLayer(el('third'));
        el('send').focus();
        el('send').remove();
        await changed();
        expect(document.activeElement?.id, what).toBe(to);
        // A press on the dialog's words that selects nothing does the same.
        press(el('words'), () => el('third').focus());
        expect(document.activeElement?.id, `${what}, pressed`).toBe(to);
        close();
      }
    } finally {
      stop();
    }
  });

  it('leave the keyboard on the page while a press or drag has text selected, and take it back on the next key', () => {
    const { el } = page();
    const home = vi.fn();
    const homeNow = vi.fn();
    const stop = keepKeyboardHome(home, homeNow);
    const selectWords = () => {
      const range = document.createRange();
      range.selectNodeContents(el('words'));
      document.getSelection()!.removeAllRanges();
      document.getSelection()!.addRange(range);
    };
    const selectionEnds = () => {
      document.getSelection()!.removeAllRanges();
      document.dispatchEvent(new Event('selectionchange'));
    };
    try {
      // Over the application (a notice's words): nothing happens until a key that does not copy.
      el('terminal').focus();
      press(el('words'), () => {
        el('terminal').blur();
        selectWords();
      });
      for (const key of [{ key: 'Control' }, { key: 'c', code: 'KeyC', ctrlKey: true }, { key: 'Insert', ctrlKey: true }, { key: 'Shift' }]) {
        pressKey(key);
      }
      expect(document.getSelection()!.toString()).toBe('Queue is empty.');
      expect([home.mock.calls.length, homeNow.mock.calls.length]).toEqual([0, 0]);
      pressKey({ key: 'k', code: 'KeyK' });
      // At once, so the key reaches the terminal.
      expect([home.mock.calls.length, homeNow.mock.calls.length]).toEqual([0, 1]);

      // In a dialog, back to the control that last had it; also when the selection ends later
      // (a press inside it, a copy that clears it), but not as a new press starts a new one.
      const close = openModalLayer(el('third'));
      el('send').focus();
      press(el('words'), () => {
        el('third').focus();
        selectWords();
      });
      expect(document.activeElement?.id).toBe('third');
      el('words').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      selectionEnds();
      expect(document.activeElement?.id).toBe('third');
      selectWords();
      el('words').dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
      expect(document.activeElement?.id).toBe('third');
      selectionEnds();
      expect(document.activeElement?.id).toBe('send');
      close();
    } finally {
      stop();
    }
  });

  it('keepsSelection: the keys that copy and the modifiers on the way to them', () => {
    const cases: [KeyboardEventInit, boolean][] = [
      [{ key: 'Control', ctrlKey: true }, true],
      [{ key: 'Shift', shiftKey: true }, true],
      [{ key: 'Meta', metaKey: true }, true],
      [{ key: 'c', code: 'KeyC', ctrlKey: true }, true],
      [{ key: 'C', code: 'KeyC', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'c', code: 'KeyC', metaKey: true }, true],
      // A layout whose C key types another letter.
      [{ key: 'с', code: 'KeyC', ctrlKey: true }, true],
      [{ key: 'Insert', ctrlKey: true }, true],
      [{ key: 'Tab' }, false],
      [{ key: 'c', code: 'KeyC' }, false],
      [{ key: 'c', code: 'KeyC', ctrlKey: true, altKey: true }, false],
      [{ key: 'v', code: 'KeyV', ctrlKey: true }, false],
      [{ key: 'Insert', shiftKey: true }, false],
      [{ key: 'Enter' }, false],
      [{ key: 'Escape' }, false],
    ];
    for (const [init, keeps] of cases) expect(keepsSelection(new KeyboardEvent('keydown', init)), JSON.stringify(init)).toBe(keeps);
  });

  it('trapTab ignores Tab with a modifier that is not Shift', () => {
    const { el } = page();
    el('create').focus();
    const e = new KeyboardEvent('keydown', { key: 'Tab', ctrlKey: true, cancelable: true });
    trapTab(e, el('second'));
    expect(e.defaultPrevented).toBe(false);
  });
});
