// The widths of a table's columns, taken from the list itself: each column as wide as its
// widest text among all the rows shown (and its header), so no value is cut where it may
// stand whole, whichever rows happen to be drawn. The texts are measured, not the rows:
// the rows keep their one fixed height and the windowing never reads them.

import { sortMark } from './table.js';

/** The horizontal padding of a list table's cell (4 px by 8 px), both sides. */
export const CELL_PADDING = 16;

// A pixel over the measure: the layout rounds text advances its own way.
const SLACK = 1;

/** The length of a text when it is all printable ASCII, else -1. */
export function asciiLength(text) {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c > 0x7e) return -1;
  }
  return text.length;
}

/**
 * The length of Number(v).toFixed(1) without writing it (positions are hundreds of
 * thousands of numbers): sign, whole digits, the point and one decimal. Where the
 * decimal may round up into another digit, and for values toFixed writes otherwise,
 * the text is written after all.
 */
export function fixed1Length(v) {
  const n = Number(v);
  const a = Math.abs(n);
  if (!(a < 1e15) || a % 1 >= 0.9) return n.toFixed(1).length;
  let digits = 1;
  for (let p = 10; a >= p; p *= 10) digits++;
  return (n < 0 ? 1 : 0) + digits + 2;
}

/**
 * A text measurer on a 2D canvas for the given CSS fonts (each `{ font, letterSpacing }`,
 * as a cell's computed style gives them), remembering each text's width per font.
 * `advance(i)` is the width of one character of font i when it is a monospace font (in
 * which a text of printable ASCII is its length in advances), else null.
 */
export function canvasMeasure(fonts, context = sharedContext()) {
  const cache = fonts.map(() => new Map());
  const advances = fonts.map((f) => {
    context.font = f.font;
    const w = (t) => context.measureText(t).width;
    const one = w('0');
    return w('i') === one && w('W') === one && w('.') === one ? one + f.letterSpacing : null;
  });
  const measure = (text, i) => {
    if (advances[i] !== null && asciiLength(text) >= 0) return text.length * advances[i];
    let w = cache[i].get(text);
    if (w === undefined) {
      context.font = fonts[i].font;
      w = context.measureText(text).width + fonts[i].letterSpacing * text.length;
      cache[i].set(text, w);
    }
    return w;
  };
  measure.advance = (i) => advances[i];
  return measure;
}

// One small canvas measures for every table: it draws nothing.
let shared = null;
function sharedContext() {
  if (!shared) {
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    shared = canvas.getContext('2d');
  }
  return shared;
}

/** The font of an element as a canvas takes it, and its letter spacing in px. */
export function fontOf(el) {
  const s = getComputedStyle(el);
  const font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const spacing = parseFloat(s.letterSpacing);
  return { font, letterSpacing: Number.isFinite(spacing) ? spacing : 0 };
}

/**
 * The widths of a table's columns for any choice of its rows. Each column has
 * `text(row)` (its cell's text), and may have `cap` (the widest its text may stand,
 * beyond which it is cut), `header` (its header's text, in the header's font) and
 * `length(row)` (the text's length where it is all printable ASCII, else -1: a cheaper
 * way to the same width in a monospace font). Column i is in font i of `measure`, the
 * header in font `headerFont`.
 *
 * With `count`, rows are positions 0..count-1 in a list: each position's width is
 * measured once, the first time it is asked for, and kept, so that the widths of a
 * filtered or sorted list of hundreds of thousands of rows are one pass over numbers.
 */
export class ColumnMeter {
  constructor(columns, measure, { headerFont, padding = CELL_PADDING, count = 0 } = {}) {
    this.columns = columns;
    this.measure = measure;
    this.padding = padding;
    this.headers = columns.map((c) => (c.header === undefined ? 0 : measure(c.header, headerFont)));
    this.count = count;
    this.kept = columns.map(() => null);
  }

  /** The width of column c's text of `row`. */
  textWidth(c, row) {
    const col = this.columns[c];
    const advance = this.measure.advance?.(c) ?? null;
    if (advance !== null && col.length) {
      const n = col.length(row);
      if (n >= 0) return n * advance;
    }
    const text = col.text(row);
    return text === '' ? 0 : this.measure(text, c);
  }

  /** Column c's widths of every position, measured the first time. */
  positions(c) {
    if (!this.kept[c]) {
      const w = new Float32Array(this.count);
      for (let i = 0; i < this.count; i++) w[i] = this.textWidth(c, i);
      this.kept[c] = w;
    }
    return this.kept[c];
  }

  /** The columns' widths in px for these rows, padding included. */
  widths(rows) {
    return this.columns.map((col, c) => {
      let body = 0;
      if (this.count > 0) {
        const w = this.positions(c);
        for (let k = 0; k < rows.length; k++) {
          const x = w[rows[k]];
          if (x > body) body = x;
        }
      } else {
        for (let k = 0; k < rows.length; k++) {
          const x = this.textWidth(c, rows[k]);
          if (x > body) body = x;
        }
      }
      if (col.cap !== undefined) body = Math.min(body, col.cap);
      return Math.ceil(Math.max(this.headers[c], body)) + this.padding + SLACK;
    });
  }
}

/**
 * The meter of a table's columns (`{ key, label, sortable, text, length, cap }`) in the
 * fonts of `probe`'s children (one text of each column's classes, in column order) and
 * of the header cell `head`. A header keeps room for a sort mark, so sorting moves
 * nothing. `count`: see ColumnMeter.
 */
export function columnMeter({ probe, head, columns, padding = CELL_PADDING, count = 0 }) {
  const fonts = [...probe.children].slice(0, columns.length).map(fontOf);
  fonts.push(fontOf(head));
  const cols = columns.map((c) => ({
    text: c.text,
    length: c.length,
    cap: c.cap,
    header: c.label.toUpperCase() + (c.sortable ? sortMark(c.key, c.key, true) : ''),
  }));
  return new ColumnMeter(cols, canvasMeasure(fonts), { headerFont: columns.length, padding, count });
}
