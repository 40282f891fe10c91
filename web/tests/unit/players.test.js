import { describe, it, expect } from 'vitest';
import {
  VITAL_ROWS,
  slotName,
  healEdits,
  shownVital,
  baselineText,
  vitalBar,
  vitalValueText,
  itemCountText,
} from '../../src/views/players/players.js';
import { childrenByParent } from '../../src/lib/records.js';

const row = (child) => VITAL_ROWS.find((r) => r.child === child);

describe('players: vitals', () => {
  it('draws bars by share of the scale, the damage row inverted, coloured by health', () => {
    const damage = row('HealthCurrent');
    const nutrition = row('Nutrition');
    const mood = row('Mood');
    const cases = [
      [damage, 25, '75.0%', 'good'],
      [damage, 70, '30.0%', 'bad'],
      // Exactly 0.66 is not above it.
      [damage, 34, '66.0%', 'warn'],
      [damage, 0, '100.0%', 'good'],
      [damage, 67, '33.0%', 'bad'],
      [damage, 66, '34.0%', 'warn'],
      [nutrition, 150, '100.0%', 'good'],
      [nutrition, 66, '66.0%', 'warn'],
      [nutrition, 66.1, '66.1%', 'good'],
      [nutrition, -5, '0.0%', 'bad'],
      [mood, 0.5, '50.0%', 'warn'],
      [mood, 0.2, '20.0%', 'bad'],
      // A null value: an empty bar, for the damage row a full one.
      [mood, null, '0.0%', 'bad'],
      [damage, null, '100.0%', 'good'],
    ];
    for (const [r, v, width, tone] of cases) expect(vitalBar(r, v), `${r.child} ${v}`).toEqual({ width, tone });
  });

  it('shows the pending text when it reads as a number, else the baseline', () => {
    expect(shownVital('42', 10)).toBe(42);
    expect(shownVital(baselineText(10), 10)).toBe(10);
    expect(shownVital('nonsense', 10)).toBe(10);
    expect(shownVital(baselineText(null), null)).toBe(null);
  });

  it('queues whole numbers as their digits and others to six significant digits', () => {
    const cases = [
      [100, '100'],
      [0, '0'],
      [-5, '-5'],
      [-0, '0'],
      [0.123456789, '0.123457'],
      [12.5, '12.5'],
      [150, '150'],
      [34.12887573, '34.1289'],
      [1e21, '1000000000000000000000'],
      [Infinity, '0'],
      [NaN, '0'],
    ];
    for (const [n, text] of cases) expect(vitalValueText(n), String(n)).toBe(text);
  });

  it('heals with eight edits in a fixed order', () => {
    expect(healEdits('7')).toEqual([
      { kind: 'SetThingText', reference_id: '7', child: 'HealthCurrent', value: '0' },
      { kind: 'SetThingText', reference_id: '7', child: 'Oxygenation', value: '1' },
      { kind: 'SetThingText', reference_id: '7', child: 'Nutrition', value: '100' },
      { kind: 'SetThingText', reference_id: '7', child: 'Hydration', value: '100' },
      { kind: 'SetThingText', reference_id: '7', child: 'Mood', value: '1' },
      { kind: 'SetThingText', reference_id: '7', child: 'Hygiene', value: '1' },
      { kind: 'SetThingText', reference_id: '7', child: 'FoodQuality', value: '0.5' },
      { kind: 'SetThingText', reference_id: '7', child: 'State', value: 'Alive' },
    ]);
    expect(Object.keys(healEdits('7')[0])).toEqual(['kind', 'reference_id', 'child', 'value']);
  });
});

describe('players: inventory', () => {
  it('names slots 0 to 9 and any other by number', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map(slotName)).toEqual([
      'Hand (left)',
      'Hand (right)',
      'Helmet',
      'Suit',
      'Back',
      'Brain',
      'Uniform',
      'Lungs',
      'Belt',
      'Glasses',
    ]);
    expect(slotName(12)).toBe('Slot 12');
  });

  it('lists what each holder holds directly, by slot number, save order within a slot', () => {
    const t = (id, parent, slot) => ({ reference_id: id, parent_reference_id: parent, parent_slot_id: slot });
    const things = [
      t('1', '0', '0'),
      t('10', '1', '3'),
      t('11', '1', ''),
      t('12', '1', '10'),
      t('13', '1', '2'),
      t('14', '1', 'x'),
      t('15', '10', '0'), // inside a carried thing: not the player's
      t('16', '', '0'),
      t('17', '1', '3'),
    ];
    const held = childrenByParent(things);
    expect(held.get('1').map((x) => x.reference_id)).toEqual(['11', '14', '13', '10', '17', '12']);
    expect(held.get('10').map((x) => x.reference_id)).toEqual(['15']);
    expect(held.has('0')).toBe(false);
    expect(held.has('')).toBe(false);
  });

  it('counts items with the right plural', () => {
    expect(itemCountText(1)).toBe('(1 item)');
    expect(itemCountText(0)).toBe('(0 items)');
    expect(itemCountText(3)).toBe('(3 items)');
  });
});
