// The compact form of the predicted veins' answer (`cmd_get_simulated_veins`), which the
// window's native side sends for the Ores view instead of its JSON: the same answer in
// fixed-width columns, read here straight into the typed arrays of the view's vein grid,
// with no object per vein. Little-endian, as the native side writes it:
//
//   bytes 0 to 7     "VLMVEIN1"
//   bytes 8 to 11    H, the length of the head (unsigned 32-bit)
//   bytes 12 to 15   n, the number of veins (unsigned 32-bit)
//   bytes 16 to 19   the widths in bytes (1, 2 or 4) of the columns world_x, world_y,
//                    world_z and kind
//   H bytes          the head, UTF-8 JSON: {"kinds":[…], then the members that follow
//                    "veins" in the JSON answer}; a kind is all of a vein but its
//                    position, an object of ore_name, is_surface, is_touched,
//                    total_blocks, remaining_blocks, min_drop and max_drop
//   the columns      a value per vein in answer order each: world_x, world_y, world_z
//                    (signed), the kind (unsigned, an index into "kinds")
//
// Each column is laid out as its byte planes: for values of w bytes, w runs of n bytes,
// the lowest byte of every value first, then the byte above, and so on (gzipped, the
// planes of neighbouring veins take a fraction of what the values side by side take).
//
// The bytes come from our own native side, yet every length and index is checked before
// a view is built over them: a malformed answer is an error, never a view out of range.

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

// The header and head checked and read, and the columns' planes as views of the bytes:
// {n, kinds, rest (the head's other members), planes: per column the list of its planes}.
function open(bytes) {
  if (!(bytes instanceof Uint8Array)) bad('not bytes');
  if (bytes.byteLength < HEADER_BYTES) bad(`${bytes.byteLength} bytes are too short for the header`);
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) bad('not the compact form of veins');
  const header = new DataView(bytes.buffer, bytes.byteOffset, HEADER_BYTES);
  const headBytes = header.getUint32(8, true);
  const n = header.getUint32(12, true);
  const widths = [16, 17, 18, 19].map((at) => bytes[at]);
  for (const w of widths) if (w !== 1 && w !== 2 && w !== 4) bad(`a column is ${w} bytes wide`);
  if (headBytes > bytes.byteLength - HEADER_BYTES) bad(`the head of ${headBytes} bytes runs past the end`);
  const columnsAt = HEADER_BYTES + headBytes;
  const expected = columnsAt + widths.reduce((a, w) => a + w, 0) * n;
  if (bytes.byteLength !== expected) bad(`${bytes.byteLength} bytes where ${n} veins take ${expected}`);

  let head;
  try {
    head = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(HEADER_BYTES, columnsAt)));
  } catch (e) {
    bad(`the head is not JSON: ${e && e.message ? e.message : e}`);
  }
  if (head === null || typeof head !== 'object' || Array.isArray(head)) bad('the head is not an object');
  const kinds = head.kinds;
  if (!Array.isArray(kinds)) bad('the head has no kinds');
  kinds.forEach(checkKind);
  const rest = Object.entries(head).filter(([key]) => key !== 'kinds' && key !== 'veins');
  let at = columnsAt;
  const planes = widths.map((w) =>
    Array.from({ length: w }, () => {
      at += n;
      return bytes.subarray(at - n, at);
    }),
  );
  return { n, kinds, rest, planes };
}

// The values of a signed column (a position) into `out`, each sign-extended from its width.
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
  const { n, kinds, rest, planes } = open(bytes);
  return {
    n,
    kinds,
    rest,
    x: positions(planes[0], new Int32Array(n)),
    y: positions(planes[1], new Int32Array(n)),
    z: positions(planes[2], new Int32Array(n)),
    kind: veinKinds(planes[3], n, kinds.length),
  };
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
  const { n, kinds, rest, planes } = open(bytes);
  const kind = veinKinds(planes[3], n, kinds.length);
  const remaining = new Uint16Array(n);
  const isSurface = new Uint8Array(n);
  const oreId = new Uint16Array(n);
  // A kind's ore is numbered when its first vein comes, so the names follow the veins.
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
  const veins = {
    length: n,
    // A 32-bit whole number becomes the nearest 32-bit float, as a JSON number stored there does.
    x: positions(planes[0], new Float32Array(n)),
    y: positions(planes[1], new Float32Array(n)),
    z: positions(planes[2], new Float32Array(n)),
    remaining,
    isSurface,
    oreId,
    oreNames,
    oreMin: Uint16Array.from(mins),
    oreMax: Uint16Array.from(maxs),
  };
  // fromEntries defines each member as its own, whatever its name.
  const value = Object.fromEntries([['veins', veins], ...rest]);
  const transfer = [veins.x, veins.y, veins.z, remaining, isSurface, oreId, veins.oreMin, veins.oreMax].map((a) => a.buffer);
  return { value, transfer };
}
