import { describe, it, expect, vi } from 'vitest';
import { readFile } from 'node:fs/promises';
import { readCompactVeins, compactVeinsValue, CompactVeinsReader, MalformedAnswer, ELSEWHERE, arraysAhead, MOST_VEINS } from '../../src/lib/veins/compact-veins.js';
import { buildVeinGrid } from '../../src/views/ores/ores.js';
import { veinCells } from '../../src/lib/veins/vein-cells.js';
import { mulberry32 } from './seeded.js';
import { encode, layoutOf } from './compact-bytes.js';
import { compactBytes, varint, zigzag } from '../../src/lib/veins/veins-practice.js';

const rest = {
  vein_summary: [{ ore_name: 'Iron', vein_count: 2, remaining_blocks: 5, estimated_ore: 7.5 }],
  world_seed: -3,
  stats: { clusters_scanned: 0, veins_accepted: 9 },
  elapsed_ms: 41,
};

// A seeded prediction, cluster by cluster as the game makes it: clusters of one of five
// patterns (kinds and offsets from 0 to 32) at origins 32 apart, and after them veins
// anywhere, each a cluster of its own. Ores in no fixed order, one ore under two kinds
// with other drops (its first vein decides its drops), sizes beyond 16 bits, positions
// either side of 0. `origins` holds each vein's cluster origin.
function prediction(n, seed = 7) {
  const rnd = mulberry32(seed);
  const kinds = [
    { ore_name: 'Iron', is_touched: false, total_blocks: 30, remaining_blocks: 30, min_drop: 1, max_drop: 3 },
    { ore_name: 'Iron', is_touched: false, total_blocks: 70000, remaining_blocks: 70000, min_drop: 2, max_drop: 70001 },
    { ore_name: 'Ice', is_touched: false, total_blocks: 8, remaining_blocks: 8, min_drop: 1, max_drop: 1 },
    { ore_name: 'Gold "x"', is_touched: false, total_blocks: 0, remaining_blocks: 0, min_drop: 0, max_drop: 0 },
  ];
  const patterns = Array.from({ length: 5 }, (_, q) =>
    Array.from({ length: [3, 6, 11, 1, 8][q] }, (_, k) => ({
      ...kinds[q === 0 && k < 3 ? 2 - k : Math.floor(rnd() * kinds.length)],
      is_surface: rnd() < 0.4,
      offset: [0, 1, 2].map(() => Math.floor(rnd() * 33)),
    })),
  );
  const veins = [];
  const origins = [];
  while (veins.length < n) {
    const scattered = veins.length > n * 0.8;
    const origin = scattered
      ? [Math.floor((rnd() - 0.5) * 5000), Math.floor(rnd() * 400) - 50, Math.floor((rnd() - 0.5) * 5000)]
      : [32 * Math.floor((rnd() - 0.5) * 150), 32 * Math.floor(rnd() * 12) - 64, 32 * Math.floor((rnd() - 0.5) * 150)];
    const pattern = scattered ? [{ ...patterns[1][0], offset: [0, 0, 0] }] : patterns[veins.length === 0 ? 0 : Math.floor(rnd() * patterns.length)];
    for (const { offset, ...k } of pattern.slice(0, n - veins.length)) {
      // Keys in the JSON's order.
      veins.push({
        world_x: origin[0] + offset[0],
        world_y: origin[1] + offset[1],
        world_z: origin[2] + offset[2],
        ore_name: k.ore_name,
        is_surface: k.is_surface,
        is_touched: k.is_touched,
        total_blocks: k.total_blocks,
        remaining_blocks: k.remaining_blocks,
        min_drop: k.min_drop,
        max_drop: k.max_drop,
      });
      origins.push(origin);
    }
  }
  return { answer: { veins, ...rest }, kinds, origin: (v, i) => origins[i] };
}

const TYPED_ARRAYS = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array, Float32Array, Float64Array, BigInt64Array, BigUint64Array];

// Runs `body(reader, watch)` with every typed array's constructor wrapped: `watch.largest`
// is the most bytes any one of them was asked for (a copy of a list or another array
// counted by its length, a view over a buffer not at all), and one asked for beyond
// `watch.limit` (64 MiB unless set) is refused before it is made, so that a reader
// sizing an array from a count it did not check fails here without taking the memory.
// `reader` is the reader's module loaded afresh under the wrapped constructors, so that
// those it keeps are the wrapped ones too.
async function watchingArrays(body) {
  const watch = { limit: 2 ** 26, largest: 0 };
  for (const T of TYPED_ARRAYS) {
    globalThis[T.name] = new Proxy(T, {
      construct(target, args, newTarget) {
        const [first] = args;
        const length = typeof first === 'number' ? first : first instanceof ArrayBuffer ? 0 : (first?.length ?? 0);
        const bytes = length * target.BYTES_PER_ELEMENT;
        watch.largest = Math.max(watch.largest, bytes);
        if (bytes > watch.limit) throw new RangeError(`${bytes} bytes asked for a ${target.name}`);
        return Reflect.construct(target, args, newTarget);
      },
    });
  }
  try {
    vi.resetModules();
    return await body(await import('../../src/lib/veins/compact-veins.js'), watch);
  } finally {
    for (const T of TYPED_ARRAYS) globalThis[T.name] = T;
  }
}

describe('the compact form of the predicted veins', () => {
  it('reads back to the JSON records, and builds the grid the records build', () => {
    const { answer, kinds, origin } = prediction(3000);
    // The kinds in their own order, one of them used by no vein: the ore table still
    // follows the veins.
    const unused = { ore_name: 'Nowhere', is_surface: false, is_touched: true, total_blocks: 1, remaining_blocks: 1, min_drop: 1, max_drop: 1 };
    const withFlags = kinds.flatMap((k) => [false, true].map((is_surface) => ({ ...k, is_surface })));
    const bytes = encode(answer, [unused, ...withFlags.reverse()], { origin });
    // The clusters share five patterns, and the scattered veins, each at its origin, one more.
    const layout = layoutOf(bytes);
    expect(layout.runs).toBeGreaterThan(700);
    expect(layout.patterns).toBe(6);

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
    // Told the cells' counts of the world, the reader places the veins by their cells as the
    // grid indexes them, clusters across the cells' edges too; counted for another world
    // than the page's, or not at all, the veins are left for the grid to index.
    expect(compactVeinsValue(bytes, { worldSize: 4096 }).value.veins.cells).toBe(undefined);
    for (const worldSize of [4096, 1000]) {
      const counted = encode(answer, null, { origin, worldSize });
      expect(compactVeinsValue(counted, { worldSize }).value.veins.cells).toEqual(veinCells(fromJson.x, fromJson.z, worldSize));
      expect(compactVeinsValue(counted, { worldSize: 2048 }).value.veins.cells).toBe(undefined);
      expect(buildVeinGrid(compactVeinsValue(counted, { worldSize }).value.veins, worldSize)).toEqual(buildVeinGrid(answer.veins, worldSize));
    }
  });

  it('builds the same, however the bytes are cut and whatever length is announced', () => {
    const { answer } = prediction(500);
    const bytes = encode(answer, null, { worldSize: 4096 });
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
    short.add(bytes.subarray(0, 36));
    short.feed();
    short.add(bytes.subarray(36));
    expect(() => short.finish()).toThrow(`${bytes.length + 1} bytes where the header tells ${bytes.length}`);
  });

  it('builds into the arrays made for it elsewhere when they come, and into its own when they do not', () => {
    const n = 500;
    const { answer } = prediction(n);
    const bytes = encode(answer, null, { worldSize: 4096 });
    const { runsAt } = layoutOf(bytes);
    const want = buildVeinGrid(answer.veins, 4096);
    // When each array is given, as a byte count reached (Infinity: after the last byte, just
    // before the finish; null: never), and what is given.
    const made = () => Object.fromEntries(arraysAhead(n));
    for (const [label, when, arrays, used, told] of [
      ['before any byte', { z: 0, cellIdx: 0 }, made, true, n],
      ['the cells first, z once the runs have begun', { cellIdx: 40, z: runsAt + 100 }, made, true, n],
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

  it('adds origins and offsets modulo 2^32, wherever the origins lie', () => {
    const at = [0, 2147483647, -2147483648, -1, 1, 1, 0, -2147483648, 2147483647, 5];
    const veins = at.map((v, i) => ({ ...prediction(1).answer.veins[0], world_x: v, world_z: at[at.length - 1 - i], world_y: -v >> 16 }));
    const answer = { veins, ...rest };
    // Origins far from the veins, steps from one to the next across the whole 32-bit
    // range; and one origin for all, whose offsets are the positions.
    for (const origin of [(v, i) => [at[(i + 3) % at.length], -at[i], i % 2 ? -2147483648 : 2147483647], () => [0, 0, 0], () => [-7, 2147483647, 12]]) {
      const bytes = encode(answer, null, { origin, worldSize: 4096 });
      const raw = readCompactVeins(bytes);
      expect([...raw.x]).toEqual(at);
      expect([...raw.z]).toEqual([...at].reverse());
      expect([...raw.y]).toEqual(at.map((v) => -v >> 16));
      // The grid's 32-bit floats hold the sums as the JSON's numbers become them.
      expect(buildVeinGrid(compactVeinsValue(bytes, { worldSize: 4096 }).value.veins, 4096)).toEqual(buildVeinGrid(veins, 4096));
    }
    // The numbers as the native side writes them: seven bits a byte, lowest first, signed
    // ones as 2d for d >= 0 and -2d - 1 below.
    const one = encode({ veins: [{ ...veins[0], world_x: 3, world_y: -2, world_z: 300 }, { ...veins[0], world_x: 3, world_y: 64, world_z: 44 }], ...rest }, null, {
      origin: (v, i) => [0, 0, i ? -256 : 256],
    });
    const { tableAt, runsAt, patterns, runs } = layoutOf(one);
    expect([patterns, runs]).toEqual([2, 2]);
    expect([...one.subarray(tableAt, runsAt)]).toEqual([1, 0, 6, 3, 88, 1, 0, 6, 128, 1, 216, 4]);
    expect([...one.subarray(runsAt)]).toEqual([0, 0, 0, 128, 4, 1, 0, 0, 255, 7]);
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
      const fromCompact = buildVeinGrid(compactVeinsValue(encode({ ...answer, veins }, null, { worldSize: 4096 }), { worldSize: 4096 }).value.veins, 4096);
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
    const { answer, origin } = prediction(20);
    const good = encode(answer, null, { origin });
    const { head, n, patterns, entries, runs, runBytes, tableAt, runsAt } = layoutOf(good);
    expect(tableAt).toBe(40 + head);
    const kindCount = JSON.parse(new TextDecoder().decode(good.subarray(40, tableAt))).kinds.length;
    expect(kindCount).toBeLessThan(128);
    expect(patterns).toBeLessThan(128);
    const u32 = (v) => [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, v >>> 24];
    const withHead = (text) => Uint8Array.from([...good.subarray(0, 8), ...u32(text.length), ...[0, 0, 0, 0, 0, 0, 0].flatMap(u32), ...text]);
    const headOf = (obj) => new TextEncoder().encode(JSON.stringify(obj));
    const edit = (f, from = good) => {
      const b = from.slice();
      f(b, new DataView(b.buffer));
      return b;
    };
    const field = (k, v, from = good) => edit((b, view) => view.setUint32(8 + 4 * k, v, true), from);
    // The same veins at one origin: their offsets take two bytes, so that the patterns'
    // bytes could hold more entries than they do.
    const wide = encode(answer, null, { origin: () => [0, 0, 0] });
    const w = layoutOf(wide);
    expect(w.table).toBeGreaterThan(w.patterns + 4 * (w.entries + 1));
    // With the cells of the world counted, and those counts changed.
    const withCells = encode(answer, null, { origin, worldSize: 4096 });
    const counted = (change) => {
      const b = withCells.slice();
      const view = new DataView(b.buffer);
      const { cellsAt } = layoutOf(b);
      const c = Array.from({ length: 64 * 64 }, (_, k) => view.getUint32(cellsAt + 4 * k, true));
      expect(c[0]).toBe(0);
      change(c);
      c.forEach((v, k) => view.setUint32(cellsAt + 4 * k, v, true));
      return b;
    };
    const kind = { ore_name: 'Iron', is_surface: true, is_touched: false, total_blocks: 1, remaining_blocks: 1, min_drop: 1, max_drop: 1 };
    const cases = [
      ['too short', good.subarray(0, 39), /too short for the header/],
      ['the magic of an older form', edit((b) => (b[7] = 0x33)), /not the compact form of veins/],
      ['more patterns than entries', field(2, entries + 1), new RegExp(`${entries + 1} patterns of ${entries} entries`)],
      ['more runs than veins', field(4, n + 1), new RegExp(`${n + 1} runs of ${n} veins`)],
      ['a head past the end', field(0, good.length), /bytes where the header tells/],
      ['a byte cut off', good.subarray(0, good.length - 1), /bytes where the header tells/],
      ['a byte too many', new Uint8Array([...good, 0]), /bytes where the header tells/],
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
      ['cells that count a vein too many', counted((c) => c[1]++), new RegExp(`the cells count more than the ${n} veins told`)],
      // A count that the sum so far would wrap past 2^32 back below the veins told.
      ['cells that count 2^32 - 1 veins too many', counted((c) => (c[c.length - 1] += 2 ** 32 - 1)), new RegExp(`the cells count more than the ${n} veins told`)],
      ['cells that count a vein too few', counted((c) => c[c.findIndex((k) => k > 0)]--), new RegExp(`the cells count ${n - 1} veins, not ${n}`)],
      ['a vein counted in the wrong cell', counted((c) => (c[c.findIndex((k) => k > 0)]--, c[0]++)), /cell 0 holds 0 veins, not the 1 counted/],
      ['a pattern without entries', edit((b) => (b[tableAt] = 0)), /pattern 0 has no entries/],
      ['a vein of the kind just past the list', edit((b) => (b[tableAt + 1] = kindCount)), new RegExp(`pattern 0 has a vein of kind ${kindCount}, of ${kindCount}$`)],
      ['patterns of more entries than told', field(3, entries - 1), new RegExp(`more than the ${entries - 1} entries told`)],
      ['patterns of fewer entries than told', field(3, w.entries + 1, wide), new RegExp(`the patterns hold ${w.entries} entries, not ${w.entries + 1}`)],
      // The patterns' last byte taken for the runs'.
      ['patterns cut short', edit((b, v) => (v.setUint32(28, w.table - 1, true), v.setUint32(32, w.runBytes + 1, true)), wide), /the patterns end inside a number/],
      ['a run of the pattern just past the list', edit((b) => (b[runsAt] = patterns)), new RegExp(`run 0 is of pattern ${patterns}, of ${patterns}$`)],
      ['a number beyond 32 bits', edit((b) => b.set([255, 255, 255, 255, 127], runsAt)), /a number beyond 32 bits/],
      ['runs cut short', edit((b, v) => v.setUint32(32, runBytes - 1, true)).subarray(0, good.length - 1), new RegExp(`run ${runs - 1} is cut short`)],
      ['more runs than told', field(4, runs - 1), new RegExp(`more runs than the ${runs - 1} told`)],
      ['fewer runs than told', field(4, runs + 1), new RegExp(`the runs hold ${runs} runs of ${n} veins, not ${runs + 1} of ${n}`)],
      ['runs of more veins than told', field(1, n - 1), new RegExp(`the runs hold more than the ${n - 1} veins told`)],
      ['runs of fewer veins than told', field(1, n + 1), new RegExp(`the runs hold ${runs} runs of ${n} veins, not ${runs} of ${n + 1}`)],
      ['not bytes at all', 'VLMVEIN4', /not bytes/],
    ];
    expect(head).toBeGreaterThan(0);
    for (const [what, bytes, reason] of cases) {
      for (const read of [(b) => compactVeinsValue(b, { worldSize: 4096 }), readCompactVeins]) {
        let caught;
        try {
          read(bytes);
        } catch (e) {
          caught = e;
        }
        expect(caught, what).toBeInstanceOf(MalformedAnswer);
        expect(caught.message, what).toMatch(reason);
      }
    }
    expect(compactVeinsValue(good).value.veins.length).toBe(20);
  });
  it('holds at most the veins the native side writes in this form', async () => {
    // Beyond its bound the native side answers JSON; a page that refused less would refuse
    // real answers, one that allowed more would size arrays from a count never written.
    const header = await readFile(new URL('../../../app/src/compact_veins.h', import.meta.url), 'utf8');
    const [, shift] = header.match(/kMaxVeins = std::size_t\{1\} << (\d+);/) ?? [];
    expect(shift, 'kMaxVeins in app/src/compact_veins.h').toBeDefined();
    expect(MOST_VEINS).toBe(2 ** Number(shift));
  });

  it('refuses counts that their sections cannot hold before any array is made, in memory bounded by the bytes', async () => {
    const U32 = 2 ** 32 - 1;
    const kind = { ore_name: 'Iron', is_surface: false, is_touched: false, total_blocks: 1, remaining_blocks: 1, min_drop: 1, max_drop: 1 };
    const withKind = new TextEncoder().encode(JSON.stringify({ kinds: [kind] }));
    const numbers = (...values) => values.reduce((out, v) => (varint(out, v), out), []);
    // A pattern of m veins of kind 0 at offsets below 64, as its bytes (pushed one by
    // one: a pattern of tens of thousands is more than a call takes as arguments).
    const pattern = (m) => {
      const out = numbers(m);
      for (let k = 0; k < m; k++) for (const v of [0, zigzag(k % 64), 0, 0]) varint(out, v);
      return out;
    };
    const answer = (parts) => compactBytes({ head: withKind, n: 0, patterns: 0, entries: 0, runs: 0, table: [], runBytes: [], worldSize: 0, counts: [], ...parts });
    const sameRuns = (r) => Array.from({ length: r }, () => numbers(0, 0, 0, 0)).flat();
    const withField = (bytes, at, v) => (new DataView(bytes.buffer).setUint32(at, v, true), bytes);
    const cases = [
      ['2^32 - 1 veins in 52 bytes', answer({ head: new TextEncoder().encode('{"kinds":[]}'), n: U32 }), /^0 runs of patterns of at most 0 entries cannot hold 4294967295 veins$/],
      // The run's vein beyond 16 bits would widen a column of them all to floats.
      ['2^28 veins in one run of one vein', answer({ n: 2 ** 28, patterns: 1, entries: 1, runs: 1, table: pattern(1), runBytes: numbers(0, zigzag(40000), 0, 0) }), /^1 runs of patterns of at most 1 entries cannot hold 268435456 veins$/],
      ['2^31 veins in two runs of two patterns of three entries', answer({ n: 2 ** 31, patterns: 2, entries: 3, runs: 2, table: [...pattern(2), ...pattern(1)], runBytes: sameRuns(2) }), /^2 runs of patterns of at most 2 entries cannot hold 2147483648 veins$/],
      // Within what the entries allow (a pattern of 1999 and one of 1), beyond what the patterns read hold (two of 1000).
      ['runs of the longest pattern read twice over', answer({ n: 200 * 1999, patterns: 2, entries: 2000, runs: 200, table: [...pattern(1000), ...pattern(1000)], runBytes: sameRuns(200) }), /^200 runs of patterns of at most 1000 entries cannot hold 399800 veins$/],
      ['2^30 entries in the bytes of one', answer({ n: 1, patterns: 1, entries: 2 ** 30, runs: 1, table: pattern(1), runBytes: sameRuns(1) }), /^5 bytes cannot hold 1 patterns of 1073741824 entries$/],
      ['2^30 runs in the bytes of one', answer({ n: 2 ** 30, patterns: 1, entries: 1, runs: 2 ** 30, table: pattern(1), runBytes: sameRuns(1) }), /^4 bytes cannot hold 1073741824 runs$/],
      ['the cells of a world of 2^32 - 1 m', answer({ worldSize: U32 }), /bytes where the header tells/],
      // Counts that fit the sections the header tells, but the bytes end after the first run.
      ['runs told past the last byte', withField(answer({ n: 2 ** 24, patterns: 1, entries: 1, runs: 2 ** 24, table: pattern(1), runBytes: sameRuns(1) }), 32, 4 * 2 ** 24), /bytes where the header tells/],
      // Well formed by its layout, the runs repeating the pattern without a step: 65,535²
      // veins, 8.6 GB as a column of 16 bits, in half a megabyte.
      ['4,294,836,225 veins in 65,535 runs of one pattern of 65,535 entries', answer({ n: 65535 ** 2, patterns: 1, entries: 65535, runs: 65535, table: pattern(65535), runBytes: sameRuns(65535) }), /^4294836225 veins, more than the 67108864 the form holds$/, 524456],
      // Told the same by the reply, whose count the arrays made ahead are sized from.
      ['536,949,625 veins in 28,584 runs of one pattern of 28,584 entries, told by the reply', answer({ n: 536949625, patterns: 1, entries: 28584, runs: 28584, table: pattern(28584), runBytes: sameRuns(28584) }), /^536949625 veins, more than the 67108864 the form holds$/, 228848, /^the reply tells 536949625 veins, more than the 67108864 the form holds$/],
      // One vein past the most the native side writes in this form.
      ['2^26 + 1 veins', answer({ n: 2 ** 26 + 1, patterns: 1, entries: 8193, runs: 8192, table: pattern(8193), runBytes: sameRuns(8192) }), /^67108865 veins, more than the 67108864 the form holds$/, null, /^the reply tells 67108865 veins/],
    ];
    const most = answer({ n: 2 ** 26, patterns: 1, entries: 8193, runs: 8192, table: pattern(8193), runBytes: sameRuns(8192) });
    await watchingArrays(async (reader, watch) => {
      // A dense answer, 4096 veins in 64 runs of one pattern: the arrays made ahead for the
      // veins told are used, and seen here (the cells' index takes 4 bytes a vein).
      const dense = answer({ n: 64 * 64, patterns: 1, entries: 64, runs: 64, table: pattern(64), runBytes: sameRuns(64) });
      const told = new reader.CompactVeinsReader({ length: dense.length, worldSize: 4096, veins: 64 * 64, elsewhere: reader.ELSEWHERE });
      const given = Object.fromEntries(reader.arraysAhead(64 * 64));
      for (const [name, array] of Object.entries(given)) told.give(name, array);
      told.add(dense);
      expect(told.finish().value.veins.z).toBe(given.z);
      expect(watch.largest).toBeGreaterThanOrEqual(4 * 64 * 64);
      // A count told beside a length that cannot hold it makes no arrays ahead.
      watch.limit = 8 * dense.length;
      watch.largest = 0;
      new reader.CompactVeinsReader({ length: 52, worldSize: 4096, veins: U32, elsewhere: reader.ELSEWHERE });
      new reader.CompactVeinsReader({ length: dense.length, worldSize: 4096, veins: reader.mostVeins(dense.length) + 1 });
      expect(watch.largest).toBe(dense.length);
      // Nor does one beyond the most the form holds, whatever the length; the thread that
      // makes them ahead (arrays-worker.js) is asked only for what `mostVeins` allows, and
      // refuses more itself.
      watch.largest = 0;
      expect(reader.mostVeins(228848)).toBe(2 ** 26);
      expect(() => reader.arraysAhead(536949625)).toThrow(reader.MalformedAnswer);
      expect(watch.largest).toBe(0);

      // The most the native side writes in this form passes the count's bound: the arrays
      // for that many are asked for (and refused here, as beyond the watch's limit). A
      // refusal is no fault of the answer's: `feed`, which the builder's thread calls as
      // the bytes come, throws it as it is, to the thread's error path, where one kept for
      // `finish` would be told as a malformed answer.
      const fed = () => {
        const r = new reader.CompactVeinsReader({ length: most.length });
        r.add(most);
        r.feed();
      };
      for (const [read, asked] of [
        [() => reader.readCompactVeins(most), `${4 * 2 ** 26} bytes asked for a Int32Array`],
        [() => new reader.CompactVeinsReader({ length: most.length, veins: 2 ** 26 }), `${2 * 2 ** 26} bytes asked for a Int16Array`],
        [fed, `${2 * 2 ** 26} bytes asked for a Int16Array`],
      ]) {
        watch.limit = 8 * most.length;
        expect(read).toThrow(new RangeError(asked));
      }

      for (const [what, bytes, reason, length = null, toldReason = null] of cases) {
        if (length !== null) expect(bytes.length, what).toBe(length);
        const inPieces = (options) => () => {
          const r = new reader.CompactVeinsReader(options);
          for (let at = 0; at < bytes.length; at += 16) {
            r.add(bytes.subarray(at, at + 16));
            r.feed();
          }
          return r.finish();
        };
        // No array beyond eight times the bytes, whichever way they are read.
        for (const [how, read] of [
          ['whole', () => reader.readCompactVeins(bytes)],
          ['as the page keeps it', () => reader.compactVeinsValue(bytes, { worldSize: 4096 })],
          ['told its length', inPieces({ length: bytes.length, worldSize: 4096 })],
          ['not told its length', inPieces({ worldSize: 4096 })],
          // As the builder's thread reads it, told the count of the answer's header.
          ...(toldReason ? [['told its length and veins', inPieces({ length: bytes.length, worldSize: 4096, veins: layoutOf(bytes).n, elsewhere: reader.ELSEWHERE })]] : []),
        ]) {
          watch.limit = 8 * bytes.length;
          watch.largest = 0;
          let caught;
          try {
            read();
          } catch (e) {
            caught = e;
          }
          expect(caught, `${what}, ${how}`).toBeInstanceOf(reader.MalformedAnswer);
          expect(caught.message, `${what}, ${how}`).toMatch(how === 'told its length and veins' ? toldReason : reason);
          expect(watch.largest, `${what}, ${how}`).toBeLessThanOrEqual(8 * bytes.length);
        }
      }
    });
  });
});
