import { describe, it, expect } from 'vitest';
import { createViewport, frameView } from '../../src/map/viewport.js';
import {
  chargeBucket,
  percentText,
  positionedBatteries,
  visibleBatteries,
  prefabCounts,
  bucketCounts,
  fitView,
  hitTestBattery,
  formatBatteryEnergy,
  coordinateText,
  parentText,
  barPercent,
  tooltipPosition,
  showsLabels,
  chargeWidth,
  glyphLayers,
  drawBatteryGlyphs,
  BUCKET_IDS,
} from '../../src/views/batteries/batteries.js';
import { recordingContext } from './recording-context.js';

const cell = (over = {}) => ({
  reference_id: '1',
  prefab: 'ItemBatteryCell',
  custom_name: '',
  parent_reference_id: '',
  parent_slot_id: '',
  power_stored: 18000,
  capacity: 36000,
  x: 0,
  y: 0,
  z: 0,
  ...over,
});

describe('charge buckets', () => {
  it('splits at 0.995, 0.66 and 0.33, with empty and unknown apart', () => {
    const table = [
      [995, 1000, 'full'],
      [994, 1000, 'high'],
      [660, 1000, 'high'],
      [659, 1000, 'medium'],
      [330, 1000, 'medium'],
      [329, 1000, 'low'],
      [1, 1000, 'low'],
      [0, 1000, 'empty'],
      [-5, 1000, 'empty'],
      [1200, 1000, 'full'],
      [500, 0, 'unknown'],
      [0, 0, 'unknown'],
      [500, -1, 'unknown'],
      [null, 1000, 'empty'],
      [500, null, 'unknown'],
    ];
    for (const [power_stored, capacity, bucket] of table) {
      expect([power_stored, capacity, chargeBucket(cell({ power_stored, capacity }))]).toEqual([power_stored, capacity, bucket]);
    }
  });

  it('writes the percentage, or a stand-in without capacity', () => {
    expect(percentText(cell({ power_stored: 2, capacity: 3 }))).toBe('67%');
    expect(percentText(cell({ capacity: 0 }))).toBe('\u2014');
    expect(percentText(cell({ capacity: 0 }), '?')).toBe('?');
    // A stored charge of 0 still shows a 1 px sliver; the fill never passes the body.
    expect(chargeWidth(cell({ power_stored: 0 }))).toBe(1);
    expect(chargeWidth(cell({ power_stored: 9000 }))).toBe(3.5);
    expect(chargeWidth(cell({ power_stored: 99999 }))).toBe(14);
    expect([barPercent(cell({ power_stored: 99999 })), barPercent(cell({ power_stored: -3 })), barPercent(cell({ capacity: 0 }))]).toEqual([100, 0, 0]);
  });
});

describe('filters and counts', () => {
  const list = [
    cell({ reference_id: 'A1', prefab: 'ItemBatteryCell', custom_name: 'Rover', power_stored: 0 }),
    cell({ reference_id: 'b2', prefab: 'StructureBatteryLarge', power_stored: 36000 }),
    cell({ reference_id: 'c3', prefab: 'ItemBatteryCellLarge', x: null }),
    cell({ reference_id: 'd4', prefab: 'StructureBatteryLarge', capacity: 0 }),
    cell({ reference_id: 'e5', prefab: 'ItemBatteryCellLarge' }),
    cell({ reference_id: 'f6', prefab: 'ItemBatteryCellNuclear', z: null }),
    cell({ reference_id: 'g7', prefab: 'ItemBatteryCell' }),
    cell({ reference_id: 'h8', prefab: 'ItemBatteryCellHigh', x: null, z: null }),
  ];
  const positioned = positionedBatteries(list);
  const all = new Set(BUCKET_IDS);

  it('leaves out batteries without x or z everywhere', () => {
    expect(positioned.map((b) => b.reference_id)).toEqual(['A1', 'b2', 'd4', 'e5', 'g7']);
    expect(bucketCounts(positioned)).toEqual({ empty: 1, low: 0, medium: 2, high: 0, full: 1, unknown: 1 });
  });

  it('orders prefabs by count, ties in order of first appearance, unpositioned prefabs left out', () => {
    expect(prefabCounts(positioned)).toEqual([
      { prefab: 'ItemBatteryCell', count: 2 },
      { prefab: 'StructureBatteryLarge', count: 2 },
      { prefab: 'ItemBatteryCellLarge', count: 1 },
    ]);
    const more = [...positioned, cell({ prefab: 'ItemBatteryCellLarge' }), cell({ prefab: 'ItemBatteryCellLarge' })];
    expect(prefabCounts(more).map((p) => p.prefab)).toEqual(['ItemBatteryCellLarge', 'ItemBatteryCell', 'StructureBatteryLarge']);
  });

  it('searches prefab and name without case, the reference as typed, trimmed', () => {
    const ids = (search, extra = {}) => visibleBatteries(positioned, { buckets: all, search, ...extra }).map((b) => b.reference_id);
    expect(ids('cell')).toEqual(['A1', 'e5', 'g7']);
    expect(ids('  CELL ')).toEqual(['A1', 'e5', 'g7']);
    expect(ids('rOVER')).toEqual(['A1']);
    expect(ids('b2')).toEqual(['b2']);
    // The needle is lower-cased; the reference is not, so "A1" never matches.
    expect(ids('A1')).toEqual([]);
    expect(ids('')).toEqual(['A1', 'b2', 'd4', 'e5', 'g7']);
  });

  it('combines the prefab filter, the visible buckets and the search', () => {
    const ids = (opts) => visibleBatteries(positioned, { buckets: all, ...opts }).map((b) => b.reference_id);
    expect(ids({ prefab: 'StructureBatteryLarge' })).toEqual(['b2', 'd4']);
    expect(ids({ buckets: new Set(['medium', 'unknown']) })).toEqual(['d4', 'e5', 'g7']);
    expect(ids({ buckets: new Set() })).toEqual([]);
    expect(ids({ prefab: 'ItemBatteryCell', buckets: new Set(['medium']), search: 'g' })).toEqual(['g7']);
  });
});

describe('fit', () => {
  it('centres on the midpoints with a 20 % margin and a 50 m and 0.2 m/px floor', () => {
    const bs = [cell({ x: -100, z: 0 }), cell({ x: 300, z: 100 })];
    // Span 480 x 120 m on 800 x 400 px: 0.6 m/px from x.
    expect(fitView(bs, 800, 400)).toEqual({ centerX: 100, centerZ: 50, metresPerPixel: 0.6, panX: 0, panY: 0 });
    // One battery: 50 m each way, whichever axis is tighter, never below 0.2.
    expect(fitView([cell({ x: 7, z: -3 })], 100, 200).metresPerPixel).toBe(0.5);
    expect(fitView([cell({ x: 7, z: -3 })], 1000, 800)).toEqual({ centerX: 7, centerZ: -3, metresPerPixel: 0.2, panX: 0, panY: 0 });
    // A canvas without size counts as 700 x 500; the upper zoom limit is not applied.
    expect(fitView([cell({ x: 0, z: 0 }), cell({ x: 0, z: 50000 })], 0, 0).metresPerPixel).toBe(120);
    expect(fitView([], 800, 400)).toEqual({ centerX: 0, centerZ: 0, metresPerPixel: 1, panX: 0, panY: 0 });
  });
});

describe('hit test', () => {
  const view = frameView(createViewport({ metresPerPixel: 1 }), 200, 100);
  const a = cell({ reference_id: 'a', x: 0, z: 0 });
  const b = cell({ reference_id: 'b', x: 10, z: 0 });
  const c = cell({ reference_id: 'c', x: 0, z: 0 });

  it('picks the nearest glyph strictly within 16 px, the first on a tie', () => {
    // Canvas centre (100, 50) is world (0, 0).
    expect(hitTestBattery([a, b], view, 104, 50)?.reference_id).toBe('a');
    expect(hitTestBattery([a, b], view, 106, 50)?.reference_id).toBe('b');
    expect(hitTestBattery([a, b], view, 105, 50)?.reference_id).toBe('a');
    expect(hitTestBattery([c, a], view, 100, 50)?.reference_id).toBe('c');
    expect(hitTestBattery([a], view, 100, 65.9)?.reference_id).toBe('a');
    expect(hitTestBattery([a], view, 100, 66)).toBe(null);
    expect(hitTestBattery([], view, 100, 50)).toBe(null);
  });
});

describe('texts', () => {
  it('formats energies in MJ, kJ and J, zero and negatives as numbers', () => {
    const table = [
      [2_500_000, '2.50 MJ'],
      [1_000_000, '1.00 MJ'],
      [36_000, '36.0 kJ'],
      [1_000, '1.0 kJ'],
      [999, '999 J'],
      [0.4, '0 J'],
      [0, '0 J'],
      [-12.6, '-13 J'],
      [null, '0 J'],
    ];
    for (const [j, text] of table) expect([j, formatBatteryEnergy(j)]).toEqual([j, text]);
  });

  it('rounds coordinates to whole metres and names the parent', () => {
    expect(coordinateText(cell({ x: 10.5, y: -0.4, z: -20.6 }))).toBe('X 11, Y 0, Z -21');
    expect(coordinateText(cell({ x: 1, y: null, z: 2 }))).toBe('X 1, Y , Z 2');
    expect(parentText(cell({ parent_reference_id: '77', parent_slot_id: '2' }))).toBe('Parent ref 77 · slot 2');
    expect(parentText(cell({ parent_reference_id: '77' })).trim()).toBe('Parent ref 77');
    expect(parentText(cell())).toBe('');
  });

  it('keeps the tooltip 254 px from the right and 130 px from the bottom', () => {
    expect(tooltipPosition(100, 100, 800, 600)).toEqual({ left: 114, top: 114 });
    expect(tooltipPosition(700, 590, 800, 600)).toEqual({ left: 546, top: 470 });
  });

  it('labels glyphs below 0.8 m/px only', () => {
    expect([showsLabels(0.79), showsLabels(0.8), showsLabels(0.05)]).toEqual([true, false, true]);
  });
});

describe('glyphs', () => {
  it('puts a glyph above every earlier glyph it overlaps, and no higher', () => {
    const items = [
      { sx: 0, sy: 0 },
      { sx: 100, sy: 0 }, // far from the first
      { sx: 10, sy: 5 }, // over the first
      { sx: 12, sy: 5 }, // over the first and the third
      { sx: -28, sy: 0 }, // just clear of the first
      { sx: -27.9, sy: 0 }, // within the first's reach, and over the one before
    ];
    expect([...glyphLayers(items)]).toEqual([0, 0, 1, 2, 0, 1]);
  });

  it('batches one fill per colour per layer, culls far glyphs and labels only when zoomed in', () => {
    const view = frameView(createViewport({ metresPerPixel: 0.5 }), 200, 100);
    const list = [
      cell({ reference_id: 'f', power_stored: 36000, x: -40, z: 0 }),
      cell({ reference_id: 'l', power_stored: 100, x: 0, z: 0 }),
      cell({ reference_id: 'u', capacity: 0, x: 40, z: 0 }),
      cell({ reference_id: 'gone', x: 141, z: 0 }), // 182 px past the right edge
    ];
    const ctx = recordingContext();
    drawBatteryGlyphs(ctx, view, list, 'l');
    const fills = ctx.ops.filter((o) => o.op === 'fill');
    expect(fills.map((o) => [o.style, o.alpha])).toEqual([
      ['rgba(0, 0, 0, 0.85)', 1],
      ['rgb(230, 70, 70)', 0.9],
      ['rgb(60, 200, 80)', 0.9],
      ['rgb(140, 140, 140)', 0.45],
      ['rgba(255, 255, 255, 0.7)', 1],
    ]);
    // Three bodies in one path (each rounded rectangle closes once).
    expect(fills[0].path.filter((p) => p[0] === 'Z').length).toBe(3);
    const strokes = ctx.ops.filter((o) => o.op === 'stroke');
    expect(strokes.map((o) => [o.style, o.width])).toEqual([
      ['rgba(255, 255, 255, 0.55)', 0.8],
      ['rgb(80, 220, 240)', 1.5],
    ]);
    // The ring is 20 x 15 around the selected glyph at the canvas centre.
    expect(strokes[1].path[0]).toEqual(['M', 93, 42.5]);
    expect(ctx.ops.filter((o) => o.op === 'text').map((o) => [o.text, o.x, o.y])).toEqual([
      ['0%', 100, 41.5],
      ['100%', 20, 41.5],
      ['?', 180, 41.5],
    ]);
    const far = recordingContext();
    drawBatteryGlyphs(far, frameView(createViewport({ metresPerPixel: 0.8 }), 200, 100), list, null);
    expect(far.ops.some((o) => o.op === 'text')).toBe(false);
  });
});
