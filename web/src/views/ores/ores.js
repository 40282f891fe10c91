// The Ores view's logic: ore colours and drop estimates, the grid of simulated
// veins and its range queries, the legend and its hidden set, decimation, vein
// picking, the deep-miner region index, tooltip texts, and the vein layers drawn
// into a context.

import { formatLocaleNumber } from '../../lib/format.js';
import { GRID_CELL, veinCells } from '../../lib/veins/vein-cells.js';
import { KindTable, positionsOf } from '../../lib/veins/vein-table.js';
import { SQUARES_AS_PATH } from '../../map/markers.js';
import { PixelLayer, spritesAt } from '../../map/pixel-layer.js';
import { probe } from '../../map/probe.js';

export { GRID_CELL };
export const MAX_SIM_DOTS = 8000;
export const REGION_TOLERANCE = 81;
export const PICK_RADIUS_PX = 12;
export const HILLSHADE_OPACITY = 0.8;
export const REGION_OPACITY = 0.5;
export const TOUCHED_MARGIN_PX = 30;
export const DOT_MARGIN_PX = 10;
export const FRAME_COLOUR = 'rgba(255,200,0,0.55)';
export const STRUCTURE_COLOUR = 'rgba(255,255,255,0.32)';
export const RING_COLOUR = 'rgba(255,255,255,0.08)';
export const RANGE_COLOUR = 'rgba(255,255,255,0.20)';
export const INITIAL_RADIUS = 100;

const ORE_COLOURS = {
  Iron: 'rgb(150, 90, 200)',
  Coal: 'rgb(51, 51, 56)',
  Copper: 'rgb(217, 128, 51)',
  Gold: 'rgb(255, 214, 26)',
  Silver: 'rgb(217, 219, 235)',
  Cobalt: 'rgb(46, 102, 242)',
  Lead: 'rgb(117, 117, 140)',
  Nickel: 'rgb(140, 95, 60)',
  Uranium: 'rgb(77, 242, 77)',
  Silicon: 'rgb(140, 200, 240)',
  Volatiles: 'rgb(255, 77, 51)',
  Oxite: 'rgb(102, 217, 242)',
  Ice: 'rgb(166, 217, 255)',
  Nitrice: 'rgb(115, 242, 217)',
  Stone: 'rgb(136, 136, 136)',
  GeyserHydrogen: 'rgb(255, 102, 204)',
};

/** The table's colour, or a hue from an FNV-1a hash of the name (with its own basis). */
export function oreColour(name) {
  const fixed = Object.hasOwn(ORE_COLOURS, name) ? ORE_COLOURS[name] : null;
  if (fixed) return fixed;
  const s = String(name ?? '');
  let h = 0xcbf29ce4;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
  return `hsl(${h % 360}deg, 70%, 60%)`;
}

export function estimateDrops(minDrop, maxDrop, miningYield) {
  const low = Math.max(minDrop, minDrop * miningYield);
  const high = Math.max(minDrop, Math.max(minDrop, maxDrop - 1) * miningYield);
  return { low, high, mean: (low + high) / 2 };
}

export function formatCompact(n) {
  if (n < 10000) return formatLocaleNumber(n);
  if (n < 1000000) return `${(n / 1000).toFixed(1)}k`;
  return `${(n / 1000000).toFixed(2)}M`;
}

export function formatDrop(v) {
  if (Number.isInteger(v)) return String(v);
  const t = v.toFixed(1);
  return t.endsWith('.0') ? t.slice(0, -2) : t;
}

export function formatDropRange(a, b) {
  return `${formatDrop(a)}\u2013${formatDrop(b)}`;
}

/** The word, with an s unless n is 1. */
export const pluralWord = (n, word) => `${word}${n === 1 ? '' : 's'}`;

// ---------------------------------------------------------------------------------
// Filters

/** "all", "surface" or "deep". */
export function passesLayer(isSurface, filter) {
  if (filter === 'surface') return !!isSurface;
  if (filter === 'deep') return !isSurface;
  return true;
}

export function inRange(x, z, centre, radius) {
  const dx = x - centre.x;
  const dz = z - centre.z;
  return dx * dx + dz * dz <= radius * radius;
}

// ---------------------------------------------------------------------------------
// The grid of simulated veins

/**
 * The columns the grid is built on, from the answer's vein records
 * (lib/veins/vein-table.js): {length, x, y, z (Int16Array, or Float32Array for a column
 * with a value beyond 16 bits), kind (Uint8Array while there are at most 256 kinds),
 * kindOre, kindRemaining (capped at 65535), kindSurface (per kind), oreNames (distinct
 * names in order of first appearance), oreMin, oreMax (Uint16Array, the drops of each
 * ore's first vein)}. The window's reader builds the same columns from the answer's
 * compact form (lib/veins/compact-veins.js) without a record per vein.
 */
export function veinColumns(veins) {
  const n = veins.length;
  const kinds = new KindTable(n);
  for (let i = 0; i < n; i++) {
    const v = veins[i];
    const k = kinds.of(v.ore_name, v.min_drop, v.max_drop, v.remaining_blocks, v.is_surface);
    kinds.kinds[i] = k;
  }
  return {
    length: n,
    x: positionsOf(n, (i) => veins[i].world_x),
    y: positionsOf(n, (i) => veins[i].world_y),
    z: positionsOf(n, (i) => veins[i].world_z),
    ...kinds.table(),
  };
}

/**
 * The simulated veins repacked into typed arrays and indexed by 64 m cells; null without
 * veins. `veins` is the answer's list of records, or the columns of `veinColumns` (as the
 * window's reader hands them over), whose arrays the grid then takes as they are; columns
 * that carry their `cells` (of `veinCells`) for this world size are not indexed again.
 */
export function buildVeinGrid(veins, worldSize) {
  if (!veins || veins.length === 0) return null;
  const columns = Array.isArray(veins) ? veinColumns(veins) : veins;
  const { length: n, x, y, z, kind, kindOre, kindRemaining, kindSurface, oreNames, oreMin, oreMax } = columns;
  const { origin, gridW, cellStart, cellIdx } = columns.cells?.worldSize === worldSize ? columns.cells : veinCells(x, z, worldSize);
  return {
    n,
    x,
    y,
    z,
    kind,
    kindOre,
    kindRemaining,
    kindSurface,
    oreNames,
    oreColor: oreNames.map(oreColour),
    oreMin,
    oreMax,
    cellSize: GRID_CELL,
    origin,
    gridW,
    cellStart,
    cellIdx,
  };
}

function clampCell(c, gridW) {
  if (!(c > 0)) return 0;
  return c > gridW - 1 ? gridW - 1 : c;
}

/** Calls visit(i) for every vein within r of (x, z), rows outer, columns inner, cell order inside. */
export function forEachVeinInRadius(grid, x, z, r, visit) {
  if (!grid) return;
  const { origin, gridW, cellStart, cellIdx } = grid;
  const c0 = clampCell(Math.trunc((x - r - origin) / GRID_CELL), gridW);
  const c1 = clampCell(Math.trunc((x + r - origin) / GRID_CELL), gridW);
  const r0 = clampCell(Math.trunc((z - r - origin) / GRID_CELL), gridW);
  const r1 = clampCell(Math.trunc((z + r - origin) / GRID_CELL), gridW);
  const gx = grid.x;
  const gz = grid.z;
  const rr = r * r;
  for (let row = r0; row <= r1; row++) {
    for (let col = c0; col <= c1; col++) {
      const cell = row * gridW + col;
      for (let k = cellStart[cell], end = cellStart[cell + 1]; k < end; k++) {
        const i = cellIdx[k];
        const dx = gx[i] - x;
        const dz = gz[i] - z;
        if (dx * dx + dz * dz <= rr) visit(i);
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Players, legend and hidden set

export function playerOptions(players) {
  const whole = (v) => {
    const r = Math.round(v ?? 0);
    return r === 0 ? 0 : r;
  };
  // A damaged or modded save can give two players one id, so an option is known by its
  // place in the list.
  return (players ?? []).map((p, i) => ({
    key: String(i),
    id: p.reference_id,
    label: `${p.custom_name || 'Player'} (${whole(p.x)}, ${whole(p.y)}, ${whole(p.z)})`,
    pos: p,
  }));
}

/** Every ore name the data knows: the overlay's veins, then the grid's ores. */
export function knownOreNames(overlay, grid) {
  const names = new Set();
  for (const v of overlay?.veins ?? []) names.add(v.ore_name);
  for (const n of grid?.oreNames ?? []) names.add(n);
  return [...names];
}

/**
 * The hidden set on a change of the data: until it has been set up, it becomes every
 * ore name known so far as soon as there is one; after that only the user changes it.
 */
export function initialHiddenSet(state, overlay, grid) {
  if (state.initialised) return state;
  const names = knownOreNames(overlay, grid);
  if (names.length === 0) return state;
  return { initialised: true, hidden: new Set(names) };
}

/** [{ name, veins, estimatedOre }] of the veins in range, largest estimate first. */
export function legendRows({ overlay, grid, centre, radius, filter, miningYield }) {
  const rows = new Map();
  const row = (name) => {
    let r = rows.get(name);
    if (!r) {
      r = { name, veins: 0, estimatedOre: 0 };
      rows.set(name, r);
    }
    return r;
  };
  for (const v of overlay?.veins ?? []) {
    if (!passesLayer(v.is_surface, filter) || !inRange(v.world_x, v.world_z, centre, radius)) continue;
    const r = row(v.ore_name);
    r.veins++;
    r.estimatedOre += estimateDrops(v.min_drop, v.max_drop, miningYield).mean * v.remaining_blocks;
  }
  if (grid) {
    const k = grid.oreNames.length;
    const means = grid.oreNames.map((_, i) => estimateDrops(grid.oreMin[i], grid.oreMax[i], miningYield).mean);
    const count = new Float64Array(k);
    const sum = new Float64Array(k);
    const { kind, kindOre, kindRemaining } = grid;
    const layerOk = Array.from(grid.kindSurface, (surface) => passesLayer(surface === 1, filter));
    forEachVeinInRadius(grid, centre.x, centre.z, radius, (i) => {
      const kd = kind[i];
      if (!layerOk[kd]) return;
      const o = kindOre[kd];
      count[o]++;
      sum[o] += means[o] * kindRemaining[kd];
    });
    for (let o = 0; o < k; o++) {
      if (count[o] === 0) continue;
      const r = row(grid.oreNames[o]);
      r.veins += count[o];
      r.estimatedOre += sum[o];
    }
  }
  return [...rows.values()].sort((a, b) => b.estimatedOre - a.estimatedOre);
}

/** "Hide all": the names of the rows; with no rows, nothing hidden. */
export function hideAll(rows) {
  return new Set(rows.map((r) => r.name));
}

// ---------------------------------------------------------------------------------
// Simulated dots and decimation

export function decimationStride(count) {
  return Math.max(1, Math.ceil(count / MAX_SIM_DOTS));
}

/**
 * The simulated veins to draw for a centre, radius, filter and hidden set: the count
 * of drawable veins in range, the stride, and the veins whose number (in query order)
 * is a multiple of it. None of this depends on the viewport, so a view keeps it
 * across frames until one of its inputs changes.
 */
export function simulatedSelection(grid, { centre, radius, filter, hidden }) {
  if (!grid) return { count: 0, stride: 1, picked: new Uint32Array(0) };
  const drawable = grid.oreNames.map((name) => !hidden.has(name));
  const surfaceOk = filter !== 'deep';
  const deepOk = filter !== 'surface';
  const kindOk = Array.from(grid.kindOre, (o, kd) => drawable[o] && (grid.kindSurface[kd] === 1 ? surfaceOk : deepOk));
  const { kind } = grid;
  const ok = (i) => kindOk[kind[i]];
  let count = 0;
  forEachVeinInRadius(grid, centre.x, centre.z, radius, (i) => {
    if (ok(i)) count++;
  });
  const stride = decimationStride(count);
  const picked = new Uint32Array(Math.ceil(count / stride));
  let number = 0;
  let m = 0;
  forEachVeinInRadius(grid, centre.x, centre.z, radius, (i) => {
    if (!ok(i)) return;
    if (number % stride === 0) picked[m++] = i;
    number++;
  });
  return { count, stride, picked };
}

export function dotRadius(remaining) {
  return Math.max(2, Math.min(20, 1 + Math.sqrt(remaining)));
}

export function touchedRadius(remaining) {
  return Math.max(2, Math.min(24, 1 + 1.1 * Math.sqrt(remaining)));
}

/**
 * The sprites the dots are laid from, one per colour, opacity and radius (to half a
 * pixel), each made when first asked for: (colour, alpha, r) → {image, half}, `image` a
 * square sprite 2 × `half` CSS pixels wide with the disc centred on it, as
 * `makeImage`(side, paint) makes it from what `paint`(ctx) draws.
 */
export function dotSprites(makeImage) {
  return spriteMaker(makeImage, 0, (cx, half, radius, colour, alpha) => {
    cx.globalAlpha = alpha;
    cx.fillStyle = colour;
    cx.beginPath();
    cx.arc(half, half, radius, 0, Math.PI * 2);
    cx.fill();
  });
}

/**
 * The sprites the touched veins are laid from, as `dotSprites` makes them for the dots:
 * (colour, remaining blocks, isSurface) → {image, half}, the ring of a dug-out vein or
 * the disc with its white outline, drawn as `drawTouchedVeins` draws them with paths.
 */
export function touchedSprites(makeImage) {
  // The outline reaches half its width beyond the radius.
  const sprite = spriteMaker(makeImage, 0.5, (cx, half, radius, colour, alpha) => {
    cx.beginPath();
    cx.arc(half, half, radius, 0, Math.PI * 2);
    cx.lineWidth = 1;
    if (alpha === 0) {
      cx.strokeStyle = colour;
      cx.stroke();
      return;
    }
    cx.globalAlpha = alpha;
    cx.fillStyle = colour;
    cx.fill();
    cx.globalAlpha = 1;
    cx.strokeStyle = 'rgba(255,255,255,1)';
    cx.stroke();
  });
  // An opacity of 0 stands for the ring, which no disc has.
  return (colour, remaining, isSurface) =>
    remaining === 0 ? sprite(colour, 0, 3) : sprite(colour, isSurface ? 1 : 0.55, touchedRadius(remaining));
}

// Sprites of discs made as first asked for, (colour, alpha, r) → {image, half}, by
// `paint`(ctx, half, radius, colour, alpha) at the centre of a square 2 × `half` pixels
// wide; `reach`: how far the drawing goes past the radius. Its `of`(colour, alpha) gives
// the same for one colour and opacity, r → {image, half}, for a run of discs that share
// them: thousands of dots a frame then look their sprites up by radius alone.
function spriteMaker(makeImage, reach, paint) {
  const families = new Map();
  const of = (colour, alpha) => {
    const key = `${colour}|${alpha}`;
    let family = families.get(key);
    if (!family) {
      // Indexed by the radius in half pixels.
      const made = [];
      family = (r) => {
        const halves = Math.round(r * 2);
        let sprite = made[halves];
        if (!sprite) {
          const radius = halves / 2;
          // An even side puts the disc's centre on a pixel corner, where a copy to a whole
          // pixel puts it too; a pixel to spare keeps the disc's edge inside.
          const half = Math.ceil(radius + reach) + 1;
          const image = makeImage(2 * half, (cx) => paint(cx, half, radius, colour, alpha));
          sprite = { image, half };
          made[halves] = sprite;
        }
        return sprite;
      };
      families.set(key, family);
    }
    return family;
  };
  const sprite = (colour, alpha, r) => of(colour, alpha)(r);
  sprite.of = of;
  return sprite;
}

// Discs per path when the dots are filled as paths: a few hundred circles in one path
// fill as fast as one at a time, and much slower when a path holds thousands.
const DOT_BATCH = 256;

/**
 * The ways to draw the dots: `DOTS_AS_PATHS`, discs filled as paths of up to 256, one
 * colour and opacity each, or {layer, sprites}: each disc laid on a `PixelLayer` from
 * its sprite of `dotSprites`, on a whole pixel. The window's WebKit fills a path of arcs
 * at several microseconds a disc and copies even a small image at about one, while the
 * layer passes over the discs that others hide, most of them on a zoomed-out map;
 * Chromium fills 8000 arcs in a few milliseconds (`drawingWays`).
 */
export const DOTS_AS_PATHS = 'paths';

/**
 * The ways to draw the touched veins: `TOUCHED_AS_PATHS`, each vein's arc filled and
 * stroked, or {layer, sprites}: each vein laid on a `PixelLayer` from its sprite of
 * `touchedSprites`, on a whole pixel.
 */
export const TOUCHED_AS_PATHS = 'paths';

const PATHS = { layer: null, dots: DOTS_AS_PATHS, touched: TOUCHED_AS_PATHS, squares: SQUARES_AS_PATH };
// The sprites are made once for the page per pixel ratio, as the views ask for them.
const layered = new Map();

/**
 * The ways the Ores map draws its dots, touched veins and structure squares at a pixel
 * ratio: {layer, dots, touched, squares}. On their CPU-drawn canvases the two engines
 * that show the page are fast at opposite things, several times over: the window's
 * WebKit (`inWindow`) spends about a microsecond on any canvas call, so there the
 * squares, dots and touched veins are blended as pixels of the page's own on one
 * `PixelLayer` (`layer`, which the frame begins before the squares and lays after the
 * touched veins), while Chromium fills paths of arcs and small squares fast, as the map
 * also does where no canvas can be had off the page.
 */
export function drawingWays(inWindow, pixelRatio = 1) {
  const pixels = inWindow && typeof OffscreenCanvas === 'function';
  let ways = PATHS;
  if (pixels) {
    ways = layered.get(pixelRatio);
    if (!ways) {
      const layer = new PixelLayer();
      const make = spritesAt(pixelRatio);
      ways = { layer, dots: { layer, sprites: dotSprites(make) }, touched: { layer, sprites: touchedSprites(make) }, squares: layer };
      layered.set(pixelRatio, ways);
    }
  }
  const named = pixels ? 'pixels' : 'paths';
  probe('drawing-ways', { dots: named, touched: named, squares: named });
  return ways;
}
// What a frame's dots are sorted in, kept for the next frames: made anew for each, they
// would be some hundreds of kilobytes a frame for the collector.
const dotScratch = { size: 0, sx: null, sy: null, r: null, bucket: null, order: null };

function dotArrays(n) {
  if (dotScratch.size < n) {
    dotScratch.size = n;
    dotScratch.sx = new Float64Array(n);
    dotScratch.sy = new Float64Array(n);
    dotScratch.r = new Float64Array(n);
    dotScratch.bucket = new Uint32Array(n);
    dotScratch.order = new Uint32Array(n);
  }
  return dotScratch;
}

/**
 * The picked simulated dots on the canvas, ore by ore, deep layers first, each in pick
 * order; `way` as `drawingWays` gives it.
 */
export function drawSimulatedDots(ctx, view, grid, picked, way = DOTS_AS_PATHS) {
  if (!grid || picked.length === 0) return;
  const { k, ox, oy, W, H } = view;
  const m = DOT_MARGIN_PX;
  const ores = grid.oreNames.length;
  // Deep layers first, so the brighter surface dots lie on top: bucket b is ore b of the
  // deep layer, ore b - ores of the surface.
  const counts = new Uint32Array(2 * ores + 1);
  const dots = dotArrays(picked.length);
  const { sx, sy, r, bucket, order } = dots;
  const { kind, kindOre, kindSurface } = grid;
  const kindBucket = Array.from(kindOre, (o, kd) => (kindSurface[kd] === 1 ? ores : 0) + o);
  const kindRadius = Array.from(grid.kindRemaining, dotRadius);
  let shown = 0;
  for (let j = 0; j < picked.length; j++) {
    const i = picked[j];
    const x = ox + grid.x[i] * k;
    const y = oy - grid.z[i] * k;
    if (!(x >= -m && x <= W + m && y >= -m && y <= H + m)) continue;
    const kd = kind[i];
    const b = kindBucket[kd];
    sx[shown] = x;
    sy[shown] = y;
    r[shown] = kindRadius[kd];
    bucket[shown] = b;
    counts[b + 1]++;
    shown++;
  }
  for (let b = 0; b < 2 * ores; b++) counts[b + 1] += counts[b];
  for (let d = 0; d < shown; d++) order[counts[bucket[d]]++] = d;
  paintDots(ctx, way, grid.oreColor, ores, dots, shown);
}

// The first `shown` dots of `dots` in their order, bucket b in colour `colours`[b % ores]
// at the opacity of the deep layer below `ores`, of the surface from it.
function paintDots(ctx, way, colours, ores, { sx, sy, r, bucket, order }, shown) {
  if (way === DOTS_AS_PATHS) {
    ctx.save();
    for (let t = 0; t < shown; ) {
      const b = bucket[order[t]];
      ctx.globalAlpha = b >= ores ? 0.85 : 0.45;
      ctx.fillStyle = colours[b % ores];
      ctx.beginPath();
      for (let batch = 0; t < shown && bucket[order[t]] === b && batch < DOT_BATCH; t++, batch++) {
        const d = order[t];
        ctx.moveTo(sx[d] + r[d], sy[d]);
        ctx.arc(sx[d], sy[d], r[d], 0, Math.PI * 2);
      }
      ctx.fill();
    }
    ctx.restore();
    return;
  }
  const { layer, sprites } = way;
  for (let t = 0; t < shown; ) {
    const b = bucket[order[t]];
    const sprite = sprites.of(colours[b % ores], b >= ores ? 0.85 : 0.45);
    for (; t < shown && bucket[order[t]] === b; t++) {
      const d = order[t];
      const { image, half } = sprite(r[d]);
      layer.copy(image, Math.round(sx[d]) - half, Math.round(sy[d]) - half);
    }
  }
}

/** The save's veins that the view draws: not hidden, layer passing, in range. */
export function drawnTouchedVeins(overlay, { centre, radius, filter, hidden }) {
  return (overlay?.veins ?? []).filter(
    (v) => !hidden.has(v.ore_name) && passesLayer(v.is_surface, filter) && inRange(v.world_x, v.world_z, centre, radius),
  );
}

/** Touched veins: rings for dug-out veins, discs sized by what is left, white outlines; in their order. */
export function drawTouchedVeins(ctx, view, veins, way = TOUCHED_AS_PATHS) {
  if (way !== TOUCHED_AS_PATHS) {
    layTouchedVeins(view, veins, way);
    return;
  }
  const m = TOUCHED_MARGIN_PX;
  ctx.save();
  ctx.globalAlpha = 1;
  for (const v of veins) {
    const [sx, sy] = view.toScreen(v.world_x, v.world_z);
    if (!(sx >= -m && sx <= view.W + m && sy >= -m && sy <= view.H + m)) continue;
    const colour = oreColour(v.ore_name);
    if (v.remaining_blocks === 0) {
      ctx.beginPath();
      ctx.arc(sx, sy, 3, 0, Math.PI * 2);
      ctx.strokeStyle = colour;
      ctx.lineWidth = 1;
      ctx.stroke();
      continue;
    }
    const r = touchedRadius(v.remaining_blocks);
    ctx.beginPath();
    ctx.arc(sx, sy, r, 0, Math.PI * 2);
    ctx.globalAlpha = v.is_surface ? 1 : 0.55;
    ctx.fillStyle = colour;
    ctx.fill();
    ctx.globalAlpha = 1;
    ctx.strokeStyle = 'rgba(255,255,255,1)';
    ctx.lineWidth = 1;
    ctx.stroke();
  }
  ctx.restore();
}

// Per list of touched veins and set of sprites, the veins' positions and sprites, made
// once: the list changes with the filters, the frames with every step of a pan.
const touchedCopies = new WeakMap();

function copiesOfTouched(veins, sprites) {
  const made = touchedCopies.get(veins);
  if (made && made.sprites === sprites) return made;
  const n = veins.length;
  const out = { sprites, x: new Float64Array(n), z: new Float64Array(n), images: new Array(n).fill(null), halves: new Int32Array(n) };
  for (let i = 0; i < n; i++) {
    out.x[i] = veins[i].world_x;
    out.z[i] = veins[i].world_z;
  }
  // Made as first drawn: a vein off the canvas needs none.
  out.make = (i) => {
    const v = veins[i];
    const { image, half } = sprites(oreColour(v.ore_name), v.remaining_blocks, v.is_surface);
    out.images[i] = image;
    out.halves[i] = half;
    return image;
  };
  touchedCopies.set(veins, out);
  return out;
}

function layTouchedVeins(view, veins, { layer, sprites }) {
  const { x, z, images, halves, make } = copiesOfTouched(veins, sprites);
  const { k, ox, oy, W, H } = view;
  const m = TOUCHED_MARGIN_PX;
  for (let i = 0; i < x.length; i++) {
    const sx = ox + x[i] * k;
    const sy = oy - z[i] * k;
    if (!(sx >= -m && sx <= W + m && sy >= -m && sy <= H + m)) continue;
    const image = images[i] ?? make(i);
    layer.copy(image, Math.round(sx) - halves[i], Math.round(sy) - halves[i]);
  }
}

/** Range rings every max(50, round(radius / 5)) m up to 1.05 radius, and the cross. */
export function rangeRingDistances(radius) {
  const step = Math.max(50, Math.round(radius / 5));
  const out = [];
  for (let d = step; d <= radius * 1.05; d += step) out.push(d);
  return out;
}

export function drawRangeRings(ctx, view, centre, radius) {
  const [cx, cy] = view.toScreen(centre.x, centre.z);
  ctx.beginPath();
  for (const d of rangeRingDistances(radius)) {
    const r = d / view.metresPerPixel;
    ctx.moveTo(cx + r, cy);
    ctx.arc(cx, cy, r, 0, Math.PI * 2);
  }
  ctx.moveTo(0, cy);
  ctx.lineTo(view.W, cy);
  ctx.moveTo(cx, 0);
  ctx.lineTo(cx, view.H);
  ctx.strokeStyle = RING_COLOUR;
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(cx, cy, Math.max(0, radius) / view.metresPerPixel, 0, Math.PI * 2);
  ctx.strokeStyle = RANGE_COLOUR;
  ctx.stroke();
}

// ---------------------------------------------------------------------------------
// Picking

/**
 * The vein nearest the pointer within 12 px: simulated veins of the grid (whether the
 * stride drew them or not), then the drawn touched veins, which win only when nearer.
 */
export function pickVein({ grid, overlay, view, sx, sy, centre, radius, filter, hidden }) {
  let best = null;
  let bestD = Infinity;
  const limit = PICK_RADIUS_PX * PICK_RADIUS_PX;
  const { k, ox, oy } = view;
  if (grid) {
    const wx = (sx - ox) / k;
    const wz = (oy - sy) / k;
    forEachVeinInRadius(grid, wx, wz, PICK_RADIUS_PX * view.metresPerPixel, (i) => {
      const dx = ox + grid.x[i] * k - sx;
      const dy = oy - grid.z[i] * k - sy;
      const d = dx * dx + dy * dy;
      if (d >= bestD || d >= limit) return;
      if (!inRange(grid.x[i], grid.z[i], centre, radius)) return;
      const kd = grid.kind[i];
      const surface = grid.kindSurface[kd] === 1;
      if (!passesLayer(surface, filter)) return;
      const o = grid.kindOre[kd];
      if (hidden.has(grid.oreNames[o])) return;
      bestD = d;
      best = {
        ore_name: grid.oreNames[o],
        world_x: grid.x[i],
        world_y: grid.y[i],
        world_z: grid.z[i],
        remaining_blocks: grid.kindRemaining[kd],
        is_surface: surface,
        min_drop: grid.oreMin[o],
        max_drop: grid.oreMax[o],
        is_touched: false,
      };
    });
  }
  for (const v of drawnTouchedVeins(overlay, { centre, radius, filter, hidden })) {
    const dx = ox + v.world_x * k - sx;
    const dy = oy - v.world_z * k - sy;
    const d = dx * dx + dy * dy;
    if (d < bestD && d < limit) {
      bestD = d;
      best = v;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------
// Deep-miner regions

/** Region number of every pixel of an RGBA buffer: the nearest region colour within 81, else -1. */
export function buildRegionIndex(rgba, width, height, regions) {
  const index = new Int16Array(width * height);
  const memo = new Map();
  for (let p = 0; p < width * height; p++) {
    const r = rgba[p * 4];
    const g = rgba[p * 4 + 1];
    const b = rgba[p * 4 + 2];
    const key = r * 65536 + g * 256 + b;
    let found = memo.get(key);
    if (found === undefined) {
      found = -1;
      let best = Infinity;
      for (let i = 0; i < regions.length; i++) {
        const d = (r - regions[i].r) ** 2 + (g - regions[i].g) ** 2 + (b - regions[i].b) ** 2;
        if (d < best) {
          best = d;
          if (d <= REGION_TOLERANCE) found = i;
          else found = -1;
        }
      }
      memo.set(key, found);
    }
    index[p] = found;
  }
  return index;
}

/** The region under a world point, or null. map: { regions, index, pixelWidth, pixelHeight, worldSize }. */
export function regionAt(x, z, map) {
  if (!map || !map.index || !map.regions) return null;
  const { pixelWidth: pw, pixelHeight: ph, worldSize: ws } = map;
  const half = ws / 2;
  const px = Math.round(((x + half) / ws) * pw);
  const py = ph - 1 - Math.round(((z + half) / ws) * ph);
  if (!(px >= 0 && px < pw && py >= 0 && py < ph)) return null;
  const i = map.index[py * pw + px];
  return i >= 0 ? map.regions[i] : null;
}

export const regionColour = (r) => `rgb(${r.r},${r.g},${r.b})`;

// ---------------------------------------------------------------------------------
// Tooltip texts

const whole = (v) => {
  const r = Math.round(v);
  return r === 0 ? 0 : r;
};

/** The lines of a vein's tooltip as texts. */
export function veinTooltip(vein, centre, miningYield) {
  const dy = centre.y - vein.world_y;
  const relative = dy >= 0 ? `${whole(Math.abs(dy))} m below you` : `${whole(Math.abs(dy))} m above you`;
  const dist = Math.hypot(vein.world_x - centre.x, vein.world_y - centre.y, vein.world_z - centre.z);
  const remaining = vein.remaining_blocks;
  const { low, high, mean } = estimateDrops(vein.min_drop, vein.max_drop, miningYield);
  let ore;
  if (remaining === 0) ore = { depleted: true };
  else if (low * remaining !== high * remaining) {
    ore = {
      total: `≈ ${formatLocaleNumber(Math.round(mean * remaining))} ore total`,
      detail: `range ${formatLocaleNumber(Math.round(low * remaining))}–${formatLocaleNumber(Math.round(high * remaining))} · ${formatDropRange(low, high)} per block`,
    };
  } else {
    ore = { total: `≈ ${formatLocaleNumber(Math.round(mean * remaining))} ore total`, detail: `${formatDrop(low)} per block` };
  }
  return {
    name: vein.ore_name,
    colour: oreColour(vein.ore_name),
    layer: vein.is_surface ? 'surface' : 'deep',
    height: `Y = ${vein.world_y} m`,
    relative,
    distance: `${whole(dist)} m away`,
    blocks: formatLocaleNumber(remaining),
    blocksState: vein.is_touched ? 'blocks remaining' : 'blocks (estimated max)',
    ore,
    position: `X ${vein.world_x}, Z ${vein.world_z}`,
  };
}

/** A tooltip's corner 14 px off the pointer, kept `right` px from the right and `bottom` px from the bottom. */
export function tipPosition(sx, sy, W, H, right, bottom) {
  return { left: Math.min(sx + 14, W - right), top: Math.min(sy + 14, H - bottom) };
}

export const VEIN_TIP_RESERVE = [234, 220];
export const REGION_TIP_RESERVE = [200, 80];
