import { describe, it, expect } from 'vitest';
import { columnWidths, canvasMeasure, CELL_PADDING } from '../../src/lib/column-widths.js';

// A text is as wide as its length in px, 10 px a character for the header's font.
const byLength = (text, font) => text.length * (font === 9 ? 10 : 1);

describe('columnWidths', () => {
  const rows = [
    { a: 'x', b: 'a long name of thirty-one chars' },
    { a: 'xxxxx', b: '' },
    { a: 'xx', b: 'short' },
  ];

  it('makes each column as wide as its widest text in all the rows, with the cell padding', () => {
    const cols = [
      { text: (r) => r.a, font: 0 },
      { text: (r) => r.b, font: 0 },
    ];
    expect(columnWidths(cols, rows, byLength, 9)).toEqual([5 + CELL_PADDING + 1, 31 + CELL_PADDING + 1]);
  });

  it('holds a capped column to its cap, and keeps a header whole', () => {
    const cols = [
      { text: (r) => r.a, font: 0, header: 'REF' },
      { text: (r) => r.b, font: 0, cap: 20, header: 'N' },
    ];
    // "REF" in the header's font is 30 px, wider than any of the column's texts.
    expect(columnWidths(cols, rows, byLength, 9)).toEqual([30 + CELL_PADDING + 1, 20 + CELL_PADDING + 1]);
  });

  it('measures each distinct text once, and an empty list by its header alone', () => {
    const asked = [];
    const measure = (t, f) => (asked.push(t), byLength(t, f));
    const many = Array.from({ length: 1000 }, (_, i) => ({ a: i % 2 ? 'odd' : 'even' }));
    expect(columnWidths([{ text: (r) => r.a, font: 0 }], many, measure, 9)).toEqual([4 + CELL_PADDING + 1]);
    expect(asked.sort()).toEqual(['even', 'odd']);
    expect(columnWidths([{ text: (r) => r.a, font: 0, header: 'QTY' }], [], byLength, 9)).toEqual([30 + CELL_PADDING + 1]);
  });

  it('rounds a fractional measure up', () => {
    expect(columnWidths([{ text: (r) => r.a, font: 0 }], [{ a: 'x' }], () => 10.2, 9)).toEqual([11 + CELL_PADDING + 1]);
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
  it('counts a monospace ASCII text in advances, and measures anything else', () => {
    const ctx = fakeContext();
    const measure = canvasMeasure([{ font: '12px mono', letterSpacing: 0 }, { font: '12px sans', letterSpacing: 0 }], ctx);
    const before = ctx.calls;
    expect(measure('-130.0, 100.0, 220.0', 0)).toBe(20 * 7);
    expect(ctx.calls).toBe(before);
    // Outside ASCII the advance is not known: measured.
    expect(measure('1974.7 K (1701.5 °C)', 0)).toBe(20 * 7);
    expect(ctx.calls).toBe(before + 1);
    // Not a monospace font: measured, once per text.
    expect(measure('iW', 1)).toBe(14);
    expect(measure('iW', 1)).toBe(14);
    expect(ctx.calls).toBe(before + 2);
  });

  it('adds the letter spacing for every character', () => {
    const measure = canvasMeasure([{ font: '11px sans', letterSpacing: 0.55 }], fakeContext());
    expect(measure('00', 0)).toBeCloseTo(12 + 2 * 0.55);
  });
});
