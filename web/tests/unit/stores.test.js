import { describe, it, expect, vi, beforeEach } from 'vitest';

vi.mock('../../src/lib/bridge.js', () => ({
  invoke: vi.fn(),
  reportEdits: vi.fn(),
  errorText: (e) => (typeof e === 'string' ? e : String(e)),
}));

import { invoke, reportEdits } from '../../src/lib/bridge.js';
import {
  pendingEdits,
  queueEdit,
  withdrawEdit,
  clearEdits,
  pendingValue,
  isDirty,
  pendingCountForTab,
  pendingCount,
  applyPendingEdits,
  setLoadedSave,
  readSettings,
  writeSettings,
  SETTINGS_KEY,
} from '../../src/lib/stores.svelte.js';

const SAVE = '/saves/Mars/world.save';
const name = (id, value) => ({ kind: 'SetThingText', reference_id: id, child: 'CustomName', value });
const days = (n) => ({ kind: 'SetWorldTime', date_time_ticks: null, days_past: n });
const date = (t) => ({ kind: 'SetWorldTime', date_time_ticks: t, days_past: null });
const box = (x0, ores) => ({ kind: 'RestoreOresInBox', x_min: x0, x_max: 10, y_min: -2147483648, y_max: 2147483647, z_min: 0, z_max: 10, allowed_ores: ores });
const report = { things_modified: 1, atmospheres_modified: 0, time_set: false, veins_touched: 0, blocks_restored: 0, voxels_refilled: 0, backup_path: '/b' };

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

beforeEach(() => {
  invoke.mockReset();
  reportEdits.mockReset();
  setLoadedSave(SAVE);
  clearEdits();
  pendingEdits.lastResult = null;
  pendingEdits.lastError = null;
  pendingEdits.saving = false;
});

describe('queueEdit', () => {
  it('replaces an edit of the same field in its place and replaces the list object', () => {
    expect(queueEdit(name(1, 'a'))).toBe(1);
    expect(queueEdit(name(2, 'b'))).toBe(2);
    const before = pendingEdits.edits;
    expect(queueEdit(name(1, 'c'))).toBe(2);
    expect(pendingEdits.edits).not.toBe(before);
    expect(pendingEdits.edits.map((e) => e.value)).toEqual(['c', 'b']);
  });

  it('keeps a date edit and a days edit apart; a second date replaces the first', () => {
    queueEdit(date(100));
    queueEdit(days(3));
    queueEdit(date(200));
    expect($state_snapshot()).toEqual([date(200), days(3)]);
  });

  it('keeps edits of different leaves of one container, and of different atmosphere children, apart', () => {
    const nested = (container, leaf, value) => ({ kind: 'SetThingNestedText', reference_id: '7', container, leaf, value });
    const atmos = (child, value) => ({ kind: 'SetAtmosphereText', reference_id: '3', child, value });
    queueEdit(nested('WorldPosition', 'x', '1'));
    queueEdit(nested('WorldPosition', 'y', '2'));
    queueEdit(nested('DamageState', 'x', '3'));
    queueEdit(atmos('Oxygen', '4'));
    queueEdit(atmos('Nitrogen', '5'));
    expect(pendingCount()).toBe(5);
    // The same leaf again replaces only its own edit.
    queueEdit(nested('WorldPosition', 'y', '9'));
    queueEdit(atmos('Oxygen', '8'));
    expect($state_snapshot().map((e) => e.value)).toEqual(['1', '9', '3', '8', '5']);
    const leaf = (container, l) => ({ kind: 'thingNested', reference_id: '7', container, leaf: l });
    expect(pendingValue(leaf('WorldPosition', 'x'), '-')).toBe('1');
    expect(pendingValue(leaf('WorldPosition', 'y'), '-')).toBe('9');
    expect(pendingValue(leaf('DamageState', 'x'), '-')).toBe('3');
    expect(pendingValue({ kind: 'atmosphere', reference_id: '3', child: 'Nitrogen' }, '-')).toBe('5');
  });

  it('treats restore boxes as one edit only when all bounds are equal', () => {
    queueEdit(box(0, ['Iron']));
    queueEdit(box(1, null));
    queueEdit(box(0, ['Gold']));
    expect(pendingCount()).toBe(2);
    expect(pendingEdits.edits[0].allowed_ores).toEqual(['Gold']);
  });
});

function $state_snapshot() {
  return JSON.parse(JSON.stringify(pendingEdits.edits));
}

describe('pending values, dirty marks and tab counts', () => {
  it('answers the pending value or the fallback', () => {
    const ref = { kind: 'thing', reference_id: 1, child: 'CustomName' };
    expect(pendingValue(ref, 'saved')).toBe('saved');
    expect(isDirty(ref)).toBe(false);
    queueEdit(name(1, 'new'));
    expect(pendingValue(ref, 'saved')).toBe('new');
    expect(isDirty(ref)).toBe(true);
    expect(isDirty({ kind: 'thing', reference_id: 2, child: 'CustomName' })).toBe(false);
  });

  it('counts edits under the tab their field belongs to', () => {
    queueEdit(date(1));
    queueEdit(days(1));
    queueEdit({ kind: 'SetThingText', reference_id: 5, child: 'HealthCurrent', value: '1' });
    queueEdit({ kind: 'SetThingText', reference_id: 5, child: 'CustomName', value: 'p' });
    queueEdit({ kind: 'SetThingText', reference_id: 9, child: 'SourceCode', value: 'yield' });
    queueEdit({ kind: 'SetAtmosphereText', reference_id: 2, child: 'Volume', value: '1' });
    queueEdit(box(0, null));
    expect(['overview', 'players', 'things', 'chips', 'atmospheres', 'terrain', 'batteries'].map(pendingCountForTab)).toEqual([2, 1, 1, 1, 1, 1, 0]);
  });
});

describe('withdrawEdit', () => {
  it("takes back only the field's own edit", () => {
    const quantity = { kind: 'SetThingText', reference_id: 1, child: 'Quantity', value: '5' };
    const x = { kind: 'SetThingNestedText', reference_id: 1, container: 'WorldPosition', leaf: 'x', value: '3' };
    queueEdit(name(1, 'a'));
    queueEdit(quantity);
    queueEdit(x);
    expect(withdrawEdit({ kind: 'thing', reference_id: 1, child: 'Quantity' })).toBe(2);
    expect($state_snapshot()).toEqual([name(1, 'a'), x]);
    // A field with nothing pending leaves the list as it is.
    const before = pendingEdits.edits;
    expect(withdrawEdit({ kind: 'thing', reference_id: 2, child: 'Quantity' })).toBe(2);
    expect(pendingEdits.edits).toBe(before);
    withdrawEdit({ kind: 'thingNested', reference_id: 1, container: 'WorldPosition', leaf: 'x' });
    withdrawEdit({ kind: 'thing', reference_id: 1, child: 'CustomName' });
    expect(pendingCount()).toBe(0);
  });
});

describe('applyPendingEdits', () => {
  it('sends nothing for an empty list and keeps old notices', async () => {
    pendingEdits.lastError = 'old';
    pendingEdits.lastResult = report;
    expect(await applyPendingEdits()).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
    expect(pendingEdits.lastError).toBe('old');
    expect(pendingEdits.lastResult).toBe(report);
  });

  it('sends the whole list in order and empties it on success', async () => {
    queueEdit(days(4));
    queueEdit(name(1, 'x'));
    pendingEdits.lastError = 'earlier failure';
    const d = deferred();
    invoke.mockReturnValueOnce(d.promise);
    const run = applyPendingEdits();
    expect(pendingEdits.saving).toBe(true);
    expect(pendingEdits.lastError).toBe(null);
    expect(invoke).toHaveBeenCalledWith('cmd_apply_edits', { edits: [days(4), name(1, 'x')] });
    d.resolve(report);
    expect(await run).toEqual(report);
    expect(pendingEdits.saving).toBe(false);
    expect(pendingEdits.lastResult).toEqual(report);
    expect(pendingCount()).toBe(0);
  });

  it('keeps the list and the error text on failure', async () => {
    queueEdit(name(1, 'x'));
    invoke.mockRejectedValueOnce('VALIDATION:validation: unknown thing 1');
    expect(await applyPendingEdits()).toBeUndefined();
    expect(pendingEdits.lastError).toBe('VALIDATION:validation: unknown thing 1');
    expect(pendingEdits.saving).toBe(false);
    expect(pendingCount()).toBe(1);
  });

  it('keeps an edit queued while the save ran', async () => {
    queueEdit(name(1, 'x'));
    const d = deferred();
    invoke.mockReturnValueOnce(d.promise);
    const run = applyPendingEdits();
    queueEdit(name(1, 'y'));
    queueEdit(days(2));
    d.resolve(report);
    await run;
    expect($state_snapshot()).toEqual([name(1, 'y'), days(2)]);
  });

  it('refuses to send edits made on another save', async () => {
    queueEdit(name(1, 'x'));
    setLoadedSave('/saves/Moon/world.save');
    expect(await applyPendingEdits()).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
    expect(pendingEdits.lastError).toMatch(/world\.save, which is not the loaded save/);
    expect(pendingCount()).toBe(1);
  });
});

// The window asks before a close drops edits from what the page last told it: every
// change is told, and a save's start before its command leaves.
describe('the window hears of the pending edits', () => {
  function recording() {
    const log = [];
    reportEdits.mockImplementation((pending, saving) => log.push([pending, saving]));
    return log;
  }

  it('as they are queued, replaced, withdrawn and discarded', () => {
    const log = recording();
    queueEdit(name(1, 'a'));
    queueEdit(days(2));
    queueEdit(name(1, 'b'));
    withdrawEdit({ kind: 'thing', reference_id: 1, child: 'CustomName' });
    clearEdits();
    expect(log).toEqual([[1, false], [2, false], [2, false], [1, false], [0, false]]);
  });

  it('around a save that is written, with an edit queued while it ran', async () => {
    queueEdit(name(1, 'a'));
    queueEdit(days(2));
    const log = recording();
    const d = deferred();
    invoke.mockImplementationOnce((cmd) => {
      log.push(cmd);
      return d.promise;
    });
    const run = applyPendingEdits();
    queueEdit(name(3, 'c'));
    d.resolve(report);
    await run;
    expect(log).toEqual([[2, true], 'cmd_apply_edits', [3, true], [1, true], [1, false]]);
  });

  it('around a save that fails: the edits stay pending', async () => {
    queueEdit(name(1, 'a'));
    const log = recording();
    invoke.mockImplementationOnce(async (cmd) => {
      log.push(cmd);
      throw 'the save changed on disk';
    });
    await applyPendingEdits();
    expect(log).toEqual([[1, true], 'cmd_apply_edits', [1, false]]);
  });
});

function memoryStorage(initial) {
  const map = new Map(initial === undefined ? [] : [[SETTINGS_KEY, initial]]);
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
  };
}

describe('settings', () => {
  it.each([
    ['nothing stored', undefined, { experimentalRestoreOres: false }],
    ['empty text', '', { experimentalRestoreOres: false }],
    ['not JSON', '{oops', { experimentalRestoreOres: false }],
    ['an empty object', '{}', { experimentalRestoreOres: false }],
    ['a JSON array', '[true]', { experimentalRestoreOres: false }],
    ['null', 'null', { experimentalRestoreOres: false }],
    ['the setting on', '{"experimentalRestoreOres":true}', { experimentalRestoreOres: true }],
    ['an unknown key', '{"future":1}', { experimentalRestoreOres: false, future: 1 }],
  ])('%s', (_, stored, expected) => {
    expect(readSettings(memoryStorage(stored))).toEqual(expected);
  });

  it('falls back when storage throws, and writes the whole record back', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
    expect(readSettings(broken)).toEqual({ experimentalRestoreOres: false });
    expect(() => writeSettings({ experimentalRestoreOres: true }, broken)).not.toThrow();
    const mem = memoryStorage('{"future":1}');
    const s = readSettings(mem);
    s.experimentalRestoreOres = true;
    writeSettings(s, mem);
    expect(JSON.parse(mem.map.get(SETTINGS_KEY))).toEqual({ experimentalRestoreOres: true, future: 1 });
  });

  it('gives a fresh copy of the defaults each time', () => {
    const a = readSettings(memoryStorage());
    a.experimentalRestoreOres = true;
    expect(readSettings(memoryStorage()).experimentalRestoreOres).toBe(false);
  });
});
