// A made-up compact answer of the predicted veins (compact-veins.js), which the thread
// that builds them (veins-worker.js) reads as soon as it starts. The engine compiles a
// function to fast code only once it has run it a while, and compiles the fastest only
// well after that: read cold, the Map Bench world's answer kept its builder some 55 ms,
// while the Ores tab waited; read after this one, some 20. Read while the page starts,
// long before a save's Ores tab asks for its veins, a small answer of the same shape
// pays that cost where no one waits for it; a read at a time, so that an answer asked
// for meanwhile waits for one read at most.
//
// Its runs are as a world's are: clusters of a dozen veins, 32 m apart, of some two
// hundred patterns (so that pattern numbers take one byte or two, as steps do), and now
// and then one that straddles two cells or starts a pattern.

import { cellGrid } from './vein-cells.js';
import { CompactVeinsReader } from './compact-veins.js';

const KINDS = 6;
const VEINS_A_RUN = 12;

/** Appends to `out` a number of the compact form: seven bits a byte, lowest first. */
export function varint(out, v) {
  let rest = v >>> 0;
  while (rest >= 128) {
    out.push((rest & 127) | 128);
    rest >>>= 7;
  }
  out.push(rest);
}

/** A signed number as the compact form keeps it, the sign in the lowest bit. */
export const zigzag = (d) => (((d | 0) << 1) ^ ((d | 0) >> 31)) >>> 0;

/**
 * The bytes of a compact answer from its parts (compact-veins.js describes the layout):
 * `head` its JSON bytes, `table` and `runBytes` the patterns' and runs' numbers, `counts`
 * the veins of each cell (none without a `worldSize`).
 */
export function compactBytes({ head, n, patterns, entries, runs, table, runBytes, worldSize, counts }) {
  const cellsAt = 40 + head.length;
  const tableAt = cellsAt + 4 * counts.length;
  const bytes = new Uint8Array(tableAt + table.length + runBytes.length);
  const view = new DataView(bytes.buffer);
  bytes.set(new TextEncoder().encode('VLMVEIN4'));
  [head.length, n, patterns, entries, runs, table.length, runBytes.length, worldSize].forEach((v, k) => view.setUint32(8 + 4 * k, v, true));
  bytes.set(head, 40);
  counts.forEach((c, k) => view.setUint32(cellsAt + 4 * k, c, true));
  bytes.set(table, tableAt);
  bytes.set(runBytes, tableAt + table.length);
  return bytes;
}

function hash(i) {
  let h = Math.imul(i ^ (i >>> 16), 0x45d9f3b);
  h = Math.imul(h ^ (h >>> 16), 0x45d9f3b);
  // 31 bits: a remainder of a number beyond them is a far slower one.
  return (h ^ (h >>> 16)) & 0x7fffffff;
}

/** A made-up answer of `runs` runs of `patterns` patterns, for a world `worldSize` metres across: {bytes, n (its veins), worldSize}. */
export function practiceAnswer({ runs = 5000, patterns = 200, worldSize = 2048 } = {}) {
  let drawn = 0;
  // The same answer every time: the next of a hash's numbers, below `m`.
  const below = (m) => hash(++drawn) % m;
  const kinds = Array.from({ length: KINDS }, (_, k) => ({
    ore_name: `Practice ${k >> 1}`,
    is_surface: k % 2 === 1,
    is_touched: false,
    total_blocks: 40 + k,
    remaining_blocks: 40 + k,
    min_drop: 1,
    max_drop: 2 + k,
  }));
  const head = new TextEncoder().encode(JSON.stringify({ kinds }));
  const table = [];
  // Each entry's offsets on x and z, which decide its cell.
  const dx = new Int32Array(patterns * VEINS_A_RUN);
  const dz = new Int32Array(patterns * VEINS_A_RUN);
  for (let p = 0, e = 0; p < patterns; p++) {
    varint(table, VEINS_A_RUN);
    for (let last = e + VEINS_A_RUN; e < last; e++) {
      dx[e] = below(32);
      dz[e] = below(32);
      varint(table, below(KINDS));
      varint(table, zigzag(dx[e]));
      varint(table, zigzag(below(32)));
      varint(table, zigzag(dz[e]));
    }
  }
  const grid = cellGrid(worldSize);
  const { runBytes, counts } = runsOf(runs, patterns, grid, dx, dz, below);
  const n = runs * VEINS_A_RUN;
  const bytes = compactBytes({ head, n, patterns, entries: patterns * VEINS_A_RUN, runs, table, runBytes, worldSize, counts });
  return { bytes, n, worldSize };
}

// The runs' bytes, and the veins they hold counted by the cells of `grid`: each pattern
// first in turn, then any, at origins 32 m apart, and one in 40 off them by 48 m.
function runsOf(runs, patterns, grid, dx, dz, below) {
  const counts = new Uint32Array(grid.cells);
  const runBytes = [];
  const side = grid.worldSize / 32 - 1;
  let px = 0;
  let py = 0;
  let pz = 0;
  for (let r = 0; r < runs; r++) {
    const p = r < patterns ? r : below(patterns);
    const x = 32 * below(side) + grid.origin + (r % 40 === 0 ? 48 : 0);
    const y = 32 * below(4) - 64;
    const z = 32 * below(side) + grid.origin;
    varint(runBytes, p);
    varint(runBytes, zigzag(x - px));
    varint(runBytes, zigzag(y - py));
    varint(runBytes, zigzag(z - pz));
    px = x;
    py = y;
    pz = z;
    for (let e = p * VEINS_A_RUN; e < (p + 1) * VEINS_A_RUN; e++) counts[grid.cellOf(x + dx[e], z + dz[e])]++;
  }
  return { runBytes, counts };
}

// Reads the made-up answer once, in pieces as a transfer brings them, as the builder
// reads a real one.
function readOnce({ bytes, n, worldSize }) {
  const reader = new CompactVeinsReader({ length: bytes.length, worldSize, veins: n });
  for (let at = 0; at < bytes.length; at += 1 << 16) {
    reader.add(bytes.subarray(at, at + (1 << 16)));
    reader.feed();
  }
  reader.finish();
}

/**
 * Reads the made-up answer `times` times, a read a task, for as long as `idle()` holds:
 * once a real answer is asked for, the practice gives way to it for good (that answer
 * then warms the code itself).
 */
export function practiseWhileIdle(idle, times = 20) {
  let answer = null;
  let done = 0;
  const step = () => {
    if (done >= times || !idle()) return;
    try {
      answer ??= practiceAnswer();
      readOnce(answer);
    } catch {
      // A practice that fails only leaves the first answer to be read by colder code.
      return;
    }
    done++;
    setTimeout(step, 0);
  };
  setTimeout(step, 0);
}
