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

/**
 * The card of recipe with quantity qty: its ingredients scaled, and a nested
 * card for every craftable one, built from the recipe the index gives.
 * onPath holds the outputs of the cards above; an ingredient whose recipe is
 * already among them would nest without end, so it gets no card (its line
 * stays, marked crafted, and adds nothing to the raw totals).
 */
export function materialCard(recipe, qty, index, onPath = new Set()) {
  onPath.add(recipe.output);
  const ingredients = [];
  const nested = [];
  for (const ing of recipe.ingredients) {
    const lineQty = ing.quantity * qty;
    const maker = index.get(ing.name);
    ingredients.push({
      name: ing.name,
      displayName: ingotDisplayName(ing.name),
      qty: lineQty,
      isCrafted: maker !== undefined,
    });
    if (maker !== undefined && !onPath.has(maker.output)) nested.push(materialCard(maker, lineQty, index, onPath));
  }
  onPath.delete(recipe.output);
  return {
    name: recipe.output,
    displayName: ingotDisplayName(recipe.output),
    qty,
    recipe,
    fabricator: recipe.fabricator,
    conditions: parseConditions(recipe.conditions),
    ingredients,
    nested,
  };
}

/** Non-craftable lines of the card and every card below it, summed per name. */
export function rawTotals(card, index, totals = new Map()) {
  for (const line of card.ingredients) {
    if (!index.has(line.name)) totals.set(line.name, (totals.get(line.name) ?? 0) + line.qty);
  }
  for (const c of card.nested) rawTotals(c, index, totals);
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
