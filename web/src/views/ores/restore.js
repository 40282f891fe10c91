// The Restore Ores tool's logic: the box from a drag, the preview of what a restore
// would refill, the check's refusal text, and the edit it queues.

import { estimateDrops } from './ores.js';

export const MIN_DRAG_PX = 4;
export const NO_Y_MIN = -2147483648;
export const NO_Y_MAX = 2147483647;

/** The catalog's name for an ore hash it does not know. */
const UNKNOWN_ORE = /^Unknown \(0x[0-9A-F]{8}\)$/;
export const isUnknownOre = (name) => UNKNOWN_ORE.test(String(name ?? ''));

/**
 * The box of a drag in canvas pixels, widened to whole world metres, or null when the
 * drag is 4 px or less in either direction. toWorld maps a canvas point to [x, z].
 */
export function boxFromDrag(drag, toWorld) {
  if (!(Math.abs(drag.sx1 - drag.sx0) > MIN_DRAG_PX && Math.abs(drag.sy1 - drag.sy0) > MIN_DRAG_PX)) return null;
  const [ax, az] = toWorld(drag.sx0, drag.sy0);
  const [bx, bz] = toWorld(drag.sx1, drag.sy1);
  // "+ 0" turns a -0 into 0.
  return {
    xMin: Math.floor(Math.min(ax, bx)) + 0,
    xMax: Math.ceil(Math.max(ax, bx)) + 0,
    zMin: Math.floor(Math.min(az, bz)) + 0,
    zMax: Math.ceil(Math.max(az, bz)) + 0,
  };
}

/**
 * What restoring the box would refill, from the save's veins whose origin lies in it
 * (any height): rows per ore, most blocks first, and the veins passed over because
 * their ore is hidden in the legend or unknown to the catalog (a restore cannot name
 * those). Null without a box or before the overlay has loaded.
 */
export function restorePreview(box, overlay, hidden, miningYield) {
  if (!box || !overlay) return null;
  const rows = new Map();
  const preview = { rows: [], totalVeins: 0, totalBlocks: 0, totalOre: 0, skippedHiddenVeins: 0, skippedUnknownVeins: 0 };
  for (const v of overlay.veins ?? []) {
    if (!v.is_touched) continue;
    if (!(box.xMin <= v.world_x && v.world_x <= box.xMax && box.zMin <= v.world_z && v.world_z <= box.zMax)) continue;
    const mined = Math.max(0, v.total_blocks - v.remaining_blocks);
    if (mined === 0) continue;
    if (isUnknownOre(v.ore_name)) {
      preview.skippedUnknownVeins++;
      continue;
    }
    if (hidden.has(v.ore_name)) {
      preview.skippedHiddenVeins++;
      continue;
    }
    const ore = mined * estimateDrops(v.min_drop, v.max_drop, miningYield).mean;
    let row = rows.get(v.ore_name);
    if (!row) {
      row = { ore_name: v.ore_name, veins: 0, blocks: 0, ore: 0 };
      rows.set(v.ore_name, row);
    }
    row.veins++;
    row.blocks += mined;
    row.ore += ore;
    preview.totalVeins++;
    preview.totalBlocks += mined;
    preview.totalOre += ore;
  }
  preview.rows = [...rows.values()].sort((a, b) => b.blocks - a.blocks);
  return preview;
}

/** A rejection of the check as a result: a refusal by structures, or an error text. */
export function checkRejection(text) {
  const s = String(text);
  const at = s.indexOf('BLOCKED:');
  if (at >= 0 && s.length > at + 'BLOCKED:'.length) {
    try {
      return { blockedStructures: JSON.parse(s.slice(at + 'BLOCKED:'.length)) };
    } catch {
      return { error: s };
    }
  }
  return { error: s };
}

/** The queued edit; allowed_ores names the preview's rows, null without a preview. */
export function restoreEdit(box, preview) {
  return {
    kind: 'RestoreOresInBox',
    x_min: box.xMin,
    x_max: box.xMax,
    y_min: NO_Y_MIN,
    y_max: NO_Y_MAX,
    z_min: box.zMin,
    z_max: box.zMax,
    allowed_ores: preview ? preview.rows.map((r) => r.ore_name) : null,
  };
}
