import { describe, it, expect, vi, beforeEach } from 'vitest';

vi.mock('../../src/lib/bridge.js', () => {
  const invoke = vi.fn();
  // The held calls see both ways of calling, in the order they were made.
  return {
    invoke,
    invokeCompact: (cmd, args) => invoke(cmd, args),
    errorText: (e) => (typeof e === 'string' ? e : String(e)),
    reportEdits: () => {},
  };
});

import { invoke } from '../../src/lib/bridge.js';
import { holdCalls, flush } from './held-calls.js';
import { Shell } from '../../src/lib/shell.svelte.js';
import { pendingEdits, queueEdit, clearEdits, pendingCount, setLoadedSave } from '../../src/lib/stores.svelte.js';

const A = { name: 'Alpha', primary_save: '/s/Alpha/world.save', backups: [] };
const B = { name: 'Beta', primary_save: '/s/Beta/world.save', backups: [] };
const summaryOf = (folder) => ({ save_path: folder.primary_save, has_terrain: true, install_root: '/games/st', mining_yield: 1, meta: {} });

let calls, answerNext, sent, clearCalls;

beforeEach(() => {
  ({ calls, answerNext, sent, clear: clearCalls } = holdCalls(invoke));
  clearEdits();
  setLoadedSave(null);
  pendingEdits.lastResult = null;
  pendingEdits.lastError = null;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

async function loaded(shell, folder) {
  const p = shell.loadSave(folder);
  answerNext('cmd_load_world', summaryOf(folder));
  await p;
}

describe('picking saves', () => {
  it('drops a detail answer that arrives after another save was picked', async () => {
    const shell = new Shell({ ask: () => true });
    await loaded(shell, A);
    const players = shell.selectTab('players');
    expect(shell.detailLoading).toBe(true);
    const pick = shell.loadSave(B);
    expect(shell.currentTab).toBe('overview');
    expect(shell.detailLoading).toBe(false);
    answerNext('cmd_load_world_detail', { humans: ['from Alpha'] });
    await players;
    expect(shell.detail).toBe(null);
    answerNext('cmd_load_world', summaryOf(B));
    await pick;
    const again = shell.selectTab('players');
    expect(calls.at(-1)).toMatchObject({ cmd: 'cmd_load_world_detail', args: { savePath: B.primary_save } });
    answerNext('cmd_load_world_detail', { humans: ['from Beta'] });
    await again;
    expect(shell.detail).toEqual({ humans: ['from Beta'] });
  });

  it('drops a summary that answers after a later pick', async () => {
    const shell = new Shell({ ask: () => true });
    const first = shell.loadSave(A);
    // The button is disabled while loading; a second pick through the API is ignored.
    await shell.loadSave(B);
    expect(sent()).toEqual(['cmd_load_world']);
    answerNext('cmd_load_world', summaryOf(A));
    await first;
    expect(shell.summary.save_path).toBe(A.primary_save);
  });

  it('asks before dropping pending edits of another save, and keeps them on no', async () => {
    const questions = [];
    let answer = false;
    const shell = new Shell({ ask: (q) => (questions.push(q), answer) });
    await loaded(shell, A);
    queueEdit({ kind: 'SetWorldTime', date_time_ticks: null, days_past: 3 });
    await shell.loadSave(B);
    expect(questions).toEqual(['Discard 1 pending edit?']);
    expect(pendingCount()).toBe(1);
    expect(shell.summary.save_path).toBe(A.primary_save);
    answer = true;
    const p = shell.loadSave(B);
    expect(pendingCount()).toBe(0);
    answerNext('cmd_load_world', summaryOf(B));
    await p;
    expect(shell.summary.save_path).toBe(B.primary_save);
  });

  it('keeps pending edits when the same save is picked again', async () => {
    const shell = new Shell({ ask: () => { throw new Error('must not ask'); } });
    await loaded(shell, A);
    queueEdit({ kind: 'SetWorldTime', date_time_ticks: null, days_past: 3 });
    await loaded(shell, A);
    expect(pendingCount()).toBe(1);
  });
});

describe('Ores data', () => {
  it('fetches the snapshot, then the overlay and predicted veins together, once', async () => {
    const shell = new Shell();
    await loaded(shell, A);
    const t = shell.selectTab('terrain');
    expect(sent().slice(1)).toEqual(['cmd_get_terrain_snapshot']);
    answerNext('cmd_get_terrain_snapshot', { snap: 1 });
    await flush();
    // Both asked for before either answers, in the order the native side runs them.
    expect(sent().slice(1)).toEqual(['cmd_get_terrain_snapshot', 'cmd_get_world_overlay', 'cmd_get_simulated_veins']);
    answerNext('cmd_get_world_overlay', { ov: 1 });
    await flush();
    answerNext('cmd_get_simulated_veins', { sim: 1 });
    await t;
    await shell.selectTab('terrain');
    expect(sent().length).toBe(4);
  });

  it('stops after a snapshot failure and shows it', async () => {
    const shell = new Shell();
    await loaded(shell, A);
    const t = shell.selectTab('terrain');
    answerNext('cmd_get_terrain_snapshot', 'Terrain folder missing: /x', { reject: true });
    await t;
    expect(shell.errorText).toBe('Terrain folder missing: /x');
    expect(sent().slice(1)).toEqual(['cmd_get_terrain_snapshot']);
  });

  it('keeps why the overlay failed until it is fetched again or another save is picked', async () => {
    const shell = new Shell({ ask: () => true });
    await loaded(shell, A);
    let t = shell.selectTab('terrain');
    answerNext('cmd_get_terrain_snapshot', { snap: 1 });
    await flush();
    answerNext('cmd_get_world_overlay', 'reading terrain.dat: truncated', { reject: true });
    await flush();
    expect(shell.overlayError).toBe('reading terrain.dat: truncated');
    answerNext('cmd_get_simulated_veins', { sim: 1 });
    await t;
    // Opening the tab again tries again; while that runs there is no failure to tell.
    t = shell.selectTab('terrain');
    expect(sent().at(-1)).toBe('cmd_get_world_overlay');
    expect(shell.overlayError).toBe(null);
    answerNext('cmd_get_world_overlay', 'reading terrain.dat: truncated', { reject: true });
    await t;
    expect(shell.overlayError).toBe('reading terrain.dat: truncated');
    const pick = shell.loadSave(B);
    expect(shell.overlayError).toBe(null);
    answerNext('cmd_load_world', summaryOf(B));
    await pick;
  });

  it('fetches the snapshot again before the overlay and veins after a save', async () => {
    const shell = new Shell({ setTimer: () => 1, clearTimer: () => {} });
    await loaded(shell, A);
    let t = shell.selectTab('terrain');
    answerNext('cmd_get_terrain_snapshot', { snap: 1 });
    await flush();
    answerNext('cmd_get_world_overlay', { ov: 1 });
    await flush();
    answerNext('cmd_get_simulated_veins', { sim: 1 });
    await t;
    clearCalls();
    queueEdit({ kind: 'SetWorldTime', date_time_ticks: null, days_past: 3 });
    const save = shell.saveEdits();
    answerNext('cmd_apply_edits', { things_modified: 0, atmospheres_modified: 0, time_set: true, veins_touched: 0, blocks_restored: 0, voxels_refilled: 0, backup_path: '/b' });
    await flush();
    answerNext('cmd_load_world', summaryOf(A));
    await flush();
    answerNext('cmd_discover_saves', { installs: [], saves: [A, B] });
    await flush();
    expect(shell.snapshot).toEqual({ snap: 1 });
    answerNext('cmd_get_terrain_snapshot', { snap: 2 });
    await flush();
    answerNext('cmd_get_world_overlay', { ov: 2 });
    await flush();
    answerNext('cmd_get_simulated_veins', { sim: 2 });
    await save;
    expect(sent()).toEqual(['cmd_apply_edits', 'cmd_load_world', 'cmd_discover_saves', 'cmd_get_terrain_snapshot', 'cmd_get_world_overlay', 'cmd_get_simulated_veins']);
    expect([shell.snapshot, shell.overlay, shell.simulated]).toEqual([{ snap: 2 }, { ov: 2 }, { sim: 2 }]);
  });

  it('lets the Batteries tab use a cached snapshot and fetch only the battery data', async () => {
    const shell = new Shell();
    await loaded(shell, A);
    const b = shell.selectTab('batteries');
    answerNext('cmd_get_terrain_snapshot', { snap: 1 });
    await flush();
    answerNext('cmd_get_battery_overlay', { batteries: [] });
    await b;
    const t = shell.selectTab('terrain');
    expect(sent().slice(-2)).toEqual(['cmd_get_world_overlay', 'cmd_get_simulated_veins']);
    answerNext('cmd_get_world_overlay', {});
    await flush();
    answerNext('cmd_get_simulated_veins', {});
    await t;
    expect(sent().slice(1)).toEqual(['cmd_get_terrain_snapshot', 'cmd_get_battery_overlay', 'cmd_get_world_overlay', 'cmd_get_simulated_veins']);
  });
});

describe('the sidebar after a save', () => {
  const REPORT = { things_modified: 0, atmospheres_modified: 0, time_set: true, veins_touched: 0, blocks_restored: 0, voxels_refilled: 0, backup_path: '/s/Alpha/world.save.bak-20260105T0930Z' };
  const withBackup = { ...A, backups: [REPORT.backup_path] };

  async function savedOnce(shell, { apply = REPORT, reject = false } = {}) {
    queueEdit({ kind: 'SetWorldTime', date_time_ticks: null, days_past: 3 });
    const save = shell.saveEdits();
    answerNext('cmd_apply_edits', apply, { reject });
    await flush();
    // Wrapped: an async function would wait for a promise it returns.
    return { save };
  }

  it('reads the saves again and keeps the picked one, so its backups are counted', async () => {
    const shell = new Shell({ setTimer: () => 1, clearTimer: () => {} });
    shell.discovery = { installs: [], saves: [A, B] };
    await loaded(shell, shell.discovery.saves[0]);
    clearCalls();
    const { save } = await savedOnce(shell);
    answerNext('cmd_load_world', summaryOf(A));
    await flush();
    expect(calls.at(-1)).toMatchObject({ cmd: 'cmd_discover_saves', args: {} });
    answerNext('cmd_discover_saves', { installs: [], saves: [withBackup, B] });
    await save;
    expect(sent()).toEqual(['cmd_apply_edits', 'cmd_load_world', 'cmd_discover_saves']);
    expect(shell.discovery.saves.map((s) => s.backups.length)).toEqual([1, 0]);
    expect(shell.selectedSave).toBe(shell.discovery.saves[0]);
  });

  it('keeps the lists it has when the save or the new discovery fails', async () => {
    const shell = new Shell({ setTimer: () => 1, clearTimer: () => {} });
    const first = { installs: [], saves: [A, B] };
    shell.discovery = first;
    await loaded(shell, A);
    clearCalls();
    await (await savedOnce(shell, { apply: 'VALIDATION: validation: no', reject: true })).save;
    expect(sent()).toEqual(['cmd_apply_edits']);
    clearEdits();

    const { save } = await savedOnce(shell);
    answerNext('cmd_load_world', summaryOf(A));
    await flush();
    answerNext('cmd_discover_saves', 'boom', { reject: true });
    await save;
    expect(shell.discovery).toBe(first);
    expect(shell.selectedSave).toBe(A);
    expect(console.warn).toHaveBeenCalledWith('discovery refresh failed:', 'boom');
  });

  it('keeps a save picked while the lists are read picked', async () => {
    const shell = new Shell({ ask: () => true, setTimer: () => 1, clearTimer: () => {} });
    shell.discovery = { installs: [], saves: [A, B] };
    await loaded(shell, A);
    const { save } = await savedOnce(shell);
    answerNext('cmd_load_world', summaryOf(A));
    await flush();
    const pick = shell.loadSave(B);
    answerNext('cmd_discover_saves', { installs: [], saves: [withBackup, { ...B }] });
    await save;
    answerNext('cmd_load_world', summaryOf(B));
    await pick;
    expect(shell.selectedSave.name).toBe('Beta');
    expect(shell.summary.save_path).toBe(B.primary_save);
    expect(shell.discovery.saves[0].backups.length).toBe(1);
  });
});

describe('start and recipes', () => {
  it('sends discovery, then recipes with the first install, then the version', async () => {
    const shell = new Shell();
    const s = shell.start();
    answerNext('cmd_discover_saves', { installs: [{ root: '/games/one', origin: 'SteamLibrary' }, { root: '/games/two', origin: 'NativeSteam' }], saves: [] });
    await flush();
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['cmd_discover_saves', {}],
      ['cmd_load_recipes', { installRoot: '/games/one' }],
      ['plugin:app|version', {}],
    ]);
    answerNext('plugin:app|version', '0.1.2');
    await s;
    expect(shell.appVersion).toBe('0.1.2');
    answerNext('cmd_load_recipes', 'no Stationeers install found — load a save or install the game', { reject: true });
    await flush();
    expect(shell.recipeError).toBe('no Stationeers install found — load a save or install the game');
  });

  it('reports a failed discovery and does not fetch recipes', async () => {
    const shell = new Shell();
    const s = shell.start();
    answerNext('cmd_discover_saves', 'boom', { reject: true });
    await flush();
    answerNext('plugin:app|version', 'x', { reject: true });
    await s;
    expect(shell.errorText).toBe('discovery failed: boom');
    expect(shell.appVersion).toBe('');
    // The silent update check comes last.
    expect(sent()).toEqual(['cmd_discover_saves', 'plugin:app|version', 'plugin:updater|check']);
  });
});
