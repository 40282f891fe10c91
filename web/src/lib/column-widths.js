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
 * A measurer of texts in the given CSS fonts (each `{ font, letterSpacing }`, as a cell's
 * computed style gives them, and `variantNumeric` where its digits are not the font's
 * own: see numericFontOf), laid out in `host` as the page lays out its cells: the web
 * view rounds glyph advances its own way (WebKitGTK to whole pixels where fonts are
 * hinted), which a canvas's measure does not follow. Texts are measured many at a time,
 * in one layout, and remembered per font. `attach(el)` moves the measuring to another
 * host (a table drawn again keeps its widths but its old probe has left the page, where
 * nothing is laid out and every text would measure 0).
 * `advance(i)` is the width of one character of font i where it is a monospace font (in
 * which a text of printable ASCII is as wide as its length in advances), else null.
 */
export function layoutMeasure(fonts, firstHost) {
  let host = firstHost;
  const cache = fonts.map(() => new Map());
  const block = (f) => {
    const el = document.createElement('div');
    el.style.cssText = 'white-space:pre';
    el.style.font = f.font;
    el.style.letterSpacing = `${f.letterSpacing}px`;
    // The font shorthand sets the digits back to their proportional forms.
    if (f.variantNumeric) el.style.fontVariantNumeric = f.variantNumeric;
    return el;
  };
  // Laid out together, then read together: one layout for all of them. The texts of a
  // font are the lines of one block in it, so that a text costs a line of a block and
  // not an element with a style of its own, each taken out of the page again by itself.
  const layOut = (items) => {
    const frag = document.createDocumentFragment();
    const blocks = new Map();
    const els = items.map(([f, text]) => {
      let b = blocks.get(f);
      if (!b) blocks.set(f, (b = frag.appendChild(block(f))));
      else b.append('\n');
      const el = b.appendChild(document.createElement('span'));
      el.textContent = text;
      return el;
    });
    host.appendChild(frag);
    const widths = els.map((el) => el.getBoundingClientRect().width);
    for (const b of blocks.values()) b.remove();
    return widths;
  };
  const RUN = 32;
  const probes = layOut(fonts.flatMap((f) => ['0', 'i', 'W', '.'].map((ch) => [f, ch.repeat(RUN)])));
  const advances = fonts.map((_, i) => {
    const w = probes.slice(4 * i, 4 * i + 4);
    return w.every((x) => Math.abs(x - w[0]) < 0.01) ? w[0] / RUN : null;
  });
  return {
    attach(el) {
      host = el;
    },
    advance: (i) => advances[i],
    /**
     * Measures those of the texts (`[text, i]` pairs, each text in font i, no pair twice)
     * not measured yet, all in one layout: each layout forced while the page has changed
     * lays the page out anew.
     */
    measureAll(pairs) {
      const todo = pairs.filter(([t, i]) => !cache[i].has(t));
      if (todo.length === 0) return;
      const widths = layOut(todo.map(([t, i]) => [fonts[i], t]));
      todo.forEach(([t, i], k) => cache[i].set(t, widths[k]));
    },
    /** A text's width in font i, once measured. */
    width: (text, i) => cache[i].get(text),
  };
}

/** The font of an element, as the `font` shorthand writes it, and its letter spacing in px. */
export function fontOf(el) {
  const s = getComputedStyle(el);
  const font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const spacing = parseFloat(s.letterSpacing);
  return { font, letterSpacing: Number.isFinite(spacing) ? spacing : 0 };
}

/** fontOf, with the cell's choice of digit forms (tabular digits in a number column). */
export function numericFontOf(el) {
  return { ...fontOf(el), variantNumeric: getComputedStyle(el).fontVariantNumeric };
}

/**
 * The widths of a table's columns for any choice of its rows. Each column has
 * `text(row)` (its cell's text), and may have `cap` (the widest its text may stand,
 * beyond which it is cut), `header` (its header's text, in the header's font) and
 * `length(row)` (the text's length where it is all printable ASCII, else -1: a cheaper
 * way to the same width in a monospace font) and `lead(row)` (px the row's cell holds
 * before its text, in another font: a mark, say; counted within the cap). Column i is in
 * font i of `measure` (see layoutMeasure), the header in font `headerFont`.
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
    const headers = columns.map((c) => c.header ?? '');
    measure.measureAll([...new Set(headers.filter((h) => h !== ''))].map((h) => [h, headerFont]));
    this.headers = headers.map((h) => (h === '' ? 0 : measure.width(h, headerFont)));
    this.count = count;
    this.kept = columns.map(() => null);
  }

  /**
   * Columns cs's widths of n rows each (of `rows`, or positions 0..n-1): those an advance
   * gives counted, the other texts of all of them measured together.
   */
  measureRows(cs, rows, n) {
    const pending = [];
    const parts = cs.map((c) => {
      const col = this.columns[c];
      const advance = this.measure.advance(c);
      const out = new Float32Array(n);
      const texts = new Array(n);
      const todo = new Set();
      for (let k = 0; k < n; k++) {
        const row = rows === null ? k : rows[k];
        if (advance !== null && col.length) {
          const len = col.length(row);
          if (len >= 0) {
            out[k] = len * advance;
            continue;
          }
        }
        const text = col.text(row);
        if (text === '') continue;
        const len = advance !== null ? asciiLength(text) : -1;
        if (len >= 0) {
          out[k] = len * advance;
          continue;
        }
        texts[k] = text;
        todo.add(text);
      }
      for (const t of todo) pending.push([t, c]);
      return { out, texts };
    });
    if (pending.length > 0) this.measure.measureAll(pending);
    return parts.map(({ out, texts }, j) => {
      for (let k = 0; k < n; k++) if (texts[k] !== undefined) out[k] = this.measure.width(texts[k], cs[j]);
      return out;
    });
  }

  /** Measures from now on in `host` (see layoutMeasure). */
  attach(host) {
    this.measure.attach?.(host);
  }

  /** The columns' widths in px for these rows, padding included. */
  widths(rows) {
    const all = this.columns.map((_, c) => c);
    // By position, each row's widths as kept; else those of these rows, in their order.
    let byRow = null;
    if (this.count > 0) {
      const missing = all.filter((c) => !this.kept[c]);
      if (missing.length > 0) this.measureRows(missing, null, this.count).forEach((w, j) => (this.kept[missing[j]] = w));
    } else {
      byRow = this.measureRows(all, rows, rows.length);
    }
    return this.columns.map((col, c) => {
      const w = byRow ? byRow[c] : this.kept[c];
      let body = 0;
      for (let k = 0; k < rows.length; k++) {
        const x = w[byRow ? k : rows[k]] + (col.lead ? col.lead(rows[k]) : 0);
        if (x > body) body = x;
      }
      if (col.cap !== undefined) body = Math.min(body, col.cap);
      return Math.ceil(Math.max(this.headers[c], body)) + this.padding + SLACK;
    });
  }
}

/**
 * The meter of a table's columns (`{ key, label, sortable, text, length, cap, lead }`) in
 * the fonts of `probe`'s children (one text of each column's classes, in column order) and
 * of the header cell `head`, measured in `probe`, each read by `font` (fontOf, or
 * numericFontOf where digits may be tabular). A header keeps room for a sort mark, so
 * sorting moves nothing. `count`: see ColumnMeter.
 */
export function columnMeter({ probe, head, columns, padding = CELL_PADDING, count = 0, font = fontOf }) {
  const fonts = [...probe.children].slice(0, columns.length).map(font);
  fonts.push(font(head));
  const cols = columns.map((c) => ({
    text: c.text,
    length: c.length,
    cap: c.cap,
    lead: c.lead,
    header: c.label.toUpperCase() + (c.sortable ? sortMark(c.key, c.key, true) : ''),
  }));
  return new ColumnMeter(cols, layoutMeasure(fonts, probe), { headerFont: columns.length, padding, count });
}
