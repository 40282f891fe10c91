// The scale bar at the bottom left: a round length near 120 px.

export const SCALE_BAR_TARGET_PX = 120;

/** A length of 1, 2 or 5 times a power of ten (or 10 times one) near `metres`. */
export function niceScaleLength(metres) {
  let p = 10 ** Math.floor(Math.log10(Math.max(metres, 1)));
  // log10 of an exact power of ten may land a hair below it.
  if (p * 10 <= metres) p *= 10;
  const f = metres / p;
  if (f < 1.5) return p;
  if (f < 3.5) return p * 2;
  if (f < 7.5) return p * 5;
  return p * 10;
}

/** The bar's length in metres and in pixels at a scale. */
export function scaleBar(metresPerPixel) {
  const metres = niceScaleLength(SCALE_BAR_TARGET_PX * metresPerPixel);
  return { metres, pixels: metres / metresPerPixel };
}

export function drawScaleBar(ctx, view) {
  const { metres, pixels } = scaleBar(view.metresPerPixel);
  const y = view.H - 22;
  const x0 = 16;
  ctx.beginPath();
  ctx.moveTo(x0, y);
  ctx.lineTo(x0 + pixels, y);
  ctx.moveTo(x0, y - 4);
  ctx.lineTo(x0, y + 4);
  ctx.moveTo(x0 + pixels, y - 4);
  ctx.lineTo(x0 + pixels, y + 4);
  ctx.strokeStyle = 'rgba(255,255,255,0.7)';
  ctx.lineWidth = 1.5;
  ctx.stroke();
  ctx.fillStyle = 'rgba(255,255,255,0.9)';
  ctx.font = '11px ui-monospace, Menlo, monospace';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(`${metres} m`, x0 + pixels / 2, y + 14);
}
