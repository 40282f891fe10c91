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
  const keyed = rows.map((row, i) => ({ row, key: keyOf(row), i }));
  const sign = descending ? -1 : 1;
  keyed.sort((p, q) => {
    const c = sign * compare(p.key, q.key);
    return c !== 0 && !Number.isNaN(c) ? c : p.i - q.i;
  });
  return keyed.map((k) => k.row);
}
