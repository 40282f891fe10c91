// Structure squares and the player marker. Markers off the canvas are culled
// first; the squares of a colour are filled together, so that squares that overlap
// show as one.

import { cpuCanvas } from './canvas.js';

export const STRUCTURE_MARGIN_PX = 10;
export const PLAYER_MARGIN_PX = 20;
export const PLAYER_COLOUR = 'rgb(80, 220, 240)';

export function structureSide(metresPerPixel) {
  return Math.max(2, Math.min(6, 1.5 / metresPerPixel));
}

/** The squares of a colour filled as one path. */
export const SQUARES_AS_PATH = 'path';
/**
 * The squares of a colour filled opaque on a layer of the canvas's size, which then
 * goes on the canvas at the colour's opacity over the squares' bounds: where WebKit
 * draws on the CPU, a path of thousands of small squares fills in a dozen
 * milliseconds and this in a few (Chromium is the other way about).
 */
export const SQUARES_ON_A_LAYER = 'layer';

export function drawStructureSquares(ctx, view, structures, frameColour, otherColour, way = SQUARES_AS_PATH) {
  if (!structures || structures.length === 0) return;
  const { frames, others } = positionsOf(structures);
  const fill = way === SQUARES_ON_A_LAYER ? layerSquares : fillSquares;
  fill(ctx, view, others, otherColour);
  fill(ctx, view, frames, frameColour);
}

// The positions of a structure list's frames and of its other structures, x and z
// interleaved in list order, built once per list (the lists come from a save and are
// never changed in place): a frame then reads two numbers a square instead of an
// object's three fields twice.
const positionCache = new WeakMap();

function positionsOf(structures) {
  let cached = positionCache.get(structures);
  if (cached) return cached;
  const frames = [];
  const others = [];
  for (let i = 0; i < structures.length; i++) {
    const s = structures[i];
    if (typeof s.x !== 'number' || typeof s.z !== 'number') continue;
    (s.is_frame ? frames : others).push(s.x, s.z);
  }
  cached = { frames: Float64Array.from(frames), others: Float64Array.from(others) };
  positionCache.set(structures, cached);
  return cached;
}

// Each square of `xz` whose centre is on the canvas or within the margin of it, as the
// corner and side `visit`(x, y, side) fills.
function eachSquareOnScreen(view, xz, visit) {
  const side = structureSide(view.metresPerPixel);
  const half = side / 2;
  const { k, ox, oy, W, H } = view;
  const m = STRUCTURE_MARGIN_PX;
  for (let i = 0; i < xz.length; i += 2) {
    const sx = ox + xz[i] * k;
    const sy = oy - xz[i + 1] * k;
    if (!(sx >= -m && sx <= W + m && sy >= -m && sy <= H + m)) continue;
    visit(sx - half, sy - half, side);
  }
}

function fillSquares(ctx, view, xz, colour) {
  if (xz.length === 0) return;
  let any = false;
  ctx.beginPath();
  eachSquareOnScreen(view, xz, (x, y, side) => {
    ctx.rect(x, y, side, side);
    any = true;
  });
  if (!any) return;
  ctx.fillStyle = colour;
  ctx.fill();
}

// The layer the squares are filled on, as big as the canvas last drawn on; it is left
// clear after each use.
let layer = null;

function layerSquares(ctx, view, xz, colour) {
  if (xz.length === 0) return;
  const { width, height } = ctx.canvas;
  layer ??= cpuCanvas(width, height);
  if (layer.canvas.width !== width || layer.canvas.height !== height) {
    layer.canvas.width = width;
    layer.canvas.height = height;
  }
  const lc = layer.ctx;
  const t = ctx.getTransform();
  lc.setTransform(t);
  const { opaque, alpha } = splitAlpha(colour);
  lc.fillStyle = opaque;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  eachSquareOnScreen(view, xz, (x, y, side) => {
    lc.fillRect(x, y, side, side);
    if (x < x0) x0 = x;
    if (x + side > x1) x1 = x + side;
    if (y < y0) y0 = y;
    if (y + side > y1) y1 = y + side;
  });
  if (x0 > x1) return;
  // The squares' bounds in the canvas's own pixels (the frame scales it, never turns it),
  // a pixel wider for their smoothed edges.
  const left = Math.max(0, Math.floor(t.a * x0 + t.e) - 1);
  const top = Math.max(0, Math.floor(t.d * y0 + t.f) - 1);
  const right = Math.min(width, Math.ceil(t.a * x1 + t.e) + 1);
  const bottom = Math.min(height, Math.ceil(t.d * y1 + t.f) + 1);
  if (right <= left || bottom <= top) return;
  const [w, h] = [right - left, bottom - top];
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha *= alpha;
  ctx.drawImage(layer.canvas, left, top, w, h, left, top, w, h);
  ctx.restore();
  lc.setTransform(1, 0, 0, 1, 0, 0);
  lc.clearRect(left, top, w, h);
}

/** A colour text as its opaque colour and its opacity: "rgba(r, g, b, a)" split, any other whole. */
export function splitAlpha(colour) {
  const m = /^rgba\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*\)$/.exec(colour);
  if (!m) return { opaque: colour, alpha: 1 };
  return { opaque: `rgb(${m[1]}, ${m[2]}, ${m[3]})`, alpha: Number(m[4]) };
}

/** The marker at world (x, z); a player without a position (null there) is not drawn. */
export function drawPlayerMarker(ctx, view, x, z) {
  if (!Number.isFinite(x) || !Number.isFinite(z)) return;
  const [sx, sy] = view.toScreen(x, z);
  const m = PLAYER_MARGIN_PX;
  if (!(sx >= -m && sx <= view.W + m && sy >= -m && sy <= view.H + m)) return;
  ctx.strokeStyle = PLAYER_COLOUR;
  ctx.beginPath();
  ctx.moveTo(sx - 8, sy);
  ctx.lineTo(sx + 8, sy);
  ctx.moveTo(sx, sy - 8);
  ctx.lineTo(sx, sy + 8);
  ctx.lineWidth = 2;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(sx, sy, 4, 0, Math.PI * 2);
  ctx.lineWidth = 1.5;
  ctx.stroke();
}
