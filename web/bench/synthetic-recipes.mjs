// A seeded list of synthetic recipes for the recipe tabs' benchmark.

// The tests' seeded generator, so every run benches the same list.
import { mulberry32 } from '../tests/unit/seeded.js';

/**
 * count recipes in chains: each item needs one to three items a little further down
 * its chain (so chains run hundreds of levels deep and fan out), some raw ores, and
 * every tenth item is an ingot with a self-consuming re-smelt beside it.
 */
export function syntheticRecipes(count, firstId = 0) {
  const rnd = mulberry32(20240601);
  const fabs = ['Autolathe', 'Electronics Printer', 'Furnace', 'Advanced Furnace', 'Arc Furnace', 'Tool Manufacturer'];
  const name = (i) => (i % 10 === 0 ? `ItemSynth${i}Ingot` : `ItemSynthPart${i}`);
  // How an ingredient refers to item i: an ingot by its bare material, others by full name.
  const ref = (i) => (i % 10 === 0 ? `Synth${i}` : name(i));
  const out = [];
  let id = firstId;
  for (let i = 0; out.length < count; i++) {
    const ingredients = [];
    const n = 1 + Math.floor(rnd() * 3);
    for (let k = 0; k < n; k++) {
      const j = i + 1 + Math.floor(rnd() * 4);
      ingredients.push({ name: ref(j), quantity: Math.round((0.25 + rnd() * 2) * 4) / 4 });
    }
    ingredients.push({ name: `Ore${Math.floor(rnd() * 40)}`, quantity: 1 + Math.floor(rnd() * 5) });
    const output = name(i);
    out.push({
      id: id++,
      fabricator: fabs[Math.floor(rnd() * fabs.length)],
      output: i % 97 === 0 ? `ItemKitSynth${i}` : output,
      ingredients,
      time: rnd() < 0.8 ? 1 + Math.floor(rnd() * 60) : null,
      energy: rnd() < 0.8 ? 100 * (1 + Math.floor(rnd() * 200)) : null,
      conditions: i % 10 === 0 ? [`Temp ≥ ${500 + (i % 900)} K`, 'Pressure 100–2000 kPa'] : [],
      produces_kit: i % 97 === 0,
    });
    if (i % 10 === 0 && out.length < count) {
      out.push({ ...out.at(-1), id: id++, ingredients: [{ name: ref(i), quantity: 1 }], conditions: [] });
    }
  }
  return out;
}

