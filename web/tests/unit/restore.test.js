import { describe, it, expect } from 'vitest';
import { boxFromDrag, restorePreview, checkRejection, restoreEdit, isUnknownOre } from '../../src/views/ores/restore.js';

const touched = (over = {}) => ({
  world_x: 0,
  world_y: 0,
  world_z: 0,
  ore_name: 'Iron',
  is_surface: false,
  is_touched: true,
  total_blocks: 10,
  remaining_blocks: 4,
  min_drop: 1,
  max_drop: 3,
  ...over,
});

describe('the restore box', () => {
  // A canvas point (sx, sy) is world (sx / 10, -sy / 10) in these cases.
  const toWorld = (sx, sy) => [sx / 10, -sy / 10];

  it('widens the drag corners to whole metres, either way round', () => {
    expect(boxFromDrag({ sx0: 102, sy0: 57, sx1: 209, sy1: -31 }, toWorld)).toEqual({ xMin: 10, xMax: 21, zMin: -6, zMax: 4 });
    expect(boxFromDrag({ sx0: 209, sy0: -31, sx1: 102, sy1: 57 }, toWorld)).toEqual({ xMin: 10, xMax: 21, zMin: -6, zMax: 4 });
  });

  it('needs more than 4 px each way', () => {
    expect(boxFromDrag({ sx0: 0, sy0: 0, sx1: 4, sy1: 100 }, toWorld)).toBe(null);
    expect(boxFromDrag({ sx0: 0, sy0: 0, sx1: 100, sy1: -4 }, toWorld)).toBe(null);
    expect(boxFromDrag({ sx0: 0, sy0: 0, sx1: 4.5, sy1: 4.5 }, toWorld)).toEqual({ xMin: 0, xMax: 1, zMin: -1, zMax: 0 });
  });
});

describe('the preview', () => {
  const box = { xMin: 0, xMax: 100, zMin: -10, zMax: 10 };

  it('counts mined blocks of touched veins whose origin is in the box, most blocks first', () => {
    const overlay = {
      veins: [
        touched({ ore_name: 'Gold', world_x: 0, world_z: -10, world_y: -500 }), // corner, any depth: 6 mined
        touched({ ore_name: 'Iron', world_x: 100, world_z: 10, total_blocks: 20, remaining_blocks: 12 }), // 8 mined
        touched({ ore_name: 'Gold', world_x: 50, total_blocks: 3, remaining_blocks: 0 }), // 3 mined
        touched({ ore_name: 'Iron', world_x: 101 }), // outside
        touched({ ore_name: 'Iron', remaining_blocks: 10 }), // nothing mined
        touched({ ore_name: 'Iron', remaining_blocks: 12 }), // more left than it had: nothing mined
        touched({ ore_name: 'Iron', is_touched: false }), // a predicted vein
      ],
    };
    // Drops 1 to 3 at yield 2: mean 3 per block.
    const p = restorePreview(box, overlay, new Set(), 2);
    expect(p).toEqual({
      rows: [
        { ore_name: 'Gold', veins: 2, blocks: 9, ore: 27 },
        { ore_name: 'Iron', veins: 1, blocks: 8, ore: 24 },
      ],
      totalVeins: 3,
      totalBlocks: 17,
      totalOre: 51,
      skippedHiddenVeins: 0,
      skippedUnknownVeins: 0,
    });
    // Equal blocks keep the order of first appearance.
    const tie = restorePreview(box, { veins: [touched({ ore_name: 'B' }), touched({ ore_name: 'A' })] }, new Set(), 1);
    expect(tie.rows.map((r) => r.ore_name)).toEqual(['B', 'A']);
  });

  it('passes over hidden ores and ores the catalog does not know, and counts them', () => {
    const overlay = {
      veins: [
        touched({ ore_name: 'Iron' }),
        touched({ ore_name: 'Ice', world_x: 5 }),
        touched({ ore_name: 'Unknown (0x0BADF00D)', world_x: 6 }),
        touched({ ore_name: 'Unknown (0x0BADF00D)', world_x: 7, remaining_blocks: 10 }), // nothing mined
      ],
    };
    const p = restorePreview(box, overlay, new Set(['Ice', 'Unknown (0x0BADF00D)']), 1);
    expect(p.rows.map((r) => r.ore_name)).toEqual(['Iron']);
    expect([p.totalVeins, p.skippedHiddenVeins, p.skippedUnknownVeins]).toEqual([1, 1, 1]);
    const none = restorePreview(box, overlay, new Set(['Iron', 'Ice']), 1);
    expect([none.rows.length, none.skippedHiddenVeins, none.skippedUnknownVeins]).toEqual([0, 2, 1]);
    expect([isUnknownOre('Unknown (0xFFFFFFFF)'), isUnknownOre('Unknown (0xffffffff)'), isUnknownOre('Unknown ore')]).toEqual([true, false, false]);
  });

  it('is null without a box or before the overlay', () => {
    expect(restorePreview(null, { veins: [] }, new Set(), 1)).toBe(null);
    expect(restorePreview(box, null, new Set(), 1)).toBe(null);
  });
});

describe('the check', () => {
  it('reads a refusal by structures and keeps every other text whole', () => {
    const payload = { count: 7, samples: [{ prefab: 'StructureFrame', x: 1, y: 2, z: 3 }] };
    const table = [
      [`BLOCKED:${JSON.stringify(payload)}`, { blockedStructures: payload }],
      [`check: BLOCKED:{"count":1,\n"samples":[]}`, { blockedStructures: { count: 1, samples: [] } }],
      ['BLOCKED:', { error: 'BLOCKED:' }],
      ['BLOCKED:{not json', { error: 'BLOCKED:{not json' }],
      ['no world loaded', { error: 'no world loaded' }],
      ['reading world.xml: malformed XML', { error: 'reading world.xml: malformed XML' }],
    ];
    for (const [text, result] of table) expect([text, checkRejection(text)]).toEqual([text, result]);
  });
});

describe('the queued edit', () => {
  it('has its keys in order, the whole height range and the preview rows as its ores', () => {
    const box = { xMin: 10, xMax: 21, zMin: -6, zMax: 4 };
    const edit = restoreEdit(box, { rows: [{ ore_name: 'Gold' }, { ore_name: 'Iron' }] });
    expect(JSON.stringify(edit)).toBe(
      '{"kind":"RestoreOresInBox","x_min":10,"x_max":21,"y_min":-2147483648,"y_max":2147483647,"z_min":-6,"z_max":4,"allowed_ores":["Gold","Iron"]}',
    );
    expect(restoreEdit(box, { rows: [] }).allowed_ores).toEqual([]);
    expect(restoreEdit(box, null).allowed_ores).toBe(null);
  });
});
