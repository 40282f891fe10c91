// The Recipes tab's logic: machine counts, filters, sort and ingredient links.

import { searchNeedle, matchesSearch, stableSort } from '../../lib/table.js';

export const ALL = 'All';

export const SORT_KEYS = ['output', 'fabricator', 'time', 'energy'];

/** [fabricator, count] pairs in the order each machine first appears. */
export function fabricatorCounts(recipes) {
  const counts = new Map();
  for (const r of recipes) counts.set(r.fabricator, (counts.get(r.fabricator) ?? 0) + 1);
  return [...counts];
}

/** The recipes that pass the machine filter, the kit box and the search text. */
export function filterRecipes(recipes, { fabricator = ALL, kitsOnly = false, search = '' } = {}) {
  const needle = searchNeedle(search);
  return recipes.filter(
    (r) =>
      (fabricator === ALL || r.fabricator === fabricator) &&
      (!kitsOnly || r.produces_kit) &&
      matchesSearch(needle, r.output, r.fabricator, ...r.ingredients.map((i) => i.name)),
  );
}

function sortValue(r, key) {
  if (key === 'time' || key === 'energy') return r[key] ?? 0;
  return r[key];
}

export function sortRecipes(rows, key, descending) {
  return stableSort(rows, (r) => sortValue(r, key), descending);
}

/** The sort after a click on a header: the active one flips, another starts ascending. */
export function clickSort({ key, descending }, clicked) {
  return clicked === key ? { key, descending: !descending } : { key: clicked, descending: false };
}

/**
 * The recipe an ingredient links to: one making exactly that name, else its
 * ingot, else the Item of that name; the first in list order each time.
 * byOutput is firstByOutput of the whole list, self-consuming recipes included.
 */
export function linkedRecipe(name, byOutput) {
  return byOutput.get(name) ?? byOutput.get(`Item${name}Ingot`) ?? byOutput.get(`Item${name}`) ?? null;
}
