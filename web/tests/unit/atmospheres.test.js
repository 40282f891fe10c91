import { describe, it, expect } from 'vitest';
import {
  heatCapacity,
  totalMoles,
  temperature,
  pipeMembers,
  classifyOwner,
  buildRows,
  filterRows,
  sortRows,
  headerClick,
  tempCell,
  tempLine,
  fixed,
  roomLabel,
  setAtmosphereText,
} from '../../src/views/atmospheres/atmospheres.js';
import { thingsById } from '../../src/lib/records.js';

const thing = (ref, over = {}) => ({ reference_id: ref, prefab: 'P', custom_name: '', pipe_network_id: '', ...over });
const atmos = (ref, over = {}) => ({
  reference_id: ref,
  volume: 100,
  energy: 0,
  position: null,
  network_reference_id: '0',
  thing_reference_id: '0',
  gases: [],
  ...over,
});

describe('atmospheres: owners', () => {
  const things = [
    thing('42x', { prefab: 'Other' }),
    thing('11', { prefab: 'ItemGasCanisterOxygen', custom_name: 'Tank' }),
    thing('12', { prefab: 'ItemGasCanisterEmpty' }),
    thing('20', { prefab: 'A', pipe_network_id: '7' }),
    thing('21', { prefab: 'B', pipe_network_id: '7' }),
    thing('22', { prefab: 'B', pipe_network_id: '7' }),
    thing('30', { prefab: 'A', pipe_network_id: '8' }),
    thing('31', { prefab: 'B', pipe_network_id: '8', custom_name: 'Main' }),
    thing('32', { prefab: 'B', pipe_network_id: '8' }),
    thing('40', { prefab: 'C', pipe_network_id: '9' }),
    thing('41', { prefab: 'D', pipe_network_id: '9' }),
    thing('50', { prefab: 'Vent', pipe_network_id: '0' }),
  ];
  const byId = thingsById(things);
  const members = pipeMembers(things);
  const owner = (a) => classifyOwner(atmos('1', a), byId, members);

  it('classifies world cells, things and pipe networks', () => {
    expect(owner({ position: [10.4, -2.6, 300.5] })).toEqual({
      kind: 'World',
      short: 'Outside',
      detail: 'World cell @ 10, -3, 301',
    });
    expect(owner({ position: [-0.4, 0, 1] }).detail).toBe('World cell @ 0, 0, 1');
    expect(owner({ position: null, thing_reference_id: '', network_reference_id: '' }).detail).toBe('World cell @ —');
    expect(owner({ thing_reference_id: '42' })).toEqual({
      kind: 'Thing',
      short: '<missing thing>',
      detail: 'Thing #42 — <missing thing>',
    });
    expect(owner({ thing_reference_id: '11', network_reference_id: '7' })).toEqual({
      kind: 'Thing',
      short: 'Tank',
      detail: 'Thing #11 — Tank (ItemGasCanisterOxygen)',
    });
    expect(owner({ thing_reference_id: '12' }).detail).toBe('Thing #12 — ItemGasCanisterEmpty');
    expect(owner({ network_reference_id: '7' })).toEqual({
      kind: 'Pipe',
      short: 'Pipe net #7',
      detail: 'Pipe network #7 — 3 members, e.g. B',
    });
    expect(owner({ network_reference_id: '8' }).detail).toBe('Pipe network #8 — 3 members, e.g. "Main"');
    // On a tie the prefab met first wins.
    expect(owner({ network_reference_id: '9' }).detail).toBe('Pipe network #9 — 2 members, e.g. C');
    expect(owner({ network_reference_id: '404' }).detail).toBe('Pipe network #404 — 0 members, e.g. —');
    expect(members.has('0')).toBe(false);
  });

  it('says "1 member" for a network of one', () => {
    const m = pipeMembers([thing('1', { pipe_network_id: '3' })]);
    expect(classifyOwner(atmos('9', { network_reference_id: '3' }), new Map(), m).detail).toBe(
      'Pipe network #3 — 1 member, e.g. P',
    );
  });
});

describe('atmospheres: owners of a save whose things are not read', () => {
  // A save of an older game version: its things stand where the detail reader does not
  // read them, so the owners its atmospheres name are unknown rather than missing.
  const atmospheres = [
    atmos('1', { thing_reference_id: '42' }),
    atmos('2', { network_reference_id: '7' }),
    atmos('3', { position: [1, 2, 3] }),
    atmos('4', { thing_reference_id: '11' }),
  ];
  const owners = (things, notRead) => buildRows(atmospheres, things, notRead).map((r) => [r.kind, r.short, r.detail]);

  it('says the owner is not read, in the table and the pane', () => {
    expect(owners([], true)).toEqual([
      ['Thing', '<thing not read>', 'Thing #42 — not read (older layout)'],
      ['Pipe', 'Pipe net #7', 'Pipe network #7 — members not read (older layout)'],
      ['World', 'Outside', 'World cell @ 1, 2, 3'],
      ['Thing', '<thing not read>', 'Thing #11 — not read (older layout)'],
    ]);
  });

  it('names owners that were read as ever, and keeps "<missing thing>" for a save read whole', () => {
    const read = [thing('11', { prefab: 'Tank' }), thing('20', { pipe_network_id: '7', prefab: 'Pipe' })];
    expect(owners(read, true)).toEqual([
      ['Thing', '<thing not read>', 'Thing #42 — not read (older layout)'],
      ['Pipe', 'Pipe net #7', 'Pipe network #7 — 1 member, e.g. Pipe'],
      ['World', 'Outside', 'World cell @ 1, 2, 3'],
      ['Thing', 'Tank', 'Thing #11 — Tank'],
    ]);
    for (const notRead of [false, undefined]) {
      expect(owners([], notRead)).toEqual([
        ['Thing', '<missing thing>', 'Thing #42 — <missing thing>'],
        ['Pipe', 'Pipe net #7', 'Pipe network #7 — 0 members, e.g. —'],
        ['World', 'Outside', 'World cell @ 1, 2, 3'],
        ['Thing', '<missing thing>', 'Thing #11 — <missing thing>'],
      ]);
    }
  });
});

describe('atmospheres: totals and temperature', () => {
  it('looks heat capacities up by exact name, "Liquid" prefixes first', () => {
    const cases = [
      ['Oxygen', 21.1],
      ['Nitrogen', 20.6],
      ['CarbonDioxide', 28.2],
      ['Volatiles', 23.1],
      ['Chlorine', 24],
      ['Water', 72],
      ['PollutedWater', 72],
      ['NitrousOxide', 23],
      ['Steam', 72],
      ['Hydrogen', 23],
      ['Helium', 20.8],
      ['Hydrazine', 50.3],
      ['Silanol', 50],
      ['HydrochloricAcid', 50],
      ['Ozone', 39],
      ['LiquidWater', 56],
      ['LiquidAnything', 56],
      ['oxygen', 0],
      ['Pollutant', 0],
    ];
    for (const [name, c] of cases) expect(heatCapacity(name), name).toBe(c);
  });

  it('works the temperature out of energy and moles, gases without a capacity adding moles only', () => {
    const gases = [
      ['Oxygen', 10],
      ['Nitrogen', 5],
      ['Pollutant', 3],
    ];
    expect(totalMoles(gases)).toBe(18);
    const heat = 21.1 * 10 + 20.6 * 5;
    expect(temperature(heat * 293.15, gases)).toBeCloseTo(293.15, 9);
    expect(temperature(1000, [['Pollutant', 3]])).toBe(0);
    expect(temperature(1000, [])).toBe(0);
    // A null amount (not finite in the save) counts for nothing.
    expect(totalMoles([['Oxygen', null], ['Nitrogen', 2]])).toBe(2);
  });

  it('writes temperatures in table and pane form, and nothing for none', () => {
    expect(tempCell(293.15)).toBe('293.1 K (20.0 °C)');
    expect(tempLine(293.15)).toBe('293.15 K · 20.00 °C');
    expect(tempCell(0)).toBe(null);
    expect(tempLine(0)).toBe(null);
    expect(fixed(3187.5, 1)).toBe('3187.5');
    expect(fixed(null, 2)).toBe('—');
    expect(roomLabel({ room_id: '3', cell_count: 12 })).toBe('Room 3 (12)');
  });
});

describe('atmospheres: rows', () => {
  const things = [thing('100', { prefab: 'ItemGasCanisterOxygen', custom_name: 'Backup O2' })];
  const atmospheres = [
    atmos('9', { volume: 50, energy: 21.1 * 10 * 300, gases: [['Oxygen', 10]], position: [1, 2, 3] }),
    atmos('10', { volume: 50, gases: [['Oxygen', 30]], thing_reference_id: '100' }),
    atmos('11', { volume: 80, gases: [['Pollutant', 5]], network_reference_id: '4' }),
    atmos('12', { volume: null, gases: [['Oxygen', 1]], position: [0, 0, 0] }),
  ];
  const rows = buildRows(atmospheres, things);
  const refs = (list) => list.map((r) => r.ref);

  it('builds one row per atmosphere with its totals', () => {
    expect(rows.map((r) => [r.ref, r.kind, r.short, r.position, r.totalMoles])).toEqual([
      ['9', 'World', 'Outside', '1.0, 2.0, 3.0', 10],
      ['10', 'Thing', 'Backup O2', '—', 30],
      ['11', 'Pipe', 'Pipe net #4', '—', 5],
      ['12', 'World', 'Outside', '0.0, 0.0, 0.0', 1],
    ]);
    expect(rows[0].tempK).toBeCloseTo(300, 9);
    expect(rows[2].tempK).toBe(0);
  });

  it('filters by kind, by "Outside" and by search over owner and reference', () => {
    expect(refs(filterRows(rows, 'Pipe', 'All', ''))).toEqual(['11']);
    expect(refs(filterRows(rows, 'Pipe', 'Outside', ''))).toEqual([]);
    expect(refs(filterRows(rows, 'All', 'Outside', ''))).toEqual(['9', '12']);
    // No atmosphere is tied to a room, so a room shows none.
    expect(refs(filterRows(rows, 'All', '3', ''))).toEqual([]);
    expect(refs(filterRows(rows, 'All', 'All', 'backup'))).toEqual(['10']);
    expect(refs(filterRows(rows, 'All', 'All', '1'))).toEqual(['10', '11', '12']);
    expect(refs(filterRows(rows, 'All', 'All', 'pipe net'))).toEqual(['11']);
  });

  it('sorts reference ids as texts, numbers by value, a null volume lowest', () => {
    expect(refs(sortRows(rows, { key: 'ref', descending: false }))).toEqual(['10', '11', '12', '9']);
    expect(refs(sortRows(rows, { key: 'totalMoles', descending: true }))).toEqual(['10', '9', '11', '12']);
    expect(refs(sortRows(rows, { key: 'volume', descending: true }))).toEqual(['11', '9', '10', '12']);
    expect(refs(sortRows(rows, { key: 'kind', descending: false }))).toEqual(['11', '10', '9', '12']);
    expect(refs(sortRows(rows, { key: 'belongsTo', descending: false }))).toEqual(['10', '9', '12', '11']);
    expect(refs(sortRows(rows, { key: 'tempK', descending: true }))).toEqual(['9', '10', '11', '12']);
  });

  it('starts numeric columns descending and text columns ascending', () => {
    const s = { key: 'totalMoles', descending: true };
    expect(headerClick(s, 'totalMoles')).toEqual({ key: 'totalMoles', descending: false });
    expect(headerClick(s, 'ref')).toEqual({ key: 'ref', descending: false });
    expect(headerClick(s, 'belongsTo')).toEqual({ key: 'belongsTo', descending: false });
    expect(headerClick(s, 'kind')).toEqual({ key: 'kind', descending: false });
    expect(headerClick({ key: 'ref', descending: false }, 'volume')).toEqual({ key: 'volume', descending: true });
    expect(headerClick({ key: 'ref', descending: false }, 'tempK')).toEqual({ key: 'tempK', descending: true });
  });

  it('builds the edit with its keys in order', () => {
    const e = setAtmosphereText('9', 'Oxygen', '12');
    expect(Object.keys(e)).toEqual(['kind', 'reference_id', 'child', 'value']);
    expect(e).toEqual({ kind: 'SetAtmosphereText', reference_id: '9', child: 'Oxygen', value: '12' });
  });
});
