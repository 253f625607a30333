import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeCommands } from '../testing/fakeCommands';
import { button, cleanup, click, press, render, settle, typeInto } from '../testing/render';
import ProjectsModal from './ProjectsModal';

let native: ReturnType<typeof installFakeCommands>;
beforeEach(() => {
  native = installFakeCommands();
});
afterEach(cleanup);

function open() {
  const onSelectFolder = vi.fn();
  const onClose = vi.fn();
  const view = render(<ProjectsModal onSelectFolder={onSelectFolder} onClose={onClose} />);
  const field = () => view.container.querySelector<HTMLInputElement>('input[placeholder="New project name..."]');
  return { ...view, onSelectFolder, onClose, field };
}

describe('ProjectsModal', () => {
  it('lists the folders and enters the chosen one as a quoted word', async () => {
    const list = deferred<unknown>();
    native.handle('list_project_folders', () => list.promise);
    const m = open();
    expect(m.container.querySelector('[role="status"]')).not.toBeNull();
    expect(m.field()).toBeNull();
    list.resolve([
      { name: 'alpha', path: '/h/Quorvantis/alpha' },
      { name: "Bob's app", path: "/h/Quorvantis/Bob's app" },
    ]);
    await settle();
    expect(m.container.textContent).toContain('~/Quorvantis');
    const rows = [...m.container.querySelectorAll('[data-testid="project-folder"]')];
    expect(rows.map((r) => r.textContent)).toEqual(['alpha', "Bob's app"]);
    click(rows[1]);
    expect(m.onSelectFolder).toHaveBeenCalledWith("cd '/h/Quorvantis/Bob'\\''s app' && clear");
    expect(m.onClose).toHaveBeenCalled();
  });

  it('creates a folder from the trimmed name and enters it', async () => {
    native.handle('list_project_folders', []);
    native.handle('create_project_folder', '/h/Quorvantis/new one');
    const m = open();
    await settle();
    expect(m.container.textContent).toContain('No projects yet. Create a folder in ~/Quorvantis to get started.');
    typeInto(m.field(), '   ');
    press(m.field(), 'Enter');
    expect(native.calls('create_project_folder')).toEqual([]);
    typeInto(m.field(), '  new one ');
    press(m.field(), 'Enter');
    await settle();
    expect(native.calls('create_project_folder')[0].args).toEqual({ name: 'new one' });
    expect(m.onSelectFolder).toHaveBeenCalledWith("cd ~/Quorvantis/'new one' && clear");
    expect(m.onClose).toHaveBeenCalled();
  });

  it.each([
    ['a refused name, naming the rule', 'Invalid folder name', 'Invalid folder name. Use letters, digits, blanks, "-", "." and "_" only, and do not begin with ".".'],
    ['any other failure as it came', 'Cannot determine home directory', 'Cannot determine home directory'],
  ])('stays open with the name kept when creation is refused, and shows %s', async (_what, reason, shown) => {
    native.handle('list_project_folders', []);
    native.handle('create_project_folder', () => Promise.reject(reason));
    const m = open();
    await settle();
    typeInto(m.field(), "it's new");
    click(button(m.container, 'Create'));
    await settle();
    expect(m.onSelectFolder).not.toHaveBeenCalled();
    expect(m.onClose).not.toHaveBeenCalled();
    expect(m.field()!.value).toBe("it's new");
    const alert = () => m.container.querySelector('[data-testid="create-error"]');
    expect(alert()!.textContent).toBe(shown);
    // Editing the name clears the old answer.
    typeInto(m.field(), 'its new');
    expect(alert()).toBeNull();
  });

  it('shows a refused listing in danger and hides the create field', async () => {
    native.handle('list_project_folders', () => Promise.reject('Failed to read projects dir: Permission denied'));
    const m = open();
    await settle();
    expect(m.container.querySelector('[role="alert"]')!.textContent).toBe('Failed to read projects dir: Permission denied');
    expect(m.field()).toBeNull();
  });
});
