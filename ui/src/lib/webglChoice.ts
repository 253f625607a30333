/**
 * Which panes draw with WebGL. A context costs the web view tens of megabytes, and on a software
 * rasteriser xterm's WebGL renderer puts output on screen no faster than its DOM renderer
 * (bench/pane_switch.mjs and bench/terminal_load.mjs measure both), so WebGL is worth it only on a
 * graphics card, and then for a bounded number of panes.
 */

/** Panes drawing with WebGL at once; a pane made while this many do draws with the DOM renderer. */
export const MAX_WEBGL_PANES = 8;

// How the common drivers name their rasterisers that run on the processor.
const SOFTWARE_GL = /llvmpipe|lavapipe|softpipe|swrast|swiftshader|software|basic render/i;

/**
 * Whether WebGL pays on the GL whose driver names it `renderer`; null when there is no GL, or it
 * would not say what it is.
 */
export function webglPays(renderer: string | null): boolean {
  return renderer !== null && renderer.trim() !== '' && !SOFTWARE_GL.test(renderer);
}
