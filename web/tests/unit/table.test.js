import { describe, it, expect } from 'vitest';
import { searchNeedle, matchesSearch, sortMark, compareValues, stableSort, windowRange } from '../../src/lib/table.js';

describe('list-view helpers', () => {
  it('matches a trimmed, lower-cased needle as a substring of any text', () => {
    const needle = searchNeedle('  BaTt ');
    expect(needle).toBe('batt');
    expect(matchesSearch(needle, 'StructureBattery')).toBe(true);
    expect(matchesSearch(needle, null, 'ItemBatteryCell')).toBe(true);
    expect(matchesSearch(needle, 'Solar', undefined)).toBe(false);
    expect(matchesSearch(searchNeedle('   '), 'anything')).toBe(true);
  });

  it('marks only the sorted column', () => {
    expect(sortMark('ref', 'ref', true)).toBe(' ▼');
    expect(sortMark('ref', 'ref', false)).toBe(' ▲');
    expect(sortMark('name', 'ref', true)).toBe('');
  });

  it('keeps equal keys in input order in both directions', () => {
    const rows = [
      { id: 'a', k: 2 },
      { id: 'b', k: 1 },
      { id: 'c', k: 2 },
      { id: 'd', k: 1 },
    ];
    expect(stableSort(rows, (r) => r.k).map((r) => r.id)).toEqual(['b', 'd', 'a', 'c']);
    expect(stableSort(rows, (r) => r.k, true).map((r) => r.id)).toEqual(['a', 'c', 'b', 'd']);
    expect(rows.map((r) => r.id)).toEqual(['a', 'b', 'c', 'd']);
  });

  it('compares numbers by difference and texts as text', () => {
    expect(compareValues(10, 9)).toBeGreaterThan(0);
    expect(compareValues('10', '9')).toBeLessThan(0);
    expect(stableSort(['b', 'a', 'c'], (s) => s)).toEqual(['a', 'b', 'c']);
  });

  it('orders like a plain stable sort of the rows, texts that compare equal kept in input order', () => {
    // A small generator, so the case is the same on every run.
    let seed = 12345;
    const next = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const words = ['Item', 'item', 'Ítem', 'Frame', 'frame', 'Cable', '', 'Zeta', 'a', 'A'];
    const numbers = [-Infinity, -3, -0, 0, 0.5, 1e-300, 2.25, 1e300, Infinity];
    const wholes = [0, 3, 7, 42, 1e6];
    // Near enough to the row count to be their own (sparse) ranks.
    const near = [0, 1, 5, 300, 65000];
    const rows = Array.from({ length: 400 }, (_, i) => ({
      i,
      w: words[next(words.length)],
      n: numbers[next(numbers.length)],
      k: wholes[next(wholes.length)],
      s: near[next(near.length)],
      // Too large to pack with the row's place: ranked instead.
      big: next(2) ? 2 ** 50 : next(5),
    }));
    for (const [keyOf, descending] of [
      [(r) => r.w, false],
      [(r) => r.w, true],
      [(r) => r.n, false],
      [(r) => r.n, true],
      [(r) => r.k, false],
      [(r) => r.k, true],
      [(r) => r.s, false],
      [(r) => r.s, true],
      [(r) => r.big, false],
      [(r) => r.big, true],
    ]) {
      const sign = descending ? -1 : 1;
      const plain = rows.slice().sort((p, q) => sign * compareValues(keyOf(p), keyOf(q)) || p.i - q.i);
      expect(stableSort(rows, keyOf, descending).map((r) => r.i)).toEqual(plain.map((r) => r.i));
    }
  });

  it('windows a scrolled list of fixed-height rows', () => {
    // 1000 rows of 20 px in a 200 px view scrolled to row 100, 8 rows spare either side.
    expect(windowRange(1000, 2000, 200, 20)).toEqual({ start: 92, end: 118, above: 1840, below: 882 * 20 });
    expect(windowRange(1000, 0, 200, 20)).toEqual({ start: 0, end: 26, above: 0, below: 974 * 20 });
    expect(windowRange(10, 0, 200, 20)).toEqual({ start: 0, end: 10, above: 0, below: 0 });
    expect(windowRange(0, 0, 200, 20)).toEqual({ start: 0, end: 0, above: 0, below: 0 });
  });
});
