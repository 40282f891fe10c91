// The Build list tab's logic: suggestions, adding targets, the expansion of the
// targets into intermediates and raw materials, and the columns of their tables.

import { compareValues } from '../../lib/table.js';
import { formatCleanNumber, formatDuration, formatEnergy } from '../../lib/format.js';
import { ingredientText, INGREDIENTS_CAP } from '../../lib/recipes.js';

export const SUGGESTION_LIMIT = 8;
// Recipes that need each other would loop for ever; the walk stops here.
export const MAX_TAKEN = 50_000;

/**
 * Recipes whose lower-case output starts with the trimmed, lower-cased text,
 * then those that only contain it, cut to the limit. lowerOutputs, when given,
 * holds each recipe's lower-case output so a keystroke needs no lower-casing.
 */
export function suggestRecipes(recipes, text, limit, lowerOutputs = null) {
  const needle = String(text ?? '').trim().toLowerCase();
  if (needle === '') return [];
  const starts = [];
  const contains = [];
  for (let i = 0; i < recipes.length; i++) {
    const lower = lowerOutputs ? lowerOutputs[i] : recipes[i].output.toLowerCase();
    if (lower.startsWith(needle)) {
      starts.push(recipes[i]);
      if (starts.length >= limit) break;
    } else if (contains.length < limit && lower.includes(needle)) {
      contains.push(recipes[i]);
    }
  }
  return starts.concat(contains).slice(0, limit);
}

/** The first recipe whose output is exactly the trimmed text. */
export function exactMatch(recipes, text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  return recipes.find((r) => r.output === t) ?? null;
}

/**
 * The first recipe whose output is the target's name. A look-up per target row
 * costs less than a map over every recipe built on the first Add.
 */
export function targetRecipe(recipes, name) {
  return recipes.find((r) => r.output === name);
}

/** The recipe Add takes: the exact match, else the first suggestion. */
export function chosenRecipe(recipes, text, lowerOutputs = null) {
  return exactMatch(recipes, text) ?? suggestRecipes(recipes, text, 1, lowerOutputs)[0] ?? null;
}

/**
 * A quantity field's text as a target quantity: its leading whole number (a
 * decimal part cut off), 1 when there is none or it is below 1.
 */
export function parseQuantity(text) {
  const m = /^\s*([+-]?\d+)/.exec(String(text ?? ''));
  if (!m) return 1;
  const n = Number(m[1]);
  return n >= 1 ? n : 1;
}

/** The list after adding qty of the recipe's output: a new row, or more of an existing one. */
export function addTarget(targets, nextId, recipe, qty) {
  const i = targets.findIndex((t) => t.name === recipe.output);
  if (i >= 0) {
    const next = targets.slice();
    next[i] = { ...targets[i], qty: targets[i].qty + qty };
    return { targets: next, nextId };
  }
  return { targets: [...targets, { id: nextId, name: recipe.output, qty }], nextId: nextId + 1 };
}

// Floating sums such as 10 × 1.1 land a hair above the whole number they
// stand for; that must not cost another machine run.
function runsFor(total) {
  return Math.ceil(total - 1e-9);
}

/**
 * A numbering of item names over the craftable index, kept per recipe list so
 * that an expansion walks arrays instead of looking names up. Names are
 * numbered, and their recipe's ingredients resolved, the first time a walk
 * meets them.
 */
export function expansionGraph(index) {
  return {
    index,
    ids: new Map(),
    names: [],
    // Per id: the recipe that makes the name (or null), and once resolved, the
    // ingredient ids and quantities of one run.
    recipeOf: [],
    ingredients: [],
    quantities: [],
    // Scratch space of the walk, reused by every expansion.
    queue: { id: new Int32Array(MAX_TAKEN), qty: new Float64Array(MAX_TAKEN) },
  };
}

function nodeOf(graph, name) {
  let id = graph.ids.get(name);
  if (id === undefined) {
    id = graph.names.length;
    graph.ids.set(name, id);
    graph.names.push(name);
    graph.recipeOf.push(graph.index.get(name) ?? null);
    graph.ingredients.push(null);
    graph.quantities.push(null);
  }
  return id;
}

function resolve(graph, id) {
  const recipe = graph.recipeOf[id];
  const ids = new Int32Array(recipe.ingredients.length);
  const qty = new Float64Array(recipe.ingredients.length);
  recipe.ingredients.forEach((ing, k) => {
    ids[k] = nodeOf(graph, ing.name);
    qty[k] = ing.quantity;
  });
  graph.ingredients[id] = ids;
  graph.quantities[id] = qty;
}

/**
 * Expands the targets through the craftable index. Amounts travel down the
 * tree as products along each path; every item is rounded up to whole runs
 * once, on its total over all paths, and listed at the deepest level it was
 * needed at. graph is expansionGraph(index), when the caller keeps one.
 */
export function expandBuildList(targets, index, graph = expansionGraph(index)) {
  const { recipeOf, ingredients, quantities } = graph;
  const queueId = graph.queue.id;
  const queueQty = graph.queue.qty;
  const unresolved = [];
  let length = 0;
  for (const t of targets) {
    const id = nodeOf(graph, t.name);
    if (length < MAX_TAKEN) {
      queueId[length] = id;
      queueQty[length] = t.qty;
      length++;
    }
    if (recipeOf[id] === null) unresolved.push(t.name);
  }
  // Totals and depths by id, in typed arrays (a plain array filled at scattered ids
  // turns into a slow sparse one); they grow with the graph during the walk. A depth
  // of -1 marks an id not met yet.
  let totals = new Float64Array(Math.max(16, graph.names.length));
  let depths = new Int32Array(totals.length).fill(-1);
  const order = [];
  // The walk is breadth first from the targets, so the queue holds one level after
  // another: an entry's depth is the level being taken, and it is never below the
  // depth an item was met at before. The loop stays free of calls: it runs to the
  // bound on deep lists, often before the engine has optimised it.
  let depth = 0;
  let levelEnd = length;
  for (let head = 0; head < length; head++) {
    if (head === levelEnd) {
      depth++;
      levelEnd = length;
    }
    const id = queueId[head];
    const qty = queueQty[head];
    if (depths[id] < 0) {
      totals[id] = qty;
      order.push(id);
    } else {
      totals[id] += qty;
    }
    depths[id] = depth;
    if (recipeOf[id] === null) continue;
    let ids = ingredients[id];
    if (ids === null) {
      resolve(graph, id);
      ids = ingredients[id];
      if (graph.names.length > totals.length) {
        const size = Math.max(graph.names.length, 2 * totals.length);
        const t = new Float64Array(size);
        t.set(totals);
        const d = new Int32Array(size).fill(-1);
        d.set(depths);
        totals = t;
        depths = d;
      }
    }
    const qs = quantities[id];
    // Nothing past the bound is ever taken, so nothing past it is stored.
    const n = Math.min(ids.length, MAX_TAKEN - length);
    for (let k = 0; k < n; k++) {
      queueId[length] = ids[k];
      queueQty[length] = qs[k] * qty;
      length++;
    }
  }

  const made = [];
  const raw = [];
  let totalTime = 0;
  let totalEnergy = 0;
  for (const id of order) {
    const name = graph.names[id];
    const totalQty = totals[id];
    const runs = runsFor(totalQty);
    const recipe = recipeOf[id];
    if (recipe !== null) {
      const energy = (recipe.energy ?? 0) * runs;
      const time = (recipe.time ?? 0) * runs;
      totalEnergy += energy;
      totalTime += time;
      made.push({ depth: depths[id], row: { name, totalQty, recipe, runs, energy, time } });
    } else {
      raw.push({ name, totalQty, runs, energy: 0, time: 0 });
    }
  }
  made.sort((a, b) => a.depth - b.depth || compareValues(a.row.name, b.row.name));
  raw.sort((a, b) => compareValues(a.name, b.name));
  return { intermediates: made.map((m) => m.row), raw, totalTime, totalEnergy, unresolved };
}

// The rows drawn start and end at whole blocks, so that the list above a table
// growing by a line or two (an Add) seldom changes which rows are drawn.
const ROW_BLOCK = 8;

/**
 * Which rows of a table inside the scrolling body are in the page: those whose
 * top lies within half a view's height either side of the view, widened to
 * whole blocks of rows. top is the table's first row's offset in the body's
 * content; above and below are the heights the rows left out take.
 */
export function rowWindow(count, top, rowHeight, scrollTop, viewHeight) {
  const from = scrollTop - viewHeight / 2 - top;
  const to = scrollTop + 1.5 * viewHeight - top;
  const start = Math.min(count, Math.max(0, ROW_BLOCK * Math.floor(from / rowHeight / ROW_BLOCK)));
  const end = Math.min(count, Math.max(start, ROW_BLOCK * Math.ceil(to / rowHeight / ROW_BLOCK)));
  return { start, end, above: start * rowHeight, below: (count - end) * rowHeight };
}

/** The cells' padding, both sides (10 px each). */
export const CELL_PADDING = 20;

/**
 * The intermediates' columns, each with its cell's text and the classes that set its
 * font; `kitLead` is the width of the kit mark and its blank, which stand before the
 * names of kits. Ingredients takes what room the table has beyond the least it needs.
 */
export function intermediateColumns(kitLead) {
  return [
    { key: 'item', label: 'Item', cls: 'mono', text: (r) => r.name, lead: (r) => (r.recipe.produces_kit ? kitLead : 0) },
    { key: 'qty', label: 'Qty', num: true, cls: 'num', text: (r) => formatCleanNumber(r.totalQty) },
    { key: 'runs', label: 'Runs', num: true, cls: 'num', text: (r) => `${r.runs}×` },
    { key: 'fabricator', label: 'Made in', cls: '', text: (r) => r.recipe.fabricator },
    {
      key: 'ingredients',
      label: 'Ingredients',
      cls: 'ing',
      text: (r) => ingredientText(r.recipe),
      cap: INGREDIENTS_CAP,
      flex: true,
    },
    { key: 'time', label: 'Time', num: true, cls: 'num', text: (r) => formatDuration(r.time) },
    { key: 'energy', label: 'Energy', num: true, cls: 'num', text: (r) => formatEnergy(r.energy) },
  ];
}

/** The raw materials' columns; Material takes what room the table has beyond the least. */
export const RAW_COLUMNS = Object.freeze([
  { key: 'material', label: 'Material', cls: 'mono', text: (r) => r.name, flex: true },
  { key: 'total', label: 'Total', num: true, cls: 'num total', text: (r) => formatCleanNumber(r.totalQty) },
]);
