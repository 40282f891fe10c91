import { describe, it, expect } from 'vitest';
import {
  formatLocaleNumber,
  formatCleanNumber,
  formatEnergy,
  formatDuration,
  formatPosition,
  lastPathPart,
  reportText,
  backupFileName,
} from '../../src/lib/format.js';

const DASH = '\u2014';

describe('formatCleanNumber', () => {
  it.each([
    [0.1234567, '0.123457'],
    [2.5, '2.5'],
    [2.0000000001, '2'],
    [1.9999999999, '2'],
    [3, '3'],
    [-0.0000000001, '0'],
    [-2.25, '-2.25'],
    [1e-7, '1e-7'],
    [1234567.5, '1234570'],
    [0.5, '0.5'],
  ])('%s -> %s', (n, text) => {
    expect(formatCleanNumber(n)).toBe(text);
  });
});

describe('formatEnergy', () => {
  it.each([
    [null, DASH],
    [undefined, DASH],
    [0, DASH],
    [-5, DASH],
    [NaN, DASH],
    [999.4, '999 J'],
    [0.5, '1 J'],
    [1000, '1.0 kJ'],
    [1549, '1.5 kJ'],
    [999_999, '1000.0 kJ'],
    [1_000_000, '1.00 MJ'],
    [12_345_678, '12.35 MJ'],
  ])('%s -> %s', (j, text) => {
    expect(formatEnergy(j)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [null, DASH],
    [0, DASH],
    [-1, DASH],
    [59.4, '59 s'],
    [2.5, '3 s'],
    [60, '1.0 min'],
    [90, '1.5 min'],
    [3599, '60.0 min'],
    [3600, '1.0 h'],
    [5400, '1.5 h'],
  ])('%s -> %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe('formatPosition', () => {
  it('formats arrays and objects with one decimal', () => {
    expect(formatPosition(null)).toBe(DASH);
    expect(formatPosition([1, -2.25, 3.04])).toBe('1.0, -2.3, 3.0');
    expect(formatPosition({ x: 10, y: 0.05, z: -7.96 })).toBe('10.0, 0.1, -8.0');
  });
});

describe('formatLocaleNumber', () => {
  it('groups digits in the locale form', () => {
    expect(formatLocaleNumber(1234567)).toBe(new Intl.NumberFormat().format(1234567));
    expect(formatLocaleNumber(0)).toBe('0');
  });
});

describe('path parts', () => {
  it.each([
    ['/home/u/saves/Mars/world.save', 'world.save'],
    ['C:\\Users\\u\\saves\\Moon\\world.save', 'world.save'],
    ['/home/u/saves/Mars/', 'Mars'],
    ['mixed/dir\\file.zip', 'file.zip'],
    ['', ''],
    ['///', ''],
  ])('lastPathPart(%j) = %j', (p, out) => {
    expect(lastPathPart(p)).toBe(out);
  });

  it('backup file name takes the part after the last slash, then after the last backslash', () => {
    expect(backupFileName('/s/world.save.bak-20240102T0304Z')).toBe('world.save.bak-20240102T0304Z');
    expect(backupFileName('C:\\s\\w.save.bak-1')).toBe('w.save.bak-1');
    expect(backupFileName('/a\\b/c\\d.bak')).toBe('d.bak');
  });
});

describe('reportText', () => {
  const zero = {
    things_modified: 0,
    atmospheres_modified: 0,
    time_set: false,
    veins_touched: 0,
    blocks_restored: 0,
    voxels_refilled: 0,
    backup_path: '',
  };
  it.each([
    [{}, ''],
    [{ things_modified: 1 }, '1 thing'],
    [{ things_modified: 2, time_set: true }, '2 things, time'],
    [{ atmospheres_modified: 3, blocks_restored: 12345 }, `3 atmos, ${new Intl.NumberFormat().format(12345)} blocks`],
    [{ things_modified: 1, atmospheres_modified: 1, time_set: true, blocks_restored: 1 }, '1 thing, 1 atmos, time, 1 blocks'],
  ])('%j -> %j', (over, text) => {
    expect(reportText({ ...zero, ...over })).toBe(text);
  });
});
