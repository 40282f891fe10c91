// The Recipes tab's logic: machine counts, filters, sort and ingredient links.

import { searchNeedle, matchesSearch, stableSort } from '../../lib/table.js';
import { formatDuration, formatEnergy } from '../../lib/format.js';
import { ingredientText, INGREDIENTS_CAP } from '../../lib/recipes.js';

export const ALL = 'All';

export const SORT_KEYS = ['output', 'fabricator', 'time', 'energy'];

/** The cells' padding, both sides (4 px by 10 px). */
export const CELL_PADDING = 20;

/**
 * The table's columns, each as wide as its widest text (the ingredients up to their cap),
 * with its cell's text and the classes that set its font; `kitLead` is the width of the
 * kit mark and its blank, which stand before the outputs of kits. Ingredients also takes
 * what room is left, where the table is narrower than its area.
 */
export const recipeColumns = (kitLead) => [
  {
    key: 'output',
    label: 'Output',
    sortable: true,
    cls: 'mono',
    text: (r) => r.output,
    lead: (r) => (r.produces_kit ? kitLead : 0),
  },
  { key: 'fabricator', label: 'Made in', sortable: true, cls: 'dim small', text: (r) => r.fabricator },
  {
    key: 'ingredients',
    label: 'Ingredients',
    sortable: false,
    cls: 'dim small',
    text: ingredientText,
    cap: INGREDIENTS_CAP,
    flex: true,
  },
  { key: 'time', label: 'Time', sortable: true, num: true, cls: 'mono', text: (r) => formatDuration(r.time) },
  { key: 'energy', label: 'Energy', sortable: true, num: true, cls: 'mono', text: (r) => formatEnergy(r.energy) },
];

/** The columns as the table's header and cells draw them. */
export const COLUMNS = Object.freeze(recipeColumns(0));

/**
 * The least room the table is of use in, where the detail pane gives way for it: its
 * output and machine columns, which tell one recipe from another.
 */
export const leastListWidth = (widths) => widths[0] + widths[1];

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
