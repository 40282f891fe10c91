// Structure squares and the player marker. Markers off the canvas are culled
// first; the squares are batched into one path per colour.

export const STRUCTURE_MARGIN_PX = 10;
export const PLAYER_MARGIN_PX = 20;
export const PLAYER_COLOUR = 'rgb(80, 220, 240)';

export function structureSide(metresPerPixel) {
  return Math.max(2, Math.min(6, 1.5 / metresPerPixel));
}

export function drawStructureSquares(ctx, view, structures, frameColour, otherColour) {
  if (!structures || structures.length === 0) return;
  const { frames, others } = positionsOf(structures);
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

function fillSquares(ctx, view, xz, colour) {
  if (xz.length === 0) return;
  const side = structureSide(view.metresPerPixel);
  const half = side / 2;
  const { k, ox, oy, W, H } = view;
  const m = STRUCTURE_MARGIN_PX;
  let any = false;
  ctx.beginPath();
  for (let i = 0; i < xz.length; i += 2) {
    const sx = ox + xz[i] * k;
    const sy = oy - xz[i + 1] * k;
    if (!(sx >= -m && sx <= W + m && sy >= -m && sy <= H + m)) continue;
    ctx.rect(sx - half, sy - half, side, side);
    any = true;
  }
  if (!any) return;
  ctx.fillStyle = colour;
  ctx.fill();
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
