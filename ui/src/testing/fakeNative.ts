// The shell's own page-side bridge script over a fake transport, as in the window: unit tests
// see exactly the calls that would reach the native side.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export type Reply = { ok: true; value?: unknown } | { ok: false; error: string };

export interface FakeNative {
  posted: { cmd: string; args: unknown }[];
  answer: (cmd: string, args: unknown) => Reply | Promise<Reply>;
}

/** Installs the bridge once per test file; reset `posted` and `answer` between tests. */
export function installFakeNative(): FakeNative {
  const fake: FakeNative = { posted: [], answer: () => ({ ok: true, value: null }) };
  const source = readFileSync(join(__dirname, '..', '..', '..', 'src', 'shell', 'bridge.js'), 'utf8');
  new Function(source)();
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      quor: {
        async postMessage(json: string) {
          const { cmd, args } = JSON.parse(json);
          fake.posted.push({ cmd, args });
          return JSON.stringify(await fake.answer(cmd, args));
        },
      },
    },
  };
  return fake;
}
