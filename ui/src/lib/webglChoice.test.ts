import { describe, expect, it } from 'vitest';
import { webglPays } from './webglChoice';

describe('whether WebGL pays', () => {
  it.each([
    ['llvmpipe (LLVM 15.0.6, 256 bits)', false],
    ['ANGLE (Mesa, llvmpipe (LLVM 15.0.6, 256 bits), OpenGL ES 3.2)', false],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', false],
    ['Google SwiftShader', false],
    ['softpipe', false],
    ['Software Rasterizer', false],
    ['ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)', false],
    ['', false],
    [null, false],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', true],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', true],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 (0x00002503) Direct3D11 vs_5_0 ps_5_0, D3D11)', true],
  ])('on %j: %s', (renderer, pays) => {
    expect(webglPays(renderer)).toBe(pays);
  });
});
