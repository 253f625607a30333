// Closing a pane releases everything it made. Panes are opened and closed in cycles as a heavy
// user does; after each cycle and a forced garbage collection, the page's heap is asked (through
// the browser's debugging protocol) how many emulators are left, and the window, the document,
// media queries and the bridge which listeners: nothing of a closed pane may be among them.
import type { CDPSession, Page } from '@playwright/test';
import { expect, type FakeBridge } from './fixtures/bridge';
import { createTerminal, pane } from './terminalHelpers';
import { MAX_WEBGL_PANES } from '../src/lib/webglChoice';

export const CYCLES = 5;
export const PANES = 20;

interface Leftovers {
  terminals: number;
  mediaQueries: number;
  /** Listeners by event type, on the window and on the document. */
  windowListeners: Record<string, number>;
  documentListeners: Record<string, number>;
  /** Events the bridge has listeners for. */
  bridgeEvents: string[];
}

async function evaluate(cdp: CDPSession, expression: string) {
  const { result } = await cdp.send('Runtime.evaluate', { expression, objectGroup: 'probe', includeCommandLineAPI: true });
  return result;
}

async function call<T>(cdp: CDPSession, objectId: string, functionDeclaration: string): Promise<T> {
  const { result } = await cdp.send('Runtime.callFunctionOn', { objectId, functionDeclaration, returnByValue: true });
  return result.value as T;
}

/** How many objects of this prototype live. */
async function instances(cdp: CDPSession, prototype: string): Promise<number> {
  const proto = await evaluate(cdp, prototype);
  const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.objectId!, objectGroup: 'probe' });
  return call<number>(cdp, objects.objectId!, 'function () { return this.length; }');
}

/** The event names in the bridge's own table of listeners, kept in the closure of its `listen`. */
async function bridgeEvents(cdp: CDPSession): Promise<string[]> {
  const listen = await evaluate(cdp, 'window.__QUOR__.listen');
  const { internalProperties } = await cdp.send('Runtime.getProperties', { objectId: listen.objectId!, ownProperties: true });
  const scopes = internalProperties!.find((p) => p.name === '[[Scopes]]')!.value!.objectId!;
  for (const scope of (await cdp.send('Runtime.getProperties', { objectId: scopes, ownProperties: true })).result) {
    if (!scope.value?.objectId) continue;
    const names = await cdp.send('Runtime.getProperties', { objectId: scope.value.objectId, ownProperties: true });
    const table = names.result.find((p) => p.name === 'listeners');
    if (table?.value?.objectId) return call<string[]>(cdp, table.value.objectId, 'function () { return [...this.keys()]; }');
  }
  throw new Error("no listener table in the bridge's closure");
}

async function leftovers(cdp: CDPSession): Promise<Leftovers> {
  await cdp.send('HeapProfiler.collectGarbage');
  const listenersOf = async (target: string) => {
    const found = await evaluate(cdp, `getEventListeners(${target})`);
    return call<Record<string, number>>(
      cdp,
      found.objectId!,
      'function () { return Object.fromEntries(Object.entries(this).map(([type, list]) => [type, list.length])); }',
    );
  };
  const emulatorsMade = (await evaluate(cdp, 'window.__terminalPrototype')).objectId !== undefined;
  const counts = {
    terminals: emulatorsMade ? await instances(cdp, 'window.__terminalPrototype') : 0,
    mediaQueries: await instances(cdp, 'MediaQueryList.prototype'),
    windowListeners: await listenersOf('window'),
    documentListeners: await listenersOf('document'),
    bridgeEvents: (await bridgeEvents(cdp)).sort(),
  };
  await cdp.send('Runtime.releaseObjectGroup', { objectGroup: 'probe' });
  return counts;
}

/**
 * Keeps the prototype of the page's emulators where the heap can be asked about it. The page keeps
 * its emulators to itself; React's record of the pane's hooks leads to one (a ref holds it).
 */
async function findTerminalPrototype(page: Page, id: string): Promise<void> {
  await pane(page, id).evaluate((root) => {
    type Hook = { memoizedState: unknown; next: Hook | null };
    type Fiber = { type: unknown; memoizedState: Hook | null; return: Fiber | null };
    const key = Object.keys(root).find((k) => k.startsWith('__reactFiber$'))!;
    let fiber = (root as unknown as Record<string, Fiber | null>)[key];
    while (fiber && typeof fiber.type !== 'function') fiber = fiber.return;
    for (let hook = fiber?.memoizedState ?? null; hook; hook = hook.next) {
      const held = (hook.memoizedState as { current?: { _core?: unknown } } | null)?.current;
      if (held?._core) {
        (window as unknown as { __terminalPrototype: object }).__terminalPrototype = Object.getPrototypeOf(held);
        return;
      }
    }
    throw new Error('no emulator in the pane');
  });
}

/**
 * Opens PANES panes and closes them all, CYCLES times; `webgl` says whether the first
 * MAX_WEBGL_PANES of them draw with WebGL.
 */
export async function openAndCloseCycles(page: Page, bridge: FakeBridge, { webgl }: { webgl: boolean }): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  // The page believes it has the keyboard, as the window does: a focused emulator's cursor blinks.
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: true });
  // The page as it stands before any pane, with the listeners Playwright puts on the window when it
  // first evaluates an element's function in the page.
  await page.locator('body').evaluate(() => {});
  const before = await leftovers(cdp);
  for (let cycle = 1; cycle <= CYCLES; cycle++) {
    const ids: string[] = [];
    for (let k = 0; k < PANES; k++) ids.push(await createTerminal(page, bridge, `c${cycle}p${k}`));
    if (cycle === 1) await findTerminalPrototype(page, ids[0]);
    for (const id of ids) await bridge.emit(`pty-data-${id}`, `output of ${id}\r\n`.repeat(50));
    // A click moves the keyboard from one pane to the next, ending on the first.
    for (const k of [PANES - 2, PANES - 1, 1, 0]) {
      const id = ids[k];
      await pane(page, id).locator('.xterm-screen').click();
      await expect(pane(page, id).locator('textarea')).toBeFocused();
      // The DOM renderer's rows, there only while it draws.
      await expect(pane(page, id).locator('.xterm-rows')).toHaveCount(webgl && k < MAX_WEBGL_PANES ? 0 : 1);
    }
    if (webgl) {
      // The first pane's context lost while the pane has the keyboard: it goes on with the DOM
      // renderer, giving up its WebGL renderer while the cursor is blinking.
      await pane(page, ids[0])
        .locator('.xterm-screen > canvas')
        .evaluateAll((canvases) => {
          for (const c of canvases as HTMLCanvasElement[]) c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();
        });
      await expect(pane(page, ids[0]).locator('.xterm-rows')).toHaveCount(1);
    }
    await page.getByRole('button', { name: 'Close all tabs' }).click();
    await expect(page.locator('[data-session-id]')).toHaveCount(0);
    // What a closed pane had in flight (a bridge answer, a write's callback) lets go of it when it
    // settles, later on a loaded machine; what is never let go stays past the wait.
    await expect.poll(() => leftovers(cdp), { message: `after cycle ${cycle}`, timeout: 15_000 }).toEqual(before);
  }
}
