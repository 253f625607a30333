import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { button, cleanup, click, render, settle } from '../testing/render';
import { useNoticeStore } from '../stores/useNoticeStore';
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
});
