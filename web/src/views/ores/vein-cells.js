// The 64 m cells that the Ores view's range queries walk, and the simulated veins ordered
// by them. Kept apart from the view's logic so that the thread that builds the compact
// answer of the predicted veins (lib/veins-worker.js) can index the veins as they come,
// before the page's thread gets them.

export const GRID_CELL = 64;

/**
 * The cells of a world `worldSize` metres across and the veins at positions x, z (32-bit
 * float arrays) ordered by them: {worldSize, origin, gridW, cellStart, cellIdx}. A vein's
 * cell is that of its column and row, each clamped to the grid; `cellStart` has gridW² + 1
 * entries, the start of each cell's run in `cellIdx` and then n; within a cell the veins
 * keep their order.
 */
export function veinCells(x, z, worldSize) {
  const counting = cellCounter(worldSize, x.length);
  counting.count(x, z, 0, x.length);
  return counting.place(x, z);
}

/**
 * The same index of n veins built in steps: `count(x, z, from, to)` for the veins from
 * `from` to `to` - 1 as their positions come, in order, then once all are counted,
 * `place(x, z, into)` answers the index, placed in the array of n `into` when given, else
 * in `cellIdx` (the array of n made for it), else in one made now.
 */
export function cellCounter(worldSize, n, cellIdx = null) {
  const origin = -worldSize / 2;
  const gridW = Math.ceil(worldSize / GRID_CELL);
  const cells = gridW * gridW;
  const counts = new Uint32Array(cells);
  const last = gridW - 1;
  return {
    count(x, z, from, to) {
      countCells(x, z, from, to, origin, last, gridW, counts);
    },
    place(x, z, into = null) {
      const placed = into ?? cellIdx ?? new Uint32Array(n);
      const cellStart = new Uint32Array(cells + 1);
      for (let c = 0; c < cells; c++) cellStart[c + 1] = cellStart[c] + counts[c];
      // The counts become each cell's next free place.
      counts.set(cellStart.subarray(0, cells));
      placeCells(x, z, origin, last, gridW, counts, placed);
      return { worldSize, origin, gridW, cellStart, cellIdx: placed };
    },
  };
}

// A vein's cell from its 32-bit position: exact for any whole position below 2^24, and one
// beyond that lies outside any world and is clamped to the same edge cell. The positions
// are 32-bit, so the cell numbers before clamping are too: `| 0` truncates them as
// Math.trunc does (and takes NaN to 0, which clamping would too). Both loops work it out
// alike; kept inline, as a call per vein would cost more than the sums.
function countCells(x, z, from, to, origin, last, gridW, counts) {
  for (let i = from; i < to; i++) {
    let col = ((x[i] - origin) / GRID_CELL) | 0;
    let row = ((z[i] - origin) / GRID_CELL) | 0;
    col = col < 0 ? 0 : col > last ? last : col;
    row = row < 0 ? 0 : row > last ? last : row;
    counts[row * gridW + col]++;
  }
}

function placeCells(x, z, origin, last, gridW, next, cellIdx) {
  for (let i = 0, n = cellIdx.length; i < n; i++) {
    let col = ((x[i] - origin) / GRID_CELL) | 0;
    let row = ((z[i] - origin) / GRID_CELL) | 0;
    col = col < 0 ? 0 : col > last ? last : col;
    row = row < 0 ? 0 : row > last ? last : row;
    cellIdx[next[row * gridW + col]++] = i;
  }
}
