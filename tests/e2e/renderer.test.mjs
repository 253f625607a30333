// The renderer the window's terminals draw with, as the page chooses it from the name the shell
// gives the window's GL: the DOM renderer on this machine's software rasteriser, WebGL on a GL that
// names itself as a graphics card's (through Mesa's force_gl_renderer).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launch, openTerminal, waitFor } from './harness.mjs';

for (const [where, gl, name, choice] of [
  ["this machine's GL", undefined, 'software', /^Terminals draw with the DOM renderer; the GL is /],
  ["a graphics card's GL", 'Stand-in GPU', 'card', /^Terminals draw with WebGL; the GL is Stand-in GPU$/],
]) {
  test(`on ${where} the terminals draw with ${name === 'card' ? 'WebGL' : 'the DOM renderer'}`, async () => {
    const run = await launch((env) => {
      env.QUOR_CONSOLE = '1';
      if (gl) env.force_gl_renderer = gl;
    });
    try {
      await openTerminal(run, `renderer-${name}`);
      const said = await waitFor('the renderer chosen', () => run.app.stderr.match(/Terminals draw with [^\n]*/)?.[0], 60000);
      assert.match(said, choice);
    } finally {
      await run.close();
    }
  });
}
