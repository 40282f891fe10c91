// Things view logic: the table's filter and sort, the tree of containers and
// their contents, and the texts of the toolbar's counter.
//
// Saves hold hundreds of thousands of things, so the table and the tree work on
// positions in the list of things (plain numbers) over arrays built once per list.

import { sortRanks, orderByRanks, leadingInt, leadingDecimal } from '../../lib/table.js';
import { isRef, thingsById, childrenByParent, INDEX } from '../../lib/records.js';
import { formatPosition } from '../../lib/format.js';
import { fixed1Length } from '../../lib/column-widths.js';

export const thingType = (t) => (t.xsi_type !== '' ? t.xsi_type : 'Unknown');

// The table's columns, each with its cell's text and classes (which set its font). The
// Prefab column takes what room is left; Name is cut beyond 220 px.
export const COLUMNS = Object.freeze([
  { key: 'ref', label: 'Ref', sortable: true, cls: 'mono', text: (t) => t.reference_id },
  { key: 'prefab', label: 'Prefab', sortable: true, cls: '', text: (t) => t.prefab, flex: true },
  { key: 'type', label: 'Type', sortable: true, cls: 'dim', text: (t) => thingType(t) },
  { key: 'name', label: 'Name', sortable: true, cls: 'name', text: (t) => t.custom_name, cap: 220 },
  { key: 'qty', label: 'Qty', sortable: true, num: true, cls: 'num mono', text: (t) => t.quantity },
  { key: 'parent', label: 'Parent', sortable: true, num: true, cls: 'num mono', text: (t) => parentCell(t) },
  { key: 'position', label: 'Position', sortable: false, cls: 'mono small', text: (t) => formatPosition(t.position), length: (t) => positionLength(t.position) },
]);

/** The length of formatPosition's text of a position (-1 for none, whose dash is no ASCII). */
function positionLength(p) {
  if (p === null || p === undefined) return -1;
  const xs = Array.isArray(p) ? p : [p.x, p.y, p.z];
  return fixed1Length(xs[0]) + fixed1Length(xs[1]) + fixed1Length(xs[2]) + 4;
}

const columnsOf = new WeakMap();

/**
 * The table's columns over one list of things, with the rows as positions in it: the same
 * object each time for the same list, so that its widths, measured once, are kept while
 * the save stays open, through every visit to the tab.
 */
export function thingColumns(things) {
  let columns = columnsOf.get(things);
  if (!columns) {
    columns = COLUMNS.map((c) => ({
      ...c,
      text: (i) => c.text(things[i]),
      length: c.length && ((i) => c.length(things[i])),
    }));
    columnsOf.set(things, columns);
  }
  return columns;
}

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

// Between the texts of one thing's haystack; no search text holds it.
const SEP = '\u0000';

/**
 * What the view derives once per list of things: the lookups by reference id and
 * by parent, and each thing's search text (prefab and name lower-cased, reference
 * id as it is) and type. Each is built when first asked for, so the table shows
 * before the search or the tree needs theirs.
 */
export function indexThings(things) {
  return new ThingIndex(things);
}

class ThingIndex {
  #haystack = null;
  #type = null;
  #children = null;
  #kids = null;
  #byId = null;
  #stamp = null;
  #roots = null;
  #ranks = new Map();

  constructor(things) {
    this.things = things;
    this.n = things.length;
  }

  get haystack() {
    if (!this.#haystack) {
      // Few prefabs recur over and over; lower-case each once.
      const lower = new Map();
      const lowered = (text) => {
        let l = lower.get(text);
        if (l === undefined) lower.set(text, (l = text.toLowerCase()));
        return l;
      };
      // A joined text is flat at once, which the many searches over it want.
      this.#haystack = this.things.map((t) => [lowered(t.prefab), lowered(t.custom_name), t.reference_id].join(SEP));
    }
    return this.#haystack;
  }

  get type() {
    if (!this.#type) this.#type = this.things.map(thingType);
    return this.#type;
  }

  /** parent reference id -> positions of the things it holds, in slot order. */
  get children() {
    if (!this.#children) this.#children = childrenByParent(this.things, INDEX);
    return this.#children;
  }

  /** The same lists by the holder's own position, for the tree's walks. */
  get kids() {
    if (!this.#kids) {
      const children = this.children;
      this.#kids = this.things.map((t) => (t.reference_id === '' ? undefined : children.get(t.reference_id)));
    }
    return this.#kids;
  }

  get byId() {
    if (!this.#byId) this.#byId = thingsById(this.things);
    return this.#byId;
  }

  get stamp() {
    if (!this.#stamp) this.#stamp = new Int32Array(this.n);
    return this.#stamp;
  }

  /** Each thing's sort rank by a column (see sortRanks), built when first sorted by. */
  ranks(column) {
    let r = this.#ranks.get(column);
    if (!r) {
      let keys = column === 'type' ? this.#type : null;
      if (!keys) {
        const key = SORT_KEYS[column];
        const { things, n } = this;
        keys = new Array(n);
        for (let i = 0; i < n; i++) keys[i] = key(things[i]);
      }
      this.#ranks.set(column, (r = sortRanks(keys)));
    }
    return r;
  }

  /** The tree's roots in their order (see treeRoots). */
  get roots() {
    if (!this.#roots) this.#roots = treeRoots(this);
    return this.#roots;
  }
}

/** Positions of every thing sorted by a column; the filter keeps this order. */
export function sortOrder(index, sort) {
  const order = orderByRanks(index.ranks(sort.key), sort.descending);
  const out = new Array(order.length);
  for (let i = 0; i < order.length; i++) out[i] = order[i];
  return out;
}

/** The search test of both modes: prefab or name (lower-cased) or reference id. */
export function matchesAt(index, i, needle) {
  return needle === '' || index.haystack[i].includes(needle);
}

/**
 * The table's filter, remembering its last answer: a search that only grows
 * (typing on) keeps a subset of the last rows, so only those are tested again.
 */
export function tableFilter() {
  let last = null;
  return (index, order, typeFilter, needle) => {
    let from = order;
    if (last && last.index === index && last.order === order && last.typeFilter === typeFilter && needle.includes(last.needle)) {
      if (needle === last.needle) return last.rows;
      from = last.rows;
    }
    let rows = from;
    const byType = typeFilter !== 'All';
    if (byType || needle !== '') {
      const type = byType ? index.type : null;
      const haystack = needle !== '' ? index.haystack : null;
      rows = [];
      for (let k = 0; k < from.length; k++) {
        const i = from[k];
        if (byType && type[i] !== typeFilter) continue;
        // indexOf, not includes: the optimising compiler inlines it, and over
        // hundreds of thousands of texts that halves the pass.
        if (haystack && haystack[i].indexOf(needle) < 0) continue;
        rows.push(i);
      }
    }
    last = { index, order, typeFilter, needle, rows };
    return rows;
  };
}

/** The text of the table's "Parent" cell. */
export const parentCell = (t) => (isRef(t.parent_reference_id) ? t.parent_reference_id : '');

const holdsAt = (index, i) => (index.kids[i]?.length ?? 0) > 0;

/**
 * Positions of the things without a parent, containers first, then by prefab in
 * lower case (plain code-unit order), then by reference id as a number.
 */
export function treeRoots(index) {
  const { things, n } = index;
  const roots = [];
  const leaf = new Uint8Array(n);
  const prefab = new Array(n);
  const ref = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const t = things[i];
    if (isRef(t.parent_reference_id)) continue;
    roots.push(i);
    leaf[i] = holdsAt(index, i) ? 0 : 1;
    prefab[i] = t.prefab.toLowerCase();
    ref[i] = leadingInt(t.reference_id);
  }
  // Few distinct prefabs: compare their ranks, not the texts, in the sort.
  const names = [...new Set(roots.map((i) => prefab[i]))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const rankOf = new Map(names.map((name, r) => [name, r]));
  const rank = new Int32Array(n);
  for (const i of roots) rank[i] = rankOf.get(prefab[i]);
  roots.sort((a, b) => leaf[a] - leaf[b] || rank[a] - rank[b] || ref[a] - ref[b] || a - b);
  return roots;
}

/**
 * The tree's search, remembering its last answer like the table's filter. It gives
 * the roots the tree shows: all of them for a blank search, else those that match
 * or hold something at any depth that matches. Each root's walk stops at the first
 * match and enters no thing twice (stamped with the root's number), so a loop in
 * the parent links ends.
 */
export function treeSearch() {
  let last = null;
  return (index, roots, needle) => {
    if (needle === '') return roots;
    let from = roots;
    if (last && last.index === index && last.roots === roots && needle.includes(last.needle)) {
      if (needle === last.needle) return last.kept;
      from = last.kept;
    }
    const { stamp, kids, haystack } = index;
    stamp.fill(0);
    const kept = [];
    // Reused by every walk, its top kept apart rather than cut back each time.
    const stack = [];
    for (let r = 0; r < from.length; r++) {
      const root = from[r];
      if (haystack[root].indexOf(needle) >= 0) {
        kept.push(root);
        continue;
      }
      const mark = r + 1;
      let top = 0;
      stack[top++] = root;
      while (top > 0) {
        const i = stack[--top];
        if (stamp[i] === mark) continue;
        stamp[i] = mark;
        if (haystack[i].indexOf(needle) >= 0) {
          kept.push(root);
          break;
        }
        const k = kids[i];
        if (k) for (let j = k.length - 1; j >= 0; j--) stack[top++] = k[j];
      }
    }
    last = { index, roots, needle, kept };
    return kept;
  };
}

/**
 * The tree as the rows it draws, depth first: each row's position and depth. A
 * closed block (isOpen(i) false) has its contents left out. Every thing is listed
 * at most once, so repeated reference ids cannot make a loop or show a thing twice.
 */
export function treeRows(index, roots, isOpen) {
  const pos = new Int32Array(index.n);
  const depth = new Int32Array(index.n);
  let length = 0;
  const seen = new Uint8Array(index.n);
  const stack = [];
  for (let r = roots.length - 1; r >= 0; r--) stack.push(roots[r], 0);
  while (stack.length) {
    const d = stack.pop();
    const i = stack.pop();
    if (seen[i]) continue;
    seen[i] = 1;
    pos[length] = i;
    depth[length] = d;
    length++;
    const k = index.kids[i];
    if (k && k.length > 0 && isOpen(i)) for (let j = k.length - 1; j >= 0; j--) stack.push(k[j], d + 1);
  }
  return { pos: pos.subarray(0, length), depth: depth.subarray(0, length), length };
}

/** Row k of the tree as drawn: position, depth, container, open, count of contents. */
export function treeRowAt(index, rows, k, isOpen) {
  const i = rows.pos[k];
  const count = index.kids[i]?.length ?? 0;
  return { i, depth: rows.depth[k], container: count > 0, open: count > 0 && isOpen(i), count };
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

/** What a thing holds directly, in slot order. */
export function selectedContents(index, t) {
  const kids = t.reference_id === '' ? undefined : index.children.get(t.reference_id);
  return kids ? kids.map((i) => index.things[i]) : [];
}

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
