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
 *
 * Lists run to hundreds of thousands of rows with few distinct texts, so the
 * comparison runs over the distinct keys only; the rows are then ordered by
 * their key's rank, which a typed array sorts without a callback.
 */
export function stableSort(rows, keyOf, descending = false, compare = compareValues) {
  const n = rows.length;
  const keys = new Array(n);
  let numbers = compare === compareValues;
  for (let i = 0; i < n; i++) {
    const k = keyOf(rows[i]);
    keys[i] = k;
    if (numbers && (typeof k !== 'number' || Number.isNaN(k))) numbers = false;
  }
  let order = numbers ? packedIntegers(keys, descending) : null;
  if (!order) {
    const ranks = numbers ? numberRanks(keys) : keyRanks(keys, compare);
    order = new Float64Array(n);
    for (let i = 0; i < n; i++) order[i] = (descending ? ranks.top - ranks.of[i] : ranks.of[i]) * n + i;
    order.sort();
  }
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = rows[order[i] % n];
  return out;
}

// Whole keys from 0 up (reference ids) small enough that key * n + i stays exact
// sort as they are, with no ranks; null for any other keys.
function packedIntegers(keys, descending) {
  const n = keys.length;
  let max = 0;
  for (const k of keys) {
    if (!Number.isInteger(k) || k < 0) return null;
    if (k > max) max = k;
  }
  if ((max + 1) * n > Number.MAX_SAFE_INTEGER) return null;
  const order = new Float64Array(n);
  for (let i = 0; i < n; i++) order[i] = (descending ? max - keys[i] : keys[i]) * n + i;
  return order.sort();
}

// Each key's rank among the distinct keys (equal keys, equal rank), and the top rank.
function keyRanks(keys, compare) {
  const rankOf = new Map();
  for (const k of keys) rankOf.set(k, 0);
  const distinct = [...rankOf.keys()].sort((a, b) => {
    const c = compare(a, b);
    return Number.isNaN(c) ? 0 : c;
  });
  let rank = 0;
  for (let j = 0; j < distinct.length; j++) {
    if (j > 0) {
      const c = compare(distinct[j - 1], distinct[j]);
      if (c !== 0 && !Number.isNaN(c)) rank++;
    }
    rankOf.set(distinct[j], rank);
  }
  return { of: keys.map((k) => rankOf.get(k)), top: rank };
}

// The same for numbers (no NaN), without a map: the sorted keys give the ranks.
function numberRanks(keys) {
  const sorted = Float64Array.from(keys).sort();
  let m = 0;
  for (let j = 0; j < sorted.length; j++) if (j === 0 || sorted[j] !== sorted[j - 1]) sorted[m++] = sorted[j];
  const distinct = sorted.subarray(0, m);
  const of = new Float64Array(keys.length);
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
