// The compact form of the predicted veins' answer (`cmd_get_simulated_veins`), which the
// window's native side sends for the Ores view instead of its JSON: the same answer in
// fixed-width columns, read here straight into the typed arrays of the view's vein grid,
// with no object per vein. Little-endian, as the native side writes it:
//
//   bytes 0 to 7     "VLMVEIN1"
//   bytes 8 to 11    H, the length of the head (unsigned 32-bit)
//   bytes 12 to 15   n, the number of veins (unsigned 32-bit)
//   bytes 16 to 19   the widths in bytes (1, 2 or 4) of the columns kind, world_x,
//                    world_y and world_z
//   H bytes          the head, UTF-8 JSON: {"kinds":[…], then the members that follow
//                    "veins" in the JSON answer}; a kind is all of a vein but its
//                    position, an object of ore_name, is_surface, is_touched,
//                    total_blocks, remaining_blocks, min_drop and max_drop
//   the columns      a value per vein in answer order each: the kind (unsigned, an
//                    index into "kinds"), world_x, world_y, world_z (signed)
//
// Each column is laid out as its byte planes: for values of w bytes, w runs of n bytes,
// the lowest byte of every value first, then the byte above, and so on (gzipped, the
// planes of neighbouring veins take a fraction of what the values side by side take).
//
// The reader builds each column's arrays as soon as its bytes are in, so that the work
// follows the transfer instead of waiting for its end. The bytes come from our own
// native side, yet every length and index is checked before a view is built over them:
// a malformed answer is an error, never a view out of range.

const MAGIC = [0x56, 0x4c, 0x4d, 0x56, 0x45, 0x49, 0x4e, 0x31]; // "VLMVEIN1"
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

// The head: the kinds, checked, and the answer's other members.
function readHead(bytes, header) {
  let head;
  try {
    head = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(HEADER_BYTES, header.starts[0])));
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

// The values of a position column into `out`, each sign-extended from its width.
function positions(planes, out) {
  const n = out.length;
  if (planes.length === 1) {
    const [b0] = planes;
    for (let i = 0; i < n; i++) out[i] = (b0[i] << 24) >> 24;
  } else if (planes.length === 2) {
    const [b0, b1] = planes;
    for (let i = 0; i < n; i++) out[i] = ((b0[i] | (b1[i] << 8)) << 16) >> 16;
  } else {
    const [b0, b1, b2, b3] = planes;
    for (let i = 0; i < n; i++) out[i] = b0[i] | (b1[i] << 8) | (b2[i] << 16) | (b3[i] << 24);
  }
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
  const { kinds, rest } = readHead(bytes, header);
  const n = header.n;
  return {
    n,
    kinds,
    rest,
    kind: veinKinds(planesOf(bytes, header, 0), n, kinds.length),
    x: positions(planesOf(bytes, header, 1), new Int32Array(n)),
    y: positions(planesOf(bytes, header, 2), new Int32Array(n)),
    z: positions(planesOf(bytes, header, 3), new Int32Array(n)),
  };
}

/**
 * Reads one compact answer's bytes as they arrive (`add`, then `feed`) into the record
 * the page keeps of it; `finish()` answers {value, transfer} or throws MalformedAnswer.
 * The value is the command's record with `veins` the columns that the Ores view's grid
 * is built on (as `veinColumns` of ores.js makes them from the JSON's records):
 * {length, x, y, z (Float32Array), remaining (Uint16Array, capped at 65535), isSurface
 * (Uint8Array), oreId (Uint16Array), oreNames (distinct names in order of first
 * appearance), oreMin, oreMax (Uint16Array, of each ore's first vein)}. `transfer`
 * lists the arrays' buffers, none of them the bytes' own.
 */
export class CompactVeinsReader {
  /** Time spent building the arrays, in ms (for the benchmarks). */
  parseMs = 0;
  #buf;
  #length = 0;
  #announced;
  #header = null;
  #head = null;
  #next = 0; // the next column to build
  #veins = null;
  #error = null;

  /** `length`: the length announced, if any. */
  constructor({ length = 0 } = {}) {
    this.#announced = length > 0 ? length : 0;
    this.#buf = new Uint8Array(length > 0 ? length : 1 << 16);
  }

  /** How many bytes came so far. */
  get length() {
    return this.#length;
  }

  /** Takes the next bytes (copied). */
  add(bytes) {
    if (this.#length + bytes.byteLength > this.#buf.byteLength) {
      const bigger = new Uint8Array(Math.max(2 * this.#buf.byteLength, this.#length + bytes.byteLength));
      bigger.set(this.#buf.subarray(0, this.#length));
      this.#buf = bigger;
    }
    this.#buf.set(bytes, this.#length);
    this.#length += bytes.byteLength;
  }

  /** Builds the columns whose bytes are all in. A fault is kept for `finish`. */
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
      const transfer = [veins.x, veins.y, veins.z, veins.remaining, veins.isSurface, veins.oreId, veins.oreMin, veins.oreMax].map((a) => a.buffer);
      return { value, transfer };
    } finally {
      this.parseMs += performance.now() - t0;
    }
  }

  #advance() {
    const bytes = this.#buf;
    const length = this.#length;
    if (!this.#header) {
      if (length < HEADER_BYTES) return;
      // Without a length announced, only the end tells whether the head fits.
      const header = readHeader(bytes, this.#announced || Infinity);
      const { n, expected } = header;
      if (this.#announced && this.#announced !== expected) bad(`${this.#announced} bytes where ${n} veins take ${expected}`);
      this.#header = header;
    }
    const header = this.#header;
    if (!this.#head) {
      if (length < header.starts[0]) return;
      this.#head = readHead(bytes, header);
      this.#veins = { length: header.n };
    }
    while (this.#next < 4 && length >= header.starts[this.#next + 1]) {
      this.#build(this.#next, planesOf(bytes, header, this.#next));
      this.#next++;
    }
  }

  #build(c, planes) {
    const n = this.#header.n;
    const veins = this.#veins;
    // A 32-bit whole number becomes the nearest 32-bit float, as a JSON number stored there does.
    if (c === 1) veins.x = positions(planes, new Float32Array(n));
    else if (c === 2) veins.y = positions(planes, new Float32Array(n));
    else if (c === 3) veins.z = positions(planes, new Float32Array(n));
    else Object.assign(veins, kindColumns(veinKinds(planes, n, this.#head.kinds.length), this.#head.kinds));
  }
}

// What the grid takes of each vein's kind: its remaining blocks (capped), its surface
// flag, and its ore, numbered when the ore's first vein comes.
function kindColumns(kind, kinds) {
  const n = kind.length;
  const remaining = new Uint16Array(n);
  const isSurface = new Uint8Array(n);
  const oreId = new Uint16Array(n);
  const oreOfKind = new Int32Array(kinds.length).fill(-1);
  const kindRemaining = new Uint16Array(kinds.map((k) => Math.min(65535, k.remaining_blocks)));
  const kindSurface = new Uint8Array(kinds.map((k) => (k.is_surface ? 1 : 0)));
  const ids = new Map();
  const oreNames = [];
  const mins = [];
  const maxs = [];
  for (let i = 0; i < n; i++) {
    const kd = kind[i];
    let o = oreOfKind[kd];
    if (o < 0) {
      const name = kinds[kd].ore_name;
      o = ids.get(name);
      if (o === undefined) {
        o = oreNames.length;
        ids.set(name, o);
        oreNames.push(name);
        mins.push(kinds[kd].min_drop);
        maxs.push(kinds[kd].max_drop);
      }
      oreOfKind[kd] = o;
    }
    oreId[i] = o;
    remaining[i] = kindRemaining[kd];
    isSurface[i] = kindSurface[kd];
  }
  return { remaining, isSurface, oreId, oreNames, oreMin: Uint16Array.from(mins), oreMax: Uint16Array.from(maxs) };
}

/** The record the page keeps of a whole compact answer: {value, transfer}, as the reader's `finish`. */
export function compactVeinsValue(bytes) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  const reader = new CompactVeinsReader({ length: bytes.byteLength });
  reader.add(bytes);
  return reader.finish();
}
