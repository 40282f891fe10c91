// The Battery map's logic: charge buckets, filters and counts, the fit, hit
// testing, texts, and the battery glyphs drawn into a context.

import { searchNeedle } from '../../lib/table.js';

export const BUCKETS = [
  { id: 'empty', label: 'Empty', color: 'rgb(140, 26, 26)' },
  { id: 'low', label: 'Low', color: 'rgb(230, 70, 70)' },
  { id: 'medium', label: 'Medium', color: 'rgb(230, 200, 60)' },
  { id: 'high', label: 'High', color: 'rgb(128, 215, 76)' },
  { id: 'full', label: 'Full', color: 'rgb(60, 200, 80)' },
  { id: 'unknown', label: 'Unknown', color: 'rgb(140, 140, 140)' },
];
export const BUCKET_IDS = BUCKETS.map((b) => b.id);
const COLOUR = Object.fromEntries(BUCKETS.map((b) => [b.id, b.color]));

export const FRAME_COLOUR = 'rgba(255, 200, 0, 0.45)';
export const STRUCTURE_COLOUR = 'rgba(255, 255, 255, 0.22)';
export const HILLSHADE_OPACITY = 0.65;
export const LABEL_BELOW_METRES_PER_PIXEL = 0.8;
export const HIT_RADIUS_SQUARED = 256;
export const GLYPH_MARGIN_PX = 40;
export const DRAG_THRESHOLD_PX = 2;

const num = (v) => (typeof v === 'number' && !Number.isNaN(v) ? v : 0);

export function bucketColour(id) {
  return COLOUR[id] ?? COLOUR.unknown;
}

export function chargeBucket(b) {
  const capacity = num(b.capacity);
  const stored = num(b.power_stored);
  if (capacity <= 0) return 'unknown';
  if (stored <= 0) return 'empty';
  const ratio = stored / capacity;
  if (ratio >= 0.995) return 'full';
  if (ratio >= 0.66) return 'high';
  if (ratio >= 0.33) return 'medium';
  return 'low';
}

/** Stored over capacity, or null without usable capacity. */
export function chargeRatio(b) {
  const capacity = num(b.capacity);
  return capacity > 0 ? num(b.power_stored) / capacity : null;
}

/** "{p}%" with the rounded percentage, or the given text without capacity. */
export function percentText(b, without = '\u2014') {
  const r = chargeRatio(b);
  return r === null ? without : `${Math.round(r * 100)}%`;
}

export const isPositioned = (b) => b.x !== null && b.x !== undefined && b.z !== null && b.z !== undefined;

export function positionedBatteries(batteries) {
  return (batteries ?? []).filter(isPositioned);
}

/** The batteries that pass the prefab filter, the visible buckets and the search. */
export function visibleBatteries(positioned, { prefab = 'All', buckets, search = '' }) {
  const needle = searchNeedle(search);
  return positioned.filter((b) => {
    if (prefab !== 'All' && b.prefab !== prefab) return false;
    if (buckets && !buckets.has(chargeBucket(b))) return false;
    if (needle === '') return true;
    return (
      String(b.prefab ?? '').toLowerCase().includes(needle) ||
      String(b.custom_name ?? '').toLowerCase().includes(needle) ||
      String(b.reference_id ?? '').includes(needle)
    );
  });
}

/** [{ prefab, count }], most frequent first, ties in order of first appearance. */
export function prefabCounts(positioned) {
  const counts = new Map();
  for (const b of positioned) counts.set(b.prefab, (counts.get(b.prefab) ?? 0) + 1);
  // Map keeps insertion order and Array.prototype.sort is stable.
  return [...counts].map(([prefab, count]) => ({ prefab, count })).sort((a, b) => b.count - a.count);
}

export function bucketCounts(positioned) {
  const counts = Object.fromEntries(BUCKET_IDS.map((id) => [id, 0]));
  for (const b of positioned) counts[chargeBucket(b)]++;
  return counts;
}

/**
 * The viewport that shows all of `visible` on a W × H canvas (0 takes 700 × 500):
 * the midpoint, 20 % margin, at least 50 m each way and at least 0.2 m/px.
 */
export function fitView(visible, W, H) {
  const w = W > 0 ? W : 700;
  const h = H > 0 ? H : 500;
  if (visible.length === 0) return { centerX: 0, centerZ: 0, metresPerPixel: 1, panX: 0, panY: 0 };
  let x0 = Infinity;
  let x1 = -Infinity;
  let z0 = Infinity;
  let z1 = -Infinity;
  for (const b of visible) {
    if (b.x < x0) x0 = b.x;
    if (b.x > x1) x1 = b.x;
    if (b.z < z0) z0 = b.z;
    if (b.z > z1) z1 = b.z;
  }
  const spanX = Math.max(50, (x1 - x0) * 1.2);
  const spanZ = Math.max(50, (z1 - z0) * 1.2);
  return {
    centerX: (x0 + x1) / 2,
    centerZ: (z0 + z1) / 2,
    metresPerPixel: Math.max(spanX / w, spanZ / h, 0.2),
    panX: 0,
    panY: 0,
  };
}

/** The visible battery whose glyph centre is nearest (under 16 px), first on ties. */
export function hitTestBattery(visible, view, sx, sy) {
  let best = null;
  let bestD = HIT_RADIUS_SQUARED;
  const { k, ox, oy } = view;
  for (const b of visible) {
    const dx = ox + b.x * k - sx;
    const dy = oy - b.z * k - sy;
    const d = dx * dx + dy * dy;
    if (d < bestD) {
      bestD = d;
      best = b;
    }
  }
  return best;
}

export function formatBatteryEnergy(joules) {
  const j = num(joules);
  if (j >= 1_000_000) return `${(j / 1_000_000).toFixed(2)} MJ`;
  if (j >= 1_000) return `${(j / 1_000).toFixed(1)} kJ`;
  const r = Math.round(j);
  return `${r === 0 ? 0 : r} J`;
}

export function energyText(b) {
  return `${formatBatteryEnergy(b.power_stored)} / ${formatBatteryEnergy(b.capacity)}`;
}

export function batteryName(b) {
  return b.custom_name ? b.custom_name : b.prefab;
}

function wholeMetres(v) {
  if (v === null || v === undefined) return '';
  const r = Math.round(v);
  return String(r === 0 ? 0 : r);
}

export function coordinateText(b) {
  return `X ${wholeMetres(b.x)}, Y ${wholeMetres(b.y)}, Z ${wholeMetres(b.z)}`;
}

export function parentText(b) {
  if (!b.parent_reference_id) return '';
  return `Parent ref ${b.parent_reference_id} ${b.parent_slot_id ? `· slot ${b.parent_slot_id}` : ''}`;
}

/** The selection panel's bar: percentage clamped to 0..100. */
export function barPercent(b) {
  const r = chargeRatio(b);
  return r === null ? 0 : Math.min(100, Math.max(0, r * 100));
}

/** The tooltip's top-left corner in the stage, kept clear of the right and bottom edges. */
export function tooltipPosition(x, y, W, H) {
  return { left: Math.min(x + 14, W - 254), top: Math.min(y + 14, H - 130) };
}

export function showsLabels(metresPerPixel) {
  return metresPerPixel < LABEL_BELOW_METRES_PER_PIXEL;
}

// ---------------------------------------------------------------------------------
// Glyphs

const BODY_W = 14;
const BODY_H = 9;
const BODY_FILL = 'rgba(0, 0, 0, 0.85)';
const TERMINAL_FILL = 'rgba(255, 255, 255, 0.7)';
const OUTLINE = 'rgba(255, 255, 255, 0.55)';
const SELECTED_RING = 'rgb(80, 220, 240)';
const LABEL_FONT = 'bold 10px ui-monospace, Menlo, monospace';

/** A rounded rectangle with quadratic corners, added to a path (a context's current one or a Path2D). */
export function roundRect(p, x, y, w, h, r) {
  const rr = Math.min(r, w / 2, h / 2);
  p.moveTo(x + rr, y);
  p.lineTo(x + w - rr, y);
  p.quadraticCurveTo(x + w, y, x + w, y + rr);
  p.lineTo(x + w, y + h - rr);
  p.quadraticCurveTo(x + w, y + h, x + w - rr, y + h);
  p.lineTo(x + rr, y + h);
  p.quadraticCurveTo(x, y + h, x, y + h - rr);
  p.lineTo(x, y + rr);
  p.quadraticCurveTo(x, y, x + rr, y);
  p.closePath();
}

/** Width of the charge fill: at least a 1 px sliver. */
export function chargeWidth(b) {
  const r = chargeRatio(b);
  return Math.max(1, BODY_W * Math.min(1, Math.max(0, r ?? 0)));
}

function onCanvas(view, sx, sy) {
  const m = GLYPH_MARGIN_PX;
  return sx >= -m && sx <= view.W + m && sy >= -m && sy <= view.H + m;
}

// How far a glyph reaches from its point: the body and terminal (-7..+9 by ±4.5),
// the selection ring (±10 by ±7.5) and, while labels show, the label above.
const BODY_REACH = { left: 7, right: 9, up: 4.5, down: 4.5 };
const RING_REACH = { left: 10, right: 10, up: 7.5, down: 7.5 };
const LABEL_REACH = { left: 14, right: 14, up: 15, down: 7.5 };

/**
 * Splits the glyphs into layers such that a glyph lies above every earlier glyph it
 * overlaps: each layer then draws in a few batched paths, and later batteries still
 * cover earlier ones. items: [{ sx, sy }] in list order, all of the given reach;
 * returns the layer of each.
 */
export function glyphLayers(items, reach = LABEL_REACH) {
  const spanX = reach.left + reach.right;
  const spanY = reach.up + reach.down;
  const layers = new Int32Array(items.length);
  const cells = new Map();
  for (let i = 0; i < items.length; i++) {
    const { sx, sy } = items[i];
    const cx = Math.floor(sx / spanX);
    const cy = Math.floor(sy / spanY);
    let layer = 0;
    for (let gx = cx - 1; gx <= cx + 1; gx++) {
      for (let gy = cy - 1; gy <= cy + 1; gy++) {
        const list = cells.get(gx * 65536 + gy);
        if (!list) continue;
        for (let n = 0; n < list.length; n++) {
          const j = list[n];
          if (layers[j] >= layer && Math.abs(items[j].sx - sx) < spanX && Math.abs(items[j].sy - sy) < spanY) {
            layer = layers[j] + 1;
          }
        }
      }
    }
    layers[i] = layer;
    const key = cx * 65536 + cy;
    const own = cells.get(key);
    if (own) own.push(i);
    else cells.set(key, [i]);
  }
  return layers;
}

function glyphReach(labels, selected) {
  if (labels) return LABEL_REACH;
  return selected ? RING_REACH : BODY_REACH;
}

/** The visible batteries' glyphs, culled, layered and batched per colour. */
export function drawBatteryGlyphs(ctx, view, batteries, selectedId) {
  const { k, ox, oy } = view;
  const items = [];
  for (const b of batteries) {
    const sx = ox + b.x * k;
    const sy = oy - b.z * k;
    if (!onCanvas(view, sx, sy)) continue;
    items.push({ b, sx, sy, bucket: chargeBucket(b) });
  }
  if (items.length === 0) return;
  const labels = showsLabels(view.metresPerPixel);
  const hasSelected = selectedId !== null && selectedId !== undefined && items.some((it) => it.b.reference_id === selectedId);
  const layers = glyphLayers(items, glyphReach(labels, hasSelected));
  let top = 0;
  for (let i = 0; i < layers.length; i++) if (layers[i] > top) top = layers[i];
  const byLayer = Array.from({ length: top + 1 }, () => []);
  for (let i = 0; i < items.length; i++) byLayer[layers[i]].push(items[i]);
  // One saved state for all batches (a save costs Chromium's canvas about as much as
  // a batch's fills): each batch sets every style it uses, and fills its bodies at
  // the opacity the glyphs were asked to draw at.
  const alpha = ctx.globalAlpha;
  ctx.save();
  for (const layer of byLayer) {
    for (let i = 0; i < layer.length; i += GLYPH_BATCH) drawGlyphLayer(ctx, layer.slice(i, i + GLYPH_BATCH), selectedId, labels, alpha);
  }
  ctx.restore();
}

// Glyphs per batched path. Filling one path of thousands of curved rectangles takes
// Chromium's canvas tens of times longer than filling them in paths of a few dozen.
const GLYPH_BATCH = 24;

function drawGlyphLayer(ctx, items, selectedId, labels, alpha) {
  // 1. Bodies, in a path kept for the outlines of step 4.
  const bodies = new Path2D();
  for (const it of items) roundRect(bodies, it.sx - 7, it.sy - 4.5, BODY_W, BODY_H, 1.5);
  ctx.globalAlpha = alpha;
  ctx.fillStyle = BODY_FILL;
  ctx.fill(bodies);
  // 2. Charge, one path per bucket colour.
  for (const bucket of BUCKET_IDS) {
    let any = false;
    ctx.beginPath();
    for (const it of items) {
      if (it.bucket !== bucket) continue;
      any = true;
      if (bucket === 'unknown') roundRect(ctx, it.sx - 7, it.sy - 4.5, BODY_W, BODY_H, 1.5);
      else roundRect(ctx, it.sx - 7, it.sy - 4.5, chargeWidth(it.b), BODY_H, 1.5);
    }
    if (!any) continue;
    ctx.globalAlpha = bucket === 'unknown' ? 0.45 : 0.9;
    ctx.fillStyle = COLOUR[bucket];
    ctx.fill();
  }
  ctx.globalAlpha = 1;
  // 3. Terminals.
  ctx.beginPath();
  for (const it of items) ctx.rect(it.sx + 7, it.sy - 2.25, 2, 4.5);
  ctx.fillStyle = TERMINAL_FILL;
  ctx.fill();
  // 4. Outlines.
  ctx.strokeStyle = OUTLINE;
  ctx.lineWidth = 0.8;
  ctx.stroke(bodies);
  // 5. The selected battery's ring.
  if (selectedId !== null && selectedId !== undefined) {
    for (const it of items) {
      if (it.b.reference_id !== selectedId) continue;
      ctx.beginPath();
      roundRect(ctx, it.sx - 10, it.sy - 7.5, 20, 15, 3);
      ctx.strokeStyle = SELECTED_RING;
      ctx.lineWidth = 1.5;
      ctx.stroke();
    }
  }
  // 6. Labels while zoomed in.
  if (labels) {
    ctx.font = LABEL_FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const bucket of BUCKET_IDS) {
      ctx.fillStyle = COLOUR[bucket];
      for (const it of items) {
        if (it.bucket === bucket) ctx.fillText(percentText(it.b, '?'), it.sx, it.sy - 8.5);
      }
    }
  }
}
