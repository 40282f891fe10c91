// Things view logic: the table's filter and sort, the tree of containers and
// their contents, and the texts of the toolbar's counter.

import { stableSort, leadingInt, leadingDecimal } from '../../lib/table.js';
import { isRef, thingsById, childrenByParent } from '../../lib/records.js';

export const thingType = (t) => (t.xsi_type !== '' ? t.xsi_type : 'Unknown');

export const COLUMNS = Object.freeze([
  { key: 'ref', label: 'Ref' },
  { key: 'prefab', label: 'Prefab' },
  { key: 'type', label: 'Type' },
  { key: 'name', label: 'Name' },
  { key: 'qty', label: 'Qty' },
  { key: 'parent', label: 'Parent' },
]);

const SORT_KEYS = {
  ref: (t) => leadingInt(t.reference_id),
  prefab: (t) => t.prefab,
  type: thingType,
  name: (t) => t.custom_name,
  qty: (t) => leadingDecimal(t.quantity),
  parent: (t) => leadingInt(t.parent_reference_id),
};

/** The new sort after a click on column k: the same column flips, another starts ascending. */
export function headerClick(sort, k) {
  return sort.key === k ? { key: k, descending: !sort.descending } : { key: k, descending: false };
}

/**
 * What the view derives once per list of things: the lookups, and each thing's
 * lower-cased texts for the search.
 */
export function indexThings(things) {
  const n = things.length;
  const prefabLower = new Array(n);
  const nameLower = new Array(n);
  const position = new Map();
  for (let i = 0; i < n; i++) {
    prefabLower[i] = things[i].prefab.toLowerCase();
    nameLower[i] = things[i].custom_name.toLowerCase();
    position.set(things[i], i);
  }
  const children = childrenByParent(things);
  return { things, byId: thingsById(things), children, prefabLower, nameLower, position };
}

/** The things sorted by a column (every thing; the filter keeps this order). */
export function sortThings(things, sort) {
  return stableSort(things, SORT_KEYS[sort.key], sort.descending);
}

/** The search test of both modes: prefab or name (lower-cased) or reference id. */
export function thingMatches(index, t, needle) {
  if (needle === '') return true;
  const i = index.position.get(t);
  return index.prefabLower[i].includes(needle) || index.nameLower[i].includes(needle) || t.reference_id.includes(needle);
}

/** The table's rows: the sorted things of the chosen type that match the search. */
export function tableRows(index, sorted, typeFilter, needle) {
  if (typeFilter === 'All' && needle === '') return sorted;
  const out = [];
  for (const t of sorted) {
    if (typeFilter !== 'All' && thingType(t) !== typeFilter) continue;
    if (thingMatches(index, t, needle)) out.push(t);
  }
  return out;
}

/** The text of the table's "Parent" cell. */
export const parentCell = (t) => (isRef(t.parent_reference_id) ? t.parent_reference_id : '');

const contentsOf = (index, t) => (t.reference_id === '' ? undefined : index.children.get(t.reference_id));
export const isContainer = (index, t) => (contentsOf(index, t)?.length ?? 0) > 0;

/**
 * The things without a parent, containers first, then by prefab in lower case
 * (plain code-unit order), then by reference id as a number.
 */
export function treeRoots(index) {
  const roots = [];
  for (const t of index.things) if (!isRef(t.parent_reference_id)) roots.push(t);
  const keyed = roots.map((t) => ({
    t,
    c: isContainer(index, t) ? 0 : 1,
    p: index.prefabLower[index.position.get(t)],
    r: leadingInt(t.reference_id),
  }));
  keyed.sort((a, b) => a.c - b.c || (a.p < b.p ? -1 : a.p > b.p ? 1 : 0) || a.r - b.r);
  return keyed.map((k) => k.t);
}

/**
 * True when the thing or anything below it matches. The walk stops at the first
 * match and never enters a thing twice, so a loop in the parent links ends.
 */
function subtreeMatches(index, root, needle, seen) {
  const stack = [root];
  while (stack.length) {
    const t = stack.pop();
    if (seen.has(t)) continue;
    seen.add(t);
    if (thingMatches(index, t, needle)) return true;
    const kids = contentsOf(index, t);
    if (kids) for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
  }
  return false;
}

/** The roots the tree shows: all of them for a blank search, else those whose subtree matches. */
export function treeRootsShown(index, roots, needle) {
  if (needle === '') return roots;
  return roots.filter((r) => subtreeMatches(index, r, needle, new Set()));
}

/**
 * The tree as the rows it draws, depth first: for each thing its depth, whether
 * it is a container and whether that block is open (isOpen(thing)). A closed
 * block's contents are not listed. Every thing is listed at most once, so
 * repeated reference ids cannot make a loop or show a thing twice.
 */
export function treeRows(index, roots, isOpen) {
  const rows = [];
  const seen = new Set();
  const stack = [];
  for (let r = roots.length - 1; r >= 0; r--) stack.push({ t: roots[r], depth: 0 });
  while (stack.length) {
    const { t, depth } = stack.pop();
    if (seen.has(t)) continue;
    seen.add(t);
    const kids = contentsOf(index, t);
    const container = (kids?.length ?? 0) > 0;
    const open = container && isOpen(t);
    rows.push({ t, depth, container, open, count: container ? kids.length : 0 });
    if (open) for (let i = kids.length - 1; i >= 0; i--) stack.push({ t: kids[i], depth: depth + 1 });
  }
  return rows;
}

/** The number of containers: parent ids that hold something, found or not. */
export const containerCount = (index) => index.children.size;

export function counterText(mode, shownRows, total, rootCount, containers) {
  return mode === 'table' ? `${shownRows} of ${total}` : `${rootCount} top-level · ${containers} containers`;
}

/** "1 item", "3 items". */
export const itemsText = (n) => `${n} item${n === 1 ? '' : 's'}`;

export function selectedParent(index, t) {
  if (!isRef(t.parent_reference_id)) return { kind: 'world' };
  const p = index.byId.get(t.parent_reference_id);
  return p ? { kind: 'found', thing: p } : { kind: 'unresolved', id: t.parent_reference_id };
}

export const selectedContents = (index, t) => contentsOf(index, t) ?? [];

export const positionField = (referenceId, leaf) => ({
  kind: 'thingNested',
  reference_id: referenceId,
  container: 'WorldPosition',
  leaf,
});

export const setPosition = (referenceId, leaf, value) => ({
  kind: 'SetThingNestedText',
  reference_id: referenceId,
  container: 'WorldPosition',
  leaf,
  value,
});
