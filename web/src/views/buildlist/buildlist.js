// The Build list tab's logic: suggestions, adding targets, and the expansion
// of the targets into intermediates and raw materials.

import { compareValues } from '../../lib/table.js';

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
 * Expands the targets through the craftable index. Amounts travel down the
 * tree as products along each path; every item is rounded up to whole runs
 * once, on its total over all paths, and listed at the deepest level it was
 * needed at.
 */
export function expandBuildList(targets, index) {
  const totals = new Map();
  const depths = new Map();
  const unresolved = [];
  const queue = [];
  for (const t of targets) {
    queue.push({ name: t.name, qty: t.qty, depth: 0 });
    depths.set(t.name, 0);
    if (!index.has(t.name)) unresolved.push(t.name);
  }
  let head = 0;
  while (head < queue.length && head < MAX_TAKEN) {
    const e = queue[head++];
    totals.set(e.name, (totals.get(e.name) ?? 0) + e.qty);
    const known = depths.get(e.name);
    depths.set(e.name, known === undefined ? e.depth : Math.max(known, e.depth));
    const recipe = index.get(e.name);
    if (recipe) {
      for (const ing of recipe.ingredients) {
        queue.push({ name: ing.name, qty: ing.quantity * e.qty, depth: e.depth + 1 });
      }
    }
  }

  const intermediates = [];
  const raw = [];
  let totalTime = 0;
  let totalEnergy = 0;
  for (const [name, totalQty] of totals) {
    const runs = runsFor(totalQty);
    const recipe = index.get(name);
    if (recipe) {
      const energy = (recipe.energy ?? 0) * runs;
      const time = (recipe.time ?? 0) * runs;
      totalEnergy += energy;
      totalTime += time;
      intermediates.push({ name, totalQty, recipe, runs, energy, time });
    } else {
      raw.push({ name, totalQty, runs, energy: 0, time: 0 });
    }
  }
  const depthOf = (name) => depths.get(name) ?? 0;
  intermediates.sort((a, b) => depthOf(a.name) - depthOf(b.name) || compareValues(a.name, b.name));
  raw.sort((a, b) => compareValues(a.name, b.name));
  return { intermediates, raw, totalTime, totalEnergy, unresolved };
}
