// Compact answers of the predicted veins made by the tests, laid out as the native side
// lays them (lib/veins/compact-veins.js describes the layout).

import { compactBytes, varint, zigzag } from '../../src/lib/veins/veins-practice.js';

const KIND_KEYS = ['ore_name', 'is_surface', 'is_touched', 'total_blocks', 'remaining_blocks', 'min_drop', 'max_drop'];

/** A vein's cluster origin when none is given: its position rounded down to 32 on each axis, as the game's clusters lie. */
export const clusterOf = (v) => [v.world_x & ~31, v.world_y & ~31, v.world_z & ~31];

// The veins counted in the cells of the Ores view's grid for a world `worldSize` metres
// across, as the native side counts them: 64 m a side from -worldSize / 2, a position
// taken as a 32-bit float, clamped to the grid.
function cellCounts(veins, worldSize) {
  const side = Math.ceil(worldSize / 64);
  const axis = (v) => Math.min(side - 1, Math.max(0, Math.trunc((Math.fround(v) + worldSize / 2) / 64)));
  const counts = new Array(side * side).fill(0);
  for (const v of veins) counts[axis(v.world_z) * side + axis(v.world_x)]++;
  return counts;
}

/**
 * The compact bytes of an answer, laid out as the native side lays them: `kinds` as
 * given (every vein's own among them), else the distinct ones in order of appearance;
 * with `worldSize`, the veins counted in the cells of that world; the veins cut into
 * runs of consecutive veins of one cluster origin (`origin(vein, i)`, by default
 * `clusterOf`), equal patterns once, numbered as they first come.
 */
export function encode(answer, kinds = null, { origin = clusterOf, worldSize = 0 } = {}) {
  const key = (v) => JSON.stringify(KIND_KEYS.map((k) => v[k]));
  kinds ??= [...new Map(answer.veins.map((v) => [key(v), Object.fromEntries(KIND_KEYS.map((k) => [k, v[k]]))])).values()];
  const index = new Map(kinds.map((k, i) => [key(k), i]));
  const { veins, ...rest } = answer;
  const head = new TextEncoder().encode(JSON.stringify({ kinds, ...rest }));
  // The runs, each as its origin and its entries: [kind, dx, dy, dz] per vein.
  const runs = [];
  veins.forEach((v, i) => {
    const o = origin(v, i);
    const last = runs[runs.length - 1];
    const run = last && last.origin.every((c, a) => c === o[a]) ? last : { origin: o, entries: [] };
    if (run !== last) runs.push(run);
    run.entries.push([index.get(key(v)), v.world_x - o[0], v.world_y - o[1], v.world_z - o[2]]);
  });
  const patternOf = new Map();
  const table = [];
  let entries = 0;
  const runBytes = [];
  let previous = [0, 0, 0];
  for (const run of runs) {
    const k = JSON.stringify(run.entries);
    if (!patternOf.has(k)) {
      patternOf.set(k, patternOf.size);
      varint(table, run.entries.length);
      for (const [kind, ...offset] of run.entries) {
        varint(table, kind);
        for (const d of offset) varint(table, zigzag(d));
      }
      entries += run.entries.length;
    }
    varint(runBytes, patternOf.get(k));
    for (let a = 0; a < 3; a++) varint(runBytes, zigzag(run.origin[a] - previous[a]));
    previous = run.origin;
  }
  const counts = worldSize > 0 ? cellCounts(veins, worldSize) : [];
  return compactBytes({ head, n: veins.length, patterns: patternOf.size, entries, runs: runs.length, table, runBytes, worldSize, counts });
}

/** The numbers of an encoded answer's header, and where its head, cells, patterns and runs begin. */
export function layoutOf(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const [head, n, patterns, entries, runs, table, runBytes, worldSize] = [8, 12, 16, 20, 24, 28, 32, 36].map((at) => view.getUint32(at, true));
  const cellsAt = 40 + head;
  const tableAt = cellsAt + (worldSize > 0 ? 4 * Math.ceil(worldSize / 64) ** 2 : 0);
  return { head, n, patterns, entries, runs, table, runBytes, worldSize, headAt: 40, cellsAt, tableAt, runsAt: tableAt + table };
}
