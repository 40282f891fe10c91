// Compact answers of the predicted veins made by the tests, laid out as the native side
// lays them (lib/compact-veins.js describes the layout).

const KIND_KEYS = ['ore_name', 'is_surface', 'is_touched', 'total_blocks', 'remaining_blocks', 'min_drop', 'max_drop'];

/**
 * The compact bytes of an answer, laid out as the native side lays them: `kinds` as
 * given (every vein's own among them), else the distinct ones in order of appearance;
 * the columns as wide as `widths` (of the kind, x, y and z) says, else 4 bytes each.
 */
export function encode(answer, kinds = null, widths = [4, 4, 4, 4]) {
  const key = (v) => JSON.stringify(KIND_KEYS.map((k) => v[k]));
  kinds ??= [...new Map(answer.veins.map((v) => [key(v), Object.fromEntries(KIND_KEYS.map((k) => [k, v[k]]))])).values()];
  const index = new Map(kinds.map((k, i) => [key(k), i]));
  const { veins, ...rest } = answer;
  const head = new TextEncoder().encode(JSON.stringify({ kinds, ...rest }));
  const n = veins.length;
  const at = 20 + head.length;
  const bytes = new Uint8Array(at + widths.reduce((a, w) => a + w, 0) * n);
  bytes.set(new TextEncoder().encode('VLMVEIN1'));
  const view = new DataView(bytes.buffer);
  view.setUint32(8, head.length, true);
  view.setUint32(12, n, true);
  bytes.set(widths, 16);
  bytes.set(head, 20);
  // Each column as its byte planes, the lowest byte first.
  const firsts = widths.map((_, c) => widths.slice(0, c).reduce((a, w) => a + w, 0));
  const put = (c, i, v) => {
    for (let b = 0; b < widths[c]; b++) bytes[at + (firsts[c] + b) * n + i] = (v >>> (8 * b)) & 255;
  };
  veins.forEach((v, i) => {
    put(0, i, index.get(key(v)));
    put(1, i, v.world_x);
    put(2, i, v.world_y);
    put(3, i, v.world_z);
  });
  return bytes;
}
