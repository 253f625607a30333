import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { button, cleanup, click, press, render, settle } from '../testing/render';
import { keepKeyboardHome } from '../browser/modal';
import { PaneInput } from '../lib/paneInput';
import { writePty } from '../bridge/commands';
import { focusActiveTerminal, registerPane } from '../stores/terminalPanes';
import { useNoticeStore } from '../stores/useNoticeStore';
import { useSessionStore } from '../stores/useSessionStore';
import ImageInsertMenu from './ImageInsertMenu';

let native: ReturnType<typeof installFakeCommands>;
beforeEach(() => {
  native = installFakeCommands();
  useNoticeStore.setState({ notices: [] });
});
const notices = () => useNoticeStore.getState().notices.map((n) => n.text);
afterEach(cleanup);

const dir = '/home/me/Quorvantis/.quorfiles';
const received = [
  { name: '1718000000001-photo.jpg', path: `${dir}/1718000000001-photo.jpg`, size: 5505024, modified: 2 },
  { name: 'notes.png', path: `${dir}/notes.png`, size: 1536, modified: 1 },
  { name: '1718000000000-my cat.jpg', path: `${dir}/1718000000000-my cat.jpg`, size: 10, modified: 0 },
];

function openMenu() {
  const onInsertText = vi.fn();
  const view = render(<ImageInsertMenu onInsertText={onInsertText} />);
  const toggle = () => click(button(view.container, 'Insert Image'));
  const menu = () => view.container.querySelector<HTMLElement>('[role="menu"]');
  const files = () => [...view.container.querySelectorAll('[data-testid="received-file"]')];
  return { ...view, onInsertText, toggle, menu, files };
}

describe('ImageInsertMenu', () => {
  it('lists received files newest first with names, sizes and asset thumbnails, and inserts a path as one quoted word', async () => {
    native.handle('list_quorfiles', received);
    const m = openMenu();
    m.toggle();
    expect(m.menu()!.style.width).toBe('200px');
    click(button(m.menu()!, 'QuorFiles'));
    expect(m.menu()!.textContent).toContain('No files received from mobile yet');
    await settle();
    expect(m.menu()!.style.width).toBe('340px');
    expect(m.files().map((f) => f.textContent)).toEqual(['photo.jpg5.3 MB', 'notes.png2 KB', 'my cat.jpg10 B']);
    const img = m.files()[0].querySelector('img')!;
    expect(img.getAttribute('src')).toBe('asset://localhost/' + encodeURIComponent(received[0].path));
    expect(img.alt).toBe('1718000000001-photo.jpg');

    // A second click reloads without collapsing.
    click(button(m.menu()!, 'QuorFiles'));
    await settle();
    expect(native.calls('list_quorfiles')).toHaveLength(2);
    expect(m.files()).toHaveLength(3);

    click(m.files()[0]);
    expect(m.onInsertText).toHaveBeenCalledWith(`'${received[0].path}'`);
    expect(m.menu()).toBeNull();
  });

  it('types a received name with a blank as one quoted word, and refuses a control character aloud', async () => {
    const odd = { name: '1-a\u0015b.jpg', path: `${dir}/1-a\u0015b.jpg`, size: 1, modified: 0 };
    native.handle('list_quorfiles', [...received, odd]);
    const m = openMenu();
    m.toggle();
    click(button(m.menu()!, 'QuorFiles'));
    await settle();
    click(m.files()[2]);
    expect(m.onInsertText).toHaveBeenCalledWith(`'${dir}/1718000000000-my cat.jpg'`);
    m.toggle();
    click(button(m.menu()!, 'QuorFiles'));
    await settle();
    click(m.files()[3]);
    expect(m.onInsertText).toHaveBeenCalledTimes(1);
    expect(notices()).toEqual([`Not typed: the path ${JSON.stringify(odd.path)} holds a control character.`]);
  });

  it('shows an empty list when the listing is refused', async () => {
    native.handle('list_quorfiles', () => Promise.reject('boom'));
    const m = openMenu();
    m.toggle();
    click(button(m.menu()!, 'QuorFiles'));
    await settle();
    expect(m.menu()!.textContent).toContain('No files received from mobile yet');
  });

  it('inserts a screenshot path, ignores a cancelled capture and says why any other failed', async () => {
    native.handle('capture_screenshot', '/home/me/Quorvantis/.screenshots/screenshot-1.png');
    const m = openMenu();
    m.toggle();
    click(button(m.menu()!, 'Screenshot'));
    expect(m.menu()).toBeNull();
    await settle();
    expect(m.onInsertText).toHaveBeenCalledWith("'/home/me/Quorvantis/.screenshots/screenshot-1.png'");

    native.handle('capture_screenshot', () => Promise.reject('Screenshot cancelled'));
    m.toggle();
    click(button(m.menu()!, 'Screenshot'));
    await settle();
    expect(m.onInsertText).toHaveBeenCalledTimes(1);
    expect(notices()).toEqual([]);

    native.handle('capture_screenshot', () => Promise.reject('Failed to run screencapture: No such file or directory'));
    m.toggle();
    click(button(m.menu()!, 'Screenshot'));
    await settle();
    expect(m.onInsertText).toHaveBeenCalledTimes(1);
    expect(notices()).toEqual(['Screenshot failed: Failed to run screencapture: No such file or directory']);
  });

  it('asks the file dialog for one image and inserts the chosen path as one quoted word', async () => {
    const chosen = deferred<string | null>();
    native.handle('shell:open_dialog', () => chosen.promise);
    const m = openMenu();
    m.toggle();
    click(button(m.menu()!, 'Select Image'));
    expect(m.menu()).toBeNull();
    chosen.resolve('/home/me/My Pictures/a b.png');
    await settle();
    expect(native.calls('shell:open_dialog')[0].args).toEqual({
      multiple: false,
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'tiff'] }],
    });
    expect(m.onInsertText).toHaveBeenCalledWith("'/home/me/My Pictures/a b.png'");

    native.handle('shell:open_dialog', null);
    m.toggle();
    click(button(m.menu()!, 'Select Image'));
    await settle();
    expect(m.onInsertText).toHaveBeenCalledTimes(1);
  });

  it('collapses the list when closed by a press outside', async () => {
    native.handle('list_quorfiles', received);
    const m = openMenu();
    m.toggle();
    click(button(m.menu()!, 'QuorFiles'));
    await settle();
    act(() => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(m.menu()).toBeNull();
    m.toggle();
    expect(m.files()).toEqual([]);
    expect(m.menu()!.style.width).toBe('200px');
  });

  describe('gives the keyboard back to the terminal however the menu ends', () => {
    let terminal: HTMLTextAreaElement;
    const undo: (() => void)[] = [];
    beforeEach(() => {
      // The active terminal's emulator, as the shell wires it: the place the keyboard goes home to.
      terminal = document.body.appendChild(document.createElement('textarea'));
      const id = useSessionStore.getState().createSession('work');
      const input = new PaneInput((data) => writePty({ id, data }));
      input.start(null);
      undo.push(registerPane(id, { input, focus: () => terminal.focus() }));
      undo.push(keepKeyboardHome(focusActiveTerminal));
      undo.push(() => terminal.remove());
    });
    afterEach(() => {
      for (const u of undo.splice(0).reverse()) u();
    });

    const frames = async () => {
      for (let i = 0; i < 3; i++) await act(() => new Promise((r) => requestAnimationFrame(r)));
    };
    // A press on a control gives it the keyboard, as the window's engine does.
    const choose = (el: HTMLElement) => {
      el.focus();
      click(el);
    };
    const row = (m: ReturnType<typeof openMenu>, name: string) => button(m.menu()!, name);
    const cancelled = () => Promise.reject('Screenshot cancelled');

    const endings: [string, (n: typeof native) => void, (m: ReturnType<typeof openMenu>) => void | Promise<void>][] = [
      ['a screenshot taken', (n) => n.handle('capture_screenshot', '/s/shot.png'), (m) => choose(row(m, 'Screenshot'))],
      ['a screenshot ended without a picture', (n) => n.handle('capture_screenshot', cancelled), (m) => choose(row(m, 'Screenshot'))],
      [
        'a screenshot that cannot be stored',
        (n) => n.handle('capture_screenshot', () => Promise.reject('Failed to create screenshots dir: Not a directory')),
        (m) => choose(row(m, 'Screenshot')),
      ],
      ['an image chosen', (n) => n.handle('shell:open_dialog', '/p/a.png'), (m) => choose(row(m, 'Select Image'))],
      ['the file dialog cancelled', (n) => n.handle('shell:open_dialog', null), (m) => choose(row(m, 'Select Image'))],
      [
        'the file dialog failing',
        (n) => n.handle('shell:open_dialog', () => Promise.reject('no display')),
        (m) => choose(row(m, 'Select Image')),
      ],
      [
        'a received photo chosen',
        (n) => n.handle('list_quorfiles', received),
        async (m) => {
          choose(row(m, 'QuorFiles'));
          await settle();
          choose(m.files()[0] as HTMLElement);
        },
      ],
      ['Escape', () => {}, () => press(document.activeElement, 'Escape')],
      ['the button pressed again', () => {}, (m) => choose(button(m.container, 'Insert Image'))],
      [
        'a press outside on no control',
        () => {},
        () =>
          act(() => {
            document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
            (document.activeElement as HTMLElement).blur();
          }),
      ],
    ];

    it.each(endings)('%s', async (_, answer, end) => {
      answer(native);
      const m = openMenu();
      choose(button(m.container, 'Insert Image'));
      expect(m.menu()).not.toBeNull();
      await end(m);
      await settle();
      await frames();
      expect(m.menu()).toBeNull();
      expect(document.activeElement).toBe(terminal);
    });

    it('but leaves it with another control that a press outside gave it to', async () => {
      const m = openMenu();
      const other = document.body.appendChild(document.createElement('button'));
      undo.push(() => other.remove());
      choose(button(m.container, 'Insert Image'));
      act(() => {
        other.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
        other.focus();
      });
      await frames();
      expect(m.menu()).toBeNull();
      expect(document.activeElement).toBe(other);
    });
  });
});
