// The compact form of the predicted veins' answer (`cmd_get_simulated_veins`), which the
// window's native side sends for the Ores view instead of its JSON: the same answer in
// fixed-width columns, read here straight into the typed arrays of the view's vein grid,
// with no object per vein. Little-endian, as the native side writes it:
//
//   bytes 0 to 7     "VLMVEIN1"
//   bytes 8 to 11    H, the length of the head (unsigned 32-bit)
//   bytes 12 to 15   n, the number of veins (unsigned 32-bit)
//   H bytes          the head, UTF-8 JSON: {"kinds":[…], then the members that follow
//                    "veins" in the JSON answer}; a kind is what veins share, an object
//                    of ore_name, is_touched, total_blocks, remaining_blocks, min_drop
//                    and max_drop
//   zero bytes up to the next multiple of 4
//   the columns, in answer order: n × world_x, n × world_y, n × world_z (signed 32-bit),
//   n × kind (unsigned 16-bit, an index into "kinds"), n × is_surface (a byte, 0 or 1)
//
// The bytes come from our own native side, yet every length and index is checked before
// a view is built over them: a malformed answer is an error, never a view out of range.

const MAGIC = [0x56, 0x4c, 0x4d, 0x56, 0x45, 0x49, 0x4e, 0x31]; // "VLMVEIN1"
const HEADER_BYTES = 16;
const BYTES_PER_VEIN = 15;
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
  if (typeof k.is_touched !== 'boolean') bad(`kind ${i} has no touched flag`);
  for (const key of ['total_blocks', 'remaining_blocks', 'min_drop', 'max_drop']) {
    if (!isCount(k[key])) bad(`kind ${i} has no ${key}`);
  }
}

/**
 * The bytes taken apart: {n, kinds, rest (the head's other members), x, y, z
 * (Int32Array), kind (Uint16Array), surface (Uint8Array)}, the columns viewing `bytes`'
 * own buffer. Throws MalformedAnswer when the bytes are not a whole, consistent answer.
 */
export function readCompactVeins(bytes) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  if (new Uint8Array(new Uint16Array([1]).buffer)[0] !== 1) bad('this page reads little-endian columns only');
  if (bytes.byteLength < HEADER_BYTES) bad(`${bytes.byteLength} bytes are too short for the header`);
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) bad('not the compact form of veins');
  const header = new DataView(bytes.buffer, bytes.byteOffset, HEADER_BYTES);
  const headBytes = header.getUint32(8, true);
  const n = header.getUint32(12, true);
  if (headBytes > bytes.byteLength - HEADER_BYTES) bad(`the head of ${headBytes} bytes runs past the end`);
  const columnsAt = (HEADER_BYTES + headBytes + 3) & ~3;
  const expected = columnsAt + BYTES_PER_VEIN * n;
  if (bytes.byteLength !== expected) bad(`${bytes.byteLength} bytes where ${n} veins take ${expected}`);

  let head;
  try {
    head = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(HEADER_BYTES, HEADER_BYTES + headBytes)));
  } catch (e) {
    bad(`the head is not JSON: ${e && e.message ? e.message : e}`);
  }
  if (head === null || typeof head !== 'object' || Array.isArray(head)) bad('the head is not an object');
  const kinds = head.kinds;
  if (!Array.isArray(kinds)) bad('the head has no kinds');
  if (kinds.length > 65536) bad(`${kinds.length} kinds are more than a kind's 16 bits can number`);
  kinds.forEach(checkKind);
  const rest = Object.entries(head).filter(([key]) => key !== 'kinds' && key !== 'veins');

  // Every column starts at a multiple of its width: the columns start at a multiple of 4.
  const base = bytes.byteOffset + columnsAt;
  if (base % 4 !== 0) bad('the columns are not aligned');
  const x = new Int32Array(bytes.buffer, base, n);
  const y = new Int32Array(bytes.buffer, base + 4 * n, n);
  const z = new Int32Array(bytes.buffer, base + 8 * n, n);
  const kind = new Uint16Array(bytes.buffer, base + 12 * n, n);
  const surface = new Uint8Array(bytes.buffer, base + 14 * n, n);
  const k = kinds.length;
  for (let i = 0; i < n; i++) {
    if (kind[i] >= k) bad(`vein ${i} is of kind ${kind[i]}, of ${k}`);
    if (surface[i] > 1) bad(`vein ${i} has surface flag ${surface[i]}`);
  }
  return { n, kinds, rest, x, y, z, kind, surface };
}

/**
 * The answer as the page keeps it: the command's record, with `veins` the columns that
 * the Ores view's grid is built on (as `veinColumns` of ores.js makes them from the
 * JSON's records): {length, x, y, z (Float32Array), remaining (Uint16Array, capped at
 * 65535), isSurface (Uint8Array), oreId (Uint16Array), oreNames (distinct names in order
 * of first appearance), oreMin, oreMax (Uint16Array, of each ore's first vein)}.
 * `transfer` lists the arrays' buffers, none of them the bytes' own.
 */
export function compactVeinsValue(bytes) {
  const { n, kinds, rest, x, y, z, kind, surface } = readCompactVeins(bytes);
  const remaining = new Uint16Array(n);
  const oreId = new Uint16Array(n);
  // A kind's ore is numbered when its first vein comes, so the names follow the veins.
  const oreOfKind = new Int32Array(kinds.length).fill(-1);
  const kindRemaining = new Uint16Array(kinds.map((k) => Math.min(65535, k.remaining_blocks)));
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
  }
  const veins = {
    length: n,
    x: new Float32Array(x),
    y: new Float32Array(y),
    z: new Float32Array(z),
    remaining,
    isSurface: surface.slice(),
    oreId,
    oreNames,
    oreMin: Uint16Array.from(mins),
    oreMax: Uint16Array.from(maxs),
  };
  // fromEntries defines each member as its own, whatever its name.
  const value = Object.fromEntries([['veins', veins], ...rest]);
  const transfer = [veins.x, veins.y, veins.z, remaining, veins.isSurface, oreId, veins.oreMin, veins.oreMax].map((a) => a.buffer);
  return { value, transfer };
}
