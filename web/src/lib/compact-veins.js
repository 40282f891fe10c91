// The compact form of the predicted veins' answer (`cmd_get_simulated_veins`), which the
// window's native side sends for the Ores view instead of its JSON: the same answer in
// fixed-width columns, read here straight into the typed arrays of the view's vein grid,
// with no object per vein. Little-endian, as the native side writes it:
//
//   bytes 0 to 7     "VLMVEIN2"
//   bytes 8 to 11    H, the length of the head (unsigned 32-bit)
//   bytes 12 to 15   n, the number of veins (unsigned 32-bit)
//   bytes 16 to 19   the widths in bytes (1, 2 or 4) of the columns kind, world_x,
//                    world_y and world_z
//   H bytes          the head, UTF-8 JSON: {"kinds":[…], then the members that follow
//                    "veins" in the JSON answer}; a kind is all of a vein but its
//                    position, an object of ore_name, is_surface, is_touched,
//                    total_blocks, remaining_blocks, min_drop and max_drop
//   the columns      a value per vein in answer order each: the kind (unsigned, an
//                    index into "kinds"), world_x as a step, world_y (signed), world_z
//                    as a step
//
// A step is the difference from the previous vein's value (the first vein's from 0),
// modulo 2^32, as a signed 32-bit number d written unsigned as 2d for d >= 0 and
// -2d - 1 below: the value is the running sum of the steps. Each column is laid out as
// its byte planes: for values of w bytes, w runs of n bytes, the lowest byte of every
// value first, then the byte above, and so on (gzipped, the planes of neighbouring veins,
// and their steps more so, take a fraction of what the values side by side take).
//
// The reader builds each column's arrays as soon as its bytes are in, so that the work
// follows the transfer instead of waiting for its end. The bytes come from our own
// native side, yet every length and index is checked before a view is built over them:
// a malformed answer is an error, never a view out of range.

import { cellCounter } from '../views/ores/vein-cells.js';

const MAGIC = [0x56, 0x4c, 0x4d, 0x56, 0x45, 0x49, 0x4e, 0x32]; // "VLMVEIN2"
const HEADER_BYTES = 20;
const U32_MAX = 4294967295;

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

// The header, from its 20 bytes: where the head and the columns lie, and how long the
// whole answer is. `length`: the bytes there are, or will be (checked against the head).
function readHeader(bytes, length) {
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) bad('not the compact form of veins');
  const header = new DataView(bytes.buffer, bytes.byteOffset, HEADER_BYTES);
  const headBytes = header.getUint32(8, true);
  const n = header.getUint32(12, true);
  const widths = [16, 17, 18, 19].map((at) => bytes[at]);
  for (const w of widths) if (w !== 1 && w !== 2 && w !== 4) bad(`a column is ${w} bytes wide`);
  if (headBytes > length - HEADER_BYTES) bad(`the head of ${headBytes} bytes runs past the end`);
  // Each column's first plane, after the head; the kind's, then x's, y's and z's.
  const starts = [HEADER_BYTES + headBytes];
  for (const w of widths) starts.push(starts[starts.length - 1] + w * n);
  return { n, widths, starts, expected: starts[4] };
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

// The planes of column c (0 kind, 1 to 3 the positions) as views of the bytes.
function planesOf(bytes, header, c) {
  const { n, widths, starts } = header;
  return Array.from({ length: widths[c] }, (_, k) => bytes.subarray(starts[c] + k * n, starts[c] + (k + 1) * n));
}

// The values of y's column into `out`, each sign-extended from its width.
function positions(planes, out) {
  positionsInto(planes, out, 0, out.length);
  return out;
}

// The values of a column of steps into `out`, from 0.
function stepped(planes, out) {
  stepsInto(planes, out, 0, out.length, 0);
  return out;
}

// Every vein's kind, checked against the kinds listed.
function veinKinds(planes, n, kindCount) {
  const kind = new Uint32Array(n);
  const [b0, b1, b2, b3] = planes;
  if (planes.length === 1) {
    for (let i = 0; i < n; i++) kind[i] = b0[i];
  } else if (planes.length === 2) {
    for (let i = 0; i < n; i++) kind[i] = b0[i] | (b1[i] << 8);
  } else {
    for (let i = 0; i < n; i++) kind[i] = (b0[i] | (b1[i] << 8) | (b2[i] << 16) | (b3[i] << 24)) >>> 0;
  }
  for (let i = 0; i < n; i++) if (kind[i] >= kindCount) bad(`vein ${i} is of kind ${kind[i]}, of ${kindCount}`);
  return kind;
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
  if (bytes.byteLength !== header.expected) bad(`${bytes.byteLength} bytes where ${header.n} veins take ${header.expected}`);
  const { kinds, rest } = readHead(bytes.subarray(HEADER_BYTES, header.starts[0]));
  const n = header.n;
  return {
    n,
    kinds,
    rest,
    kind: veinKinds(planesOf(bytes, header, 0), n, kinds.length),
    x: stepped(planesOf(bytes, header, 1), new Int32Array(n)),
    y: positions(planesOf(bytes, header, 2), new Int32Array(n)),
    z: stepped(planesOf(bytes, header, 3), new Int32Array(n)),
  };
}

/**
 * Reads one compact answer's bytes as they arrive (`add`, then `feed`) into the record
 * the page keeps of it; `finish()` answers {value, transfer} or throws MalformedAnswer.
 * The value is the command's record with `veins` the columns that the Ores view's grid
 * is built on (as `veinColumns` of ores.js makes them from the JSON's records):
 * {length, x, y, z (Float32Array), remaining (Uint16Array, capped at 65535), isSurface
 * (Uint8Array), oreId (Uint16Array), oreNames (distinct names in order of first
 * appearance), oreMin, oreMax (Uint16Array, of each ore's first vein)}, and given the
 * world's size, `cells`: the veins indexed by the grid's cells (`veinCells`), which the
 * grid then takes instead of indexing them on the page's thread. `transfer` lists the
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
  #veins = null;
  #ores = null; // what the kinds' column is built with (oresOf)
  #built = [0, 0, 0, 0]; // per column, the veins whose values are built
  #at = [0, 0, 0, 0]; // per column of steps, the value of the last vein built
  #cells = null; // the cell counter, given the world's size
  #counted = 0;
  #error = null;
  #worldSize;
  #ready = null; // the arrays made ahead for `veins` veins

  /**
   * `length`: the length announced, if any; `worldSize`: the world's size in metres, when
   * known; `veins`: how many veins the answer is said to hold, when told before its bytes
   * come. The arrays for that many are then made at once and written through: the first
   * write to fresh memory costs far more than building the values in it, and so it is
   * done while the bytes are still on their way.
   */
  constructor({ length = 0, worldSize, veins } = {}) {
    this.#announced = length > 0 ? length : 0;
    this.#worldSize = typeof worldSize === 'number' && worldSize > 0 ? worldSize : null;
    if (Number.isInteger(veins) && veins > 0 && veins <= U32_MAX) {
      this.#ready = readyArrays(veins, this.#worldSize !== null);
    }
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
  // all, else a copy (the header and the head, which are small).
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

  // The planes of column c for veins `from` onwards, as views of one chunk each, and how
  // many veins they cover (at most `to` - `from`): the veins up to where the first of
  // the planes' chunks ends.
  #planesFrom(c, from, to) {
    const { n, widths, starts } = this.#header;
    const at = [];
    let count = to - from;
    for (let k = 0; k < widths[c]; k++) {
      const offset = starts[c] + k * n + from;
      const chunk = this.#chunkAt(offset);
      at.push([chunk, offset - (chunk === 0 ? 0 : this.#ends[chunk - 1])]);
      count = Math.min(count, this.#ends[chunk] - offset);
    }
    return { planes: at.map(([chunk, offset]) => this.#chunks[chunk].subarray(offset, offset + count)), count };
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
    this.feed();
    if (this.#error) throw this.#error;
    const t0 = performance.now();
    try {
      if (this.#length < HEADER_BYTES) bad(`${this.#length} bytes are too short for the header`);
      const { n, expected } = this.#header;
      if (this.#length !== expected) bad(`${this.#length} bytes where ${n} veins take ${expected}`);
      const { rest } = this.#head;
      const veins = this.#veins;
      // fromEntries defines each member as its own, whatever its name.
      const value = Object.fromEntries([['veins', veins], ...rest]);
      const arrays = [veins.x, veins.y, veins.z, veins.remaining, veins.isSurface, veins.oreId, veins.oreMin, veins.oreMax];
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
    const { n, widths, starts } = header;
    if (!this.#head) {
      if (length < starts[0]) return;
      this.#head = readHead(this.#bytes(HEADER_BYTES, starts[0]));
      const made = this.#ready?.n === n ? this.#ready : readyArrays(n, false, false);
      this.#ready = null;
      // A 32-bit whole number becomes the nearest 32-bit float, as a JSON number stored there does.
      this.#veins = { length: n, x: made.x, y: made.y, z: made.z };
      this.#ores = oresOf(this.#head.kinds, made);
      if (this.#worldSize !== null) this.#cells = cellCounter(this.#worldSize, n, made.cellIdx);
    }
    const veins = this.#veins;
    for (let c = 0; c < 4; c++) {
      // A vein's value is in once its byte in the column's last plane is.
      const ready = Math.min(n, Math.max(0, length - (starts[c] + (widths[c] - 1) * n)));
      const from = this.#built[c];
      for (let i = from; i < ready; ) {
        const { planes, count } = this.#planesFrom(c, i, ready);
        if (c === 0) kindsInto(planes, i, i + count, this.#ores);
        else if (c === 2) positionsInto(planes, veins.y, i, i + count);
        else this.#at[c] = stepsInto(planes, c === 1 ? veins.x : veins.z, i, i + count, this.#at[c]);
        i += count;
        this.#built[c] = i;
      }
      // The later columns' bytes follow this one's.
      if (ready < n) break;
    }
    if (this.#built[0] === n && !('oreId' in veins)) Object.assign(veins, oreColumns(this.#ores));
    if (this.#cells) {
      // x comes whole before z.
      const counted = Math.min(this.#built[1], this.#built[3]);
      if (counted > this.#counted) {
        this.#cells.count(veins.x, veins.z, this.#counted, counted);
        this.#counted = counted;
      }
      if (counted === n && !veins.cells) veins.cells = this.#cells.place(veins.x, veins.z);
    }
  }
}

// The values of a position column for veins from `from` to `to` - 1 into `out`, each
// sign-extended from its width; the planes begin at vein `from`.
function positionsInto(planes, out, from, to) {
  const count = to - from;
  if (planes.length === 1) {
    const [b0] = planes;
    for (let j = 0; j < count; j++) out[from + j] = (b0[j] << 24) >> 24;
  } else if (planes.length === 2) {
    const [b0, b1] = planes;
    for (let j = 0; j < count; j++) out[from + j] = ((b0[j] | (b1[j] << 8)) << 16) >> 16;
  } else {
    const [b0, b1, b2, b3] = planes;
    for (let j = 0; j < count; j++) out[from + j] = b0[j] | (b1[j] << 8) | (b2[j] << 16) | (b3[j] << 24);
  }
}

// The arrays of n veins' values, and with `cells` the cells' index, written through when
// made ahead (see the reader's `veins`).
function readyArrays(n, cells, touch = true) {
  const made = {
    n,
    x: new Float32Array(n),
    y: new Float32Array(n),
    z: new Float32Array(n),
    remaining: new Uint16Array(n),
    isSurface: new Uint8Array(n),
    oreId: new Uint16Array(n),
    cellIdx: cells ? new Uint32Array(n) : undefined,
  };
  if (touch) for (const a of Object.values(made)) if (ArrayBuffer.isView(a)) touchPages(a);
  return made;
}

// One write per page of fresh memory, so that the pages are there before they are needed.
function touchPages(a) {
  const step = Math.max(1, 4096 / a.BYTES_PER_ELEMENT);
  for (let i = 0; i < a.length; i += step) a[i] = 0;
}

// The values of a column of steps for veins from `from` to `to` - 1 into `out`, the vein
// before `from` at `at`; answers the last one's value. The planes begin at vein `from`.
function stepsInto(planes, out, from, to, at) {
  const [b0, b1, b2, b3] = planes;
  const w = planes.length;
  const count = to - from;
  let v = at | 0;
  for (let j = 0; j < count; j++) {
    const step = w === 1 ? b0[j] : w === 2 ? b0[j] | (b1[j] << 8) : b0[j] | (b1[j] << 8) | (b2[j] << 16) | (b3[j] << 24);
    v = (v + ((step >>> 1) ^ -(step & 1))) | 0;
    out[from + j] = v;
  }
  return v;
}

// What the grid takes of each vein's kind, built as the kinds come: its remaining blocks
// (capped), its surface flag, and its ore, numbered when the ore's first vein comes.
function oresOf(kinds, made) {
  return {
    kinds,
    remaining: made.remaining,
    isSurface: made.isSurface,
    oreId: made.oreId,
    oreOfKind: new Int32Array(kinds.length).fill(-1),
    kindRemaining: new Uint16Array(kinds.map((k) => Math.min(65535, k.remaining_blocks))),
    kindSurface: new Uint8Array(kinds.map((k) => (k.is_surface ? 1 : 0))),
    ids: new Map(),
    oreNames: [],
    mins: [],
    maxs: [],
  };
}

// The kinds of veins from `from` to `to` - 1, each checked against the kinds listed; the
// planes begin at vein `from`.
function kindsInto(planes, from, to, ores) {
  const { kinds, remaining, isSurface, oreId, oreOfKind, kindRemaining, kindSurface } = ores;
  const kindCount = kinds.length;
  const [b0, b1, b2, b3] = planes;
  const wide = planes.length === 4;
  for (let i = from, j = 0; i < to; i++, j++) {
    let kd = b0[j];
    if (b1 !== undefined) kd = wide ? (kd | (b1[j] << 8) | (b2[j] << 16) | (b3[j] << 24)) >>> 0 : kd | (b1[j] << 8);
    if (kd >= kindCount) bad(`vein ${i} is of kind ${kd}, of ${kindCount}`);
    let o = oreOfKind[kd];
    if (o < 0) o = newOre(ores, kd);
    oreId[i] = o;
    remaining[i] = kindRemaining[kd];
    isSurface[i] = kindSurface[kd];
  }
}

// The ore of a kind met for the first time: a new one when its name is new.
function newOre(ores, kd) {
  const kind = ores.kinds[kd];
  let o = ores.ids.get(kind.ore_name);
  if (o === undefined) {
    o = ores.oreNames.length;
    ores.ids.set(kind.ore_name, o);
    ores.oreNames.push(kind.ore_name);
    ores.mins.push(kind.min_drop);
    ores.maxs.push(kind.max_drop);
  }
  ores.oreOfKind[kd] = o;
  return o;
}

function oreColumns(ores) {
  const { remaining, isSurface, oreId, oreNames, mins, maxs } = ores;
  return { remaining, isSurface, oreId, oreNames, oreMin: Uint16Array.from(mins), oreMax: Uint16Array.from(maxs) };
}

/** The record the page keeps of a whole compact answer: {value, transfer}, as the reader's `finish` (`worldSize` as for the reader). */
export function compactVeinsValue(bytes, { worldSize } = {}) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  const reader = new CompactVeinsReader({ length: bytes.byteLength, worldSize });
  reader.add(bytes);
  return reader.finish();
}
