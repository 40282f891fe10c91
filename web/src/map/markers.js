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
 * The squares painted by the page into pixels, as filling each one opaque on a layer
 * and laying the layer on at its colour's opacity would paint them: a square covers
 * each pixel it overlaps by the share of the pixel it covers. Both colours go on the
 * canvas in one copy. Where WebKit draws on the CPU each call costs about a microsecond
 * whatever it draws, so ten thousand squares cost some ten milliseconds as rectangles
 * and one or two as pixels (Chromium fills the path faster still).
 */
export const SQUARES_AS_PIXELS = 'pixels';

export function drawStructureSquares(ctx, view, structures, frameColour, otherColour, way = SQUARES_AS_PATH) {
  if (!structures || structures.length === 0) return;
  const { frames, others } = positionsOf(structures);
  if (way === SQUARES_AS_PIXELS && paintSquares(ctx, view, [others, frames], [otherColour, frameColour])) return;
  fillSquares(ctx, view, others, otherColour);
  fillSquares(ctx, view, frames, frameColour);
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

// What the squares are painted with, kept for the next frames while the canvas keeps its
// size (fresh memory of some megabytes a frame would cost more than the painting): per
// colour the share of each canvas pixel covered, in 255ths as a layer holds it, the
// pixels of the image, and the canvas off the page the image is put on.
let paint = null;

/**
 * Makes what painting squares as pixels needs for a canvas of width × height pixels, if
 * not made yet. Made with the first squares, its megabytes of fresh memory would cost
 * tens of milliseconds of the frame that first shows a save's structures; a map calls
 * this while the save's data is still on its way.
 */
export function prepareSquarePixels(width, height) {
  if (width > 0 && height > 0) paintBuffers(width, height);
}

function paintBuffers(width, height) {
  if (paint && paint.width === width && paint.height === height) return paint;
  const layer = cpuCanvas(width, height);
  const image = layer.ctx.createImageData(width, height);
  paint = {
    width,
    height,
    layer,
    image,
    // Signed: WebKit's optimised code leaves a loop that stores words of 2^31 and above.
    words: new Int32Array(image.data.buffer, image.data.byteOffset, width * height),
    cover: [new Uint8Array(width * height), new Uint8Array(width * height)],
  };
  return paint;
}

// Where the bytes r, g, b and a of a pixel go in its word.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
const [R_SHIFT, G_SHIFT, B_SHIFT, A_SHIFT] = LITTLE_ENDIAN ? [0, 8, 16, 24] : [24, 16, 8, 0];

// The squares of the lists `sets` (x and z interleaved) in the colours `colours`, the
// first list under the second, painted as pixels and copied onto the canvas; false when
// a colour is not an rgb() or rgba() text, which the caller then fills as paths.
function paintSquares(ctx, view, sets, colours) {
  const rgba = colours.map(rgbaOf);
  if (rgba.some((c) => c === null)) return false;
  const { width, height } = ctx.canvas;
  if (!(width > 0) || !(height > 0)) return true;
  const buffers = paintBuffers(width, height);
  const t = ctx.getTransform();
  // The squares in the canvas's own pixels (the frame scales it, never turns it).
  const side = structureSide(view.metresPerPixel);
  const sx = t.a * view.k;
  const sy = t.d * view.k;
  const bx = t.a * (view.ox - side / 2) + t.e;
  const by = t.d * (view.oy - side / 2) + t.f;
  const w = t.a * side;
  const h = t.d * side;
  // Centres within the margin of the canvas, as `eachSquareOnScreen` keeps them.
  const mx = t.a * STRUCTURE_MARGIN_PX;
  const my = t.d * STRUCTURE_MARGIN_PX;
  const hx = w / 2;
  const hy = h / 2;
  let left = width;
  let top = height;
  let right = 0;
  let bottom = 0;
  for (let s = 0; s < sets.length; s++) {
    const cover = buffers.cover[s];
    const xz = sets[s];
    for (let i = 0; i < xz.length; i += 2) {
      const px = bx + xz[i] * sx;
      const py = by - xz[i + 1] * sy;
      if (!(px + hx >= -mx && px + hx <= width + mx && py + hy >= -my && py + hy <= height + my)) continue;
      const x0 = px > 0 ? px : 0;
      const x1 = px + w < width ? px + w : width;
      const y0 = py > 0 ? py : 0;
      const y1 = py + h < height ? py + h : height;
      if (!(x0 < x1) || !(y0 < y1)) continue;
      const c0 = Math.floor(x0);
      const c1 = Math.ceil(x1);
      const r0 = Math.floor(y0);
      const r1 = Math.ceil(y1);
      for (let r = r0; r < r1; r++) {
        const dy = (y1 < r + 1 ? y1 : r + 1) - (y0 > r ? y0 : r);
        const row = r * width;
        for (let c = c0; c < c1; c++) {
          const share = dy * ((x1 < c + 1 ? x1 : c + 1) - (x0 > c ? x0 : c));
          const v = cover[row + c];
          cover[row + c] = v + ((share * (255 - v) + 0.5) | 0);
        }
      }
      if (c0 < left) left = c0;
      if (c1 > right) right = c1;
      if (r0 < top) top = r0;
      if (r1 > bottom) bottom = r1;
    }
  }
  if (right <= left || bottom <= top) return true;
  composeSquares(buffers, rgba, left, top, right, bottom);
  buffers.layer.ctx.putImageData(buffers.image, 0, 0, left, top, right - left, bottom - top);
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  const [bw, bh] = [right - left, bottom - top];
  ctx.drawImage(buffers.layer.canvas, left, top, bw, bh, left, top, bw, bh);
  ctx.restore();
  return true;
}

// The image's pixels over the bounds: the upper colour laid over the lower at the share
// each covers times the colour's opacity; the covered shares are left at 0 for the next
// frame.
function composeSquares({ width, words, cover }, [lower, upper], left, top, right, bottom) {
  const [under, over] = cover;
  const { r: ur, g: ug, b: ub, a: ua } = upper;
  const { r: lr, g: lg, b: lb, a: la } = lower;
  for (let r = top; r < bottom; r++) {
    for (let i = r * width + left, end = r * width + right; i < end; i++) {
      const u = under[i];
      const o = over[i];
      if (u === 0 && o === 0) {
        words[i] = 0;
        continue;
      }
      under[i] = 0;
      over[i] = 0;
      const ao = (o / 255) * ua;
      const au = (u / 255) * la * (1 - ao);
      const a = ao + au;
      const wo = ao / a;
      const wu = au / a;
      // Every value lies in 0 to 255, so adding a half and truncating rounds it.
      words[i] =
        (((ur * wo + lr * wu + 0.5) | 0) << R_SHIFT) |
        (((ug * wo + lg * wu + 0.5) | 0) << G_SHIFT) |
        (((ub * wo + lb * wu + 0.5) | 0) << B_SHIFT) |
        (((a * 255 + 0.5) | 0) << A_SHIFT);
    }
  }
}

/** The channels of an "rgb(r, g, b)" or "rgba(r, g, b, a)" text, r, g and b 0 to 255 and a 0 to 1; null for any other. */
export function rgbaOf(colour) {
  const m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(colour);
  if (!m || (colour.startsWith('rgba') !== (m[4] !== undefined))) return null;
  const [r, g, b] = [m[1], m[2], m[3]].map((v) => Math.min(255, Number(v)));
  const a = m[4] === undefined ? 1 : Math.min(1, Number(m[4]));
  return { r, g, b, a };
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
