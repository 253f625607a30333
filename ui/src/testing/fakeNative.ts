// Component tests run the page's real bridge script over a fake native side: every call is
// recorded, and each command answers from a handler the test sets (a value, or a function whose
// throw rejects the call with the error's text, as the native side does).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

const handlers = new Map<string, Answer>();
const calls: Call[] = [];

async function answer(json: string): Promise<string> {
  const { cmd, args } = JSON.parse(json) as Call;
  calls.push({ cmd, args });
  if (!handlers.has(cmd)) return JSON.stringify({ ok: false, error: `command ${cmd} not found` });
  const handler = handlers.get(cmd);
  try {
    const value = typeof handler === 'function' ? await handler(args) : handler;
    return JSON.stringify({ ok: true, value: value === undefined ? null : value });
  } catch (e) {
    return JSON.stringify({ ok: false, error: e instanceof Error ? e.message : String(e) });
  }
}

let installed = false;

export function installFakeNative() {
  if (!installed) {
    installed = true;
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { quor: { postMessage: answer } } };
    const script = readFileSync(join(__dirname, '..', '..', '..', 'src', 'shell', 'bridge.js'), 'utf8');
    new Function(script)();
  }
  handlers.clear();
  calls.length = 0;
  return {
    handle(cmd: string, a: Answer) {
      handlers.set(cmd, a);
    },
    calls(cmd?: string): Call[] {
      return cmd ? calls.filter((c) => c.cmd === cmd) : [...calls];
    },
    emit(event: string, payload: unknown) {
      window.__QUOR__!._emit(event, payload);
    },
  };
}

/** A promise with its settle functions, for answers a test releases when it chooses. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
