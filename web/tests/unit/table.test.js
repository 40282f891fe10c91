import { describe, it, expect } from 'vitest';
import { searchNeedle, matchesSearch, sortMark, compareValues, stableSort } from '../../src/lib/table.js';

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
});
