// The 64 m cells that the Ores view's range queries walk, and the simulated veins ordered
// by them. Kept apart from the view's logic so that the thread that builds the compact
// answer of the predicted veins (veins-worker.js) can index the veins as they come,
// before the page's thread gets them.

export const GRID_CELL = 64;

/**
 * The cell of a position (x, z) in a grid of `gridW` cells a side from `origin` on both
 * axes: that of its column and row, each clamped to the grid.
 *
 * A position's cell is worked out from its 32-bit value: exact for any whole position
 * below 2^24, and one beyond that lies outside any world and is clamped to the same edge
 * cell. The positions are 32-bit, so the cell numbers before clamping are too: `| 0`
 * truncates them as Math.trunc does (and takes NaN to 0, which clamping would too).
 */
export function cellAt(x, z, origin, gridW) {
  const last = gridW - 1;
  let col = ((x - origin) / GRID_CELL) | 0;
  let row = ((z - origin) / GRID_CELL) | 0;
  col = col < 0 ? 0 : col > last ? last : col;
  row = row < 0 ? 0 : row > last ? last : row;
  return row * gridW + col;
}

/** The cells of a world `worldSize` metres across: {worldSize, origin, gridW, cells, cellOf(x, z)} (`cellAt`). */
export function cellGrid(worldSize) {
  const origin = -worldSize / 2;
  const gridW = Math.ceil(worldSize / GRID_CELL);
  return {
    worldSize,
    origin,
    gridW,
    cells: gridW * gridW,
    cellOf: (x, z) => cellAt(x, z, origin, gridW),
  };
}

/**
 * The veins at positions x, z (32-bit float arrays) ordered by the cells of a world
 * `worldSize` metres across: {worldSize, origin, gridW, cellStart, cellIdx}. `cellStart`
 * has gridW² + 1 entries, the start of each cell's run in `cellIdx` and then n; within a
 * cell the veins keep their order.
 */
export function veinCells(x, z, worldSize) {
  const { origin, gridW, cells, cellOf } = cellGrid(worldSize);
  const n = x.length;
  const counts = new Uint32Array(cells);
  for (let i = 0; i < n; i++) counts[cellOf(x[i], z[i])]++;
  const cellStart = new Uint32Array(cells + 1);
  for (let c = 0; c < cells; c++) cellStart[c + 1] = cellStart[c] + counts[c];
  // The counts become each cell's next free place.
  counts.set(cellStart.subarray(0, cells));
  const cellIdx = new Uint32Array(n);
  for (let i = 0; i < n; i++) cellIdx[counts[cellOf(x[i], z[i])]++] = i;
  return { worldSize, origin, gridW, cellStart, cellIdx };
}
