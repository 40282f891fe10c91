import { describe, it, expect } from 'vitest';
import { craftableIndex } from '../../src/lib/recipes.js';
import {
  ingotDisplayName,
  pickerLabel,
  recipeScore,
  pickIngotRecipe,
  ingotCatalogue,
  pickerGroups,
  isBasicIngot,
  parseConditions,
  temperatureText,
  pressureText,
  materialCard,
  rawTotals,
  ingotResult,
  usableQuantity,
} from '../../src/views/ingots/ingots.js';
import { rec } from './recipe-helpers.js';
import { mulberry32 } from './seeded.js';

const ings = (r) => r.ingredients.map((i) => [i.name, i.quantity]);

describe('names and scores', () => {
  it.each([
    ['ItemIronIngot', 'Iron'],
    ['ItemCharcoal', 'Charcoal'],
    ['Iron', 'Iron'],
    ['IronIngot', 'IronIngot'],
  ])('shows %s as %s', (name, shown) => {
    expect(ingotDisplayName(name)).toBe(shown);
  });

  it('labels charcoal for the picker', () => {
    expect(pickerLabel(rec('ItemCharcoal'))).toBe('Charcoal (coal)');
    expect(pickerLabel(rec('ItemSteelIngot'))).toBe('Steel');
  });

  it.each([
    ['Furnace', 2, 1, 215],
    ['FURNACE', 1, 0, 105],
    ['Advanced Furnace', 2, 1, 214],
    ['My advanced furnace II', 1, 0, 104],
    ['Arc Furnace', 1, 2, 120],
    ['Furnace ', 1, 0, 100],
  ])('scores %s with %d ingredients and %d conditions as %d', (fabricator, n, c, score) => {
    const r = rec('ItemXIngot', Array.from({ length: n }, (_, i) => [`M${i}`, 1]), {
      fabricator,
      conditions: Array.from({ length: c }, () => 'Temp ≥ 1 K'),
    });
    expect(recipeScore(r)).toBe(score);
  });
});

describe('choosing an ingot recipe', () => {
  it('prefers recipes that do not consume their output, then the best score, then list order', () => {
    const a = rec('ItemSteelIngot', [['Iron', 0.75], ['Carbon', 0.25]]);
    const b = rec('ItemSteelIngot', [['Iron', 0.75], ['Hydrocarbon', 0.25]]);
    const resmelt = rec('ItemSteelIngot', [['Steel', 1]], { conditions: ['x', 'y', 'z'] });
    const index = craftableIndex([a, b, resmelt]);
    expect(pickIngotRecipe([resmelt, a, b], index)).toBe(a);
    expect(pickIngotRecipe([], index)).toBe(null);
  });

  it('takes a two-ingredient self-consuming recipe over any one-ingredient one', () => {
    const mix = rec('ItemIronIngot', [['Iron', 1], ['Flux', 1]], { fabricator: 'Arc Furnace' });
    const plain = rec('ItemIronIngot', [['Iron', 1]], { conditions: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'] });
    expect(pickIngotRecipe([plain, mix], craftableIndex([plain, mix]))).toBe(mix);
  });

  it('gives Furnace +5 over Advanced Furnace +4, Arc Furnace nothing', () => {
    const arc = rec('ItemGoldIngot', [['Gold', 1]], { fabricator: 'Arc Furnace' });
    const adv = rec('ItemGoldIngot', [['Gold', 1]], { fabricator: 'Advanced Furnace' });
    const furnace = rec('ItemGoldIngot', [['Gold', 1]], { fabricator: 'Furnace' });
    const index = craftableIndex([arc, adv, furnace]);
    expect(pickIngotRecipe([arc, adv, furnace], index)).toBe(furnace);
    expect(pickIngotRecipe([arc, adv], index)).toBe(adv);
    const arc2 = rec('ItemGoldIngot', [['Gold', 1]], { fabricator: 'Arc Furnace' });
    expect(pickIngotRecipe([arc, arc2], index)).toBe(arc);
  });

  it('leaves out a re-smelt of an ingot that something else makes', () => {
    // Steel is craftable (from Iron), so a lone Steel -> ItemSteelIngot recipe is a re-smelt;
    // with only re-smelts there is no entry.
    const index = craftableIndex([rec('Steel', [['Iron', 1]])]);
    expect(pickIngotRecipe([rec('ItemSteelIngot', [['Steel', 1]])], index)).toBe(null);
    // Iron is no key, so smelting it is fine.
    expect(pickIngotRecipe([rec('ItemIronIngot', [['Iron', 1]])], index)).not.toBe(null);
  });
});

describe('ingot catalogue', () => {
  const super3 = (output, ingredients) => [
    rec(output, ingredients, { fabricator: 'Advanced Furnace', conditions: ['Temp ≥ 1000 K'] }),
    rec(output, [[ingotDisplayName(output), 1]], { fabricator: 'Advanced Furnace' }),
  ];
  const recipes = [
    rec('ItemKitWall', [['Steel', 1]], { fabricator: 'Autolathe' }),
    rec('ItemCharcoal', [['Biomass', 1]]),
    rec('ItemIronIngot', [['Iron', 1]], { fabricator: 'Arc Furnace' }),
    rec('ItemIronIngot', [['Iron', 1]]),
    rec('ItemSteelIngot', [['Iron', 0.75], ['Carbon', 0.25]]),
    rec('ItemSteelIngot', [['Steel', 1]]),
    rec('ItemCobaltIngot', [['Cobalt', 1]], { fabricator: 'Advanced Furnace' }),
    ...super3('ItemAstroloyIngot', [['Steel', 0.5], ['Copper', 0.25], ['Cobalt', 0.25]]),
    ...super3('ItemHastelloyIngot', [['Silver', 0.5], ['Nickel', 0.25], ['Cobalt', 0.25]]),
    ...super3('ItemInconelIngot', [['Gold', 0.5], ['Nickel', 0.25], ['Steel', 0.25]]),
    ...super3('ItemWaspaloyIngot', [['Lead', 0.5], ['Nickel', 0.25], ['Silver', 0.25]]),
    ...super3('ItemStelliteIngot', [['Silicon', 0.5], ['Silver', 0.25], ['Cobalt', 0.25]]),
    rec('ItemElectrumIngot', [['Silver', 0.5], ['Gold', 0.5]]),
  ];
  const catalogue = ingotCatalogue(recipes);
  const byName = (name) => catalogue.find((e) => e.output === name);

  it('lists basics first, then the rest, each by label', () => {
    expect(catalogue.map(pickerLabel)).toEqual([
      'Charcoal (coal)',
      'Cobalt',
      'Iron',
      'Astroloy',
      'Electrum',
      'Hastelloy',
      'Inconel',
      'Steel',
      'Stellite',
      'Waspaloy',
    ]);
    expect(byName('ItemIronIngot').fabricator).toBe('Furnace');
    expect(isBasicIngot(byName('ItemSteelIngot'))).toBe(false);
  });

  it('replaces the five super alloys with their fixed mixes, keeping the chosen recipe', () => {
    expect(ings(byName('ItemAstroloyIngot'))).toEqual([['Steel', 2], ['Copper', 1], ['Cobalt', 1]]);
    expect(ings(byName('ItemHastelloyIngot'))).toEqual([['Silver', 2], ['Nickel', 1], ['Cobalt', 1]]);
    expect(ings(byName('ItemInconelIngot'))).toEqual([['Gold', 2], ['Nickel', 1], ['Steel', 1]]);
    expect(ings(byName('ItemWaspaloyIngot'))).toEqual([['Lead', 2], ['Silver', 1], ['Nickel', 1]]);
    expect(ings(byName('ItemStelliteIngot'))).toEqual([['Silicon', 2], ['Silver', 1], ['Cobalt', 1]]);
    const inconel = recipes.find((r) => r.output === 'ItemInconelIngot');
    expect(byName('ItemInconelIngot')).toMatchObject({
      id: inconel.id,
      fabricator: 'Advanced Furnace',
      conditions: ['Temp ≥ 1000 K'],
    });
    // The game data itself is left alone.
    expect(ings(inconel)).toEqual([['Gold', 0.5], ['Nickel', 0.25], ['Steel', 0.25]]);
  });

  it('groups the picker, listing a basic Advanced Furnace ingot twice', () => {
    const groups = pickerGroups(catalogue).map((g) => [g.label, g.cls, g.entries.map(pickerLabel)]);
    expect(groups).toEqual([
      ['Basics', 'chip basic', ['Charcoal (coal)', 'Cobalt', 'Iron']],
      ['Alloys', 'chip', ['Electrum', 'Steel']],
      ['Super Alloys', 'chip super', ['Cobalt', 'Astroloy', 'Hastelloy', 'Inconel', 'Stellite', 'Waspaloy']],
    ]);
    expect(pickerGroups(ingotCatalogue([rec('ItemIronIngot', [['Iron', 1]])])).map((g) => g.label)).toEqual([
      'Basics',
    ]);
  });

  it('is empty without ingot outputs', () => {
    expect(ingotCatalogue([rec('ItemKitWall', [['Steel', 1]])])).toEqual([]);
  });

  it('builds Inconel × 2 with a Steel card whose raw inputs count, Steel itself not', () => {
    const index = craftableIndex(recipes);
    const { card, raw } = ingotResult(byName('ItemInconelIngot'), 2, index);
    expect(card.displayName).toBe('Inconel');
    expect(card.ingredients.map((l) => [l.displayName, l.qty, l.isCrafted])).toEqual([
      ['Gold', 4, false],
      ['Nickel', 2, false],
      ['Steel', 2, true],
    ]);
    expect(card.nested.map((c) => [c.displayName, c.qty])).toEqual([['Steel', 2]]);
    expect(card.nested[0].ingredients.map((l) => [l.name, l.qty])).toEqual([
      ['Iron', 1.5],
      ['Carbon', 0.5],
    ]);
    expect(raw).toEqual([
      ['Carbon', 0.5],
      ['Gold', 4],
      ['Iron', 1.5],
      ['Nickel', 2],
    ]);
  });

  it('counts the raw inputs of a component of a component', () => {
    const list = [
      rec('ItemTopIngot', [['Mid', 2], ['Ore', 1]]),
      rec('ItemMidIngot', [['Low', 3]]),
      rec('ItemLowIngot', [['Sand', 0.5], ['Ore', 1]]),
    ];
    const index = craftableIndex(list);
    const card = materialCard(list[0], 1.5, index);
    expect(card.nested.map((c) => c.name)).toEqual(['ItemMidIngot']);
    expect(card.nested[0].nested.map((c) => [c.name, c.qty])).toEqual([['ItemLowIngot', 9]]);
    expect([...rawTotals(card, index)]).toEqual([
      ['Ore', 1.5 + 9],
      ['Sand', 4.5],
    ]);
  });

  it('ends on recipes that need each other and still lists the line that closes the loop', () => {
    const list = [
      rec('ItemAIngot', [['B', 1], ['Ore', 1]]),
      rec('ItemBIngot', [['A', 2], ['Sand', 1]]),
    ];
    const index = craftableIndex(list);
    const card = materialCard(list[0], 1, index);
    const b = card.nested[0];
    expect(b.name).toBe('ItemBIngot');
    expect(b.ingredients.map((l) => [l.name, l.qty, l.isCrafted])).toEqual([
      ['A', 2, true],
      ['Sand', 1, false],
    ]);
    expect(b.nested).toEqual([]);
    expect([...rawTotals(card, index)]).toEqual([
      ['Ore', 1],
      ['Sand', 1],
    ]);
    // The same recipe on two branches is no loop: both get cards.
    const twice = [rec('ItemTIngot', [['Gear', 1], ['Axle', 1]]), rec('Gear', [['Rod', 1]]), rec('Axle', [['Rod', 2]]), rec('Rod', [['Iron', 1]])];
    const t = materialCard(twice[0], 1, craftableIndex(twice));
    expect(t.nested.map((c) => c.nested.map((d) => d.name))).toEqual([['Rod'], ['Rod']]);
    expect([...rawTotals(t, craftableIndex(twice))]).toEqual([['Iron', 3]]);
  });

  it('shows nothing for a quantity below 1 or an empty field, and fractions as they are', () => {
    const index = craftableIndex(recipes);
    const entry = byName('ItemInconelIngot');
    for (const q of [0, 0.5, null, undefined, '', -1]) expect(ingotResult(entry, q, index)).toBe(null);
    expect(ingotResult(null, 1, index)).toBe(null);
    expect(ingotResult(entry, 1.5, index).card.ingredients.map((l) => l.qty)).toEqual([3, 1.5, 1.5]);
    expect(usableQuantity(123456)).toBe(123456);
  });
});

// The walk as the rule states it, every card built: an ingredient whose recipe's output
// is already on the path gets no card. Raw totals in depth-first order.
function walkByTheRule(recipe, qty, index, path = new Set()) {
  path.add(recipe.output);
  const lines = recipe.ingredients.map((ing) => [ing.name, ing.quantity * qty, index.has(ing.name)]);
  const raw = new Map();
  for (const [name, q, crafted] of lines) if (!crafted) raw.set(name, (raw.get(name) ?? 0) + q);
  const nested = [];
  recipe.ingredients.forEach((ing, i) => {
    const maker = index.get(ing.name);
    if (maker === undefined || path.has(maker.output)) return;
    const child = walkByTheRule(maker, lines[i][1], index, path);
    nested.push(child.card);
    for (const [name, q] of child.raw) raw.set(name, (raw.get(name) ?? 0) + q);
  });
  path.delete(recipe.output);
  return { card: { name: recipe.output, qty, lines, nested }, raw };
}

const shape = (card) => ({
  name: card.name,
  qty: card.qty,
  lines: card.ingredients.map((l) => [l.name, l.qty, l.isCrafted]),
  nested: card.nested.map(shape),
});

// Recipes whose ingredients are read through a counter that gives up past `limit`
// reads, so a walk that visits recipes without bound fails instead of running on.
function counted(list, limit) {
  let reads = 0;
  const wrapped = list.map((r) => {
    const ingredients = r.ingredients;
    return Object.defineProperty({ ...r }, 'ingredients', {
      enumerable: true,
      get() {
        if (++reads > limit) throw new Error(`read the ingredients of more than ${limit} recipes`);
        return ingredients;
      },
    });
  });
  return { list: wrapped, restart: () => (reads = 0) };
}

describe('material-card walk', () => {
  it('agrees with the rule on random small recipe graphs, cycles included', () => {
    const random = mulberry32(18);
    const pick = (xs) => xs[Math.floor(random() * xs.length)];
    for (let round = 0; round < 300; round++) {
      const names = ['ItemR0Ingot', 'R1', 'R2', 'R3', 'R4', 'R5'];
      const inputs = [...names, 'R0', 'Ore', 'Sand'];
      const list = names.map((name) =>
        rec(
          name,
          Array.from({ length: 1 + Math.floor(random() * 3) }, () => [pick(inputs), pick([0.5, 1, 2, 3])]),
        ),
      );
      const index = craftableIndex(list);
      const qty = pick([1, 1.5, 4]);
      const expected = walkByTheRule(list[0], qty, index);
      const card = materialCard(list[0], qty, index);
      expect(shape(card)).toEqual(expected.card);
      expect([...rawTotals(card, index)]).toEqual([...expected.raw]);
      // A nested card's totals are those of its own subtree, with the path above it kept.
      for (const sub of card.nested) {
        const own = walkByTheRule(sub.recipe, sub.qty, index, new Set([list[0].output]));
        expect([...rawTotals(sub, index)]).toEqual([...own.raw]);
      }
    }
  });

  it('visits each recipe a bounded number of times on deep branching data', () => {
    // Two recipes per level, each needing both of the next level: 2^40 cards by the rule.
    const depth = 40;
    const list = [rec('ItemTopIngot', [['A1', 1], ['B1', 1]])];
    for (let i = 1; i <= depth; i++) {
      const below = i < depth ? [[`A${i + 1}`, 1], [`B${i + 1}`, 1], ['Sand', 1]] : [['Ore', 1]];
      list.push(rec(`A${i}`, below), rec(`B${i}`, below));
    }
    const { list: recipes, restart } = counted(list, 10 * list.length);
    const index = craftableIndex(recipes);
    restart();
    const { card, raw } = ingotResult(recipes[0], 1.5, index);
    expect(card.nested.map((c) => [c.name, c.qty])).toEqual([
      ['A1', 1.5],
      ['B1', 1.5],
    ]);
    expect(card.nested[1].nested.map((c) => c.name)).toEqual(['A2', 'B2']);
    // Sand on every card of levels 1 to 39 (2^i cards on level i), ore on the 2^40 of the last.
    expect(raw).toEqual([
      ['Ore', 1.5 * 2 ** depth],
      ['Sand', 1.5 * (2 ** depth - 2)],
    ]);
  });
});

describe('conditions', () => {
  it('reads temperature and pressure bounds and keeps everything else', () => {
    const c = parseConditions([
      'Temp 1–2 K',
      'Pure: Volatiles',
      'Temp 600–1000 K',
      'Pressure ≥ 50 kPa',
      'Temp ≥ -5 K',
      'Temp ≥ 5 K extra',
      'Pressure 1.2.3–4 kPa',
    ]);
    expect(c.tempK).toEqual({ min: 600, max: 1000 });
    expect(c.tempC).toEqual({ min: 326.9, max: 726.9 });
    expect(c.pressureKpa).toEqual({ min: 50 });
    expect(c.other).toEqual(['Pure: Volatiles', 'Temp ≥ -5 K', 'Temp ≥ 5 K extra', 'Pressure 1.2.3–4 kPa']);
    expect(parseConditions([])).toEqual({ tempK: null, tempC: null, pressureKpa: null, other: [] });
  });

  it.each([
    [['Temp ≥ 373.15 K'], '≥ 373.15 K (≥ 100 °C)'],
    [['Temp 600–1000 K'], '600–1000 K (326.9–726.9 °C)'],
    [['Temp ≥ 0 K'], '≥ 0 K (≥ -273.1 °C)'],
    [['Temp 350–550 K'], '350–550 K (76.9–276.9 °C)'],
    [['Temp 400–99999 K'], '≥ 400 K (≥ 126.9 °C)'],
    [['Temp 273.1–273.2 K'], '273.1–273.2 K (0–0.1 °C)'],
  ])('shows %j as %s', (texts, shown) => {
    expect(temperatureText(parseConditions(texts))).toBe(shown);
  });

  it.each([
    ['Pressure ≥ 50 kPa', '≥ 50 kPa'],
    ['Pressure 23500–24000 kPa', '23500–24000 kPa'],
    ['Pressure 800–99999 kPa', '≥ 800 kPa'],
  ])('shows %s as %s', (text, shown) => {
    expect(pressureText(parseConditions([text]))).toBe(shown);
  });
});
