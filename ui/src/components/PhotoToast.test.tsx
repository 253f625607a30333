import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { writePty } from '../bridge/commands';
import { PaneInput } from '../lib/paneInput';
import { registerPane } from '../stores/terminalPanes';
import { useNoticeStore } from '../stores/useNoticeStore';
import { usePhotoToastStore } from '../stores/usePhotoToastStore';
import { useSessionStore } from '../stores/useSessionStore';
import { installFakeNative } from '../testing/fakeNative';
import { cleanup, click, render, settle } from '../testing/render';
import PhotoToastStack from './PhotoToast';

const native = installFakeNative();
const PATH = '/home/me/Quorvantis/.quorfiles/1718000000000-IMG_1.jpg';

describe('photo toasts', () => {
  let input: PaneInput;
  let unregister: () => void;

  beforeEach(() => {
    native.posted.length = 0;
    useNoticeStore.setState({ notices: [] });
    usePhotoToastStore.setState({ photos: [] });
    const id = useSessionStore.getState().createSession('photos');
    input = new PaneInput((data) => writePty({ id, data }));
    input.start(null);
    unregister = registerPane(id, { input, focus: () => {} });
  });

  afterEach(() => {
    cleanup();
    unregister();
  });

  function showPhoto() {
    const view = render(<PhotoToastStack />);
    act(() => usePhotoToastStore.getState().add({ filename: 'IMG_1.jpg', path: PATH }));
    return () => view.container.querySelector('[data-testid="photo-toast"]');
  }

  it('types the path of a clicked photo into the active terminal and lets the toast go', async () => {
    const toast = showPhoto();
    click(toast());
    await settle();
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: useSessionStore.getState().activeId, data: `'${PATH}'` } }]);
    expect(toast()).toBeNull();
  });

  it('keeps the photo offered when the active terminal has ended, and says so', async () => {
    input.end();
    const toast = showPhoto();
    click(toast());
    await settle();
    expect(native.posted).toEqual([]);
    expect(toast()).not.toBeNull();
    expect(useNoticeStore.getState().notices.map((n) => n.text)).toEqual(['Not typed: the terminal "photos" has ended.']);
  });
});
