import { describe, it, expect } from 'vitest';
import { aliasKeys, consumesOwnOutput, craftableIndex, firstByOutput, ingredientText } from '../../src/lib/recipes.js';
import {
  fabricatorCounts,
  filterRecipes,
  sortRecipes,
  clickSort,
  linkedRecipe,
} from '../../src/views/recipes/recipes.js';
import { rec } from './recipe-helpers.js';

describe('alias keys and self-consuming recipes', () => {
  it.each([
    ['ItemIronIngot', ['ItemIronIngot', 'IronIngot', 'Iron']],
    ['ItemCharcoal', ['ItemCharcoal', 'Charcoal']],
    ['Iron', ['Iron']],
    ['IronIngot', ['IronIngot']],
    ['Item', ['Item', '']],
  ])('%s answers to %j', (name, keys) => {
    expect(aliasKeys(name)).toEqual(keys);
  });

  it('tells a recipe that takes its own output from one that makes it from others', () => {
    expect(consumesOwnOutput(rec('ItemIronIngot', [['Iron', 1]]))).toBe(true);
    expect(consumesOwnOutput(rec('ItemSteelIngot', [['Steel', 1]]))).toBe(true);
    expect(consumesOwnOutput(rec('ItemSteelIngot', [['Iron', 0.75], ['Carbon', 0.25]]))).toBe(false);
    expect(consumesOwnOutput(rec('ItemKitWall', [['Steel', 1]]))).toBe(false);
    expect(consumesOwnOutput(rec('ItemCharcoal', [['Charcoal', 1]]))).toBe(true);
  });
});

describe('craftable index', () => {
  it('puts exact outputs first, then bare ingot materials, then names without Item', () => {
    const steel = rec('ItemSteelIngot', [['Iron', 0.75], ['Carbon', 0.25]]);
    const steelResmelt = rec('ItemSteelIngot', [['Steel', 1]]);
    const iron = rec('ItemIronIngot', [['Iron', 1]]);
    const silicon = rec('ItemSilicon', [['Sand', 1]]);
    // A recipe whose exact output is "Steel" wins over the ingot's alias.
    const exactSteel = rec('Steel', [['Scrap', 1]]);
    // The ingot's bare material, Silicon, goes in before ItemSilicon's name without "Item".
    const siliconIngot = rec('ItemSiliconIngot', [['Sand', 2], ['Heat', 1]]);
    const emptyMiddle = rec('ItemIngot', [['Ore', 1]]);
    const index = craftableIndex([steel, steelResmelt, iron, silicon, exactSteel, siliconIngot, emptyMiddle]);

    expect(index.get('ItemSteelIngot')).toBe(steel);
    expect(index.get('Steel')).toBe(exactSteel);
    expect(index.get('SteelIngot')).toBe(steel);
    expect(index.get('Silicon')).toBe(siliconIngot);
    expect(index.get('ItemSilicon')).toBe(silicon);
    expect(index.get('ItemIngot')).toBe(emptyMiddle);
    expect(index.get('Ingot')).toBe(emptyMiddle);
    // Self-consuming recipes make nothing craftable, and an empty middle is no key.
    expect(index.has('Iron')).toBe(false);
    expect(index.has('ItemIronIngot')).toBe(false);
    expect(index.has('')).toBe(false);
    expect([...index.keys()]).toEqual([
      'ItemSteelIngot',
      'ItemSilicon',
      'Steel',
      'ItemSiliconIngot',
      'ItemIngot',
      'Silicon',
      'SteelIngot',
      'SiliconIngot',
      'Ingot',
    ]);
  });

  it('keeps the first recipe of an output', () => {
    const a = rec('ItemKitWall', [['Steel', 1]]);
    const b = rec('ItemKitWall', [['Iron', 2]]);
    expect(craftableIndex([a, b]).get('ItemKitWall')).toBe(a);
    expect(craftableIndex([a, b]).get('KitWall')).toBe(a);
    expect(firstByOutput([a, b]).get('ItemKitWall')).toBe(a);
  });

  it('writes one run of ingredients', () => {
    expect(ingredientText(rec('X', [['Iron', 2], ['Copper', 0.5], ['Gold', 1 / 3]]))).toBe(
      '2 Iron, 0.5 Copper, 0.333333 Gold',
    );
    expect(ingredientText(rec('X'))).toBe('');
  });
});

describe('recipes list', () => {
  const list = [
    rec('ItemIronIngot', [['Iron', 1]], { fabricator: 'Furnace', time: 0 }),
    rec('ItemKitWall', [['Steel', 1]], { fabricator: 'Autolathe', time: 5, energy: 500 }),
    rec('ItemCable', [['Copper', 0.5]], { fabricator: 'Autolathe', time: null, energy: 200 }),
    rec('ItemIronIngot', [['Iron', 1]], { fabricator: 'Arc Furnace', time: 1 }),
    rec('ItemKitFurnace', [['Iron', 30]], { fabricator: 'Autolathe', time: 120 }),
    rec('ItemWallLight', [['Iron', 1]], { fabricator: 'Autolathe', time: 5 }),
  ];
  const outputs = (rows) => rows.map((r) => `${r.output}/${r.fabricator}`);

  it('counts machines in order of first appearance', () => {
    expect(fabricatorCounts(list)).toEqual([
      ['Furnace', 1],
      ['Autolathe', 4],
      ['Arc Furnace', 1],
    ]);
  });

  it('filters by machine, kits and a search text over output, machine and ingredient names', () => {
    expect(filterRecipes(list, { fabricator: 'Autolathe', kitsOnly: true }).map((r) => r.output)).toEqual([
      'ItemKitWall',
      'ItemKitFurnace',
    ]);
    // Only an ingredient holds "steel".
    expect(filterRecipes(list, { search: '  STEEL ' }).map((r) => r.output)).toEqual(['ItemKitWall']);
    expect(filterRecipes(list, { search: 'arc' }).map((r) => r.fabricator)).toEqual(['Arc Furnace']);
    expect(filterRecipes(list, { search: '   ' })).toHaveLength(list.length);
    expect(filterRecipes(list, { fabricator: 'Furn' })).toHaveLength(0);
  });

  it('sorts times with an absent time as 0 and keeps ties in list order both ways', () => {
    expect(outputs(sortRecipes(list, 'time', false))).toEqual([
      'ItemIronIngot/Furnace',
      'ItemCable/Autolathe',
      'ItemIronIngot/Arc Furnace',
      'ItemKitWall/Autolathe',
      'ItemWallLight/Autolathe',
      'ItemKitFurnace/Autolathe',
    ]);
    expect(outputs(sortRecipes(list, 'time', true))).toEqual([
      'ItemKitFurnace/Autolathe',
      'ItemKitWall/Autolathe',
      'ItemWallLight/Autolathe',
      'ItemIronIngot/Arc Furnace',
      'ItemIronIngot/Furnace',
      'ItemCable/Autolathe',
    ]);
    expect(outputs(sortRecipes(list, 'output', false)).slice(0, 3)).toEqual([
      'ItemCable/Autolathe',
      'ItemIronIngot/Furnace',
      'ItemIronIngot/Arc Furnace',
    ]);
  });

  it('flips the active header and starts another one ascending', () => {
    let s = { key: 'output', descending: false };
    s = clickSort(s, 'output');
    expect(s).toEqual({ key: 'output', descending: true });
    s = clickSort(s, 'output');
    expect(s).toEqual({ key: 'output', descending: false });
    s = clickSort(clickSort(s, 'output'), 'energy');
    expect(s).toEqual({ key: 'energy', descending: false });
  });

  it('links an ingredient to its exact output, else its ingot, else its Item', () => {
    const ironOre = rec('Iron', [['Rock', 1]], { fabricator: 'Centrifuge' });
    const ironIngot = rec('ItemIronIngot', [['Iron', 1]], { fabricator: 'Furnace' });
    const ironArc = rec('ItemIronIngot', [['Iron', 1]], { fabricator: 'Arc Furnace' });
    const itemIron = rec('ItemIron', [['Rock', 2]], { fabricator: 'Recycler' });
    const all = firstByOutput([ironArc, itemIron, ironIngot, ironOre]);
    expect(linkedRecipe('Iron', all)).toBe(ironOre);
    expect(linkedRecipe('Iron', firstByOutput([itemIron, ironArc, ironIngot]))).toBe(ironArc);
    expect(linkedRecipe('Iron', firstByOutput([itemIron]))).toBe(itemIron);
    expect(linkedRecipe('Gold', all)).toBe(null);
    // A self-consuming recipe's own ingredient links back to it.
    expect(linkedRecipe('Iron', firstByOutput([ironIngot]))).toBe(ironIngot);
  });
});
