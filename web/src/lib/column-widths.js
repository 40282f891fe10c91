// The widths of a windowed table's columns, taken from the list itself: each column as
// wide as its widest text among all the list's rows (and its header), so no value is cut
// where it may stand whole, whichever rows happen to be drawn. The texts are measured, not
// the rows: the rows keep their one fixed height and the windowing never reads them.

import { sortMark } from './table.js';

/** The horizontal padding of a list table's cell (4 px by 8 px), both sides. */
export const CELL_PADDING = 16;

// A pixel over the measure: the layout rounds text advances its own way.
const SLACK = 1;

/**
 * Column widths in px for `rows`. Each column has `text(row)` (the cell's text), `font`
 * (the index of its font for `measure`), and may have `cap` (the widest its text may
 * stand, beyond which it is cut) and `header` (its header's text, measured with
 * `headerFont`). `measure(text, font)` gives a text's width in px.
 */
export function columnWidths(columns, rows, measure, headerFont, padding = CELL_PADDING) {
  return columns.map((c) => {
    let widest = c.header === undefined ? 0 : measure(c.header, headerFont);
    let body = 0;
    // The widest of the distinct texts: lists run to tens of thousands of rows with few
    // distinct texts in most columns.
    const seen = new Set();
    for (const row of rows) {
      const text = c.text(row);
      if (text === '' || seen.has(text)) continue;
      seen.add(text);
      const w = measure(text, c.font);
      if (w > body) body = w;
    }
    if (c.cap !== undefined) body = Math.min(body, c.cap);
    widest = Math.max(widest, body);
    return Math.ceil(widest) + padding + SLACK;
  });
}

/**
 * A text measurer on a 2D canvas for the given CSS fonts (each `{ font, letterSpacing }`,
 * as a cell's computed style gives them), remembering each text's width per font. In a
 * monospace font a text of printable ASCII is as wide as its length in advances, so ids
 * and positions, distinct in every row, are not measured one by one.
 */
export function canvasMeasure(fonts, context = document.createElement('canvas').getContext('2d')) {
  const cache = fonts.map(() => new Map());
  const advance = fonts.map((f) => {
    context.font = f.font;
    const w = (t) => context.measureText(t).width;
    const one = w('0');
    return w('i') === one && w('W') === one && w('.') === one ? one : null;
  });
  return (text, i) => {
    const f = fonts[i];
    const spacing = f.letterSpacing * text.length;
    if (advance[i] !== null && /^[\x20-\x7e]*$/.test(text)) return text.length * advance[i] + spacing;
    let w = cache[i].get(text);
    if (w === undefined) {
      context.font = f.font;
      w = context.measureText(text).width;
      cache[i].set(text, w);
    }
    return w + spacing;
  };
}

/** The font of an element as a canvas takes it, and its letter spacing in px. */
export function fontOf(el) {
  const s = getComputedStyle(el);
  const font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const spacing = parseFloat(s.letterSpacing);
  return { font, letterSpacing: Number.isFinite(spacing) ? spacing : 0 };
}

/**
 * The widths of a table's columns (`{ key, label, sortable, text, cap }`) for `rows`, in
 * the fonts of `probe`'s children (one text of each column's classes, in column order) and
 * of the header cell `head`. A header keeps room for a sort mark, so sorting moves nothing.
 */
export function measureColumns({ probe, head, columns, rows, padding = CELL_PADDING }) {
  const fonts = [...probe.children].slice(0, columns.length).map(fontOf);
  fonts.push(fontOf(head));
  const cols = columns.map((c, i) => ({
    text: c.text,
    font: i,
    cap: c.cap,
    header: c.label.toUpperCase() + (c.sortable ? sortMark(c.key, c.key, true) : ''),
  }));
  return columnWidths(cols, rows, canvasMeasure(fonts), columns.length, padding);
}
