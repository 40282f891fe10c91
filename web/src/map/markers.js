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
  fillSquares(ctx, view, structures, false, otherColour);
  fillSquares(ctx, view, structures, true, frameColour);
}

function fillSquares(ctx, view, structures, frames, colour) {
  const side = structureSide(view.metresPerPixel);
  const half = side / 2;
  const { k, ox, oy, W, H } = view;
  const m = STRUCTURE_MARGIN_PX;
  let any = false;
  ctx.beginPath();
  for (let i = 0; i < structures.length; i++) {
    const s = structures[i];
    if (!!s.is_frame !== frames || typeof s.x !== 'number' || typeof s.z !== 'number') continue;
    const sx = ox + s.x * k;
    const sy = oy - s.z * k;
    if (!(sx >= -m && sx <= W + m && sy >= -m && sy <= H + m)) continue;
    ctx.rect(sx - half, sy - half, side, side);
    any = true;
  }
  if (!any) return;
  ctx.fillStyle = colour;
  ctx.fill();
}

export function drawPlayerMarker(ctx, view, x, z) {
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
