// Contour lines by marching squares over the heightmap's samples, stroked as two paths:
// minor and major lines. The lines are extracted in tiles of 32 × 32 squares, in the
// heightmap's own units (a column, a row), the first time a tile is in view at a
// spacing, and kept as paths that every frame at that spacing strokes through the view's
// transform: a frame that shows the whole world would otherwise spend milliseconds on
// tens of thousands of squares and on a canvas call per line.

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

// Squares per side of a tile of lines.
const TILE = 32;

// Per heightmap, the lines of the spacing drawn last: {spacing, firstLevel, tilesW,
// tiles, union}, each tile {minor, major} (a path or null) once extracted, and `union`
// the paths of the tiles last drawn together with which they were. Another spacing
// starts afresh, so a heightmap keeps one spacing's lines.
const tileLines = new WeakMap();

function linesOf(hm, spacing, firstLevel) {
  let lines = tileLines.get(hm);
  if (!lines || lines.spacing !== spacing) {
    const tilesW = Math.ceil((hm.width - 1) / TILE);
    const tilesH = Math.ceil((hm.height - 1) / TILE);
    lines = { spacing, firstLevel, tilesW, tiles: new Array(tilesW * tilesH).fill(null), union: null };
    tileLines.set(hm, lines);
  }
  return lines;
}

export function drawContours(ctx, hm, view, spacing) {
  if (!(spacing > 0) || !hm) return;
  const range = visibleCellRange(hm, view);
  if (!range) return;
  if (hm.min_y >= hm.max_y) return;
  const firstLevel = (Math.floor(hm.min_y / spacing) + 1) * spacing;
  if (firstLevel > hm.max_y) return;
  const lines = linesOf(hm, spacing, firstLevel);
  const tx0 = Math.floor(range.c0 / TILE);
  const tx1 = Math.floor(range.c1 / TILE);
  const ty0 = Math.floor(range.r0 / TILE);
  const ty1 = Math.floor(range.r1 / TILE);
  const key = `${tx0},${tx1},${ty0},${ty1}`;
  if (lines.union?.key !== key) {
    // One path per kind for the tiles in view: lines that meet at a tile's edge are then
    // filled once where they overlap, as within a tile.
    const union = { key, minor: null, major: null };
    for (let ty = ty0; ty <= ty1; ty++) {
      for (let tx = tx0; tx <= tx1; tx++) {
        const k = ty * lines.tilesW + tx;
        const tile = (lines.tiles[k] ??= extractTile(hm, lines, tx, ty));
        for (const kind of ['minor', 'major']) {
          if (!tile[kind]) continue;
          union[kind] ??= new Path2D();
          union[kind].addPath(tile[kind]);
        }
      }
    }
    lines.union = union;
  }
  const { minor, major } = lines.union;
  if (!minor && !major) return;
  // Column c and row r of the heightmap on the canvas: the view's transform of the
  // world point (origin x + c × cell, origin z + r × cell).
  const cell = hm.cell_meters * view.k;
  ctx.save();
  ctx.transform(cell, 0, 0, -cell, view.ox + hm.world_origin_x * view.k, view.oy - hm.world_origin_z * view.k);
  if (minor) strokeLines(ctx, minor, MINOR_STYLE, cell);
  if (major) strokeLines(ctx, major, MAJOR_STYLE, cell);
  ctx.restore();
}

// The lines of the tile in column `tileX` and row `tileY` of tiles at the lines'
// spacing, {minor, major}, each a path or null.
function extractTile(hm, { spacing, firstLevel }, tileX, tileY) {
  const w = hm.width;
  const heights = hm.heights;
  const { lo: squareLo, hi: squareHi } = rangesOf(hm);
  const c0 = tileX * TILE;
  const c1 = Math.min(c0 + TILE, w - 1) - 1;
  const r0 = tileY * TILE;
  const r1 = Math.min(r0 + TILE, hm.height - 1) - 1;
  const minor = minorSegments;
  const major = majorSegments;
  minor.n = 0;
  major.n = 0;

  for (let r = r0; r <= r1; r++) {
    const y0 = r;
    const y1 = r + 1;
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
      const x0 = c;
      const x1 = c + 1;
      for (; level <= last; level += spacing) {
        const kind = (h00 > level ? 1 : 0) | (h10 > level ? 2 : 0) | (h01 > level ? 4 : 0) | (h11 > level ? 8 : 0);
        if (kind === 0 || kind === 15) continue;
        const out = isMajorLevel(level, spacing) ? major : minor;
        // T: (c,r)-(c+1,r); R: (c+1,r)-(c+1,r+1); B: (c,r+1)-(c+1,r+1); Lf: (c,r)-(c,r+1)
        const tx = x0 + frac(level, h00, h10);
        const ry = y0 + frac(level, h10, h11);
        const bx = x0 + frac(level, h01, h11);
        const ly = y0 + frac(level, h00, h01);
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
  return { minor: pathOf(minor), major: pathOf(major) };
}

// The segments found in a tile, kept for the next tiles: made anew for each, they would
// be up to megabytes for the collector. `n` numbers of `data` are in use, four a segment.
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

// The segments as a path, or null without any. A segment with an end where the last one
// ended goes on from there: a line across a row of squares is one run. Neighbouring
// squares compute their shared crossing from the same two heights, so the ends agree
// exactly.
function pathOf(seg) {
  if (seg.n === 0) return null;
  const path = new Path2D();
  const d = seg.data;
  let ex = NaN;
  let ey = NaN;
  for (let i = 0; i < seg.n; i += 4) {
    const x0 = d[i];
    const y0 = d[i + 1];
    const x1 = d[i + 2];
    const y1 = d[i + 3];
    if (x0 === ex && y0 === ey) {
      path.lineTo(x1, y1);
      ex = x1;
      ey = y1;
    } else if (x1 === ex && y1 === ey) {
      path.lineTo(x0, y0);
      ex = x0;
      ey = y0;
    } else {
      path.moveTo(x0, y0);
      path.lineTo(x1, y1);
      ex = x1;
      ey = y1;
    }
  }
  return path;
}

// A path of lines in the heightmap's units, `cell` canvas pixels each, at the style's
// width in canvas pixels.
function strokeLines(ctx, path, style, cell) {
  ctx.lineWidth = style.width / cell;
  ctx.strokeStyle = style.colour;
  ctx.stroke(path);
}
