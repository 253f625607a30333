// The events the native side pushes, each with its payload's type. A payload of the wrong shape
// is dropped here, so handlers only ever see what their type promises. Every function returns
// its unsubscribe function.
import { listen } from './index';

/**
 * One entry of the companion server's request log: a request ("request") or a status line
 * ("system"). Members are optional because the log shows whatever arrives.
 */
export interface DebugLogPayload {
  type?: string;
  timestamp?: number;
  message?: string;
  source_ip?: string;
  method?: string;
  path?: string;
  status?: number;
  auth_ok?: boolean;
  user_agent?: string;
}

export interface MobileActivity {
  method: string;
  path: string;
  status: number;
  timestamp: number;
  detail: string | null;
}

export interface ReceivedFile {
  filename: string;
  path: string;
}

type Unsubscribe = () => void;

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Output of one terminal, in order. */
export function onPtyData(sessionId: string, handler: (chunk: string) => void): Unsubscribe {
  return listen<unknown>(`pty-data-${sessionId}`, ({ payload }) => {
    if (typeof payload === 'string') handler(payload);
  });
}

/** The terminal's output has ended. */
export function onPtyExit(sessionId: string, handler: () => void): Unsubscribe {
  return listen<unknown>(`pty-exit-${sessionId}`, () => handler());
}

/**
 * Input the terminal gave up, from a signal key on: its shell had not come to handle the signal
 * when its start was past.
 */
export function onPtyRefused(sessionId: string, handler: (data: string) => void): Unsubscribe {
  return listen<unknown>(`pty-refused-${sessionId}`, ({ payload }) => {
    if (typeof payload === 'string') handler(payload);
  });
}

/** A folder to open a terminal in. */
export function onOpenFolder(handler: (path: string) => void): Unsubscribe {
  return listen<unknown>('open-folder', ({ payload }) => {
    if (typeof payload === 'string') handler(payload);
  });
}

/** The font size the menu picked, by name; which names are sizes is the session store's to say. */
export function onSetFontSize(handler: (size: string) => void): Unsubscribe {
  return listen<unknown>('set-font-size', ({ payload }) => {
    if (typeof payload === 'string') handler(payload);
  });
}

export function onDebugLog(handler: (entry: DebugLogPayload) => void): Unsubscribe {
  return listen<unknown>('debug-log', ({ payload }) => {
    if (isObject(payload)) handler(payload as DebugLogPayload);
  });
}

export function onMobileActivity(handler: (activity: MobileActivity) => void): Unsubscribe {
  return listen<unknown>('mobile-activity', ({ payload }) => {
    if (isObject(payload)) handler(payload as unknown as MobileActivity);
  });
}

/** A photo stored in the received-files folder; a missing file name is taken from the path. */
export function onFileReceived(handler: (file: ReceivedFile) => void): Unsubscribe {
  return listen<unknown>('file-received', ({ payload }) => {
    if (!isObject(payload) || typeof payload.path !== 'string') return;
    const filename =
      typeof payload.filename === 'string' ? payload.filename : payload.path.slice(payload.path.lastIndexOf('/') + 1);
    handler({ filename, path: payload.path });
  });
}
