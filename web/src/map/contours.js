// Contour lines by marching squares over the heightmap's samples, extracted each
// frame but only over the cells in view (plus one on each side), and stroked as
// two paths: minor and major lines.

import { NO_HEIGHT } from './hillshade.js';

export const CONTOUR_SPACINGS = [2, 4, 5, 10, 20, 25, 50, 100, 200];
export const MINOR_STYLE = { width: 0.5, colour: 'rgba(255, 255, 255, 0.10)' };
export const MAJOR_STYLE = { width: 0.7, colour: 'rgba(255, 255, 255, 0.22)' };

/** Metres of height between lines at this scale; 0 means no contours. */
export function contourSpacing(metresPerPixel, enabled) {
  if (!enabled) return 0;
  const want = 8 * metresPerPixel;
  for (const s of CONTOUR_SPACINGS) if (s >= want) return s;
  return 200;
}

export function isMajorLevel(level, spacing) {
  return level % Math.max(1, 5 * spacing) === 0 || level % 100 === 0;
}

/** First and last column and row of the squares to walk, or null when none is in view. */
export function visibleCellRange(hm, view) {
  const m = view.metresPerPixel;
  const [bx, by] = view.toScreen(view.centerX, view.centerZ);
  const left = view.centerX - bx * m;
  const right = view.centerX + (view.W - bx) * m;
  const top = view.centerZ + by * m;
  const bottom = view.centerZ + (by - view.H) * m;
  const cm = hm.cell_meters;
  const c0 = Math.max(0, Math.floor((left - hm.world_origin_x) / cm) - 1);
  const c1 = Math.min(hm.width - 2, Math.ceil((right - hm.world_origin_x) / cm) + 1);
  const r0 = Math.max(0, Math.floor((bottom - hm.world_origin_z) / cm) - 1);
  const r1 = Math.min(hm.height - 2, Math.ceil((top - hm.world_origin_z) / cm) + 1);
  if (!(c0 <= c1) || !(r0 <= r1)) return null;
  return { c0, c1, r0, r1 };
}

// Per square (c, r) of a heightmap, the lowest and highest of its four corners, or
// NO_HEIGHT in both when a corner has no data; built once per heightmap, so a frame
// that shows the whole world passes over most squares with two reads.
const squareRanges = new WeakMap();

function rangesOf(hm) {
  let ranges = squareRanges.get(hm);
  if (ranges) return ranges;
  const w = hm.width;
  const h = hm.height;
  const heights = hm.heights;
  const lo = new Int32Array(Math.max(0, (w - 1) * (h - 1)));
  const hi = new Int32Array(lo.length);
  for (let r = 0; r + 1 < h; r++) {
    for (let c = 0; c + 1 < w; c++) {
      const a = heights[r * w + c];
      const b = heights[r * w + c + 1];
      const d = heights[(r + 1) * w + c];
      const e = heights[(r + 1) * w + c + 1];
      const k = r * (w - 1) + c;
      if (a === NO_HEIGHT || b === NO_HEIGHT || d === NO_HEIGHT || e === NO_HEIGHT) {
        lo[k] = NO_HEIGHT;
        hi[k] = NO_HEIGHT;
      } else {
        lo[k] = Math.min(a, b, d, e);
        hi[k] = Math.max(a, b, d, e);
      }
    }
  }
  ranges = { lo, hi };
  squareRanges.set(hm, ranges);
  return ranges;
}

/**
 * Makes what the contours of a heightmap are extracted with, if not made yet: made with
 * the first frame that shows the heightmap, it would cost that frame tens of
 * milliseconds.
 */
export function prepareContours(hm) {
  if (hm) rangesOf(hm);
}

function frac(level, a, b) {
  const d = b - a;
  return (level - a) / (d === 0 ? 1 : d);
}

export function drawContours(ctx, hm, view, spacing) {
  if (!(spacing > 0) || !hm) return;
  const range = visibleCellRange(hm, view);
  if (!range) return;
  if (hm.min_y >= hm.max_y) return;
  const firstLevel = (Math.floor(hm.min_y / spacing) + 1) * spacing;
  if (firstLevel > hm.max_y) return;
  const { c0, c1, r0, r1 } = range;
  const w = hm.width;
  const heights = hm.heights;
  const cm = hm.cell_meters;
  const { lo: squareLo, hi: squareHi } = rangesOf(hm);

  // The map is affine, so crossing points interpolate in screen space: one screen x
  // per sample column and one screen y per sample row.
  const xs = new Float64Array(c1 - c0 + 2);
  for (let c = c0; c <= c1 + 1; c++) xs[c - c0] = view.toScreen(hm.world_origin_x + c * cm, 0)[0];
  const ys = new Float64Array(r1 - r0 + 2);
  for (let r = r0; r <= r1 + 1; r++) ys[r - r0] = view.toScreen(0, hm.world_origin_z + r * cm)[1];

  const minor = minorSegments;
  const major = majorSegments;
  minor.n = 0;
  major.n = 0;

  for (let r = r0; r <= r1; r++) {
    const y0 = ys[r - r0];
    const y1 = ys[r - r0 + 1];
    const row = r * w;
    const rowUp = row + w;
    const square = r * (w - 1);
    for (let c = c0; c <= c1; c++) {
      const lo = squareLo[square + c];
      const hi = squareHi[square + c];
      // A square with a no-data corner, a flat one, and one no level crosses.
      if (lo === NO_HEIGHT || lo === hi || Math.floor(lo / spacing) === Math.floor(hi / spacing)) continue;
      const h00 = heights[row + c]; // (c, r)
      const h10 = heights[row + c + 1]; // (c+1, r)
      const h01 = heights[rowUp + c]; // (c, r+1)
      const h11 = heights[rowUp + c + 1]; // (c+1, r+1)
      let level = (Math.floor(lo / spacing) + 1) * spacing;
      if (level < firstLevel) level = firstLevel;
      const last = Math.min(hi, hm.max_y);
      if (level > last) continue;
      const x0 = xs[c - c0];
      const x1 = xs[c - c0 + 1];
      for (; level <= last; level += spacing) {
        const kind = (h00 > level ? 1 : 0) | (h10 > level ? 2 : 0) | (h01 > level ? 4 : 0) | (h11 > level ? 8 : 0);
        if (kind === 0 || kind === 15) continue;
        const out = isMajorLevel(level, spacing) ? major : minor;
        // T: (c,r)-(c+1,r); R: (c+1,r)-(c+1,r+1); B: (c,r+1)-(c+1,r+1); Lf: (c,r)-(c,r+1)
        const tx = x0 + (x1 - x0) * frac(level, h00, h10);
        const ry = y0 + (y1 - y0) * frac(level, h10, h11);
        const bx = x0 + (x1 - x0) * frac(level, h01, h11);
        const ly = y0 + (y1 - y0) * frac(level, h00, h01);
        switch (kind) {
          case 1:
          case 14:
            add(out, x0, ly, tx, y0);
            break;
          case 2:
          case 13:
            add(out, tx, y0, x1, ry);
            break;
          case 4:
          case 11:
            add(out, x0, ly, bx, y1);
            break;
          case 8:
          case 7:
            add(out, bx, y1, x1, ry);
            break;
          case 3:
          case 12:
            add(out, x0, ly, x1, ry);
            break;
          case 5:
          case 10:
            add(out, tx, y0, bx, y1);
            break;
          case 6:
            add(out, tx, y0, x1, ry);
            add(out, x0, ly, bx, y1);
            break;
          case 9:
            add(out, x0, ly, tx, y0);
            add(out, bx, y1, x1, ry);
            break;
        }
      }
    }
  }
  strokeSegments(ctx, minor, MINOR_STYLE);
  strokeSegments(ctx, major, MAJOR_STYLE);
}

// A frame's segments, kept for the next frames: made anew for each, they would be up to
// megabytes a frame for the collector. `n` numbers of `data` are in use, four a segment.
const minorSegments = { data: new Float64Array(4096), n: 0 };
const majorSegments = { data: new Float64Array(4096), n: 0 };

function add(seg, x0, y0, x1, y1) {
  if (seg.n + 4 > seg.data.length) {
    const more = new Float64Array(seg.data.length * 2);
    more.set(seg.data);
    seg.data = more;
  }
  const d = seg.data;
  d[seg.n] = x0;
  d[seg.n + 1] = y0;
  d[seg.n + 2] = x1;
  d[seg.n + 3] = y1;
  seg.n += 4;
}

// A segment with an end where the last one ended goes on from there, a call instead of
// two: a line across a row of squares is one run. Neighbouring squares compute their
// shared crossing from the same two heights, so the ends agree exactly.
function strokeSegments(ctx, seg, style) {
  if (seg.n === 0) return;
  const d = seg.data;
  ctx.beginPath();
  let ex = NaN;
  let ey = NaN;
  for (let i = 0; i < seg.n; i += 4) {
    const x0 = d[i];
    const y0 = d[i + 1];
    const x1 = d[i + 2];
    const y1 = d[i + 3];
    if (x0 === ex && y0 === ey) {
      ctx.lineTo(x1, y1);
      ex = x1;
      ey = y1;
    } else if (x1 === ex && y1 === ey) {
      ctx.lineTo(x0, y0);
      ex = x0;
      ey = y0;
    } else {
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
      ex = x1;
      ey = y1;
    }
  }
  ctx.lineWidth = style.width;
  ctx.strokeStyle = style.colour;
  ctx.stroke();
}
