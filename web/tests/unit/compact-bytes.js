// Compact answers of the predicted veins made by the tests, laid out as the native side
// lays them (lib/compact-veins.js describes the layout).

// The step from one value to the next: the difference modulo 2^32, zigzagged.
const step = (from, to) => {
  const d = (to - from) | 0;
  return ((d << 1) ^ (d >> 31)) >>> 0;
};

const KIND_KEYS = ['ore_name', 'is_surface', 'is_touched', 'total_blocks', 'remaining_blocks', 'min_drop', 'max_drop'];

/**
 * The compact bytes of an answer, laid out as the native side lays them: `kinds` as
 * given (every vein's own among them), else the distinct ones in order of appearance;
 * x, y and z as steps from the previous vein's; values of 255 and above escaped, and
 * with `escapeAll` every value (a layout the native side never writes, which a reader
 * takes all the same).
 */
export function encode(answer, kinds = null, { escapeAll = false } = {}) {
  const key = (v) => JSON.stringify(KIND_KEYS.map((k) => v[k]));
  kinds ??= [...new Map(answer.veins.map((v) => [key(v), Object.fromEntries(KIND_KEYS.map((k) => [k, v[k]]))])).values()];
  const index = new Map(kinds.map((k, i) => [key(k), i]));
  const { veins, ...rest } = answer;
  const head = new TextEncoder().encode(JSON.stringify({ kinds, ...rest }));
  const n = veins.length;
  const columns = [0, 1, 2, 3].map(() => new Uint8Array(n));
  const escapes = [[], [], [], []];
  const put = (c, i, v) => {
    if (escapeAll || v >= 255) {
      columns[c][i] = 255;
      escapes[c].push(v);
    } else {
      columns[c][i] = v;
    }
  };
  veins.forEach((v, i) => {
    const before = i > 0 ? veins[i - 1] : { world_x: 0, world_y: 0, world_z: 0 };
    put(0, i, index.get(key(v)));
    put(1, i, step(before.world_x, v.world_x));
    put(2, i, step(before.world_y, v.world_y));
    put(3, i, step(before.world_z, v.world_z));
  });
  const escaped = escapes.reduce((a, e) => a + e.length, 0);
  const bytes = new Uint8Array(32 + head.length + 4 * escaped + 4 * n);
  const view = new DataView(bytes.buffer);
  bytes.set(new TextEncoder().encode('VLMVEIN3'));
  view.setUint32(8, head.length, true);
  view.setUint32(12, n, true);
  escapes.forEach((e, c) => view.setUint32(16 + 4 * c, e.length, true));
  bytes.set(head, 32);
  let at = 32 + head.length;
  for (const e of escapes) {
    for (const v of e) {
      view.setUint32(at, v, true);
      at += 4;
    }
  }
  for (const column of columns) {
    bytes.set(column, at);
    at += n;
  }
  return bytes;
}

/** Where an encoded answer's escaped values of column c (0 kind, 1 to 3 x, y, z) and its columns begin. */
export function layoutOf(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const n = view.getUint32(12, true);
  const escaped = [16, 20, 24, 28].map((at) => view.getUint32(at, true));
  const escapesAt = [32 + view.getUint32(8, true)];
  for (const e of escaped) escapesAt.push(escapesAt[escapesAt.length - 1] + 4 * e);
  return { n, escaped, escapesAt, columnsAt: escapesAt[4] };
}
