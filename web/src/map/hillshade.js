// The hill-shaded terrain image: one pixel per heightmap cell, coloured by an
// elevation ramp and darkened by a Sobel slope lit from the north-west. Built
// once per heightmap into an offscreen canvas, then only scaled onto the map.

import { probe } from './probe.js';

export const NO_HEIGHT = -2147483648;
export const Z_FACTOR = 4;
export const LIGHT_AZIMUTH_DEG = 315;
export const LIGHT_ALTITUDE_DEG = 45;
export const MIN_SHADE = 0.15;
export const DEFAULT_OPACITY = 0.8;

const RAD = Math.PI / 180;
const LX = Math.cos(LIGHT_ALTITUDE_DEG * RAD) * Math.sin(LIGHT_AZIMUTH_DEG * RAD);
const LY = Math.sin(LIGHT_ALTITUDE_DEG * RAD);
const LZ = Math.cos(LIGHT_ALTITUDE_DEG * RAD) * Math.cos(LIGHT_AZIMUTH_DEG * RAD);

const STOPS = [
  [0, [42, 50, 62]],
  [0.55, [128, 110, 90]],
  [1, [205, 195, 180]],
];

/** The ramp's colour at t, unrounded; t outside 0..1 takes the end stops. */
export function elevationRamp(t) {
  if (!(t > 0)) return [...STOPS[0][1]];
  if (t >= 1) return [...STOPS[2][1]];
  const [t0, c0, t1, c1] = t < STOPS[1][0] ? [STOPS[0][0], STOPS[0][1], STOPS[1][0], STOPS[1][1]] : [STOPS[1][0], STOPS[1][1], STOPS[2][0], STOPS[2][1]];
  const u = (t - t0) / (t1 - t0);
  return [c0[0] + (c1[0] - c0[0]) * u, c0[1] + (c1[1] - c0[1]) * u, c0[2] + (c1[2] - c0[2]) * u];
}

export function clampByte(v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return Math.trunc(v);
}

/** Writes width × height RGBA pixels of the shaded heightmap into rgba. */
export function shadeHeightmap(hm, rgba) {
  const w = hm.width;
  const h = hm.height;
  // A typed copy reads faster than the parsed array, and the row function is small
  // enough to be optimised after a few rows: the image is built once, always cold.
  const heights = Int32Array.from(hm.heights);
  const scale = Z_FACTOR / (8 * hm.cell_meters);
  const minY = hm.min_y;
  const range = Math.max(1, hm.max_y - hm.min_y);
  // Heights are whole metres: the ramp colour of each one is looked up, not recomputed.
  const lut = range <= 1 << 16 ? rampTable(minY, range) : null;
  for (let r = 0; r < h; r++) {
    shadeRow(heights, w, (r > 0 ? r - 1 : 0) * w, r * w, (r < h - 1 ? r + 1 : h - 1) * w, rgba, (h - 1 - r) * w * 4, scale, minY, range, lut);
  }
}

function shadeRow(heights, w, rowM, row, rowP, rgba, out, scale, minY, range, lut) {
  for (let c = 0; c < w; c++) {
    const o = out + c * 4;
    const v = heights[row + c];
    if (v === NO_HEIGHT) {
      rgba[o] = 0;
      rgba[o + 1] = 0;
      rgba[o + 2] = 0;
      rgba[o + 3] = 0;
      continue;
    }
    const cm = c > 0 ? c - 1 : 0;
    const cp = c < w - 1 ? c + 1 : w - 1;
    // A neighbour without data counts as the centre, so it adds no slope.
    let a = heights[rowM + cm];
    if (a === NO_HEIGHT) a = v;
    let b = heights[rowM + c];
    if (b === NO_HEIGHT) b = v;
    let d = heights[rowM + cp];
    if (d === NO_HEIGHT) d = v;
    let e = heights[row + cm];
    if (e === NO_HEIGHT) e = v;
    let f = heights[row + cp];
    if (f === NO_HEIGHT) f = v;
    let g = heights[rowP + cm];
    if (g === NO_HEIGHT) g = v;
    let i = heights[rowP + c];
    if (i === NO_HEIGHT) i = v;
    let j = heights[rowP + cp];
    if (j === NO_HEIGHT) j = v;
    // a b d: row r-1; e . f: row r; g i j: row r+1 (columns c-1, c, c+1)
    const gx = (j + 2 * f + d - g - 2 * e - a) * scale;
    const gz = (a + 2 * b + d - g - 2 * i - j) * scale;
    let shade = (-gx * LX + LY - gz * LZ) / Math.sqrt(gx * gx + 1 + gz * gz);
    if (shade < MIN_SHADE) shade = MIN_SHADE;
    const k = (v - minY) * 3;
    if (lut !== null && k >= 0 && k < lut.length) {
      rgba[o] = clampByte(lut[k] * shade);
      rgba[o + 1] = clampByte(lut[k + 1] * shade);
      rgba[o + 2] = clampByte(lut[k + 2] * shade);
    } else {
      const [R, G, B] = elevationRamp((v - minY) / range);
      rgba[o] = clampByte(R * shade);
      rgba[o + 1] = clampByte(G * shade);
      rgba[o + 2] = clampByte(B * shade);
    }
    rgba[o + 3] = 255;
  }
}

/** The ramp colour of every whole height from minY to minY + range, three numbers each. */
function rampTable(minY, range) {
  const lut = new Float64Array((range + 1) * 3);
  for (let i = 0; i <= range; i++) {
    const [r, g, b] = elevationRamp(i / range);
    lut[i * 3] = r;
    lut[i * 3 + 1] = g;
    lut[i * 3 + 2] = b;
  }
  return lut;
}

function makeCanvas(w, h) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(w, h);
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

/** The shaded image of a heightmap as an offscreen canvas, or null without cells. */
export function renderHillshade(hm, createCanvas = makeCanvas) {
  if (!hm || !(hm.width > 0) || !(hm.height > 0)) return null;
  const t0 = performance.now();
  const canvas = createCanvas(hm.width, hm.height);
  // On the CPU, like the maps that draw it: putting the pixels on a canvas drawn by
  // software GL took four times as long.
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const img = ctx.createImageData(hm.width, hm.height);
  shadeHeightmap(hm, img.data);
  ctx.putImageData(img, 0, 0);
  probe('hillshade', performance.now() - t0);
  return canvas;
}

/** Scales the image over the world square. */
export function drawHillshade(ctx, image, view, worldSize, opacity = DEFAULT_OPACITY) {
  drawWorldImage(ctx, image, view, worldSize, opacity, true);
}

/** An image over the whole world square (top left at -x, +z), smoothed at "low" or not at all. */
export function drawWorldImage(ctx, image, view, worldSize, opacity, smoothing) {
  if (!image) return;
  const [x0, y0] = view.toScreen(-worldSize / 2, worldSize / 2);
  const [x1, y1] = view.toScreen(worldSize / 2, -worldSize / 2);
  ctx.save();
  ctx.globalAlpha = opacity;
  ctx.imageSmoothingEnabled = smoothing;
  if (smoothing) ctx.imageSmoothingQuality = 'low';
  ctx.drawImage(image, x0, y0, x1 - x0, y1 - y0);
  ctx.restore();
}
