// The page's only way to the native side. The shell injects window.__QUOR__ at document start;
// everything here goes through it, so the same page runs in a plain browser with a fake transport.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

interface NativeBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent<unknown>) => void): () => void;
  _emit(event: string, payload: unknown): void;
}

declare global {
  interface Window {
    __QUOR__?: NativeBridge;
  }
}

const UNAVAILABLE = 'the native bridge is not available';

function native(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUOR__;
}

/** Rejections carry the native error text unchanged, as a string. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = native();
  if (!bridge) return Promise.reject(UNAVAILABLE);
  try {
    return bridge.invoke(cmd, args === undefined ? {} : args) as Promise<T>;
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

/** Returns a synchronous unlisten function; calling it more than once is harmless. */
export function listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): () => void {
  const bridge = native();
  if (!bridge) return () => {};
  let active = true;
  const off = bridge.listen(event, (e) => {
    if (active) handler(e as BridgeEvent<T>);
  });
  return () => {
    if (!active) return;
    active = false;
    off();
  };
}

/** Turns whatever a rejection carried into the text shown to the user. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// ---- shell built-ins, carried as invokes of reserved names ----

export function getVersion(): Promise<string> {
  return invoke<string>('shell:app_version');
}

/** The driver's name for the GL the window draws with, or null without one. */
export function getGlRenderer(): Promise<string | null> {
  return invoke<string | null>('shell:gl_renderer');
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}

export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('shell:open_dialog', { ...options });
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}

type Buttons = 'ok' | 'ok_cancel' | 'yes_no';

async function showMessage(message: string, options: MessageOptions, buttons: Buttons): Promise<boolean> {
  const answer = await invoke<boolean>('shell:message', {
    message,
    title: options.title ?? 'Quorvantis',
    kind: options.kind ?? 'info',
    buttons,
  });
  return answer === true;
}

export function message(text: string, options: MessageOptions = {}): Promise<boolean> {
  return showMessage(text, options, 'ok');
}

export function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return showMessage(text, options, 'yes_no');
}

export function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return showMessage(text, options, 'ok_cancel');
}

export function startDragging(): Promise<void> {
  return invoke<void>('shell:start_dragging');
}

export function toggleMaximize(): Promise<void> {
  return invoke<void>('shell:toggle_maximize');
}

// The native opener applies the same rule; checking here too keeps a refused link from
// travelling at all and gives the caller the refusal at once.
const OPENER_RULE = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

export function isOpenableUrl(url: string): boolean {
  return OPENER_RULE.test(url);
}

export function openUrl(url: string): Promise<void> {
  if (!isOpenableUrl(url)) return Promise.reject(`Not allowed to open url ${url}`);
  return invoke<void>('shell:open_url', { url });
}

export function notify(title: string, body: string): Promise<void> {
  return invoke<void>('shell:notify', { title, body });
}

export function convertFileSrc(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path);
}

// ---- drag region ----

const INTERACTIVE = 'button, a, input, textarea, select, [role="button"], [data-no-drag]';

let dragInstalled = false;

/**
 * Elements marked with `data-drag-region` move the window when pressed with the primary button
 * and toggle maximise on double click; their interactive children keep their own clicks.
 */
export function installDragRegion(doc: Document = document): () => void {
  if (dragInstalled) return () => {};
  dragInstalled = true;
  const inRegion = (target: EventTarget | null): boolean => {
    if (!(target instanceof Element)) return false;
    if (target.closest(INTERACTIVE)) return false;
    return target.closest('[data-drag-region]') !== null;
  };
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || !inRegion(e.target)) return;
    startDragging().catch(() => {});
  };
  const onDouble = (e: MouseEvent) => {
    if (e.button !== 0 || !inRegion(e.target)) return;
    toggleMaximize().catch(() => {});
  };
  doc.addEventListener('mousedown', onDown);
  doc.addEventListener('dblclick', onDouble);
  return () => {
    doc.removeEventListener('mousedown', onDown);
    doc.removeEventListener('dblclick', onDouble);
    dragInstalled = false;
  };
}
