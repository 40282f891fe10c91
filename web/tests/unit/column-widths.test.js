import { describe, it, expect } from 'vitest';
import { ColumnMeter, fixed1Length, asciiLength, CELL_PADDING } from '../../src/lib/column-widths.js';

// A measurer whose texts are as wide as their length in px; 10 px a character in the
// header's font (9); font 5 is monospace, 7 px a character. It counts what it measures,
// and in how many layouts.
function fakeMeasure() {
  const m = {
    measured: [],
    layouts: 0,
    advance: (i) => (i === 5 ? 7 : null),
    measureAll(pairs) {
      m.layouts++;
      m.measured.push(...pairs.map(([t, i]) => `${i}:${t}`));
    },
    width: (t, i) => t.length * (i === 9 ? 10 : i === 5 ? 7 : 1),
  };
  return m;
}
const px = (w) => w + CELL_PADDING + 1;

describe('ColumnMeter', () => {
  const rows = [
    { a: 'x', b: 'a long name of thirty-one chars' },
    { a: 'xxxxx', b: '' },
    { a: 'xx', b: 'short' },
  ];
  const cols = [
    { text: (r) => r.a, header: 'R' },
    { text: (r) => r.b, cap: 20, header: 'NAME' },
  ];

  it('makes each column as wide as its widest text in the rows asked for, a capped one no wider than its cap', () => {
    const meter = new ColumnMeter(cols, fakeMeasure(), { headerFont: 9 });
    // "R" in the header's font is 10 px; "NAME" 40 px stands whole above a capped column.
    expect(meter.widths(rows)).toEqual([px(10), px(40)]);
    expect(meter.widths([rows[1]])).toEqual([px(10), px(40)]);
    expect(new ColumnMeter(cols, fakeMeasure(), { headerFont: 0 }).widths(rows)).toEqual([px(5), px(20)]);
    expect(new ColumnMeter(cols, fakeMeasure(), { headerFont: 0 }).widths([rows[2]])).toEqual([px(2), px(5)]);
  });

  it('measures each distinct text of a list once, whatever rows and orders are asked for after', () => {
    const list = Array.from({ length: 1000 }, (_, i) => (i === 500 ? 'widest of all' : i % 2 ? 'odd' : 'even'));
    const measure = fakeMeasure();
    const meter = new ColumnMeter([{ text: (i) => list[i] }], measure, { count: list.length });
    const all = list.map((_, i) => i);
    expect(meter.widths(all)).toEqual([px(13)]);
    expect(measure.measured.sort()).toEqual(['0:even', '0:odd', '0:widest of all']);
    expect(meter.widths(all.slice(0, 500).reverse())).toEqual([px(4)]);
    expect(meter.widths(Int32Array.from([500, 3]))).toEqual([px(13)]);
    expect(measure.measured.length).toBe(3);
  });

  it("lays out the new texts of all the columns together, in a list and by position", () => {
    for (const count of [0, rows.length]) {
      const measure = fakeMeasure();
      const meter = new ColumnMeter(
        cols.map((c) => ({ ...c, text: (r) => c.text(count ? rows[r] : r) })),
        measure,
        { headerFont: 9, count },
      );
      const layouts = measure.layouts;
      expect(meter.widths(count ? [0, 1, 2] : rows)).toEqual([px(10), px(40)]);
      expect(measure.layouts).toBe(layouts + 1);
      expect(measure.measured.filter((t) => !t.startsWith('9:')).sort()).toEqual(
        ['0:x', '0:xx', '0:xxxxx', '1:a long name of thirty-one chars', '1:short'],
      );
    }
  });

  it("counts a monospace column's ASCII texts in advances, from their length where it is given", () => {
    const measure = fakeMeasure();
    let written = 0;
    const cols = [0, 1, 2, 3, 4].map(() => ({ text: () => '' }));
    cols.push({ text: (r) => (written++, r), length: (r) => asciiLength(r) });
    const meter = new ColumnMeter(cols, measure, {});
    expect(meter.widths(['12.5, 3.0, -7.0'])[5]).toBe(px(15 * 7));
    expect(written).toBe(0);
    expect(measure.measured).toEqual([]);
    // Outside ASCII the advance says nothing: the text is measured.
    expect(meter.widths(['1974.7 K (1701.5 °C)'])[5]).toBe(px(20 * 7));
    expect(measure.measured).toEqual(['5:1974.7 K (1701.5 °C)']);
  });

  it("adds a row's lead (a mark in another font) to its text alone, within the cap, in a list and by position", () => {
    const names = ['ItemKitWall', 'ItemSteelIngotLonger', 'ItemKitLadder'];
    const lead = (name) => (name.startsWith('ItemKit') ? 6 : 0);
    const col = { text: (r) => r, lead: (r) => lead(r), cap: 17 };
    const meter = new ColumnMeter([{ ...col, cap: undefined }], fakeMeasure(), {});
    // The widest text (20) leads nothing; the kits (11 + 6, 13 + 6) come below it.
    expect(meter.widths(names)).toEqual([px(20)]);
    expect(meter.widths([names[0], names[2]])).toEqual([px(19)]);
    expect(new ColumnMeter([col], fakeMeasure(), {}).widths([names[2]])).toEqual([px(17)]);
    const byPosition = new ColumnMeter([{ text: (i) => names[i], lead: (i) => lead(names[i]) }], fakeMeasure(), { count: 3 });
    expect(byPosition.widths([0, 2])).toEqual([px(19)]);
  });

  it('rounds a fractional width up, and gives an empty list its header', () => {
    const m = { ...fakeMeasure(), width: () => 10.2 };
    expect(new ColumnMeter([{ text: (r) => r }], m, {}).widths(['x'])).toEqual([px(11)]);
    expect(new ColumnMeter([{ text: (r) => r, header: 'QTY' }], fakeMeasure(), { headerFont: 9 }).widths([])).toEqual([px(30)]);
  });
});

describe('fixed1Length', () => {
  it('is the length of toFixed(1), without writing it where it need not', () => {
    const values = [0, -0, 1, -1, 9.94, 9.95, 9.96, 99.99, -0.04, -0.06, 0.5, 123456.7, -5000.25, 1e14, 1e21, NaN,
      Infinity, -Infinity, '12.5', null, 999.9999, -999.96];
    for (const v of values) expect([v, fixed1Length(v)]).toEqual([v, Number(v).toFixed(1).length]);
  });
});

