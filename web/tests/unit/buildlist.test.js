import { describe, it, expect } from 'vitest';
import { craftableIndex, INGREDIENTS_CAP } from '../../src/lib/recipes.js';
import {
  suggestRecipes,
  exactMatch,
  chosenRecipe,
  parseQuantity,
  addTarget,
  expandBuildList,
  expansionGraph,
  MAX_TAKEN,
  rowWindow,
  intermediateColumns,
  RAW_COLUMNS,
} from '../../src/views/buildlist/buildlist.js';
import { ColumnMeter } from '../../src/lib/column-widths.js';
import { rec } from './recipe-helpers.js';

const target = (name, qty, id = 1) => ({ id, name, qty });
const expand = (targets, recipes) => expandBuildList(targets, craftableIndex(recipes));
const rows = (list) => list.map((r) => [r.name, r.totalQty, r.runs]);

describe('suggestions and Add', () => {
  const list = [
    rec('ItemIronFrames'),
    rec('KitSDBSilo'),
    rec('ItemKitWall'),
    rec('ItemKitWall', [], { fabricator: 'Recycler' }),
    rec('itemkitlower'),
    rec('ItemKitLadder'),
    rec('ItemKitPipe'),
    rec('ItemKitChute'),
    rec('ItemKitSign'),
    rec('ItemKitCrate'),
    rec('KitStructureCombustionCentrifuge'),
  ];

  it('lists prefix matches before inner matches, in list order, up to the limit', () => {
    const out = suggestRecipes(list, '  KIT ', 8).map((r) => r.output);
    expect(out).toEqual([
      'KitSDBSilo',
      'KitStructureCombustionCentrifuge',
      'ItemKitWall',
      'ItemKitWall',
      'itemkitlower',
      'ItemKitLadder',
      'ItemKitPipe',
      'ItemKitChute',
    ]);
    expect(suggestRecipes(list, 'kit', 1).map((r) => r.output)).toEqual(['KitSDBSilo']);
    expect(suggestRecipes(list, '   ', 8)).toEqual([]);
    expect(suggestRecipes(list, 'nothing', 8)).toEqual([]);
    const lower = list.map((r) => r.output.toLowerCase());
    expect(suggestRecipes(list, 'kit', 8, lower)).toEqual(suggestRecipes(list, 'kit', 8));
  });

  it('takes the exact output (letter case counting) before the first suggestion', () => {
    expect(exactMatch(list, ' ItemKitWall ')).toBe(list[2]);
    expect(exactMatch(list, 'itemkitwall')).toBe(null);
    expect(chosenRecipe(list, 'itemkitwall')).toBe(list[2]);
    expect(chosenRecipe(list, 'ItemKitCrate')).toBe(list[9]);
    expect(chosenRecipe(list, 'kit')).toBe(list[1]);
    expect(chosenRecipe(list, '  ')).toBe(null);
  });

  it.each([
    ['3', 3],
    ['2.7', 2],
    ['0', 1],
    ['-4', 1],
    ['', 1],
    ['abc', 1],
    ['12000', 12000],
    ['+5', 5],
  ])('reads the quantity %j as %d', (text, qty) => {
    expect(parseQuantity(text)).toBe(qty);
  });

  it('adds to an existing target instead of adding a second row', () => {
    let s = { targets: [], nextId: 1 };
    s = addTarget(s.targets, s.nextId, list[2], 2);
    s = addTarget(s.targets, s.nextId, list[1], 1);
    const before = s.targets;
    s = addTarget(s.targets, s.nextId, list[3], 3);
    expect(s.targets).toEqual([
      { id: 1, name: 'ItemKitWall', qty: 5 },
      { id: 2, name: 'KitSDBSilo', qty: 1 },
    ]);
    expect(s.nextId).toBe(3);
    expect(before[0].qty).toBe(2);
  });
});

describe('build list expansion', () => {
  it('rounds runs up once on the total and prices every run', () => {
    const recipes = [
      rec('ItemKitDoor', [['ItemPlate', 1.5]], { time: 10, energy: 500 }),
      rec('ItemPlate', [['Iron', 1.25]], { time: 2, energy: 100 }),
    ];
    const r = expand([target('ItemKitDoor', 2)], recipes);
    expect(rows(r.intermediates)).toEqual([
      ['ItemKitDoor', 2, 2],
      ['ItemPlate', 3, 3],
    ]);
    expect(r.intermediates[1].time).toBe(6);
    expect(r.intermediates[1].energy).toBe(300);
    // Raw totals are what the paths need, not raised to the rounded runs.
    expect(rows(r.raw)).toEqual([['Iron', 3.75, 4]]);
    expect(r.totalTime).toBe(20 + 6);
    expect(r.totalEnergy).toBe(1000 + 300);
    expect(r.unresolved).toEqual([]);

    const half = expand([target('ItemKitDoor', 1)], [rec('ItemKitDoor', [['ItemPlate', 2.5]]), recipes[1]]);
    expect(rows(half.intermediates)[1]).toEqual(['ItemPlate', 2.5, 3]);
    expect(half.totalTime).toBe(6);
  });

  it('lets two half needs share one run', () => {
    const recipes = [
      rec('ItemA', [['ItemGear', 0.5]], { time: 1 }),
      rec('ItemB', [['ItemGear', 0.5]], { time: 1 }),
      rec('ItemGear', [['Iron', 1]], { time: 7, energy: 70 }),
    ];
    const r = expand([target('ItemA', 1, 1), target('ItemB', 1, 2)], recipes);
    expect(r.intermediates.find((x) => x.name === 'ItemGear')).toMatchObject({ totalQty: 1, runs: 1, time: 7, energy: 70 });
    expect(r.totalTime).toBe(9);
  });

  it('does not charge a run for floating-point dust on a whole total', () => {
    const recipes = [rec('ItemKitX', [['ItemRod', 1.1]]), rec('ItemRod', [['Iron', 1]], { time: 1 })];
    const r = expand([target('ItemKitX', 10)], recipes);
    expect(r.intermediates.find((x) => x.name === 'ItemRod').runs).toBe(11);
  });

  it('orders by depth, then name, and lists an item at its deepest depth', () => {
    const recipes = [
      rec('ItemKitBig', [['ItemWire', 1], ['ItemBolt', 1], ['ItemKitSmall', 1]]),
      rec('ItemKitSmall', [['ItemBolt', 1]]),
      rec('ItemWire', [['Copper', 1]]),
      rec('ItemBolt', [['Steel', 1]]),
      rec('Steel', [['Iron', 1], ['Coal', 1]]),
    ];
    const r = expand([target('ItemKitSmall', 1, 1), target('ItemKitBig', 1, 2)], recipes);
    // ItemKitSmall is a target (0) but ItemKitBig also needs it (1); ItemBolt is needed at 1 and 2.
    expect(r.intermediates.map((x) => x.name)).toEqual(['ItemKitBig', 'ItemKitSmall', 'ItemWire', 'ItemBolt', 'Steel']);
    expect(r.raw.map((x) => x.name)).toEqual(['Coal', 'Copper', 'Iron']);
    expect(rows(r.raw)).toEqual([
      ['Coal', 3, 3],
      ['Copper', 1, 1],
      ['Iron', 3, 3],
    ]);
  });

  it('reports a target only self-consuming recipes make, and counts it as raw', () => {
    const recipes = [rec('ItemIronIngot', [['Iron', 1]], { time: 5 })];
    const r = expand([target('ItemIronIngot', 4)], recipes);
    expect(r.unresolved).toEqual(['ItemIronIngot']);
    expect(r.intermediates).toEqual([]);
    expect(rows(r.raw)).toEqual([['ItemIronIngot', 4, 4]]);
    expect(r.totalTime).toBe(0);
  });

  it('stops two recipes that need each other after the bound', () => {
    const recipes = [rec('ItemA', [['ItemB', 1]], { time: 1 }), rec('ItemB', [['ItemA', 1]], { time: 1 })];
    const r = expand([target('ItemA', 1)], recipes);
    // Every taken entry adds 1 to one of the two, alternately.
    expect(rows(r.intermediates)).toEqual([
      ['ItemA', MAX_TAKEN / 2, MAX_TAKEN / 2],
      ['ItemB', MAX_TAKEN / 2, MAX_TAKEN / 2],
    ]);
    expect(r.unresolved).toEqual([]);
    expect(r.totalTime).toBe(MAX_TAKEN);
  });

  it('gives the same answers from one graph kept across changes of the list', () => {
    const recipes = [
      rec('ItemKitBig', [['ItemWire', 2], ['ItemBolt', 1]], { time: 3 }),
      rec('ItemWire', [['Copper', 0.5]], { time: 1 }),
      rec('ItemBolt', [['Steel', 1]]),
      rec('ItemA', [['ItemB', 1]]),
      rec('ItemB', [['ItemA', 1]]),
    ];
    const index = craftableIndex(recipes);
    const graph = expansionGraph(index);
    const lists = [
      [target('ItemWire', 3)],
      [target('ItemKitBig', 2, 1), target('Mystery', 1, 2)],
      [target('ItemA', 1)],
      [target('Mystery', 4, 2), target('ItemKitBig', 1, 1)],
    ];
    for (const list of lists) expect(expandBuildList(list, index, graph)).toEqual(expandBuildList(list, index));
  });

  it('gives empty totals for an empty list', () => {
    expect(expand([], [rec('ItemA')])).toEqual({
      intermediates: [],
      raw: [],
      totalTime: 0,
      totalEnergy: 0,
      unresolved: [],
    });
  });
});

describe('rows of a result table in the page', () => {
  // Rows of 25 px, a 600 px view: rows whose top is within 300 px of the view are kept,
  // widened to whole blocks of 8 rows.
  it.each([
    ['a long table at the top', 1000, 200, 0, { start: 0, end: 32, above: 0, below: 968 * 25 }],
    ['a long table scrolled into', 1000, 200, 10000, { start: 376, end: 432, above: 376 * 25, below: 568 * 25 }],
    ['a table growing a line down', 1000, 230, 10000, { start: 376, end: 432, above: 376 * 25, below: 568 * 25 }],
    ['a table far below the view', 1000, 5000, 0, { start: 0, end: 0, above: 0, below: 1000 * 25 }],
    ['a table scrolled past', 10, 0, 5000, { start: 10, end: 10, above: 250, below: 0 }],
    ['a short table in view', 6, 400, 0, { start: 0, end: 6, above: 0, below: 0 }],
  ])('%s', (_, count, top, scrollTop, want) => {
    expect(rowWindow(count, top, 25, scrollTop, 600)).toEqual(want);
  });
});

describe('widths of the result tables', () => {
  // Every text a pixel a character, headers too; the kit mark and its blank 9 px.
  const measure = { advance: () => null, measureAll() {}, width: (t) => t.length };
  const meterOf = (columns) =>
    new ColumnMeter(
      columns.map((c) => ({ ...c, header: c.label })),
      measure,
      { headerFont: columns.length, padding: 0 },
    );
  const slack = 1;

  it('measures each cell as it is drawn: the kit mark before a kit, runs with their sign, ingredients to their cap', () => {
    const many = Array.from({ length: 60 }, (_, i) => [`Metal${i}`, i]);
    const recipes = [
      rec('ItemKitAB', [['ItemPlateWithALongName', 2.5], ['Ore', 1]], { time: 90, energy: 1500 }),
      rec('ItemPlateWithALongName', many, { fabricator: 'Electronics Printer' }),
    ];
    const { intermediates, raw } = expand([target('ItemKitAB', 3)], recipes);
    const w = meterOf(intermediateColumns(9)).widths(intermediates);
    expect(w).toEqual(
      [
        'ItemPlateWithALongName'.length, // wider than "ItemKitAB" with its mark
        '7.5'.length, // as wide as the header "Qty"
        'Runs'.length, // wider than "8×"
        'Electronics Printer'.length,
        INGREDIENTS_CAP,
        '4.5 min'.length,
        '4.5 kJ'.length,
      ].map((x) => x + slack),
    );
    expect(meterOf(intermediateColumns(20)).widths(intermediates)[0]).toBe('ItemKitAB'.length + 20 + slack);
    expect(meterOf(RAW_COLUMNS).widths(raw)).toEqual(['Material'.length, '442.5'.length].map((x) => x + slack));
  });
});
