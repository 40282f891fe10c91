// The pieces every list view shares: its search needle, its sort marks and its
// stable sort. Each view keeps its own columns, keys and header-click rules.

/** The search field's text as it is matched: trimmed and lower-cased. */
export function searchNeedle(text) {
  return String(text ?? '').trim().toLowerCase();
}

/** True when any of the texts holds the needle (an empty needle matches all). */
export function matchesSearch(needle, ...texts) {
  if (needle === '') return true;
  for (const t of texts) {
    if (t !== null && t !== undefined && String(t).toLowerCase().includes(needle)) return true;
  }
  return false;
}

/** " ▼" or " ▲" on the sorted column, nothing on the others. */
export function sortMark(key, sortKey, descending) {
  if (key !== sortKey) return '';
  return descending ? ' \u25BC' : ' \u25B2';
}

// The default locale's collation, as String.prototype.localeCompare uses it, built
// once: sorting thousands of rows through localeCompare sets it up on every call.
const collator = new Intl.Collator();

/** Numbers compare by their difference; anything else as locale-aware text. */
export function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a ?? ''), String(b ?? ''));
}

/**
 * A new array of the rows sorted by keyOf(row), equal keys kept in input
 * order; descending reverses the comparison, not the tie order.
 */
export function stableSort(rows, keyOf, descending = false, compare = compareValues) {
  const n = rows.length;
  const keys = new Array(n);
  for (let i = 0; i < n; i++) keys[i] = keyOf(rows[i]);
  const order = orderByRanks(sortRanks(keys, compare), descending);
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = rows[order[i]];
  return out;
}

/**
 * Each key's rank for a sort by compare: a whole number from 0 to top, equal
 * keys (compare gives 0) the same rank, a lower rank for a key that sorts
 * first. The ranks need not be dense. A list view keeps them per column, so a
 * sort is then only orderByRanks.
 *
 * Lists run to hundreds of thousands of rows with few distinct texts, so the
 * comparison runs over the distinct keys only.
 */
export function sortRanks(keys, compare = compareValues) {
  let numbers = compare === compareValues;
  for (let i = 0; numbers && i < keys.length; i++) {
    const k = keys[i];
    if (typeof k !== 'number' || Number.isNaN(k)) numbers = false;
  }
  if (!numbers) return keyRanks(keys, compare);
  return wholeRanks(keys) ?? numberRanks(keys);
}

/**
 * Positions 0..n-1 in the order of their ranks (from sortRanks), equal ranks in
 * position order in both directions: a counting sort, no comparisons.
 */
export function orderByRanks({ of, top }, descending = false) {
  const n = of.length;
  // Descending, rank r goes to bucket top - r; either way a bucket fills in position order.
  const start = new Int32Array(top + 2);
  if (descending) for (let i = 0; i < n; i++) start[top - of[i] + 1]++;
  else for (let i = 0; i < n; i++) start[of[i] + 1]++;
  for (let r = 1; r <= top + 1; r++) start[r] += start[r - 1];
  const order = new Int32Array(n);
  if (descending) for (let i = 0; i < n; i++) order[start[top - of[i]]++] = i;
  else for (let i = 0; i < n; i++) order[start[of[i]]++] = i;
  return order;
}

// Whole keys from 0 up (reference ids) not far above the count of keys are their
// own ranks; null for any other keys.
function wholeRanks(keys) {
  const n = keys.length;
  const limit = 4 * n + 65536;
  const of = new Int32Array(n);
  let max = 0;
  for (let i = 0; i < n; i++) {
    const k = keys[i];
    if (!(k >= 0 && k <= limit && Math.floor(k) === k)) return null;
    of[i] = k;
    if (k > max) max = k;
  }
  return { of, top: max };
}

// Each key's rank among the distinct keys (equal keys, equal rank), and the top rank.
function keyRanks(keys, compare) {
  // Number the distinct keys as first met, then rank those numbers.
  const n = keys.length;
  const idOf = new Map();
  const distinct = [];
  const id = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const k = keys[i];
    let d = idOf.get(k);
    if (d === undefined) {
      d = distinct.length;
      idOf.set(k, d);
      distinct.push(k);
    }
    id[i] = d;
  }
  const byKey = distinct.map((_, d) => d).sort((a, b) => {
    const c = compare(distinct[a], distinct[b]);
    return Number.isNaN(c) ? 0 : c;
  });
  const rankOfId = new Int32Array(distinct.length);
  let rank = 0;
  for (let j = 0; j < byKey.length; j++) {
    if (j > 0) {
      const c = compare(distinct[byKey[j - 1]], distinct[byKey[j]]);
      if (c !== 0 && !Number.isNaN(c)) rank++;
    }
    rankOfId[byKey[j]] = rank;
  }
  const of = new Int32Array(n);
  for (let i = 0; i < n; i++) of[i] = rankOfId[id[i]];
  return { of, top: rank };
}

// The same for numbers (no NaN), without a map: the sorted keys give the ranks.
function numberRanks(keys) {
  const sorted = Float64Array.from(keys).sort();
  let m = 0;
  for (let j = 0; j < sorted.length; j++) if (j === 0 || sorted[j] !== sorted[j - 1]) sorted[m++] = sorted[j];
  const distinct = sorted.subarray(0, m);
  const of = new Int32Array(keys.length);
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i];
    let lo = 0;
    let hi = m - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (distinct[mid] < k) lo = mid + 1;
      else hi = mid;
    }
    of[i] = lo;
  }
  return { of, top: Math.max(0, m - 1) };
}

/** A text's leading digits as a number; 0 when it does not begin with a digit. */
export function leadingInt(text) {
  const s = String(text ?? '');
  let end = 0;
  while (end < s.length && s.charCodeAt(end) >= 48 && s.charCodeAt(end) <= 57) end++;
  if (end === 0) return 0;
  if (end <= 15) {
    let n = 0;
    for (let i = 0; i < end; i++) n = n * 10 + (s.charCodeAt(i) - 48);
    return n;
  }
  return Number(s.slice(0, end));
}

/** A text's leading decimal number (sign, fraction, exponent); 0 when it has none. */
export function leadingDecimal(text) {
  const m = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?/.exec(String(text ?? ''));
  if (!m) return 0;
  const n = Number(m[0]);
  return Number.isNaN(n) ? 0 : n;
}

/**
 * The height of a row of every windowed list, in px. The style sheet gives the rows
 * exactly this height (through --row-height, which the lists set from it) and keeps
 * their text on one line of a fixed height, so no font makes a row taller than the
 * windows reckon.
 */
export const ROW_HEIGHT = 24;

/**
 * The rows of a list of fixed-height rows that a scrolled viewport shows, with a
 * few more on either side: [start, end) and the heights left above and below them.
 */
export function windowRange(count, scrollTop, viewHeight, rowHeight, overscan = 8) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const shown = Math.ceil(Math.max(viewHeight, rowHeight) / rowHeight) + 2 * overscan;
  const start = Math.min(first, count);
  const end = Math.min(count, start + shown);
  return { start, end, above: start * rowHeight, below: (count - end) * rowHeight };
}
