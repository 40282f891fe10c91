// Recipe routines the Recipes, Build list and Ingots views share: how an item
// name relates to the recipes that make it.
//
// The game names an ingot ItemIronIngot while recipes ask for Iron, and other
// items ItemSilicon while recipes ask for Silicon; the keys below join the two.

import { formatCleanNumber } from './format.js';

const ITEM = 'Item';
const INGOT = 'Ingot';

/** The names an item answers to: itself, without "Item", and without "Item…Ingot". */
export function aliasKeys(name) {
  const keys = [name];
  if (name.startsWith(ITEM)) {
    const rest = name.slice(ITEM.length);
    keys.push(rest);
    if (rest.endsWith(INGOT)) keys.push(rest.slice(0, rest.length - INGOT.length));
  }
  return keys;
}

/** True for a recipe that takes its own output, such as an ingot re-smelted from itself. */
export function consumesOwnOutput(recipe) {
  const keys = aliasKeys(recipe.output);
  return recipe.ingredients.some((ing) => keys.includes(ing.name));
}

/**
 * Name -> the recipe that makes it, over the recipes that do not consume their
 * own output. Exact outputs go in first, then the bare material of every
 * Item…Ingot, then every output without "Item"; a key once set is kept, so a
 * bare material name means its ingot and an exact output beats any alias.
 */
export function craftableIndex(recipes) {
  const index = new Map();
  const makers = recipes.filter((r) => !consumesOwnOutput(r));
  const put = (key, r) => {
    if (key !== '' && !index.has(key)) index.set(key, r);
  };
  for (const r of makers) put(r.output, r);
  for (const r of makers) {
    const o = r.output;
    if (o.startsWith(ITEM) && o.endsWith(INGOT) && o.length >= ITEM.length + INGOT.length) {
      put(o.slice(ITEM.length, o.length - INGOT.length), r);
    }
  }
  for (const r of makers) {
    if (r.output.startsWith(ITEM)) put(r.output.slice(ITEM.length), r);
  }
  return index;
}

/** Output -> the first recipe in list order with that output. */
export function firstByOutput(recipes) {
  const first = new Map();
  for (const r of recipes) if (!first.has(r.output)) first.set(r.output, r);
  return first;
}

/** The widest a list's ingredients text stands before it is cut. */
export const INGREDIENTS_CAP = 320;

/** One run's ingredients as text: "2 Iron, 0.5 Copper". */
export function ingredientText(recipe) {
  return recipe.ingredients.map((ing) => `${formatCleanNumber(ing.quantity)} ${ing.name}`).join(', ');
}
