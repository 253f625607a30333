// Component tests answer native commands from a table: a value, or a function of the arguments
// whose throw (or rejected promise) rejects the call with the error's text, as the native side
// does. Built on the page's real bridge script over the fake transport.
import { installFakeNative } from './fakeNative';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export function installFakeCommands() {
  const native = installFakeNative();
  const handlers = new Map<string, Answer>();
  native.answer = async (cmd, args) => {
    if (!handlers.has(cmd)) return { ok: false, error: `command ${cmd} not found` };
    const handler = handlers.get(cmd);
    try {
      const value = typeof handler === 'function' ? await handler(args as Record<string, unknown>) : handler;
      return { ok: true, value };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
  };
  return {
    handle(cmd: string, answer: Answer) {
      handlers.set(cmd, answer);
    },
    calls(cmd?: string): Call[] {
      return native.posted
        .filter((p) => cmd === undefined || p.cmd === cmd)
        .map((p) => ({ cmd: p.cmd, args: p.args as Record<string, unknown> }));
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
