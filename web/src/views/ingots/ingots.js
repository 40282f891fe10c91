// The Ingots tab's logic: the ingot catalogue, the conditions of a recipe,
// and the material cards with their raw totals.

import { compareValues } from '../../lib/table.js';
import { consumesOwnOutput, craftableIndex } from '../../lib/recipes.js';
import { formatCleanNumber } from '../../lib/format.js';

// The game data lists the super alloys per quarter ingot with a few
// inputs a player does not mix by hand; the catalogue shows the mix per
// ingot instead.
export const ALLOY_OVERRIDES = {
  ItemAstroloyIngot: [['Steel', 2], ['Copper', 1], ['Cobalt', 1]],
  ItemHastelloyIngot: [['Silver', 2], ['Nickel', 1], ['Cobalt', 1]],
  ItemInconelIngot: [['Gold', 2], ['Nickel', 1], ['Steel', 1]],
  ItemWaspaloyIngot: [['Lead', 2], ['Silver', 1], ['Nickel', 1]],
  ItemStelliteIngot: [['Silicon', 2], ['Silver', 1], ['Cobalt', 1]],
};

const CHARCOAL = 'ItemCharcoal';

/** ItemIronIngot -> Iron, ItemCharcoal -> Charcoal, anything else unchanged. */
export function ingotDisplayName(name) {
  if (name.startsWith('Item')) {
    const rest = name.slice(4);
    return rest.endsWith('Ingot') ? rest.slice(0, rest.length - 5) : rest;
  }
  return name;
}

export function pickerLabel(entry) {
  return entry.output === CHARCOAL ? 'Charcoal (coal)' : ingotDisplayName(entry.output);
}

export function isIngotOutput(output) {
  return output.endsWith('Ingot') || output === CHARCOAL;
}

const isSuperFabricator = (fab) => fab.toLowerCase().includes('advanced furnace');

export function recipeScore(r) {
  let score = 100 * r.ingredients.length + 10 * r.conditions.length;
  if (r.fabricator.toLowerCase() === 'furnace') score += 5;
  else if (isSuperFabricator(r.fabricator)) score += 4;
  return score;
}

function best(candidates) {
  let top = null;
  let topScore = -Infinity;
  for (const r of candidates) {
    const s = recipeScore(r);
    if (s > topScore) {
      top = r;
      topScore = s;
    }
  }
  return top;
}

const isResmelt = (r, index) =>
  r.ingredients.length === 1 &&
  ingotDisplayName(r.ingredients[0].name) === ingotDisplayName(r.output) &&
  index.has(r.ingredients[0].name);

/** The one recipe an ingot is listed with, or null when none qualifies. */
export function pickIngotRecipe(candidates, index) {
  if (candidates.length === 0) return null;
  const makers = candidates.filter((r) => !consumesOwnOutput(r));
  if (makers.length > 0) return best(makers);
  const mixes = candidates.filter((r) => r.ingredients.length >= 2);
  if (mixes.length > 0) return best(mixes);
  return best(candidates.filter((r) => r.ingredients.length === 1 && !isResmelt(r, index)));
}

export function isBasicIngot(entry) {
  if (entry.output === CHARCOAL) return true;
  return entry.output.endsWith('Ingot') && consumesOwnOutput(entry) && entry.ingredients.length === 1;
}

export const isSuperAlloy = (entry) => isSuperFabricator(entry.fabricator);

/** One entry per ingot (and charcoal): basics first, then the rest, each by picker label. */
export function ingotCatalogue(recipes, index = craftableIndex(recipes)) {
  const groups = new Map();
  for (const r of recipes) {
    if (!isIngotOutput(r.output)) continue;
    const key = ingotDisplayName(r.output);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  const entries = [];
  for (const candidates of groups.values()) {
    const r = pickIngotRecipe(candidates, index);
    if (!r) continue;
    const fixed = ALLOY_OVERRIDES[r.output];
    entries.push(fixed ? { ...r, ingredients: fixed.map(([name, quantity]) => ({ name, quantity })) } : r);
  }
  const basic = entries.filter(isBasicIngot);
  const rest = entries.filter((e) => !isBasicIngot(e));
  const byLabel = (a, b) => compareValues(pickerLabel(a), pickerLabel(b));
  return [...basic.sort(byLabel), ...rest.sort(byLabel)];
}

/** The picker's three groups, each in catalogue order; a basic super alloy is in two. */
export function pickerGroups(catalogue) {
  return [
    { label: 'Basics', cls: 'chip basic', entries: catalogue.filter(isBasicIngot) },
    { label: 'Alloys', cls: 'chip', entries: catalogue.filter((e) => !isBasicIngot(e) && !isSuperAlloy(e)) },
    { label: 'Super Alloys', cls: 'chip super', entries: catalogue.filter(isSuperAlloy) },
  ].filter((g) => g.entries.length > 0);
}

const NUM = '([0-9.]+)';
const PATTERNS = [
  { re: new RegExp(`^Temp ≥ ${NUM} K$`), field: 'tempK' },
  { re: new RegExp(`^Temp ${NUM}–${NUM} K$`), field: 'tempK' },
  { re: new RegExp(`^Pressure ≥ ${NUM} kPa$`), field: 'pressureKpa' },
  { re: new RegExp(`^Pressure ${NUM}–${NUM} kPa$`), field: 'pressureKpa' },
];

const toCelsius = (k) => Math.round((k - 273.15) * 10) / 10;

/** Temperature and pressure bounds out of the condition texts; the rest as they are. */
export function parseConditions(texts) {
  const out = { tempK: null, tempC: null, pressureKpa: null, other: [] };
  for (const text of texts) {
    let matched = false;
    for (const { re, field } of PATTERNS) {
      const m = re.exec(text);
      if (!m) continue;
      const min = Number(m[1]);
      const max = m[2] === undefined ? undefined : Number(m[2]);
      // "1.2.3" fits the digits-and-points shape but is no number.
      if (Number.isNaN(min) || Number.isNaN(max)) continue;
      out[field] = max === undefined ? { min } : { min, max };
      matched = true;
      break;
    }
    if (!matched) out.other.push(text);
  }
  if (out.tempK) {
    out.tempC = { min: toCelsius(out.tempK.min) };
    if (out.tempK.max !== undefined) out.tempC.max = toCelsius(out.tempK.max);
  }
  return out;
}

const bounded = (range) => range.max !== undefined && range.max < 99999;
const n = formatCleanNumber;

export function temperatureText({ tempK, tempC }) {
  if (bounded(tempK)) return `${n(tempK.min)}–${n(tempK.max)} K (${n(tempC.min)}–${n(tempC.max)} °C)`;
  return `≥ ${n(tempK.min)} K (≥ ${n(tempC.min)} °C)`;
}

export function pressureText({ pressureKpa: p }) {
  return bounded(p) ? `${n(p.min)}–${n(p.max)} kPa` : `≥ ${n(p.min)} kPa`;
}

// The walk below a card keeps the outputs on its path: an ingredient whose recipe is
// already there would nest without end, so it gets no card (its line stays, marked
// crafted, and adds nothing to the raw totals).
//
// Branching recipes reach the same recipe along many paths, as many as 2^depth, so
// nothing walks the tree of cards whole. A card's nested cards are built when they are
// read (the page draws one level), and the raw totals of a recipe are worked out once
// per unit and scaled. That is sound because what lies below a recipe R depends on the
// path only through the outputs on it that R leads back to, and those are in R's own
// cycle of recipes: outside a cycle the totals of R are the same on every path; inside
// one they are kept per set of that cycle's outputs on the path.

const PATH = Symbol('outputs of this card and the cards above it');
const WALK = Symbol('the walk the card belongs to');

function createWalk(top, index) {
  return { top, index, cycles: null, unit: new Map() };
}

// Output -> the outputs its recipes lead to, over every recipe reachable from the top.
function outputGraph(top, index) {
  const edges = new Map();
  const seen = new Set([top]);
  const stack = [top];
  while (stack.length > 0) {
    const r = stack.pop();
    let out = edges.get(r.output);
    if (out === undefined) edges.set(r.output, (out = new Set()));
    for (const ing of r.ingredients) {
      const maker = index.get(ing.name);
      if (maker === undefined) continue;
      out.add(maker.output);
      if (!seen.has(maker)) {
        seen.add(maker);
        stack.push(maker);
      }
    }
  }
  return edges;
}

// Output -> the set of outputs of its cycle, for outputs on a cycle of two or more
// (strongly connected components, found without recursion: chains can be deep).
function cycleGroups(edges) {
  const order = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const groups = new Map();
  let counter = 0;
  for (const root of edges.keys()) {
    if (order.has(root)) continue;
    const work = [[root, edges.get(root).values()]];
    order.set(root, counter);
    low.set(root, counter++);
    stack.push(root);
    onStack.add(root);
    while (work.length > 0) {
      const frame = work[work.length - 1];
      const [v, next] = frame;
      const step = next.next();
      if (!step.done) {
        const w = step.value;
        if (!order.has(w)) {
          order.set(w, counter);
          low.set(w, counter++);
          stack.push(w);
          onStack.add(w);
          work.push([w, (edges.get(w) ?? new Set()).values()]);
        } else if (onStack.has(w)) {
          low.set(v, Math.min(low.get(v), order.get(w)));
        }
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const u = work[work.length - 1][0];
        low.set(u, Math.min(low.get(u), low.get(v)));
      }
      if (low.get(v) === order.get(v)) {
        const members = new Set();
        let w;
        do {
          w = stack.pop();
          onStack.delete(w);
          members.add(w);
        } while (w !== v);
        if (members.size > 1) for (const m of members) groups.set(m, members);
      }
    }
  }
  return groups;
}

const addTo = (totals, name, qty) => totals.set(name, (totals.get(name) ?? 0) + qty);

// The raw totals of one run of recipe, reached with `path` above it (its own output
// not among them), per name in the order a depth-first walk first meets them.
function unitTotals(walk, recipe, path) {
  walk.cycles ??= cycleGroups(outputGraph(walk.top, walk.index));
  const group = walk.cycles.get(recipe.output);
  let byPath = walk.unit.get(recipe);
  if (byPath === undefined) walk.unit.set(recipe, (byPath = new Map()));
  const key = group === undefined ? '' : JSON.stringify([...path].filter((o) => group.has(o)).sort());
  let totals = byPath.get(key);
  if (totals !== undefined) return totals;
  totals = new Map();
  path.add(recipe.output);
  // A card's own raw lines first, then what lies below it, as a walk of the cards meets them.
  for (const ing of recipe.ingredients) if (!walk.index.has(ing.name)) addTo(totals, ing.name, ing.quantity);
  for (const ing of recipe.ingredients) {
    const maker = walk.index.get(ing.name);
    if (maker === undefined || path.has(maker.output)) continue;
    for (const [name, qty] of unitTotals(walk, maker, path)) addTo(totals, name, ing.quantity * qty);
  }
  path.delete(recipe.output);
  byPath.set(key, totals);
  return totals;
}

function buildCard(recipe, qty, walk, above) {
  const path = new Set(above);
  path.add(recipe.output);
  const ingredients = recipe.ingredients.map((ing) => ({
    name: ing.name,
    displayName: ingotDisplayName(ing.name),
    qty: ing.quantity * qty,
    isCrafted: walk.index.has(ing.name),
  }));
  const card = {
    name: recipe.output,
    displayName: ingotDisplayName(recipe.output),
    qty,
    recipe,
    fabricator: recipe.fabricator,
    conditions: parseConditions(recipe.conditions),
    ingredients,
  };
  let nested = null;
  Object.defineProperty(card, 'nested', {
    enumerable: true,
    get() {
      nested ??= nestedCards(card, walk);
      return nested;
    },
  });
  Object.defineProperty(card, PATH, { value: path });
  Object.defineProperty(card, WALK, { value: walk });
  return card;
}

function nestedCards(card, walk) {
  const out = [];
  for (const [i, ing] of card.recipe.ingredients.entries()) {
    const maker = walk.index.get(ing.name);
    if (maker !== undefined && !card[PATH].has(maker.output)) {
      out.push(buildCard(maker, card.ingredients[i].qty, walk, card[PATH]));
    }
  }
  return out;
}

/**
 * The card of recipe with quantity qty: its ingredients scaled, and (built when read)
 * a nested card for every craftable one, from the recipe the index gives.
 */
export function materialCard(recipe, qty, index) {
  return buildCard(recipe, qty, createWalk(recipe, index), []);
}

/** Non-craftable lines of the card and every card below it, summed per name. */
export function rawTotals(card, index, totals = new Map()) {
  const walk = card[WALK].index === index ? card[WALK] : createWalk(card.recipe, index);
  const path = card[PATH];
  for (const line of card.ingredients) {
    if (!index.has(line.name)) addTo(totals, line.name, line.qty);
  }
  // The walk adds and removes its own outputs; the card's path stays as it is.
  const below = new Set(path);
  for (const [i, ing] of card.recipe.ingredients.entries()) {
    const maker = index.get(ing.name);
    if (maker === undefined || path.has(maker.output)) continue;
    const lineQty = card.ingredients[i].qty;
    for (const [name, qty] of unitTotals(walk, maker, below)) addTo(totals, name, lineQty * qty);
  }
  return totals;
}

/** The quantity field's value when it asks for a card: a number of at least 1. */
export function usableQuantity(value) {
  if (value === null || value === undefined || value === '') return null;
  const q = Number(value);
  return q >= 1 ? q : null;
}

/** The selected entry's card and its raw totals by name, or null. */
export function ingotResult(entry, quantity, index) {
  const q = usableQuantity(quantity);
  if (!entry || q === null) return null;
  const card = materialCard(entry, q, index);
  const raw = [...rawTotals(card, index)].sort((a, b) => compareValues(a[0], b[0]));
  return { card, raw };
}
