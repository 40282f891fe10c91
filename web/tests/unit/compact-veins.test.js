import { describe, it, expect } from 'vitest';
import { readCompactVeins, compactVeinsValue, CompactVeinsReader, MalformedAnswer, ELSEWHERE, arraysAhead } from '../../src/lib/compact-veins.js';
import { buildVeinGrid } from '../../src/views/ores/ores.js';
import { mulberry32 } from './seeded.js';
import { encode, layoutOf } from './compact-bytes.js';

const rest = {
  vein_summary: [{ ore_name: 'Iron', vein_count: 2, remaining_blocks: 5, estimated_ore: 7.5 }],
  world_seed: -3,
  stats: { clusters_scanned: 0, veins_accepted: 9 },
  elapsed_ms: 41,
};

// A seeded prediction: ores in no fixed order, one ore under two kinds with other drops
// (its first vein decides its drops), sizes beyond 16 bits, positions either side of 0.
function prediction(n, seed = 7) {
  const rnd = mulberry32(seed);
  const kinds = [
    { ore_name: 'Iron', is_touched: false, total_blocks: 30, remaining_blocks: 30, min_drop: 1, max_drop: 3 },
    { ore_name: 'Iron', is_touched: false, total_blocks: 70000, remaining_blocks: 70000, min_drop: 2, max_drop: 70001 },
    { ore_name: 'Ice', is_touched: false, total_blocks: 8, remaining_blocks: 8, min_drop: 1, max_drop: 1 },
    { ore_name: 'Gold "x"', is_touched: false, total_blocks: 0, remaining_blocks: 0, min_drop: 0, max_drop: 0 },
  ];
  const veins = Array.from({ length: n }, (_, i) => ({
    world_x: Math.floor((rnd() - 0.5) * 5000),
    world_y: Math.floor(rnd() * 400) - 50,
    world_z: Math.floor((rnd() - 0.5) * 5000),
    is_surface: rnd() < 0.4,
    ...kinds[i < 3 ? 2 - i : Math.floor(rnd() * kinds.length)],
  }));
  // Keys in the JSON's order.
  const ordered = veins.map((v) => ({
    world_x: v.world_x,
    world_y: v.world_y,
    world_z: v.world_z,
    ore_name: v.ore_name,
    is_surface: v.is_surface,
    is_touched: v.is_touched,
    total_blocks: v.total_blocks,
    remaining_blocks: v.remaining_blocks,
    min_drop: v.min_drop,
    max_drop: v.max_drop,
  }));
  return { answer: { veins: ordered, ...rest }, kinds };
}

describe('the compact form of the predicted veins', () => {
  it('reads back to the JSON records, and builds the grid the records build', () => {
    const { answer, kinds } = prediction(3000);
    // The kinds in their own order, one of them used by no vein: the ore table still
    // follows the veins.
    const unused = { ore_name: 'Nowhere', is_surface: false, is_touched: true, total_blocks: 1, remaining_blocks: 1, min_drop: 1, max_drop: 1 };
    const withFlags = kinds.flatMap((k) => [false, true].map((is_surface) => ({ ...k, is_surface })));
    const bytes = encode(answer, [unused, ...withFlags.reverse()]);
    // A byte per column and vein, and the steps that do not fit one escaped (most of
    // these: the veins lie anywhere, not cluster by cluster).
    const { escaped, columnsAt } = layoutOf(bytes);
    expect(escaped[0]).toBe(0);
    expect(escaped[1]).toBeGreaterThan(2000);
    expect(bytes.length).toBe(columnsAt + 4 * 3000);

    const raw = readCompactVeins(bytes);
    const records = Array.from({ length: raw.n }, (_, i) => ({ world_x: raw.x[i], world_y: raw.y[i], world_z: raw.z[i], ...raw.kinds[raw.kind[i]] }));
    expect(records).toEqual(answer.veins);

    const { value } = compactVeinsValue(bytes);
    expect(Object.keys(value)).toEqual(['veins', 'vein_summary', 'world_seed', 'stats', 'elapsed_ms']);
    expect({ ...value, veins: undefined }).toEqual({ ...answer, veins: undefined });
    expect(value.veins.length).toBe(3000);
    expect(value.veins.oreNames).toEqual(['Ice', 'Iron', 'Gold "x"']);
    const fromJson = buildVeinGrid(answer.veins, 4096);
    expect(buildVeinGrid(value.veins, 4096)).toEqual(fromJson);
    // Iron's drops are its first vein's (kept modulo 2^16), not its first kind's.
    expect([...fromJson.oreMin, ...fromJson.oreMax]).toEqual([1, 2, 0, 1, 70001 % 65536, 0]);
    expect(fromJson.kindRemaining).toContain(65535);
  });

  it('builds the same, however the bytes are cut and whatever length is announced', () => {
    const { answer } = prediction(500);
    const bytes = encode(answer);
    const want = buildVeinGrid(answer.veins, 4096);
    // With the world's size the reader also indexes the veins by their cells as their
    // positions come (the grid then takes that index); told the number of veins, it makes
    // their arrays before the bytes come; told a wrong number, it makes them again.
    for (const [cut, length, told] of [
      [1, bytes.length, {}],
      [7, 0, {}],
      [333, bytes.length, {}],
      [bytes.length, 0, {}],
      [4096, 0, {}],
      [1, bytes.length, { worldSize: 4096, veins: 500 }],
      [333, 0, { worldSize: 4096, veins: 500 }],
      [bytes.length, bytes.length, { worldSize: 4096 }],
      [29, bytes.length, { worldSize: 4096, veins: 499 }],
    ]) {
      const reader = new CompactVeinsReader({ length, ...told });
      for (let at = 0; at < bytes.length; at += cut) {
        reader.add(bytes.subarray(at, at + cut));
        reader.feed();
      }
      const { value } = reader.finish();
      expect(buildVeinGrid(value.veins, 4096), `cut ${cut}, length ${length}, ${JSON.stringify(told)}`).toEqual(want);
      expect(value.veins.cells !== undefined).toBe(told.worldSize !== undefined);
      expect(value.world_seed).toBe(-3);
    }
    // A length announced that the answer does not have is refused as soon as the header is in.
    const short = new CompactVeinsReader({ length: bytes.length + 1 });
    short.add(bytes.subarray(0, 32));
    short.feed();
    short.add(bytes.subarray(32));
    expect(() => short.finish()).toThrow(/where 500 veins take/);
  });

  it('builds into the arrays made for it elsewhere when they come, and into its own when they do not', () => {
    const n = 500;
    const { answer } = prediction(n);
    const bytes = encode(answer);
    const { columnsAt } = layoutOf(bytes);
    const want = buildVeinGrid(answer.veins, 4096);
    const zColumn = columnsAt + 3 * n;
    // When each array is given, as a byte count reached (Infinity: after the last byte, just
    // before the finish; null: never), and what is given.
    const made = () => Object.fromEntries(arraysAhead(n));
    for (const [label, when, arrays, used, told] of [
      ['before any byte', { z: 0, cellIdx: 0 }, made, true, n],
      ['the cells first, z once its column has begun', { cellIdx: 40, z: zColumn + 100 }, made, true, n],
      ['after the last byte', { z: Infinity, cellIdx: Infinity }, made, true, n],
      ['never', { z: null, cellIdx: null }, made, false, n],
      ['of a length other than told', { z: 0, cellIdx: 0 }, () => Object.fromEntries(arraysAhead(n - 1)), false, n],
      ['of another kind', { z: 0, cellIdx: 0 }, () => ({ z: new Int32Array(n), cellIdx: new Int32Array(n) }), false, n],
      ['for another count than the answer holds', { z: 0, cellIdx: 0 }, () => Object.fromEntries(arraysAhead(n + 1)), false, n + 1],
    ]) {
      const given = arrays();
      const reader = new CompactVeinsReader({ length: bytes.length, worldSize: 4096, veins: told, elsewhere: ELSEWHERE });
      const giveDue = (at) => {
        for (const name of ELSEWHERE) {
          if (when[name] !== null && when[name] !== undefined && when[name] <= at && given[name]) {
            reader.give(name, given[name]);
            reader.feed();
            when[name] = null;
          }
        }
      };
      for (let at = 0; at < bytes.length; at += 97) {
        giveDue(at);
        reader.add(bytes.subarray(at, at + 97));
        reader.feed();
      }
      giveDue(Infinity);
      const { value, transfer } = reader.finish();
      expect(buildVeinGrid(value.veins, 4096), label).toEqual(want);
      expect(value.veins.z === given.z, label).toBe(used);
      expect(value.veins.cells.cellIdx === given.cellIdx, label).toBe(used);
      expect(new Set(transfer).size, label).toBe(transfer.length);
    }
  });

  it('sums the steps of x, y and z modulo 2^32, escaped or not', () => {
    // Steps across the whole 32-bit range, each way, and none at all.
    const at = [0, 2147483647, -2147483648, -1, 1, 1, 0, -2147483648, 2147483647, 5];
    const veins = at.map((v, i) => ({ ...prediction(1).answer.veins[0], world_x: v, world_z: at[at.length - 1 - i], world_y: -v >> 16 }));
    const answer = { veins, ...rest };
    for (const escapeAll of [false, true]) {
      const bytes = encode(answer, null, { escapeAll });
      const raw = readCompactVeins(bytes);
      expect([...raw.x]).toEqual(at);
      expect([...raw.z]).toEqual([...at].reverse());
      expect([...raw.y]).toEqual(at.map((v) => -v >> 16));
      // The grid's 32-bit floats hold the sums as the JSON's numbers become them.
      expect(buildVeinGrid(compactVeinsValue(bytes, { worldSize: 4096 }).value.veins, 4096)).toEqual(buildVeinGrid(veins, 4096));
    }
    // Small steps fit in a byte: 2d for d >= 0, -2d - 1 below; 254 is the largest byte
    // that is a value, and 255 itself is escaped.
    const near = [3, 2, 66, 4, 0, -60, 67, -61].map((v) => ({ ...veins[0], world_x: v, world_z: 0 - v, world_y: 0 }));
    const small = encode({ veins: near, ...rest });
    const { escaped, escapesAt, columnsAt } = layoutOf(small);
    expect([...small.subarray(columnsAt + 8, columnsAt + 16)]).toEqual([6, 1, 128, 123, 7, 119, 254, 255]);
    expect(escaped).toEqual([0, 1, 0, 1]);
    expect(new DataView(small.buffer).getUint32(escapesAt[1], true)).toBe(255);
    expect(new DataView(small.buffer).getUint32(escapesAt[3], true)).toBe(256);
    expect(buildVeinGrid(compactVeinsValue(small, { worldSize: 4096 }).value.veins, 4096)).toEqual(buildVeinGrid(near, 4096));
  });

  it('keeps positions in 16 bits and kinds in a byte while they fit, and widens alike with the JSON beyond', () => {
    const { answer } = prediction(2000, 11);
    const cases = [
      ['as they are', answer.veins, 'Int16Array', 'Int16Array', 'Uint8Array'],
      // A height beyond 16 bits halfway through: that column alone becomes floats.
      ['a height of 40000', answer.veins.map((v, i) => (i === 1000 ? { ...v, world_y: 40000 } : v)), 'Int16Array', 'Float32Array', 'Uint8Array'],
      ['an x of -32769 last', answer.veins.map((v, i) => (i === 1999 ? { ...v, world_x: -32769 } : v)), 'Float32Array', 'Int16Array', 'Uint8Array'],
      // 300 sizes: more kinds than a byte numbers.
      ['300 kinds', answer.veins.map((v, i) => ({ ...v, remaining_blocks: i % 300 })), 'Int16Array', 'Int16Array', 'Uint16Array'],
      // 300 kinds of the answer that differ only in what the view does not read: one kind each of the grid's.
      ['300 totals', answer.veins.map((v, i) => ({ ...v, total_blocks: i % 300 })), 'Int16Array', 'Int16Array', 'Uint8Array'],
    ];
    for (const [what, veins, xType, yType, kindType] of cases) {
      const fromJson = buildVeinGrid(veins, 4096);
      const fromCompact = buildVeinGrid(compactVeinsValue(encode({ ...answer, veins }), { worldSize: 4096 }).value.veins, 4096);
      const types = (g) => [g.x, g.z, g.y, g.kind].map((a) => a.constructor.name);
      expect(types(fromJson), what).toEqual([xType, 'Int16Array', yType, kindType]);
      expect(types(fromCompact), what).toEqual(types(fromJson));
      expect(fromCompact, what).toEqual(fromJson);
      expect(Array.from(fromJson.y), what).toEqual(veins.map((v) => v.world_y));
      expect(Array.from(fromJson.kind, (k) => fromJson.kindRemaining[k]), what).toEqual(veins.map((v) => Math.min(65535, v.remaining_blocks)));
    }
  });

  it('hands over arrays of their own, none of them the bytes', () => {
    const { answer } = prediction(50);
    const bytes = encode(answer);
    const { value, transfer } = compactVeinsValue(bytes);
    expect(new Set(transfer).size).toBe(9);
    expect(transfer).not.toContain(bytes.buffer);
    const moved = structuredClone(value, { transfer });
    expect(buildVeinGrid(moved.veins, 4096)).toEqual(buildVeinGrid(answer.veins, 4096));
    expect(value.veins.x.length).toBe(0); // detached: moved, not copied
  });

  it('reads an answer without veins, and one whose bytes lie anywhere inside a larger buffer', () => {
    const empty = compactVeinsValue(encode({ veins: [], ...rest })).value;
    expect(empty.veins.length).toBe(0);
    expect(buildVeinGrid(empty.veins, 4096)).toBe(null);
    const bytes = encode(prediction(10).answer);
    const inside = new Uint8Array(bytes.length + 8);
    inside.set(bytes, 3);
    expect(buildVeinGrid(compactVeinsValue(inside.subarray(3, 3 + bytes.length)).value.veins, 4096)).toEqual(
      buildVeinGrid(prediction(10).answer.veins, 4096),
    );
  });

  it('keeps a head member named __proto__ as a member', () => {
    const bytes = encode({ veins: [], ['__proto__']: { polluted: true }, world_seed: 1 });
    const { value } = compactVeinsValue(bytes);
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
    expect(Object.hasOwn(value, '__proto__')).toBe(true);
    expect({}.polluted).toBe(undefined);
  });

  it('refuses malformed bytes with the reason, before any view is built over them', () => {
    const { answer } = prediction(20);
    const good = encode(answer);
    const { escaped, escapesAt, columnsAt } = layoutOf(good);
    const kindCount = JSON.parse(new TextDecoder().decode(good.subarray(32, escapesAt[0]))).kinds.length;
    const withHead = (text) => Uint8Array.from([...good.subarray(0, 8), ...u32(text.length), ...u32(0), ...u32(0), ...u32(0), ...u32(0), ...u32(0), ...text]);
    // Every value escaped: the kinds' own escaped values are then in the list.
    const allEscaped = encode(answer, null, { escapeAll: true });
    const escapedAt = layoutOf(allEscaped).escapesAt;
    const editAll = (f) => {
      const b = allEscaped.slice();
      f(b, new DataView(b.buffer));
      return b;
    };
    // x's first step that fits a byte, and its first escaped one.
    const xColumn = good.subarray(columnsAt + 20, columnsAt + 40);
    const small = xColumn.findIndex((b) => b !== 255);
    expect(small).toBeGreaterThanOrEqual(0);
    expect(escaped[1]).toBeGreaterThan(0);
    const u32 = (v) => [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, v >>> 24];
    const headOf = (obj) => new TextEncoder().encode(JSON.stringify(obj));
    const edit = (f) => {
      const b = good.slice();
      f(b, new DataView(b.buffer));
      return b;
    };
    const kind = { ore_name: 'Iron', is_surface: true, is_touched: false, total_blocks: 1, remaining_blocks: 1, min_drop: 1, max_drop: 1 };
    const cases = [
      ['too short', good.subarray(0, 19), /too short for the header/],
      ['more escaped values than veins', edit((b, v) => v.setUint32(24, 21, true)), /the world_y column escapes 21 values of 20 veins/],
      ['the magic of an older form', edit((b) => (b[7] = 0x32)), /not the compact form of veins/],
      ['a head past the end', edit((b, v) => v.setUint32(8, good.length, true)), /runs past the end/],
      ['a vein count the length does not hold', edit((b, v) => v.setUint32(12, 21, true)), /where 21 veins take/],
      ['a byte cut off', good.subarray(0, good.length - 1), /veins take/],
      ['a byte too many', new Uint8Array([...good, 0]), /veins take/],
      ['a head that is not JSON', withHead(new TextEncoder().encode('{"kinds":[')), /the head is not JSON/],
      ['a head that is not UTF-8', withHead(new Uint8Array([0x22, 0xff, 0x22])), /the head is not JSON/],
      ['a head that is a list', withHead(headOf([])), /the head is not an object/],
      ['no kinds', withHead(headOf({ vein_summary: [] })), /the head has no kinds/],
      ['a kind that is not an object', withHead(headOf({ kinds: [7] })), /kind 0 is not an object/],
      ['a kind without a name', withHead(headOf({ kinds: [{ ...kind, ore_name: 5 }] })), /kind 0 has no ore name/],
      ['a kind without its touched flag', withHead(headOf({ kinds: [{ ...kind, is_touched: 0 }] })), /kind 0 has no touched flag/],
      ['a kind without its surface flag', withHead(headOf({ kinds: [{ ...kind, is_surface: null }] })), /kind 0 has no surface flag/],
      ['a negative count', withHead(headOf({ kinds: [kind, { ...kind, remaining_blocks: -1 }] })), /kind 1 has no remaining_blocks/],
      ['a count beyond 32 bits', withHead(headOf({ kinds: [{ ...kind, max_drop: 2 ** 32 }] })), /kind 0 has no max_drop/],
      ['a fractional count', withHead(headOf({ kinds: [{ ...kind, total_blocks: 1.5 }] })), /kind 0 has no total_blocks/],
      ['a vein of the kind just past the list', edit((b) => (b[columnsAt + 7] = kindCount)), new RegExp(`vein 7 is of kind ${kindCount}, of ${kindCount}$`)],
      ['a kind far beyond the list', editAll((b, v) => v.setUint32(escapedAt[0] + 4 * 3, 2 ** 24 + 7, true)), /vein 3 is of kind 16777223, of \d$/],
      // An escape marked where the value was given, and one given but never marked.
      ['an escape past the values listed', edit((b) => (b[columnsAt + 20 + small] = 255)), /escapes a world_x value past the \d+ there are/],
      ['an escaped value no vein marks', edit((b) => (b[columnsAt + 20 + xColumn.indexOf(255)] = 0)), /the world_x column escapes \d+ values but marks \d+/],
      ['not bytes at all', 'VLMVEIN3', /not bytes/],
    ];
    for (const [what, bytes, reason] of cases) {
      let caught;
      try {
        compactVeinsValue(bytes);
      } catch (e) {
        caught = e;
      }
      expect(caught, what).toBeInstanceOf(MalformedAnswer);
      expect(caught.message, what).toMatch(reason);
    }
    expect(compactVeinsValue(good).value.veins.length).toBe(20);
  });
});
