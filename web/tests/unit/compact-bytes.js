// Compact answers of the predicted veins made by the tests, laid out as the native side
// lays them (lib/compact-veins.js describes the layout).

const KIND_KEYS = ['ore_name', 'is_touched', 'total_blocks', 'remaining_blocks', 'min_drop', 'max_drop'];

/**
 * The compact bytes of an answer, laid out as the native side lays them: `kinds` as
 * given (every vein's own among them), else the distinct ones in order of appearance.
 */
export function encode(answer, kinds = null) {
  const key = (v) => JSON.stringify(KIND_KEYS.map((k) => v[k]));
  kinds ??= [...new Map(answer.veins.map((v) => [key(v), Object.fromEntries(KIND_KEYS.map((k) => [k, v[k]]))])).values()];
  const index = new Map(kinds.map((k, i) => [key(k), i]));
  const { veins, ...rest } = answer;
  const head = new TextEncoder().encode(JSON.stringify({ kinds, ...rest }));
  const n = veins.length;
  const at = (16 + head.length + 3) & ~3;
  const bytes = new Uint8Array(at + 15 * n);
  bytes.set(new TextEncoder().encode('VLMVEIN1'));
  const view = new DataView(bytes.buffer);
  view.setUint32(8, head.length, true);
  view.setUint32(12, n, true);
  bytes.set(head, 16);
  veins.forEach((v, i) => {
    view.setInt32(at + 4 * i, v.world_x, true);
    view.setInt32(at + 4 * n + 4 * i, v.world_y, true);
    view.setInt32(at + 8 * n + 4 * i, v.world_z, true);
    view.setUint16(at + 12 * n + 2 * i, index.get(key(v)), true);
    bytes[at + 14 * n + i] = v.is_surface ? 1 : 0;
  });
  return bytes;
}

