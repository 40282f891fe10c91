import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { PixelLayer, spriteOfBytes, premultipliedWord } from '../../src/map/pixel-layer.js';
import { mulberry32 } from './seeded.js';
import { recordingContext, recordingOffscreenCanvas } from './recording-context.js';

// A disc of radius r in a colour at an opacity, its edge pixels covered in part, as RGBA
// bytes that are not premultiplied (what a canvas's getImageData gives).
function discBytes(side, r, [red, green, blue], alpha) {
  const bytes = new Uint8ClampedArray(4 * side * side);
  const c = side / 2;
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const d = Math.hypot(x + 0.5 - c, y + 0.5 - c);
      const cover = Math.max(0, Math.min(1, r + 0.5 - d));
      if (cover === 0) continue;
      bytes.set([red, green, blue, Math.round(255 * alpha * cover)], 4 * (y * side + x));
    }
  }
  return bytes;
}

// The canvas's own way: each piece laid source-over on the last, in the order drawn, in
// exact arithmetic; then as an ImageData would hold it.
function reference(width, height, pieces) {
  const px = new Float64Array(4 * width * height);
  for (const { bytes, side, x0, y0 } of pieces) {
    for (let y = 0; y < side; y++) {
      for (let x = 0; x < side; x++) {
        const [cx, cy] = [x0 + x, y0 + y];
        if (cx < 0 || cy < 0 || cx >= width || cy >= height) continue;
        const s = 4 * (y * side + x);
        const a = bytes[s + 3] / 255;
        const d = 4 * (cy * width + cx);
        for (let k = 0; k < 3; k++) px[d + k] = bytes[s + k] * a + px[d + k] * (1 - a);
        px[d + 3] = a + px[d + 3] * (1 - a);
      }
    }
  }
  const out = new Uint8ClampedArray(px.length);
  for (let p = 0; p < px.length; p += 4) {
    const a = px[p + 3];
    if (a === 0) continue;
    for (let k = 0; k < 3; k++) out[p + k] = px[p + k] / a;
    out[p + 3] = a * 255;
  }
  return out;
}

describe('pixel layer', () => {
  let offscreen;
  beforeEach(() => {
    offscreen = recordingOffscreenCanvas();
  });
  afterEach(() => offscreen.uninstall());

  const canvasOf = (width, height, ratio = 1) => {
    const ctx = Object.assign(recordingContext(), { canvas: { width, height } });
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return ctx;
  };
  // What the last `lay` of the layer made last put, as the whole image.
  const lastPut = () => offscreen.made.at(-1).ctx.ops.filter((o) => o.op === 'put').at(-1);

  it('makes sprites premultiplied, with the run of pixels each row paints', () => {
    const bytes = new Uint8ClampedArray(4 * 3 * 3);
    bytes.set([255, 0, 0, 255], 4 * 4); // the middle, opaque red
    bytes.set([0, 0, 255, 128], 4 * 5); // its right neighbour, half-transparent blue
    const sprite = spriteOfBytes(bytes, 3);
    expect(sprite.side).toBe(3);
    expect([...sprite.runs]).toEqual([0, 0, 1, 3, 0, 0]);
    expect([sprite.words[4], sprite.words[5], sprite.words[0]]).toEqual([premultipliedWord(255, 0, 0, 1), premultipliedWord(0, 0, 255, 128 / 255), 0]);
    const [r, g, b, a] = new Uint8Array(Int32Array.of(premultipliedWord(0, 0, 255, 128 / 255)).buffer);
    expect([r, g, b, a]).toEqual([0, 0, 128, 128]);
  });

  // Sparse: a few pieces, mostly side by side. Dense: hundreds on one spot, where the
  // layer passes over what is covered; its 8-bit steps, taken front to back, then stray
  // a few 255ths from exact arithmetic where hundreds of pieces meet.
  for (const [name, count, spread, within] of [
    ['a few pieces apart', 12, 60, 2],
    ['hundreds piled up', 600, 12, 4],
  ]) {
    it(`lays ${name} as the canvas would, last drawn on top`, () => {
      const rnd = mulberry32(count);
      const [width, height] = [70, 50];
      const pieces = [];
      for (let i = 0; i < count; i++) {
        const r = 2 + rnd() * 8;
        const side = 2 * Math.ceil(r) + 2;
        const colour = [rnd() * 255, rnd() * 255, rnd() * 255].map(Math.round);
        const alpha = [0.45, 0.85, 1, 0.2][i % 4];
        const bytes = discBytes(side, r, colour, alpha);
        // Some lie partly off the canvas.
        const x0 = Math.round(width / 2 + (rnd() - 0.5) * spread - side / 2);
        const y0 = Math.round(height / 2 + (rnd() - 0.5) * spread - side / 2);
        pieces.push({ bytes, side, x0, y0, sprite: spriteOfBytes(bytes, side) });
      }
      const ctx = canvasOf(width, height);
      const layer = new PixelLayer().begin(ctx);
      for (const p of pieces) layer.copy(p.sprite, p.x0, p.y0);
      layer.lay(ctx);
      const got = lastPut();
      const [, , left, top, w, h] = got.args;
      const want = reference(width, height, pieces);
      let worst = 0;
      let sum = 0;
      for (let y = top; y < top + h; y++) {
        for (let x = left; x < left + w; x++) {
          const i = 4 * (y * width + x);
          // A colour is only as exact as its opacity lets it be.
          const a = want[i + 3];
          for (let k = 0; k < 4; k++) {
            const d = Math.abs(got.data[i + k] - want[i + k]) * (k < 3 ? a / 255 : 1);
            worst = Math.max(worst, d);
            sum += d;
          }
        }
      }
      expect(worst).toBeLessThanOrEqual(within);
      expect(sum / (4 * w * h)).toBeLessThan(0.5);
      // Nothing off the bounds was drawn.
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          if (x >= left && x < left + w && y >= top && y < top + h) continue;
          expect(want[4 * (y * width + x) + 3]).toBe(0);
        }
      }
    });
  }

  it('passes over only what is covered: a pixel left open under a pile still takes what lies under it', () => {
    const solid = (rgba, hole) => {
      const bytes = new Uint8ClampedArray(4 * 64);
      for (let i = 0; i < 64; i++) if (i !== hole) bytes.set(rgba, 4 * i);
      return spriteOfBytes(bytes, 8);
    };
    // Blue under a pile of red that leaves one pixel of the tile open: the first of its
    // pixels, one in its middle, or its last but one.
    for (const [x, y] of [
      [0, 0],
      [3, 3],
      [6, 7],
    ]) {
      const ctx = canvasOf(8, 8);
      const layer = new PixelLayer().begin(ctx);
      layer.copy(solid([0, 0, 255, 255], -1), 0, 0);
      for (let i = 0; i < 20; i++) layer.copy(solid([255, 0, 0, 255], y * 8 + x), 0, 0);
      layer.lay(ctx);
      const at = (px, py) => [...lastPut().data.subarray(4 * (py * 8 + px), 4 * (py * 8 + px) + 4)];
      expect([at(x, y), at(7 - x, 7 - y)]).toEqual([
        [0, 0, 255, 255],
        [255, 0, 0, 255],
      ]);
    }
  });

  it('puts only what was drawn on, copies it untransformed at full opacity, and starts each frame empty', () => {
    const ctx = canvasOf(40, 30, 2);
    ctx.globalAlpha = 0.3;
    const layer = new PixelLayer();
    const dot = spriteOfBytes(discBytes(4, 1.5, [10, 20, 30], 0.5), 4);
    // Nothing drawn: nothing put, nothing copied.
    layer.begin(ctx).lay(ctx);
    expect(ctx.ops).toEqual([]);
    layer.begin(ctx);
    // CSS point (3, 4) is canvas pixel (6, 8) at a pixel ratio of 2; the second sprite
    // lies partly off the canvas, the third wholly.
    layer.copy(dot, 3, 4);
    layer.copy(dot, 19, -1);
    layer.copy(dot, 30, 2);
    layer.lay(ctx);
    expect(lastPut().args).toEqual([0, 0, 6, 0, 34, 12]);
    expect(ctx.ops.map((o) => [o.op, o.alpha, o.args])).toEqual([['image', 1, [6, 0, 34, 12, 6, 0, 34, 12]]]);
    expect([ctx.matrix, ctx.globalAlpha]).toEqual([[2, 0, 0, 2, 0, 0], 0.3]);
    const at = (x, y) => [...lastPut().data.subarray(4 * (y * 40 + x), 4 * (y * 40 + x) + 4)];
    expect(at(7, 9)).toEqual([10, 20, 30, 128]);
    // The next frames show none of this one: neither its bounds nor, laid again on the
    // same pixels, its half-transparent disc under the new one.
    layer.begin(ctx);
    layer.copy(dot, 10, 10);
    layer.lay(ctx);
    expect(lastPut().args).toEqual([0, 0, 20, 20, 4, 4]);
    expect(at(21, 21)).toEqual([10, 20, 30, 128]);
    layer.begin(ctx);
    layer.copy(dot, 3, 4);
    layer.lay(ctx);
    expect(lastPut().args).toEqual([0, 0, 6, 8, 4, 4]);
    expect(at(7, 9)).toEqual([10, 20, 30, 128]);
  });

  it('lays the squares under what is drawn after them', () => {
    const ctx = canvasOf(20, 20);
    const layer = new PixelLayer().begin(ctx);
    const view = { k: 1, ox: 10, oy: 10 };
    // A 4 px white square over pixels 8 to 11, then a half-transparent red one over 10 to 13.
    layer.squares(view, [[0, 0], []], [{ r: 255, g: 255, b: 255, a: 0.5 }, { r: 0, g: 0, b: 0, a: 1 }], 4, 10);
    const red = new Uint8ClampedArray(4 * 4 * 4);
    for (let i = 0; i < 16; i++) red.set([255, 0, 0, 128], 4 * i);
    layer.copy(spriteOfBytes(red, 4), 10, 10);
    layer.lay(ctx);
    const at = (x, y) => [...lastPut().data.subarray(4 * (y * 20 + x), 4 * (y * 20 + x) + 4)];
    // Half red over half white: opacity 0.75, red weighted 2 to 1 (to within one, as the
    // layer keeps its pixels premultiplied).
    const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 1);
    expect([near(at(9, 9), [255, 255, 255, 128]), near(at(11, 11), [255, 85, 85, 191]), near(at(13, 13), [255, 0, 0, 128])]).toEqual([
      true,
      true,
      true,
    ]);
  });
});
