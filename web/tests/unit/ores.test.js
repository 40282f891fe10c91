import { describe, it, expect } from 'vitest';
import { createViewport, frameView } from '../../src/map/viewport.js';
import {
  oreColour,
  estimateDrops,
  formatCompact,
  formatDrop,
  formatDropRange,
  buildVeinGrid,
  forEachVeinInRadius,
  playerOptions,
  initialHiddenSet,
  legendRows,
  hideAll,
  decimationStride,
  simulatedSelection,
  pickVein,
  buildRegionIndex,
  regionAt,
  veinTooltip,
  tipPosition,
  rangeRingDistances,
  drawSimulatedDots,
  dotSprites,
  touchedSprites,
  drawingWays,
  TOUCHED_AS_PATHS,
  DOTS_AS_PATHS,
  drawTouchedVeins,
} from '../../src/views/ores/ores.js';
import { mulberry32 } from './seeded.js';
import { recordingContext, recordingLayer } from './recording-context.js';
import { SQUARES_AS_PATH } from '../../src/map/markers.js';
import { PixelLayer } from '../../src/map/pixel-layer.js';

const vein = (over = {}) => ({
  world_x: 0,
  world_y: 0,
  world_z: 0,
  ore_name: 'Iron',
  is_surface: false,
  is_touched: false,
  total_blocks: 10,
  remaining_blocks: 10,
  min_drop: 1,
  max_drop: 1,
  ...over,
});

const ALL = { centre: { x: 0, y: 0, z: 0 }, radius: 100, filter: 'all', hidden: new Set() };

describe('ore colours and drops', () => {
  it('takes the table first and an FNV-1a hue (basis 0xCBF29CE4) for other names', () => {
    expect(oreColour('Iron')).toBe('rgb(150, 90, 200)');
    expect(oreColour('GeyserHydrogen')).toBe('rgb(255, 102, 204)');
    expect(oreColour('abc')).toBe('hsl(252deg, 70%, 60%)');
    expect(oreColour('')).toBe('hsl(4deg, 70%, 60%)');
    // Not an inherited property of the table.
    expect(oreColour('toString')).toMatch(/^hsl\(\d+deg, 70%, 60%\)$/);
  });

  it('estimates drops with the mining yield', () => {
    expect(estimateDrops(1, 1, 1)).toEqual({ low: 1, high: 1, mean: 1 });
    expect(estimateDrops(1, 3, 2)).toEqual({ low: 2, high: 4, mean: 3 });
    expect(estimateDrops(2, 2, 1)).toEqual({ low: 2, high: 2, mean: 2 });
    // A yield below 1 never drops under the minimum.
    expect(estimateDrops(2, 10, 0.5)).toEqual({ low: 2, high: 4.5, mean: 3.25 });
  });

  it('writes compact numbers and drop texts', () => {
    expect([formatCompact(9999), formatCompact(12345), formatCompact(2500000), formatCompact(999999)]).toEqual([
      new Intl.NumberFormat().format(9999),
      '12.3k',
      '2.50M',
      '1000.0k',
    ]);
    expect([formatDrop(2), formatDrop(2.5), formatDrop(2.04), formatDrop(1.25)]).toEqual(['2', '2.5', '2', '1.3']);
    expect(formatDropRange(2, 4.5)).toBe('2\u20134.5');
  });
});

describe('vein grid', () => {
  const WORLD = 4096;

  /** The brute-force answer: every vein within r, as a sorted list of indices. */
  const brute = (veins, x, z, r) =>
    veins.flatMap((v, i) => ((v.world_x - x) ** 2 + (v.world_z - z) ** 2 <= r * r ? [i] : []));

  it('answers range queries like a scan of every vein', () => {
    const rnd = mulberry32(3);
    const veins = [];
    for (let i = 0; i < 3000; i++) {
      veins.push(vein({ world_x: Math.round((rnd() - 0.5) * 4300), world_z: Math.round((rnd() - 0.5) * 4300), ore_name: ['Iron', 'Ice', 'Gold'][i % 3] }));
    }
    // Exactly on a circle of radius 50 around (10, 10).
    veins.push(vein({ world_x: 60, world_z: 10 }), vein({ world_x: 10, world_z: -40 }));
    const grid = buildVeinGrid(veins, WORLD);
    const cases = [
      [10, 10, 50],
      [0, 0, 300],
      [-2048, 2047, 200],
      [3000, -3000, 1500], // centre outside the world: cells clamp
      [500, 500, 0],
      ...Array.from({ length: 40 }, () => [(rnd() - 0.5) * 4096, (rnd() - 0.5) * 4096, rnd() * 600]),
    ];
    for (const [x, z, r] of cases) {
      const got = [];
      forEachVeinInRadius(grid, x, z, r, (i) => got.push(i));
      expect(got.sort((a, b) => a - b)).toEqual(brute(veins, x, z, r));
    }
    const edge = [];
    forEachVeinInRadius(grid, 10, 10, 50, (i) => edge.push(i));
    expect(edge).toContain(3000);
    expect(edge).toContain(3001);
  });

  it('packs the veins: ore table of first appearance, capped remaining, cells in input order', () => {
    const veins = [
      vein({ ore_name: 'Ice', world_x: -2048, world_z: -2048, min_drop: 1, max_drop: 2 }),
      vein({ ore_name: 'Iron', world_x: 5, world_z: 5, remaining_blocks: 70000, min_drop: 2, max_drop: 4, is_surface: true }),
      vein({ ore_name: 'Ice', world_x: 2100, world_z: -9999, min_drop: 9, max_drop: 9 }),
      vein({ ore_name: 'Iron', world_x: 10, world_z: 20 }),
    ];
    const g = buildVeinGrid(veins, WORLD);
    expect(g.oreNames).toEqual(['Ice', 'Iron']);
    expect(g.oreColor).toEqual([oreColour('Ice'), oreColour('Iron')]);
    expect([...g.oreMin, ...g.oreMax]).toEqual([1, 2, 2, 4]);
    // Three kinds, numbered as they first come: Ice's two veins share one.
    expect([...g.kind]).toEqual([0, 1, 0, 2]);
    expect([...g.kindOre, ...g.kindRemaining, ...g.kindSurface]).toEqual([0, 1, 1, 10, 65535, 10, 0, 1, 0]);
    expect([g.gridW, g.origin, g.cellSize, g.cellStart.length]).toEqual([64, -2048, 64, 64 * 64 + 1]);
    // Vein 2 lies outside the world and clamps to the last column of the first row.
    expect(g.cellStart[64 * 64]).toBe(4);
    const cellOf = (i) => [...g.cellStart].findIndex((s, c) => c < 64 * 64 && g.cellStart[c] <= g.cellIdx.indexOf(i) && g.cellIdx.indexOf(i) < g.cellStart[c + 1]);
    expect([cellOf(0), cellOf(2), cellOf(1), cellOf(3)]).toEqual([0, 63, 32 * 64 + 32, 32 * 64 + 32]);
    expect([...g.cellIdx.slice(g.cellStart[32 * 64 + 32], g.cellStart[32 * 64 + 33])]).toEqual([1, 3]);
    expect(buildVeinGrid([], WORLD)).toBe(null);
    expect(buildVeinGrid(null, WORLD)).toBe(null);
  });
});

describe('players, legend and hidden set', () => {
  it('labels players and falls back to "Player"', () => {
    expect(playerOptions([{ reference_id: '7', custom_name: '', x: 1.5, y: -0.4, z: 2.49 }])).toEqual([
      { key: '0', id: '7', label: 'Player (2, 0, 2)', pos: { reference_id: '7', custom_name: '', x: 1.5, y: -0.4, z: 2.49 } },
    ]);
    // Two players of one id are two options.
    expect(playerOptions([{ reference_id: '7' }, { reference_id: '7' }]).map((o) => o.key)).toEqual(['0', '1']);
  });

  it('hides what the first data knows, by order of arrival', () => {
    const start = { initialised: false, hidden: new Set() };
    const overlay = { veins: [vein({ ore_name: 'Iron' })] };
    const grid = buildVeinGrid([vein({ ore_name: 'Ice' }), vein({ ore_name: 'Iron' })], 4096);
    const names = (s) => [...s.hidden].sort();
    // Snapshot alone: nothing known, nothing set up.
    expect(initialHiddenSet(start, null, null)).toBe(start);
    // Overlay first, then the simulation: only the touched ore starts hidden.
    const a = initialHiddenSet(start, overlay, null);
    expect([a.initialised, names(a)]).toEqual([true, ['Iron']]);
    expect(initialHiddenSet(a, overlay, grid)).toBe(a);
    // A save without touched veins: the simulated ores, all hidden.
    const b = initialHiddenSet(initialHiddenSet(start, { veins: [] }, null), { veins: [] }, grid);
    expect(names(b)).toEqual(['Ice', 'Iron']);
    // Both already there when the view is made: everything hidden.
    expect(names(initialHiddenSet(start, overlay, grid))).toEqual(['Ice', 'Iron']);
  });

  it('sums touched and simulated veins in range per ore, largest estimate first, hidden ores kept', () => {
    const overlay = {
      veins: [
        vein({ ore_name: 'Gold', world_x: 10, remaining_blocks: 4, min_drop: 1, max_drop: 3, is_touched: true }),
        vein({ ore_name: 'Iron', world_x: 100, remaining_blocks: 0, is_touched: true }), // on the circle, depleted
        vein({ ore_name: 'Iron', world_x: 101, remaining_blocks: 50, is_touched: true }), // outside
        vein({ ore_name: 'Coal', world_x: 0, remaining_blocks: 2, is_touched: true, is_surface: true }),
      ],
    };
    const grid = buildVeinGrid(
      [
        vein({ ore_name: 'Iron', world_x: 20, remaining_blocks: 3, min_drop: 2, max_drop: 4 }),
        vein({ ore_name: 'Ice', world_x: 30, remaining_blocks: 1, is_surface: true }),
        vein({ ore_name: 'Ice', world_x: 300, remaining_blocks: 100 }),
        vein({ ore_name: 'Coal', world_x: -5, remaining_blocks: 2, is_surface: true }),
      ],
      4096,
    );
    const base = { overlay, grid, centre: { x: 0, y: 0, z: 0 }, radius: 100, miningYield: 2 };
    // Gold: 4 x mean(2, 4) = 12. Iron: a depleted vein and 3 x mean(4, 6) = 15. Coal: 2 x 2 twice. Ice 1 x 2.
    expect(legendRows({ ...base, filter: 'all' })).toEqual([
      { name: 'Iron', veins: 2, estimatedOre: 15 },
      { name: 'Gold', veins: 1, estimatedOre: 12 },
      { name: 'Coal', veins: 2, estimatedOre: 8 },
      { name: 'Ice', veins: 1, estimatedOre: 2 },
    ]);
    expect(legendRows({ ...base, filter: 'surface' }).map((r) => [r.name, r.veins])).toEqual([
      ['Coal', 2],
      ['Ice', 1],
    ]);
    expect(legendRows({ ...base, filter: 'deep', radius: 0 })).toEqual([]);
    // Equal estimates keep their order of creation: touched ores first, then the grid's.
    const tied = legendRows({
      overlay: { veins: [vein({ ore_name: 'B', remaining_blocks: 0 }), vein({ ore_name: 'A', remaining_blocks: 0 })] },
      grid: buildVeinGrid([vein({ ore_name: 'C', remaining_blocks: 0 }), vein({ ore_name: 'A', remaining_blocks: 0 })], 4096),
      centre: { x: 0, y: 0, z: 0 },
      radius: 10,
      filter: 'all',
      miningYield: 1,
    });
    expect(tied.map((r) => [r.name, r.veins])).toEqual([
      ['B', 1],
      ['A', 2],
      ['C', 1],
    ]);
    const rows = legendRows({ ...base, filter: 'all' });
    expect([...hideAll(rows)]).toEqual(['Iron', 'Gold', 'Coal', 'Ice']);
    expect([...hideAll([])]).toEqual([]);
  });
});

describe('decimation and picking', () => {
  it('strides to keep at most 8000 dots', () => {
    expect([0, 1, 8000, 8001, 16000, 16001, 20500].map(decimationStride)).toEqual([1, 1, 1, 2, 2, 3, 3]);
  });

  it('counts drawable veins in range and picks every stride-th in query order', () => {
    const veins = [];
    for (let i = 0; i < 20500; i++) veins.push(vein({ world_x: (i % 100) - 50, world_z: Math.floor(i / 100) - 100, ore_name: i % 10 === 0 ? 'Ice' : 'Iron', is_surface: i % 2 === 0 }));
    const grid = buildVeinGrid(veins, 4096);
    const sel = simulatedSelection(grid, { ...ALL, radius: 1000 });
    expect([sel.count, sel.stride, sel.picked.length]).toEqual([20500, 3, 6834]);
    const order = [];
    forEachVeinInRadius(grid, 0, 0, 1000, (i) => order.push(i));
    expect([...sel.picked]).toEqual(order.filter((_, n) => n % 3 === 0));
    // Hidden ores and the layer filter leave the count; zooming is not an input at all.
    expect(simulatedSelection(grid, { ...ALL, radius: 1000, hidden: new Set(['Iron']) }).count).toBe(2050);
    expect(simulatedSelection(grid, { ...ALL, radius: 1000, filter: 'surface' }).count).toBe(10250);
    expect(simulatedSelection(grid, { ...ALL, radius: 10 }).stride).toBe(1);
    expect(simulatedSelection(null, ALL)).toEqual({ count: 0, stride: 1, picked: new Uint32Array(0) });
  });

  it('picks the nearest vein within 12 px, simulated ones the stride left out included', () => {
    const view = frameView(createViewport({ metresPerPixel: 1 }), 200, 200);
    const grid = buildVeinGrid(
      [
        vein({ ore_name: 'Ice', world_x: 5, world_z: 0, remaining_blocks: 70000, min_drop: 1, max_drop: 2, is_surface: true }),
        vein({ ore_name: 'Iron', world_x: -11, world_z: 0 }),
        vein({ ore_name: 'Gold', world_x: 0, world_z: 3 }),
      ],
      4096,
    );
    const touchedIron = vein({ ore_name: 'Iron', world_x: 0, world_z: -5, is_touched: true, remaining_blocks: 3 });
    const overlay = { veins: [touchedIron] };
    const at = (sx, sy, over = {}) => pickVein({ grid, overlay, view, sx, sy, ...ALL, ...over });
    // Canvas centre (100, 100) is world (0, 0).
    expect(at(100, 97)).toEqual({
      ore_name: 'Gold', world_x: 0, world_y: 0, world_z: 3, remaining_blocks: 10, is_surface: false, min_drop: 1, max_drop: 1, is_touched: false,
    });
    expect(at(106, 100).remaining_blocks).toBe(65535);
    // The touched vein 5 px below wins over Gold 8 px above; at equal distance it does not.
    expect(at(100, 104)).toBe(touchedIron);
    expect(at(100, 101, { hidden: new Set(['Gold']) })).toBe(touchedIron);
    const tie = pickVein({ grid, overlay: { veins: [vein({ ore_name: 'Iron', world_x: 5, world_z: 0, is_touched: true })] }, view, sx: 105, sy: 100, ...ALL });
    expect(tie.is_touched).toBe(false);
    // 12 px is too far; hidden, filtered and out-of-range veins are passed over.
    expect(at(100, 115, { hidden: new Set(['Iron']) })).toBe(null);
    expect(at(89, 100)?.ore_name).toBe('Iron');
    // Iron lies 11 m from the view centre, outside a radius of 10: Gold, 11.4 px off, is next.
    expect(at(89, 100, { radius: 10 })?.ore_name).toBe('Gold');
    expect(at(106, 100, { filter: 'deep' })?.ore_name).toBe('Gold');
  });
});

describe('deep-miner regions', () => {
  const regions = [
    { id: 'a', display_name: 'Iron', r: 255, g: 0, b: 0 },
    { id: 'b', display_name: 'Silicon', r: 255, g: 0, b: 255 },
    { id: 'c', display_name: 'Twin', r: 255, g: 0, b: 0 },
  ];

  it('matches pixels within a squared distance of 81, the first region on a tie', () => {
    const px = [
      [255, 0, 0],
      [246, 0, 0], // 81
      [245, 0, 0], // 100
      [250, 4, 4], // 25 + 16 + 16 = 57
      [255, 0, 128], // 127² from Silicon at best
      [255, 0, 247], // 64 from Silicon
      [0, 0, 0],
      [255, 0, 0],
    ];
    const rgba = new Uint8ClampedArray(px.flatMap((p) => [...p, 7]));
    expect([...buildRegionIndex(rgba, 4, 2, regions)]).toEqual([0, 0, -1, 0, -1, 1, -1, 0]);
    // 9² + 1² = 82 is one too far.
    expect([...buildRegionIndex(new Uint8ClampedArray([246, 1, 0, 255]), 1, 1, regions)]).toEqual([-1]);
    const near = new Uint8ClampedArray([246, 0, 0, 255, 0, 0, 0, 255]);
    expect([...buildRegionIndex(near, 2, 1, [{ r: 255, g: 9, b: 0 }])]).toEqual([-1, -1]);
    // 9² + 0 + 0 from (255, 9, 0) for (255, 0, 0): at the limit it matches.
    expect([...buildRegionIndex(new Uint8ClampedArray([255, 0, 0, 255]), 1, 1, [{ r: 255, g: 9, b: 0 }])]).toEqual([0]);
  });

  it('finds the region under a world point, with the texture flipped and null outside', () => {
    // A 4 x 4 texture over a 4096 m world: pixel (0, 3) is the south-west corner.
    const index = new Int16Array(16).fill(-1);
    index[3 * 4 + 0] = 1;
    index[0 * 4 + 3] = 0;
    const map = { regions, index, pixelWidth: 4, pixelHeight: 4, worldSize: 4096 };
    expect(regionAt(-2048, -2048, map)?.display_name).toBe('Silicon');
    expect(regionAt(1000, 1300, map)?.display_name).toBe('Iron');
    expect(regionAt(0, 0, map)).toBe(null);
    // px = round((1792 + 2048) / 4096 * 4) = 4: outside.
    expect(regionAt(1792, 0, map)).toBe(null);
    expect(regionAt(-2048, 2048, map)).toBe(null);
    expect(regionAt(0, 0, null)).toBe(null);
  });
});

describe('texts and drawing', () => {
  it('writes a vein tooltip', () => {
    const t = veinTooltip(
      vein({ ore_name: 'Gold', world_x: 3, world_y: 40, world_z: 4, remaining_blocks: 10, min_drop: 1, max_drop: 3, is_touched: true, is_surface: true }),
      { x: 0, y: 52.6, z: 0 },
      2,
    );
    expect(t).toMatchObject({
      name: 'Gold',
      layer: 'surface',
      height: 'Y = 40 m',
      relative: '13 m below you',
      distance: '14 m away',
      blocks: '10',
      blocksState: 'blocks remaining',
      ore: { total: '≈ 30 ore total', detail: 'range 20–40 · 2–4 per block' },
      position: 'X 3, Z 4',
    });
    const one = veinTooltip(vein({ world_y: 10, remaining_blocks: 5 }), { x: 0, y: 0, z: 0 }, 1);
    expect([one.relative, one.blocksState, one.ore.detail]).toEqual(['10 m above you', 'blocks (estimated max)', '1 per block']);
    expect(veinTooltip(vein({ remaining_blocks: 0 }), { x: 0, y: 0, z: 0 }, 1).ore).toEqual({ depleted: true });
  });

  it('places tooltips and range rings', () => {
    expect(tipPosition(10, 10, 800, 600, 234, 220)).toEqual({ left: 24, top: 24 });
    expect(tipPosition(790, 590, 800, 600, 234, 220)).toEqual({ left: 566, top: 380 });
    expect(rangeRingDistances(100)).toEqual([50, 100]);
    expect(rangeRingDistances(1000)).toEqual([200, 400, 600, 800, 1000]);
    expect(rangeRingDistances(40)).toEqual([]);
    expect(rangeRingDistances(48)).toEqual([50]);
  });

  it('draws touched veins as rings or outlined discs', () => {
    const view = frameView(createViewport({ metresPerPixel: 1 }), 100, 100);
    const ctx = recordingContext();
    drawTouchedVeins(ctx, view, [
      vein({ ore_name: 'Iron', remaining_blocks: 0 }),
      vein({ ore_name: 'Gold', remaining_blocks: 100, is_surface: true, world_x: 10 }),
      vein({ ore_name: 'Ice', remaining_blocks: 4, world_x: 81 }), // 31 px past the edge
    ]);
    expect(ctx.ops.map((o) => [o.op, o.style, o.alpha ?? null, o.width ?? null])).toEqual([
      ['stroke', 'rgb(150, 90, 200)', null, 1],
      ['fill', 'rgb(255, 214, 26)', 1, null],
      ['stroke', 'rgba(255,255,255,1)', null, 1],
    ]);
    expect(ctx.ops[0].path[0]).toEqual(['A', 50, 50, 3]);
    expect(ctx.ops[1].path[0]).toEqual(['A', 60, 50, 12]);

    // Laid on a layer from sprites instead: one per colour, kind and radius to half a
    // pixel, each drawn as the paths draw its vein, laid in the veins' order on whole pixels.
    const images = [];
    const sprites = touchedSprites((side, paint) => {
      const image = { side, ctx: recordingContext() };
      paint(image.ctx);
      images.push(image);
      return image;
    });
    const layer = recordingLayer();
    const veins = [
      vein({ ore_name: 'Iron', remaining_blocks: 0 }),
      vein({ ore_name: 'Gold', remaining_blocks: 100, is_surface: true, world_x: 10.3, world_z: -0.4 }),
      vein({ ore_name: 'Gold', remaining_blocks: 101, world_x: 20 }), // 12.05 px, deep
      vein({ ore_name: 'Ice', remaining_blocks: 4, world_x: 81 }),
      vein({ ore_name: 'Gold', remaining_blocks: 100, is_surface: true, world_x: -10 }),
    ];
    const copies = recordingContext();
    drawTouchedVeins(copies, view, veins, { layer, sprites });
    expect(copies.ops).toEqual([]);
    const drawn = layer.copies.map(({ image, x, y }) => {
      const [{ path }] = image.ctx.ops;
      const [, cx, cy, r] = path[0];
      // The drawing lies whole in its sprite, the outline's half width included.
      expect([image.side, cx, cy, r + 0.5 < cx]).toEqual([2 * cx, cx, cx, true]);
      const painted = image.ctx.ops.map((o) => [o.op, o.style, o.alpha ?? null, o.width ?? null]);
      return [images.indexOf(image), painted, r, x + cx, y + cy];
    });
    const ring = [['stroke', 'rgb(150, 90, 200)', null, 1]];
    const disc = (alpha) => [
      ['fill', 'rgb(255, 214, 26)', alpha, null],
      ['stroke', 'rgba(255,255,255,1)', null, 1],
    ];
    expect(drawn).toEqual([
      [0, ring, 3, 50, 50],
      [1, disc(1), 12, 60, 50],
      [2, disc(0.55), 12, 70, 50],
      [1, disc(1), 12, 40, 50],
    ]);
    expect(images.length).toBe(3);
  });

  describe('simulated dots', () => {
    const view = frameView(createViewport({ metresPerPixel: 1 }), 100, 100);
    const grid = buildVeinGrid(
      [
        vein({ ore_name: 'Iron', is_surface: true, remaining_blocks: 9 }),
        vein({ ore_name: 'Iron', world_x: 5, remaining_blocks: 1000 }),
        vein({ ore_name: 'Ice', world_x: -5, is_surface: true }),
        vein({ ore_name: 'Iron', world_x: 20.4, world_z: 0.6, is_surface: true, remaining_blocks: 9 }),
        vein({ ore_name: 'Iron', world_x: 61, is_surface: true }), // 11 px past the edge
        vein({ ore_name: 'Iron', world_x: -30, is_surface: true, remaining_blocks: 10 }),
        vein({ ore_name: 'Iron', world_x: -20, is_surface: true, remaining_blocks: 12 }),
      ],
      4096,
    );
    const picked = Uint32Array.from([0, 1, 2, 3, 4, 5, 6]);
    const recordedImages = () => {
      const images = [];
      const sprites = dotSprites((side, paint) => {
        const ctx = recordingContext();
        paint(ctx);
        const image = { side, ctx };
        images.push(image);
        return image;
      });
      return { images, sprites };
    };

    it('fills them as paths per ore and layer, deep layers first', () => {
      const dots = recordingContext();
      drawSimulatedDots(dots, view, grid, picked, DOTS_AS_PATHS);
      expect(dots.ops.map((o) => [o.style, o.alpha, o.path.filter((p) => p[0] === 'A')])).toEqual([
        ['rgb(150, 90, 200)', 0.45, [['A', 55, 50, 20]]],
        [
          'rgb(150, 90, 200)',
          0.85,
          // Radius 1 + sqrt(remaining), from 2 to 20 px; in pick order.
          [
            ['A', 50, 50, 4],
            ['A', 50 + Math.fround(20.4), 50 - Math.fround(0.6), 4], // positions are 32-bit
            ['A', 20, 50, 1 + Math.sqrt(10)],
            ['A', 30, 50, 1 + Math.sqrt(12)],
          ],
        ],
        ['rgb(166, 217, 255)', 0.85, [['A', 45, 50, 1 + Math.sqrt(10)]]],
      ]);
    });

    it('or lays each on a layer from one sprite per colour, opacity and radius, on whole pixels', () => {
      const { images, sprites } = recordedImages();
      const layer = recordingLayer();
      const dots = recordingContext();
      drawSimulatedDots(dots, view, grid, picked, { layer, sprites });
      expect(dots.ops).toEqual([]);
      // Each copy: its sprite's disc, which the sprite holds whole, and where its centre goes.
      const copied = layer.copies.map(({ image, x, y }) => {
        expect(image.ctx.ops.length).toBe(1);
        const [{ style, alpha, path }] = image.ctx.ops;
        const [, cx, cy, r] = path[0];
        expect([image.side, cx, cy, r < cx - 0.5]).toEqual([2 * cx, cx, cx, true]);
        return [images.indexOf(image), style, alpha, r, x + cx, y + cy];
      });
      // The same order; radii to half a pixel, centres on whole pixels.
      expect(copied).toEqual([
        [0, 'rgb(150, 90, 200)', 0.45, 20, 55, 50],
        [1, 'rgb(150, 90, 200)', 0.85, 4, 50, 50],
        [1, 'rgb(150, 90, 200)', 0.85, 4, 70, 49],
        [1, 'rgb(150, 90, 200)', 0.85, 4, 20, 50], // 4.16 px
        [2, 'rgb(150, 90, 200)', 0.85, 4.5, 30, 50], // 4.46 px
        [3, 'rgb(166, 217, 255)', 0.85, 4, 45, 50],
      ]);
      // The sprites made are used again.
      drawSimulatedDots(recordingContext(), view, grid, Uint32Array.from([0, 1, 2, 3, 5, 6]), { layer, sprites });
      expect(images.length).toBe(4);
    });

    it('are laid as pixels in the window only, all three on one layer', () => {
      const paths = { layer: null, dots: DOTS_AS_PATHS, touched: TOUCHED_AS_PATHS, squares: SQUARES_AS_PATH };
      // Without a canvas off the page there are no sprites to lay.
      expect([drawingWays(false), drawingWays(true)]).toEqual([paths, paths]);
      globalThis.OffscreenCanvas = class {};
      try {
        expect(drawingWays(false)).toEqual(paths);
        const window = drawingWays(true, 2);
        const { layer } = window;
        expect(layer).toBeInstanceOf(PixelLayer);
        expect([window.dots.layer, window.touched.layer, window.squares]).toEqual([layer, layer, layer]);
        expect([typeof window.dots.sprites, typeof window.touched.sprites]).toEqual(['function', 'function']);
        // Made once per pixel ratio.
        expect(drawingWays(true, 2)).toBe(window);
        expect(drawingWays(true, 1)).not.toBe(window);
      } finally {
        delete globalThis.OffscreenCanvas;
      }
    });
  });
});
