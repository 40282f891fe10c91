// The compact form of the predicted veins' answer (`cmd_get_simulated_veins`), which the
// window's native side sends for the Ores view instead of its JSON: the same answer,
// read here straight into the typed arrays of the view's vein grid, with no object per
// vein. As the native side writes it:
//
//   bytes 0 to 7     "VLMVEIN4"
//   bytes 8 to 39    eight unsigned 32-bit numbers, little-endian: H, the length of the
//                    head; n, the number of veins; P, the number of patterns; E, the
//                    number of their entries in all; R, the number of runs; T, the length
//                    of the patterns; U, the length of the runs; W, the size in metres of
//                    the world whose cells are counted, or 0 when none are
//   H bytes          the head, UTF-8 JSON: {"kinds":[…], then the members that follow
//                    "veins" in the JSON answer}; a kind is all of a vein but its
//                    position, an object of ore_name, is_surface, is_touched,
//                    total_blocks, remaining_blocks, min_drop and max_drop
//   4 G² bytes       with W, the number of veins in each cell of the view's grid for a
//                    world W metres across (vein-cells.js: G = ceil(W / 64) a
//                    side), unsigned 32-bit, row by row
//   T bytes          the patterns: each the number of its entries (at least 1), then per
//                    entry, a vein each, its kind (an index into "kinds") and its offset
//                    from its run's origin on x, y and z
//   U bytes          the runs, in answer order: the run's pattern, then its origin's step
//                    on x, y and z from the previous run's origin (the first run's from 0)
//
// Every number past the cells is an unsigned LEB128 number of at most 32 bits (seven bits
// a byte, lowest first, the top bit set on all but the last byte); offsets and steps are
// signed 32-bit numbers d written as 2d for d >= 0 and -2d - 1 below. A run's veins are
// its pattern's entries in order, each at the run's origin plus its offset, modulo 2^32.
// The veins come cluster by cluster, and a world's clusters hold a few thousand patterns
// between them: so the page inflates about half a byte a vein, and builds each vein from
// its pattern with a few additions.
//
// The reader builds the veins of each run as soon as its bytes are in, and told the cells'
// counts first, places each in its cell's run of the grid's index at once: the work
// follows the transfer instead of waiting for its end. The bytes come from our own
// native side, yet every length and index is checked before a vein is built from them:
// a malformed answer is an error, never a view out of range. Every array is sized from
// the header's counts only once they are known to fit the bytes of their sections, so an
// answer that claims more than its bytes can hold is refused before any array is made.
// Run-length runs let a few bytes stand for many veins, so the count itself is bounded
// too: an answer or a reply that tells more veins than the native side ever writes in
// this form is refused before any array is sized from it.

import { cellAt, cellGrid } from './vein-cells.js';
import { KindTable, fitsInt16, widened } from './vein-table.js';
import { appendBytes } from '../answer-reader.js';

const MAGIC = [0x56, 0x4c, 0x4d, 0x56, 0x45, 0x49, 0x4e, 0x34]; // "VLMVEIN4"
const HEADER_BYTES = 40;
const U32_MAX = 4294967295;
// The longest a run's record can be: four numbers of five bytes.
const RUN_MAX_BYTES = 20;
/**
 * The most veins an answer in this form holds: the native side answers a prediction of
 * more in JSON (PredictedVeinPatterns::kMaxVeins, app/src/compact_veins.h; the two must
 * match). A whole world has about 2.3 million.
 */
export const MOST_VEINS = 2 ** 26;

/** The answer's own fault, with the reason as its message. */
export class MalformedAnswer extends Error {}

const bad = (why) => {
  throw new MalformedAnswer(why);
};

const isCount = (v) => Number.isInteger(v) && v >= 0 && v <= U32_MAX;

function checkKind(k, i) {
  if (k === null || typeof k !== 'object' || Array.isArray(k)) bad(`kind ${i} is not an object`);
  if (typeof k.ore_name !== 'string') bad(`kind ${i} has no ore name`);
  if (typeof k.is_surface !== 'boolean') bad(`kind ${i} has no surface flag`);
  if (typeof k.is_touched !== 'boolean') bad(`kind ${i} has no touched flag`);
  for (const key of ['total_blocks', 'remaining_blocks', 'min_drop', 'max_drop']) {
    if (!isCount(k[key])) bad(`kind ${i} has no ${key}`);
  }
}

// The header, from its bytes: the counts, where the head, the cells, the patterns and the
// runs lie, and how long the whole answer is.
function readHeader(bytes) {
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) bad('not the compact form of veins');
  const view = new DataView(bytes.buffer, bytes.byteOffset, HEADER_BYTES);
  const [headBytes, n, patterns, entries, runs, tableBytes, runBytes, worldSize] = [8, 12, 16, 20, 24, 28, 32, 36].map((at) => view.getUint32(at, true));
  if (patterns > entries) bad(`${patterns} patterns of ${entries} entries`);
  if (runs > n) bad(`${runs} runs of ${n} veins`);
  // The fewest bytes each section takes: a pattern a byte for its count and four a vein
  // (a kind and three offsets), a run four (a pattern and three steps).
  if (tableBytes < patterns + 4 * entries) bad(`${tableBytes} bytes cannot hold ${patterns} patterns of ${entries} entries`);
  if (runBytes < 4 * runs) bad(`${runBytes} bytes cannot hold ${runs} runs`);
  // No pattern is longer than the entries that the others leave it.
  checkVeins(n, runs, patterns > 0 ? entries - patterns + 1 : 0);
  if (n > MOST_VEINS) bad(`${n} veins, more than the ${MOST_VEINS} the form holds`);
  const cells = worldSize > 0 ? cellGrid(worldSize).cells : 0;
  const cellsAt = HEADER_BYTES + headBytes;
  const tableAt = cellsAt + 4 * cells;
  const runsAt = tableAt + tableBytes;
  return { n, patterns, entries, runs, worldSize, cells, headAt: HEADER_BYTES, cellsAt, tableAt, runsAt, expected: runsAt + runBytes };
}

// A run's veins are its pattern's: the veins are at most the runs times the longest pattern.
function checkVeins(n, runs, longest) {
  if (n > runs * longest) bad(`${runs} runs of patterns of at most ${longest} entries cannot hold ${n} veins`);
}

/**
 * The most veins an answer of `length` bytes can hold (0 when the length is not known):
 * R runs of a pattern of m entries take at least 4R + 1 + 4m bytes past the header, so
 * their R·m veins are at most ((length - 41) / 8)², and never more than MOST_VEINS.
 */
export function mostVeins(length) {
  const room = Number.isSafeInteger(length) ? length - HEADER_BYTES - 1 : 0;
  return room < 8 ? 0 : Math.min(MOST_VEINS, Math.floor((room / 8) ** 2));
}

// The cells' counts, from their bytes, as the starts of their runs in the grid's index:
// {cellStart, next}, next a copy of the starts to place the veins at.
function readCells(bytes, header) {
  const { cells, cellsAt, n } = header;
  const view = new DataView(bytes.buffer, bytes.byteOffset + cellsAt, 4 * cells);
  const cellStart = new Uint32Array(cells + 1);
  for (let c = 0; c < cells; c++) {
    const end = cellStart[c] + view.getUint32(4 * c, true);
    if (end > n) bad(`the cells count more than the ${n} veins told`);
    cellStart[c + 1] = end;
  }
  if (cellStart[cells] !== n) bad(`the cells count ${cellStart[cells]} veins, not ${n}`);
  return { cellStart, next: cellStart.slice(0, cells) };
}

// Each cell's run of the index is filled exactly when the counts were the veins'.
function checkCellsFilled({ cellStart, next }) {
  for (let c = 0; c < next.length; c++) {
    if (next[c] !== cellStart[c + 1]) bad(`cell ${c} holds ${next[c] - cellStart[c]} veins, not the ${cellStart[c + 1] - cellStart[c]} counted`);
  }
}

// The head, from its bytes: the kinds, checked, and the answer's other members.
function readHead(headBytes) {
  let head;
  try {
    head = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(headBytes));
  } catch (e) {
    bad(`the head is not JSON: ${e && e.message ? e.message : e}`);
  }
  if (head === null || typeof head !== 'object' || Array.isArray(head)) bad('the head is not an object');
  const kinds = head.kinds;
  if (!Array.isArray(kinds)) bad('the head has no kinds');
  kinds.forEach(checkKind);
  const rest = Object.entries(head).filter(([key]) => key !== 'kinds' && key !== 'veins');
  return { kinds, rest };
}

// Where the number last read by `varintAt` ends.
let varintEnd = 0;

// The number at `at` (one of those past the head), or -1 when the bytes end before it
// does; `varintEnd` is set to where it ends.
function varintAt(bytes, at, end) {
  const first = bytes[at];
  if (first < 128 && at < end) {
    varintEnd = at + 1;
    return first;
  }
  let v = 0;
  for (let scale = 1; ; scale *= 128) {
    if (at >= end) return -1;
    const b = bytes[at++];
    if (scale === 268435456 && b > 15) bad('a number beyond 32 bits');
    v += (b & 127) * scale;
    if (b < 128) break;
  }
  varintEnd = at;
  return v;
}

const signed = (v) => (v >>> 1) ^ -(v & 1);

// The patterns, from their bytes: per pattern where its entries start (and the end),
// per entry its kind and offsets, and per pattern the least and greatest offset on each
// axis, which tell whether its veins fit the grid's 16 bits and one cell at a time.
function readPatterns(bytes, header, kindCount) {
  const { patterns: P, entries: E, tableAt, runsAt } = header;
  const start = new Uint32Array(P + 1);
  const kind = new Uint32Array(E);
  const dx = new Int32Array(E);
  const dy = new Int32Array(E);
  const dz = new Int32Array(E);
  const xLo = new Int32Array(P);
  const xHi = new Int32Array(P);
  const yLo = new Int32Array(P);
  const yHi = new Int32Array(P);
  const zLo = new Int32Array(P);
  const zHi = new Int32Array(P);
  let at = tableAt;
  const next = () => {
    const v = varintAt(bytes, at, runsAt);
    if (v < 0) bad('the patterns end inside a number');
    at = varintEnd;
    return v;
  };
  let e = 0;
  let longest = 0;
  for (let p = 0; p < P; p++) {
    const count = next();
    if (count === 0) bad(`pattern ${p} has no entries`);
    if (count > E - e) bad(`the patterns hold more than the ${E} entries told`);
    if (count > longest) longest = count;
    start[p] = e;
    let x0 = 2147483647;
    let x1 = -2147483648;
    let y0 = x0;
    let y1 = x1;
    let z0 = x0;
    let z1 = x1;
    for (const last = e + count; e < last; e++) {
      const k = next();
      if (k >= kindCount) bad(`pattern ${p} has a vein of kind ${k}, of ${kindCount}`);
      kind[e] = k;
      const ex = signed(next());
      const ey = signed(next());
      const ez = signed(next());
      dx[e] = ex;
      dy[e] = ey;
      dz[e] = ez;
      if (ex < x0) x0 = ex;
      if (ex > x1) x1 = ex;
      if (ey < y0) y0 = ey;
      if (ey > y1) y1 = ey;
      if (ez < z0) z0 = ez;
      if (ez > z1) z1 = ez;
    }
    xLo[p] = x0;
    xHi[p] = x1;
    yLo[p] = y0;
    yHi[p] = y1;
    zLo[p] = z0;
    zHi[p] = z1;
  }
  start[P] = e;
  if (e !== E) bad(`the patterns hold ${e} entries, not ${E}`);
  if (at !== runsAt) bad(`the patterns end ${runsAt - at} bytes before their length`);
  checkVeins(header.n, header.runs, longest);
  return { start, kind, dx, dy, dz, xLo, xHi, yLo, yHi, zLo, zHi };
}

/**
 * The bytes taken apart: {n, kinds, rest (the head's other members), x, y, z
 * (Int32Array), kind (Uint32Array, an index into `kinds`)}. Throws MalformedAnswer when
 * the bytes are not a whole, consistent answer.
 */
export function readCompactVeins(bytes) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  if (bytes.byteLength < HEADER_BYTES) bad(`${bytes.byteLength} bytes are too short for the header`);
  const header = readHeader(bytes);
  if (bytes.byteLength !== header.expected) bad(`${bytes.byteLength} bytes where the header tells ${header.expected}`);
  const { kinds, rest } = readHead(bytes.subarray(header.headAt, header.cellsAt));
  const cells = header.cells > 0 ? readCells(bytes, header) : null;
  const patterns = readPatterns(bytes, header, kinds.length);
  const { n } = header;
  // Columns of 32 bits hold the sums modulo 2^32 as they are, and the answer's own kinds.
  const columns = { x: new Int32Array(n), y: new Int32Array(n), z: new Int32Array(n) };
  const kind = new Uint32Array(n);
  const runs = new RunBuilder(header, patterns, columns, { kinds: kind, of: null });
  runs.read(bytes, header.expected, true);
  if (cells) {
    const { cellOf } = cellGrid(header.worldSize);
    for (let i = 0; i < n; i++) cells.next[cellOf(Math.fround(columns.x[i]), Math.fround(columns.z[i]))]++;
    checkCellsFilled(cells);
  }
  return { n, kinds, rest, kind, ...columns };
}

/**
 * Reads one compact answer's bytes as they arrive (`add`, then `feed`) into the record
 * the page keeps of it; `finish()` answers {value, transfer} or throws MalformedAnswer.
 * The value is the command's record with `veins` the columns that the Ores view's grid
 * is built on, the very arrays `veinColumns` of ores.js makes from the JSON's records
 * (vein-table.js: positions, each vein's kind, and the kinds' and ores'
 * tables), and given the world's size, `cells`: the veins indexed by the grid's cells
 * (`veinCells`), which the grid then takes instead of indexing them on the page's
 * thread. `transfer` lists the arrays' buffers, none of them the bytes' own.
 *
 * Each `feed` builds the veins of every run whose bytes are in, and places them by their
 * cells, so that little is left to do when the last byte comes.
 */
export class CompactVeinsReader {
  /** Time spent building the arrays, in ms (for the benchmarks). */
  parseMs = 0;
  #bytes = new Uint8Array(0);
  #length = 0;
  #announced;
  #header = null;
  #head = null;
  #patterns = null;
  #veins = null;
  #table = null; // numbers the grid's kinds
  #build = null; // writes each run's veins into the arrays
  #cells = null; // the cells' counts for the world's size, when the answer has them
  #index = null; // the cells' index made ahead
  #error = null;
  #worldSize;
  #ready = null; // the arrays made ahead for `veins` veins
  #told = 0; // how many veins the answer was said to hold
  #awaited = new Set(); // the names of those that come from elsewhere (`give`)
  #given = new Map(); // those that came
  #finishing = false;

  /**
   * `length`: the length announced, if any; `worldSize`: the world's size in metres, when
   * known; `veins`: how many veins the answer is said to hold, when told before its bytes
   * come with a length that can hold them (a count beyond MOST_VEINS is the reply's
   * fault, kept for `finish`). The arrays for that many are then made at once
   * and written through: the first write to fresh memory costs more than building the
   * values in it, and so it is done while the bytes are still on their way. `elsewhere`
   * names those of them made and written through on another thread, which `give` hands in
   * (see `ELSEWHERE`): the reader waits for each until it needs it, and makes one itself
   * only when the answer is in and it still has not come.
   */
  constructor({ length = 0, worldSize, veins, elsewhere = [] } = {}) {
    this.#announced = length > 0 ? length : 0;
    if (this.#announced > 0) this.#bytes = new Uint8Array(this.#announced);
    this.#worldSize = typeof worldSize === 'number' && worldSize > 0 ? worldSize : null;
    if (typeof veins === 'number' && veins > MOST_VEINS) {
      this.#error = new MalformedAnswer(`the reply tells ${veins} veins, more than the ${MOST_VEINS} the form holds`);
    } else if (Number.isInteger(veins) && veins > 0 && veins <= mostVeins(this.#announced)) {
      this.#told = veins;
      for (const name of elsewhere) if (ELSEWHERE.includes(name)) this.#awaited.add(name);
      this.#ready = readyArrays(veins, this.#worldSize !== null, true, this.#awaited);
    }
  }

  /**
   * Takes an array made elsewhere for the veins told to the constructor: `name` one of
   * `ELSEWHERE`. One of another length or kind than the reader's own is left unused.
   */
  give(name, array) {
    if (!this.#awaited.has(name) || this.#given.has(name)) return;
    if (array instanceof ARRAY_OF[name] && array.length === this.#told) this.#given.set(name, array);
    else this.#awaited.delete(name);
  }

  // The array `name` given, or null while it may still come; made here once it cannot.
  #taken(name, n) {
    const given = this.#given.get(name);
    if (given && given.length === n) return given;
    if (this.#awaited.has(name) && !this.#finishing) return null;
    this.#awaited.delete(name);
    return new ARRAY_OF[name](n);
  }

  /** How many bytes came so far. */
  get length() {
    return this.#length;
  }

  /** Takes the next bytes, copied: the caller may reuse them. */
  add(bytes) {
    if (bytes.byteLength === 0) return;
    this.#bytes = appendBytes(this.#bytes, this.#length, bytes);
    this.#length += bytes.byteLength;
  }

  /** Builds what the bytes so far complete. A fault is kept for `finish`. */
  feed() {
    if (this.#error) return;
    const t0 = performance.now();
    try {
      this.#advance();
    } catch (e) {
      if (!(e instanceof MalformedAnswer)) throw e;
      this.#error = e;
    } finally {
      this.parseMs += performance.now() - t0;
    }
  }

  finish() {
    // The bytes are all in: an array still to come is made here instead.
    this.#finishing = true;
    this.feed();
    if (this.#error) throw this.#error;
    const t0 = performance.now();
    try {
      if (this.#length < HEADER_BYTES) bad(`${this.#length} bytes are too short for the header`);
      const { expected } = this.#header;
      if (this.#length !== expected) bad(`${this.#length} bytes where the header tells ${expected}`);
      const veins = this.#veins;
      // fromEntries defines each member as its own, whatever its name.
      const value = Object.fromEntries([['veins', veins], ...this.#head.rest]);
      const arrays = [veins.x, veins.y, veins.z, veins.kind, veins.kindOre, veins.kindRemaining, veins.kindSurface, veins.oreMin, veins.oreMax];
      if (veins.cells) arrays.push(veins.cells.cellStart, veins.cells.cellIdx);
      const transfer = arrays.map((a) => a.buffer);
      this.#bytes = new Uint8Array(0);
      return { value, transfer };
    } finally {
      this.parseMs += performance.now() - t0;
    }
  }

  #advance() {
    const length = this.#length;
    const bytes = this.#bytes;
    if (!this.#header) {
      if (length < HEADER_BYTES) return;
      const header = readHeader(bytes);
      if (this.#announced && this.#announced !== header.expected) bad(`${this.#announced} bytes where the header tells ${header.expected}`);
      this.#header = header;
    }
    const header = this.#header;
    const { n } = header;
    if (!this.#head) {
      if (length < header.runsAt) return;
      this.#head = readHead(bytes.subarray(header.headAt, header.cellsAt));
      // The cells counted for this world let the veins be placed by them as they come;
      // counted for another (or none), they are left for the grid to index.
      this.#cells = header.cells > 0 ? readCells(bytes, header) : null;
      if (header.worldSize !== this.#worldSize) this.#cells = null;
      this.#patterns = readPatterns(bytes, header, this.#head.kinds.length);
    }
    if (!this.#veins) {
      // The counts were checked against the length announced; without one, against the
      // bytes, once they are all in.
      if (!this.#announced && length < header.expected) {
        if (!this.#finishing) return;
        bad(`${length} bytes where the header tells ${header.expected}`);
      }
      const made = this.#ready?.n === n ? this.#ready : readyArrays(n, false, false);
      if (made !== this.#ready) this.#awaited.clear();
      this.#ready = null;
      this.#veins = { length: n, x: made.x, y: made.y, z: made.z ?? null };
      this.#index = made.cellIdx ?? null;
      this.#table = new KindTable(n, made.kind);
      this.#build = new RunBuilder(header, this.#patterns, this.#veins, this.#table);
    }
    const veins = this.#veins;
    if (veins.z === null) {
      veins.z = this.#taken('z', n);
      if (veins.z === null) return;
    }
    const cells = this.#cells;
    if (cells && !this.#build.index) {
      const into = this.#index ?? this.#taken('cellIdx', n);
      if (into === null) return;
      this.#build.placeIn(into, cellGrid(this.#worldSize), cells.next);
    }
    const all = length >= header.expected || this.#finishing;
    this.#build.read(bytes, length, all, this.#head.kinds);
    if (this.#build.veins === n && all && !('kind' in veins)) {
      if (cells) {
        checkCellsFilled(cells);
        const { worldSize, origin, gridW } = cellGrid(this.#worldSize);
        veins.cells = { worldSize, origin, gridW, cellStart: cells.cellStart, cellIdx: this.#build.index };
      }
      Object.assign(veins, this.#table.table());
    }
  }
}

// The runs, read in turn as their bytes come, and their veins written into the columns
// `x`, `y`, `z` and the kinds' column of `table` (a KindTable of vein-table.js, whose `of`
// numbers the grid's kinds; without `of`, the answer's own kinds are kept); and with an
// index to place them in (`placeIn`), each vein at its cell's next place. Each run's
// pattern and length are checked against the header's counts.
//
// A pattern's kinds become the grid's on its first run, so the grid numbers kinds in the
// order of the veins, as the JSON's reader does. Nearly every run is of a pattern seen
// before, lies inside 16 bits and inside one cell, which its pattern's extent tells, and
// takes a few bytes: those are built by `plainRuns` one after another; it stops at any
// other, which `#oneRun` builds vein by vein before `plainRuns` goes on. The engine
// optimises a loop for the paths taken while it warms up and leaves the loop on any
// other: kept out of the loop, the rare runs cost a call instead.
class RunBuilder {
  veins = 0; // built so far
  runs = 0;
  index = null;
  #header;
  #patterns;
  #columns;
  #table;
  #gridKind;
  #mapped;
  #gridOf = null; // the grid's kind of each of the answer's kinds, once numbered
  #next = null;
  #grid = null;
  // Where the next run starts, and the previous run's origin.
  #at = { at: 0, x: 0, y: 0, z: 0 };

  constructor(header, patterns, columns, table) {
    this.#header = header;
    this.#patterns = patterns;
    this.#columns = columns;
    this.#table = table;
    this.#at.at = header.runsAt;
    this.#mapped = new Uint8Array(header.patterns);
    if (table.of) {
      this.#gridKind = new Int32Array(header.entries);
    } else {
      this.#gridKind = patterns.kind;
      this.#mapped.fill(1);
    }
  }

  /** Places the veins from here on in `index`, at `next` of the cell (of `grid`, a cellGrid) each lies in. */
  placeIn(index, grid, next) {
    this.index = index;
    this.#grid = grid;
    this.#next = next;
  }

  /** Reads the runs whose bytes lie below `length`; with `all`, these are all the bytes. `kinds`: the head's. */
  read(bytes, length, all, kinds = null) {
    const { n, runs: R } = this.#header;
    const end = Math.min(length, this.#header.expected);
    const pos = this.#at;
    for (;;) {
      const { x, y, z } = this.#columns;
      if (this.index !== null && x instanceof Int16Array && y instanceof Int16Array && z instanceof Int16Array) {
        const { origin, gridW } = this.#grid;
        const done = plainRuns(bytes, end, pos, this.veins, this.runs, this.#header, this.#patterns, this.#mapped, this.#gridKind, x, y, z, this.#table.kinds, this.index, this.#next, origin, gridW);
        this.veins += done.veins;
        this.runs += done.runs;
      }
      // A run is read once all its bytes are in; only the last may be shorter than the most.
      const left = end - pos.at;
      if (left <= 0 || (!all && left < RUN_MAX_BYTES)) break;
      this.#oneRun(bytes, end, kinds);
    }
    if (all && (this.veins !== n || this.runs !== R)) bad(`the runs hold ${this.runs} runs of ${this.veins} veins, not ${R} of ${n}`);
  }

  // The run at `#at`, whatever it is, checked and built.
  #oneRun(bytes, end, kinds) {
    const { patterns: P, n, runs: R } = this.#header;
    const { start, dx, dy, dz } = this.#patterns;
    const pos = this.#at;
    const read = this.runs;
    const from = this.veins;
    let at = pos.at;
    const next = () => {
      const v = varintAt(bytes, at, end);
      if (v < 0) bad(`run ${read} is cut short`);
      at = varintEnd;
      return v;
    };
    const p = next();
    const ox = (pos.x + signed(next())) | 0;
    const oy = (pos.y + signed(next())) | 0;
    const oz = (pos.z + signed(next())) | 0;
    if (p >= P) bad(`run ${read} is of pattern ${p}, of ${P}`);
    if (read === R) bad(`more runs than the ${R} told`);
    const s0 = start[p];
    const s1 = start[p + 1];
    if (s1 - s0 > n - from) bad(`the runs hold more than the ${n} veins told`);
    if (this.#mapped[p] === 0) this.#mapKinds(p, kinds);
    const columns = this.#columns;
    const gridKind = this.#gridKind;
    for (let e = s0, i = from; e < s1; e++, i++) {
      columns.x = positionInto(columns.x, i, (ox + dx[e]) | 0);
      columns.y = positionInto(columns.y, i, (oy + dy[e]) | 0);
      columns.z = positionInto(columns.z, i, (oz + dz[e]) | 0);
      this.#table.kinds[i] = gridKind[e];
    }
    const index = this.index;
    if (index !== null) {
      const { x, z } = columns;
      const cellOf = this.#grid.cellOf;
      const placeAt = this.#next;
      for (let i = from; i < from + s1 - s0; i++) index[placeAt[cellOf(x[i], z[i])]++] = i;
    }
    pos.at = at;
    pos.x = ox;
    pos.y = oy;
    pos.z = oz;
    this.veins = from + s1 - s0;
    this.runs = read + 1;
  }

  // The grid kinds of pattern p's entries, as the table numbers them on their first vein:
  // each of the answer's kinds is numbered on its first vein, and the same after it.
  #mapKinds(p, kinds) {
    const { start, kind } = this.#patterns;
    this.#gridOf ??= new Int32Array(kinds.length).fill(-1);
    const gridOf = this.#gridOf;
    for (let e = start[p]; e < start[p + 1]; e++) {
      const a = kind[e];
      if (gridOf[a] < 0) {
        const k = kinds[a];
        gridOf[a] = this.#table.of(k.ore_name, k.min_drop, k.max_drop, k.remaining_blocks, k.is_surface);
      }
      this.#gridKind[e] = gridOf[a];
    }
    this.#mapped[p] = 1;
  }
}

// The number at `at` times 4 plus the bytes it takes, when it takes one byte or two;
// else -1.
function shortNumber(bytes, at) {
  const lo = bytes[at];
  if (lo < 128) return (lo << 2) | 1;
  const hi = bytes[at + 1];
  return hi < 128 ? ((((lo & 127) | (hi << 7)) << 2) | 2) : -1;
}

// The plain runs from `pos` on (see RunBuilder), built into x, y, z and kind (as the
// grid's 16-bit and kind columns) and placed in `index` at `next` of their cell, of the
// grid whose cells start at `origin` and are `gridW` a side; `veins` and `runs` are those
// built so far. Stops at the first run that is not plain, or where fewer than the most
// bytes a run takes are left before `end`; moves `pos` on past the runs built, and
// answers how many runs and veins they were.
function plainRuns(bytes, end, pos, veins, runs, header, patterns, mapped, gridKind, x, y, z, kind, index, next, origin, gridW) {
  const { patterns: P, n, runs: R } = header;
  const { start, dx, dy, dz, xLo, xHi, yLo, yHi, zLo, zHi } = patterns;
  let at = pos.at;
  let ox = pos.x;
  let oy = pos.y;
  let oz = pos.z;
  let from = veins;
  let read = runs;
  while (end - at >= RUN_MAX_BYTES && read < R) {
    // Numbers of one byte or two; any longer leaves the run to the general path.
    const p4 = shortNumber(bytes, at);
    if (p4 < 0) break;
    let past = at + (p4 & 3);
    const x4 = shortNumber(bytes, past);
    if (x4 < 0) break;
    past += x4 & 3;
    const y4 = shortNumber(bytes, past);
    if (y4 < 0) break;
    past += y4 & 3;
    const z4 = shortNumber(bytes, past);
    if (z4 < 0) break;
    past += z4 & 3;
    const p = p4 >> 2;
    const sx = signed(x4 >> 2);
    const sy = signed(y4 >> 2);
    const sz = signed(z4 >> 2);
    if (p >= P || mapped[p] === 0) break;
    const s0 = start[p];
    const s1 = start[p + 1];
    if (s1 - s0 > n - from) break;
    const rx = ox + sx;
    const ry = oy + sy;
    const rz = oz + sz;
    const xl = rx + xLo[p];
    const xh = rx + xHi[p];
    const zl = rz + zLo[p];
    const zh = rz + zHi[p];
    if (xl < -32768 || xh > 32767 || ry + yLo[p] < -32768 || ry + yHi[p] > 32767 || zl < -32768 || zh > 32767) break;
    // One cell for the whole run when its extent's corners share it.
    const cell = cellAt(xl, zl, origin, gridW);
    if (cell !== cellAt(xh, zh, origin, gridW)) break;
    let to = next[cell];
    for (let e = s0; e < s1; e++) {
      x[from] = rx + dx[e];
      y[from] = ry + dy[e];
      z[from] = rz + dz[e];
      kind[from] = gridKind[e];
      index[to++] = from++;
    }
    next[cell] = to;
    ox = rx;
    oy = ry;
    oz = rz;
    at = past;
    read++;
  }
  pos.at = at;
  pos.x = ox;
  pos.y = oy;
  pos.z = oz;
  return { runs: read - runs, veins: from - veins };
}

// A position written into its column, widened first when it does not fit: the column it is in.
function positionInto(column, i, v) {
  const out = column instanceof Int16Array && !fitsInt16(v) ? widened(column) : column;
  out[i] = v;
  return out;
}

/**
 * The arrays a reader can be given rather than make (`give`), with their kinds: the last
 * position column and the cells' index, the last it needs. Made ahead for n veins by
 * `arraysAhead`, on another thread, they halve the fresh memory the reader writes through
 * before the bytes come.
 */
export const ELSEWHERE = ['z', 'cellIdx'];
const ARRAY_OF = { z: Int16Array, cellIdx: Uint32Array };

/** The arrays of `ELSEWHERE` for n veins (at most MOST_VEINS), written through: [name, array] in the order a reader needs them. */
export function arraysAhead(n) {
  if (!(n <= MOST_VEINS)) bad(`arrays for ${n} veins, more than the ${MOST_VEINS} the form holds`);
  return ELSEWHERE.map((name) => {
    const a = new ARRAY_OF[name](n);
    touchPages(a);
    return [name, a];
  });
}

// The arrays of n veins' values as the grid keeps them while they fit (vein-table.js), and
// with `cells` the cells' index, written through when made ahead (see the reader's
// `veins`); none of those named in `elsewhere`.
function readyArrays(n, cells, touch = true, elsewhere = new Set()) {
  const made = { n, x: new Int16Array(n), y: new Int16Array(n), kind: new Uint8Array(n) };
  if (!elsewhere.has('z')) made.z = new Int16Array(n);
  if (cells && !elsewhere.has('cellIdx')) made.cellIdx = new Uint32Array(n);
  if (touch) for (const a of Object.values(made)) if (ArrayBuffer.isView(a)) touchPages(a);
  return made;
}

// One write per page of fresh memory, so that the pages are there before they are needed.
function touchPages(a) {
  const step = Math.max(1, 4096 / a.BYTES_PER_ELEMENT);
  for (let i = 0; i < a.length; i += step) a[i] = 0;
}

/** The record the page keeps of a whole compact answer: {value, transfer}, as the reader's `finish` (`worldSize` as for the reader). */
export function compactVeinsValue(bytes, { worldSize } = {}) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  const reader = new CompactVeinsReader({ length: bytes.byteLength, worldSize });
  reader.add(bytes);
  return reader.finish();
}
