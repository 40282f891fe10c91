import { describe, it, expect } from 'vitest';
import { ColumnMeter, canvasMeasure, fixed1Length, asciiLength, CELL_PADDING } from '../../src/lib/column-widths.js';

// A text is as wide as its length in px; 10 px a character in the header's font (9).
const byLength = (text, font) => text.length * (font === 9 ? 10 : 1);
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
    const meter = new ColumnMeter(cols, byLength, { headerFont: 9 });
    // "R" in the header's font is 10 px; "NAME" 40 px stands whole above a capped column.
    expect(meter.widths(rows)).toEqual([px(10), px(40)]);
    expect(meter.widths([rows[1]])).toEqual([px(10), px(40)]);
    expect(new ColumnMeter(cols, byLength, { headerFont: 0 }).widths(rows)).toEqual([px(5), px(20)]);
    expect(new ColumnMeter(cols, byLength, { headerFont: 0 }).widths([rows[2]])).toEqual([px(2), px(5)]);
  });

  it('measures each position of a list once, whatever rows and orders are asked for after', () => {
    const list = Array.from({ length: 1000 }, (_, i) => (i === 500 ? 'widest of all' : i % 2 ? 'odd' : 'even'));
    let asked = 0;
    const measure = (t, f) => (asked++, byLength(t, f));
    const meter = new ColumnMeter([{ text: (i) => list[i] }], measure, { count: list.length });
    const all = list.map((_, i) => i);
    expect(meter.widths(all)).toEqual([px(13)]);
    expect(asked).toBe(1000);
    expect(meter.widths(all.slice(0, 500).reverse())).toEqual([px(4)]);
    expect(meter.widths(Int32Array.from([500, 3]))).toEqual([px(13)]);
    expect(asked).toBe(1000);
  });

  it('takes a column\'s ASCII length in a monospace font instead of its text, and its text otherwise', () => {
    const measure = (t) => t.length * 7;
    measure.advance = () => 7;
    let written = 0;
    const col = {
      text: (r) => (written++, r.text),
      length: (r) => asciiLength(r.text),
    };
    const meter = new ColumnMeter([col], measure, {});
    expect(meter.widths([{ text: '12.5, 3.0, -7.0' }])).toEqual([px(15 * 7)]);
    expect(written).toBe(0);
    expect(meter.widths([{ text: '—' }])).toEqual([px(7)]);
    expect(written).toBe(1);
  });

  it('rounds a fractional measure up, and gives an empty list its header', () => {
    expect(new ColumnMeter([{ text: (r) => r }], () => 10.2, {}).widths(['x'])).toEqual([px(11)]);
    expect(new ColumnMeter([{ text: (r) => r, header: 'QTY' }], byLength, { headerFont: 9 }).widths([])).toEqual([px(30)]);
  });
});

describe('fixed1Length', () => {
  it('is the length of toFixed(1), without writing it where it need not', () => {
    const values = [0, -0, 1, -1, 9.94, 9.95, 9.96, 99.99, -0.04, -0.06, 0.5, 123456.7, -5000.25, 1e14, 1e21, NaN,
      Infinity, -Infinity, '12.5', null, 999.9999, -999.96];
    for (const v of values) expect([v, fixed1Length(v)]).toEqual([v, Number(v).toFixed(1).length]);
  });
});

// A 2D context whose fonts are "mono" (every character 7 px) or "sans" (by character).
function fakeContext() {
  const sans = { i: 3, W: 11, 0: 6, '.': 3 };
  const ctx = {
    font: '',
    calls: 0,
    measureText(t) {
      ctx.calls++;
      let w = 0;
      for (const ch of t) w += ctx.font.includes('mono') ? 7 : (sans[ch] ?? 6);
      return { width: w };
    },
  };
  return ctx;
}

describe('canvasMeasure', () => {
  it('counts a monospace ASCII text in advances, and measures anything else once', () => {
    const ctx = fakeContext();
    const measure = canvasMeasure([{ font: '12px mono', letterSpacing: 0 }, { font: '12px sans', letterSpacing: 0 }], ctx);
    expect(measure.advance(0)).toBe(7);
    expect(measure.advance(1)).toBe(null);
    const before = ctx.calls;
    expect(measure('-130.0, 100.0, 220.0', 0)).toBe(20 * 7);
    expect(ctx.calls).toBe(before);
    // Outside ASCII the advance is not known: measured.
    expect(measure('1974.7 K (1701.5 °C)', 0)).toBe(20 * 7);
    expect(ctx.calls).toBe(before + 1);
    expect(measure('iW', 1)).toBe(14);
    expect(measure('iW', 1)).toBe(14);
    expect(ctx.calls).toBe(before + 2);
  });

  it('adds the letter spacing for every character', () => {
    const measure = canvasMeasure([{ font: '11px sans', letterSpacing: 0.55 }], fakeContext());
    expect(measure('00', 0)).toBeCloseTo(12 + 2 * 0.55);
  });
});
