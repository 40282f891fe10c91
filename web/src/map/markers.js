// Structure squares and the player marker. Markers off the canvas are culled
// first; the squares of a colour are filled together, so that squares that overlap
// show as one.

import { PixelLayer } from './pixel-layer.js';

export const STRUCTURE_MARGIN_PX = 10;
export const PLAYER_MARGIN_PX = 20;
export const PLAYER_COLOUR = 'rgb(80, 220, 240)';

export function structureSide(metresPerPixel) {
  return Math.max(2, Math.min(6, 1.5 / metresPerPixel));
}

/** The squares of a colour filled as one path; the other way is a `PixelLayer` to blend them on. */
export const SQUARES_AS_PATH = 'path';

/**
 * The structures' squares, the other structures' under the frames'. `way` is
 * `SQUARES_AS_PATH` or a `PixelLayer` begun on `ctx`, on which each square covers each
 * pixel by the share of it that it overlaps, as filling them opaque on a layer and laying
 * that on at the colour's opacity would paint them. Where WebKit draws on the CPU each
 * call costs about a microsecond whatever it draws, so ten thousand squares cost some
 * ten milliseconds as rectangles and one or two as pixels (Chromium fills the path
 * faster still). A colour that is not an rgb() or rgba() text is filled as paths.
 */
export function drawStructureSquares(ctx, view, structures, frameColour, otherColour, way = SQUARES_AS_PATH) {
  if (!structures || structures.length === 0) return;
  const { frames, others } = positionsOf(structures);
  if (way instanceof PixelLayer) {
    const colours = [otherColour, frameColour].map(rgbaOf);
    if (colours.every((c) => c !== null)) {
      way.squares(view, [others, frames], colours, structureSide(view.metresPerPixel), STRUCTURE_MARGIN_PX);
      return;
    }
  }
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
