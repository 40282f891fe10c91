// Small recipe records for the recipe views' tests.

let nextId = 0;

/** A recipe; ingredients as [name, quantity] pairs; ids count up across a test file. */
export function rec(output, ingredients = [], over = {}) {
  return {
    id: nextId++,
    fabricator: 'Furnace',
    output,
    ingredients: ingredients.map(([name, quantity]) => ({ name, quantity })),
    time: null,
    energy: null,
    conditions: [],
    produces_kit: output.startsWith('ItemKit'),
    ...over,
  };
}
