// The compact form of the predicted veins' answer (`cmd_get_simulated_veins`), which the
// window's native side sends for the Ores view instead of its JSON: the same answer in
// columns of a byte per vein, read here straight into the typed arrays of the view's
// vein grid, with no object per vein. Little-endian, as the native side writes it:
//
//   bytes 0 to 7     "VLMVEIN3"
//   bytes 8 to 11    H, the length of the head (unsigned 32-bit)
//   bytes 12 to 15   n, the number of veins (unsigned 32-bit)
//   bytes 16 to 31   Ek, Ex, Ey and Ez: how many values of the columns kind, world_x,
//                    world_y and world_z are escaped (unsigned 32-bit each)
//   H bytes          the head, UTF-8 JSON: {"kinds":[…], then the members that follow
//                    "veins" in the JSON answer}; a kind is all of a vein but its
//                    position, an object of ore_name, is_surface, is_touched,
//                    total_blocks, remaining_blocks, min_drop and max_drop
//   4 (Ek+Ex+Ey+Ez)  the escaped values (unsigned 32-bit each): the kind column's in vein
//                    order, then world_x's, world_y's and world_z's
//   4 n bytes        the columns, a byte per vein each in answer order: the kind (an
//                    index into "kinds"), then world_x, world_y and world_z as steps
//
// A column's byte below 255 is the vein's value; 255 stands for the column's next escaped
// value. A step is the difference from the previous vein's value (the first vein's from
// 0), modulo 2^32, as a signed 32-bit number d written unsigned as 2d for d >= 0 and
// -2d - 1 below: the value is the running sum of the steps. The veins come cluster by
// cluster, so nearly every step fits a byte; the few that do not are escaped. The page's
// cost follows the inflated size, which a byte per value keeps small.
//
// The reader builds each column's arrays as soon as its bytes are in, so that the work
// follows the transfer instead of waiting for its end. The bytes come from our own
// native side, yet every length and index is checked before a view is built over them:
// a malformed answer is an error, never a view out of range.

import { cellCounter } from '../views/ores/vein-cells.js';
import { KindTable, widened } from '../views/ores/vein-table.js';

const MAGIC = [0x56, 0x4c, 0x4d, 0x56, 0x45, 0x49, 0x4e, 0x33]; // "VLMVEIN3"
const HEADER_BYTES = 32;
const ESCAPE = 255;
const U32_MAX = 4294967295;
const COLUMN_NAMES = ['kind', 'world_x', 'world_y', 'world_z'];
const AXES = [null, 'x', 'y', 'z'];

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

// The header, from its 32 bytes: where the head, the escaped values and the columns lie,
// and how long the whole answer is. `length`: the bytes there are, or will be (checked
// against the head).
function readHeader(bytes, length) {
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) bad('not the compact form of veins');
  const header = new DataView(bytes.buffer, bytes.byteOffset, HEADER_BYTES);
  const headBytes = header.getUint32(8, true);
  const n = header.getUint32(12, true);
  const escaped = [16, 20, 24, 28].map((at) => header.getUint32(at, true));
  escaped.forEach((e, c) => {
    if (e > n) bad(`the ${COLUMN_NAMES[c]} column escapes ${e} values of ${n} veins`);
  });
  if (headBytes > length - HEADER_BYTES) bad(`the head of ${headBytes} bytes runs past the end`);
  // Each column's escaped values, after the head; then the columns themselves.
  const escapesAt = [HEADER_BYTES + headBytes];
  for (const e of escaped) escapesAt.push(escapesAt[escapesAt.length - 1] + 4 * e);
  const columnsAt = escapesAt[4];
  return { n, escaped, escapesAt, columnsAt, expected: columnsAt + 4 * n };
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

// The escaped values of every column, from their bytes (which the header places).
function readEscapes(bytes, header) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const base = header.escapesAt[0];
  return header.escaped.map((count, c) => {
    const values = new Uint32Array(count);
    for (let k = 0, at = header.escapesAt[c] - base; k < count; k++, at += 4) values[k] = view.getUint32(at, true);
    return values;
  });
}

// A column's reading so far: its escaped values, how many of them are used, and for a
// column of steps the value of the last vein read.
function columnState(escapes) {
  return { escapes, used: 0, at: 0 };
}

// The next escaped value of column c, or the reason there is none.
function nextEscape(col, c, i) {
  if (col.used === col.escapes.length) bad(`vein ${i} escapes a ${COLUMN_NAMES[c]} value past the ${col.escapes.length} there are`);
  return col.escapes[col.used++];
}

// The values of a column of steps for veins `from` to `to` - 1, from the column's bytes
// of those veins, into `out`: the column's array, which a value beyond 16 bits widens
// (vein-table.js). Answers the array the values are in.
function stepsInto(bytes, col, c, out, from, to) {
  let v = col.at | 0;
  let narrow = out instanceof Int16Array;
  for (let i = from, j = 0; i < to; i++, j++) {
    let step = bytes[j];
    if (step === ESCAPE) step = nextEscape(col, c, i);
    v = (v + ((step >>> 1) ^ -(step & 1))) | 0;
    if (narrow && (v < -32768 || v > 32767)) {
      out = widened(out);
      narrow = false;
    }
    out[i] = v;
  }
  col.at = v;
  return out;
}

// The kinds of veins `from` to `to` - 1, each checked against the kinds listed, as the
// grid numbers them (a kind of the answer met for the first time takes its grid kind
// from the table).
function kindsInto(bytes, col, ores, from, to) {
  const { kinds, gridKindOf, table } = ores;
  const kindCount = kinds.length;
  for (let i = from, j = 0; i < to; i++, j++) {
    let kd = bytes[j];
    if (kd === ESCAPE) kd = nextEscape(col, 0, i);
    if (kd >= kindCount) bad(`vein ${i} is of kind ${kd}, of ${kindCount}`);
    let g = gridKindOf[kd];
    if (g < 0) {
      const k = kinds[kd];
      g = table.of(k.ore_name, k.min_drop, k.max_drop, k.remaining_blocks, k.is_surface);
      gridKindOf[kd] = g;
    }
    table.kinds[i] = g;
  }
}

// Every escaped value of each column must stand for a vein.
function checkEscapesUsed(cols) {
  cols.forEach((col, c) => {
    if (col.used !== col.escapes.length) bad(`the ${COLUMN_NAMES[c]} column escapes ${col.escapes.length} values but marks ${col.used}`);
  });
}

/**
 * The bytes taken apart: {n, kinds, rest (the head's other members), x, y, z
 * (Int32Array), kind (Uint32Array)}. Throws MalformedAnswer when the bytes are not a
 * whole, consistent answer.
 */
export function readCompactVeins(bytes) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  if (bytes.byteLength < HEADER_BYTES) bad(`${bytes.byteLength} bytes are too short for the header`);
  const header = readHeader(bytes, bytes.byteLength);
  const { n, columnsAt, expected } = header;
  if (bytes.byteLength !== expected) bad(`${bytes.byteLength} bytes where ${n} veins take ${expected}`);
  const { kinds, rest } = readHead(bytes.subarray(HEADER_BYTES, header.escapesAt[0]));
  const cols = readEscapes(bytes.subarray(header.escapesAt[0], columnsAt), header).map(columnState);
  const column = (c) => bytes.subarray(columnsAt + c * n, columnsAt + (c + 1) * n);
  const kind = new Uint32Array(n);
  const kindBytes = column(0);
  for (let i = 0; i < n; i++) {
    const kd = kindBytes[i] === ESCAPE ? nextEscape(cols[0], 0, i) : kindBytes[i];
    if (kd >= kinds.length) bad(`vein ${i} is of kind ${kd}, of ${kinds.length}`);
    kind[i] = kd;
  }
  const [x, y, z] = [1, 2, 3].map((c) => {
    const out = new Int32Array(n);
    stepsInto(column(c), cols[c], c, out, 0, n);
    return out;
  });
  checkEscapesUsed(cols);
  return { n, kinds, rest, kind, x, y, z };
}

/**
 * Reads one compact answer's bytes as they arrive (`add`, then `feed`) into the record
 * the page keeps of it; `finish()` answers {value, transfer} or throws MalformedAnswer.
 * The value is the command's record with `veins` the columns that the Ores view's grid
 * is built on, the very arrays `veinColumns` of ores.js makes from the JSON's records
 * (views/ores/vein-table.js: positions, each vein's kind, and the kinds' and ores'
 * tables), and given the world's size, `cells`: the veins indexed by the grid's cells
 * (`veinCells`), which the grid then takes instead of indexing them on the page's thread. `transfer` lists the
 * arrays' buffers, none of them the bytes' own.
 *
 * Each `feed` builds the values of every vein whose bytes are all in, column by column,
 * and counts the veins' cells as their positions come, so that little is left to do
 * when the last byte comes.
 */
export class CompactVeinsReader {
  /** Time spent building the arrays, in ms (for the benchmarks). */
  parseMs = 0;
  // The bytes as they came, kept as they are: a copy into one buffer would cost as much
  // fresh memory again, which is slow to come by. #ends[k] is where chunk k ends.
  #chunks = [];
  #ends = [];
  #length = 0;
  #announced;
  #header = null;
  #head = null;
  #cols = null; // per column, its escaped values and how far they are used
  #veins = null;
  #ores = null; // the answer's kinds, the grid kind of each, and the grid's kind table
  #built = [0, 0, 0, 0]; // per column, the veins whose values are built
  #cells = null; // the cell counter, given the world's size
  #counted = 0;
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
   * come. The arrays for that many are then made at once and written through: the first
   * write to fresh memory costs far more than building the values in it, and so it is
   * done while the bytes are still on their way. `elsewhere` names those of them made and
   * written through on another thread, which `give` hands in (see `ELSEWHERE`): the reader
   * builds up to the first that it needs and has not got, and makes one itself only when
   * the answer is in and it still has not come.
   */
  constructor({ length = 0, worldSize, veins, elsewhere = [] } = {}) {
    this.#announced = length > 0 ? length : 0;
    this.#worldSize = typeof worldSize === 'number' && worldSize > 0 ? worldSize : null;
    if (Number.isInteger(veins) && veins > 0 && veins <= U32_MAX) {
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

  /** Takes the next bytes, kept and not copied: the caller leaves them as they are. */
  add(bytes) {
    if (bytes.byteLength === 0) return;
    this.#chunks.push(bytes);
    this.#length += bytes.byteLength;
    this.#ends.push(this.#length);
  }

  // The chunk that holds byte `at` (below the length so far).
  #chunkAt(at) {
    const ends = this.#ends;
    let lo = 0;
    let hi = ends.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ends[mid] > at) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  // Bytes `from` to `to` - 1 (all in) as one view: of their chunk when one holds them
  // all, else a copy (the header, the head and the escaped values, which are small).
  #bytes(from, to) {
    let k = this.#chunkAt(from);
    const begin = k === 0 ? 0 : this.#ends[k - 1];
    if (to <= this.#ends[k]) return this.#chunks[k].subarray(from - begin, to - begin);
    const out = new Uint8Array(to - from);
    let at = from;
    while (at < to) {
      const start = k === 0 ? 0 : this.#ends[k - 1];
      const piece = this.#chunks[k].subarray(at - start, Math.min(to, this.#ends[k]) - start);
      out.set(piece, at - from);
      at += piece.byteLength;
      k++;
    }
    return out;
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
      const { n, expected } = this.#header;
      if (this.#length !== expected) bad(`${this.#length} bytes where ${n} veins take ${expected}`);
      checkEscapesUsed(this.#cols);
      const { rest } = this.#head;
      const veins = this.#veins;
      // fromEntries defines each member as its own, whatever its name.
      const value = Object.fromEntries([['veins', veins], ...rest]);
      if (!(veins.kind instanceof Uint8Array) && veins.kindOre.length <= 65536) veins.kind = narrowedKinds(veins.kind, veins.kindOre.length);
      const arrays = [veins.x, veins.y, veins.z, veins.kind, veins.kindOre, veins.kindRemaining, veins.kindSurface, veins.oreMin, veins.oreMax];
      if (veins.cells) arrays.push(veins.cells.cellStart, veins.cells.cellIdx);
      const transfer = arrays.map((a) => a.buffer);
      this.#chunks = [];
      this.#ends = [];
      return { value, transfer };
    } finally {
      this.parseMs += performance.now() - t0;
    }
  }

  #advance() {
    const length = this.#length;
    if (!this.#header) {
      if (length < HEADER_BYTES) return;
      // Without a length announced, only the end tells whether the head fits.
      const header = readHeader(this.#bytes(0, HEADER_BYTES), this.#announced || Infinity);
      const { n, expected } = header;
      if (this.#announced && this.#announced !== expected) bad(`${this.#announced} bytes where ${n} veins take ${expected}`);
      this.#header = header;
    }
    const header = this.#header;
    const { n, escapesAt, columnsAt } = header;
    if (!this.#head) {
      if (length < columnsAt) return;
      this.#head = readHead(this.#bytes(HEADER_BYTES, escapesAt[0]));
      this.#cols = readEscapes(this.#bytes(escapesAt[0], columnsAt), header).map(columnState);
      const kindCount = this.#head.kinds.length;
      const made = this.#ready?.n === n ? this.#ready : readyArrays(n, false, false);
      if (made !== this.#ready) this.#awaited.clear();
      this.#ready = null;
      this.#veins = { length: n, x: made.x, y: made.y, z: made.z ?? null };
      // The kinds' column made ahead is a byte a vein; more kinds than a byte numbers may need more.
      const kindColumn = kindCount <= 256 ? made.kind : new Uint32Array(n);
      this.#ores = { kinds: this.#head.kinds, gridKindOf: new Int32Array(kindCount).fill(-1), table: new KindTable(n, kindColumn) };
      if (this.#worldSize !== null) this.#cells = cellCounter(this.#worldSize, n, made.cellIdx);
    }
    const veins = this.#veins;
    for (let c = 0; c < 4; c++) {
      const start = columnsAt + c * n;
      const ready = Math.min(n, Math.max(0, length - start));
      if (c > 0 && veins[AXES[c]] === null) {
        if (ready === 0) break;
        veins[AXES[c]] = this.#taken(AXES[c], n);
        if (veins[AXES[c]] === null) break;
      }
      // Each run of veins whose bytes lie in one chunk, read from a view of it.
      for (let i = this.#built[c]; i < ready; ) {
        const chunk = this.#chunkAt(start + i);
        const offset = start + i - (chunk === 0 ? 0 : this.#ends[chunk - 1]);
        const count = Math.min(ready - i, this.#ends[chunk] - (start + i));
        const bytes = this.#chunks[chunk].subarray(offset, offset + count);
        if (c === 0) kindsInto(bytes, this.#cols[0], this.#ores, i, i + count);
        else {
          const axis = AXES[c];
          veins[axis] = stepsInto(bytes, this.#cols[c], c, veins[axis], i, i + count);
        }
        i += count;
        this.#built[c] = i;
      }
      // The later columns' bytes follow this one's.
      if (ready < n) break;
    }
    if (this.#built[0] === n && !('kind' in veins)) Object.assign(veins, this.#ores.table.table());
    if (this.#cells) {
      // x comes whole before z.
      const counted = Math.min(this.#built[1], this.#built[3]);
      if (counted > this.#counted) {
        this.#cells.count(veins.x, veins.z, this.#counted, counted);
        this.#counted = counted;
      }
      if (counted === n && !veins.cells) {
        // Not awaited, the index goes where the counter places it by itself.
        const into = this.#awaited.has('cellIdx') ? this.#taken('cellIdx', n) : undefined;
        if (into !== null) veins.cells = this.#cells.place(veins.x, veins.z, into);
      }
    }
  }
}

/**
 * The arrays a reader can be given rather than make (`give`), with their kinds: the last
 * position column and the cells' index, the last it needs. Made ahead for n veins by
 * `arraysAhead`, on another thread, they halve the fresh memory the reader writes through
 * before the bytes come.
 */
export const ELSEWHERE = ['z', 'cellIdx'];
const ARRAY_OF = { z: Int16Array, cellIdx: Uint32Array };

/** The arrays of `ELSEWHERE` for n veins, written through: [name, array] in the order a reader needs them. */
export function arraysAhead(n) {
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

// A column of kinds, numbered below `count`, in the narrowest array the JSON's reader
// would have kept them in: an answer of more kinds than a byte numbers whose veins fall
// into fewer of the grid's.
function narrowedKinds(kinds, count) {
  if (count <= 256) return Uint8Array.from(kinds);
  return kinds instanceof Uint32Array ? Uint16Array.from(kinds) : kinds;
}

/** The record the page keeps of a whole compact answer: {value, transfer}, as the reader's `finish` (`worldSize` as for the reader). */
export function compactVeinsValue(bytes, { worldSize } = {}) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  const reader = new CompactVeinsReader({ length: bytes.byteLength, worldSize });
  reader.add(bytes);
  return reader.finish();
}
