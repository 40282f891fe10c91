import { describe, it, expect, vi, beforeEach } from 'vitest';

// A fake invoke; the channel and its delivery stay the real ones.
vi.mock('../../src/lib/bridge.js', async (importOriginal) => {
  const real = await importOriginal();
  return { ...real, invoke: vi.fn() };
});

import { invoke, Channel, __deliver } from '../../src/lib/bridge.js';
import { Shell } from '../../src/lib/shell.svelte.js';
import { RESTART_HINT_MS, NO_FEED_TEXT } from '../../src/lib/update.js';
import { holdCalls, flush } from './held-calls.js';

const UPDATE = { rid: 7, currentVersion: '0.1.2', version: '0.1.3', date: null, body: null, rawJson: {} };

let calls, answerNext, sent;

let timers;
function newShell() {
  timers = [];
  return new Shell({ setTimer: (fn, ms) => timers.push({ fn, ms }), clearTimer: () => {} });
}

beforeEach(() => {
  ({ calls, answerNext, sent } = holdCalls(invoke));
});

async function checked(shell, manual, answer) {
  const p = shell.checkForUpdates(manual);
  answerNext('plugin:updater|check', answer);
  await p;
}

describe('checking for updates', () => {
  it('runs the silent check as the last step of start', async () => {
    const shell = newShell();
    const s = shell.start();
    answerNext('cmd_discover_saves', { installs: [], saves: [] });
    await flush();
    expect(sent()).not.toContain('plugin:updater|check');
    answerNext('plugin:app|version', '0.1.2');
    await s;
    expect(sent().at(-1)).toBe('plugin:updater|check');
    expect(calls.at(-1).args).toEqual({});
    expect(shell.updateState).toBe('checking');
  });

  it('goes back to idle after a silent check that finds nothing, and to up to date after a manual one', async () => {
    const shell = newShell();
    await checked(shell, false, null);
    expect(shell.updateState).toBe('idle');
    expect(shell.pendingUpdate).toBe(null);
    await checked(shell, true, null);
    expect(shell.updateState).toBe('uptodate');
  });

  it('keeps a failed check\'s text, silent or manual', async () => {
    const shell = newShell();
    const p = shell.checkForUpdates(false);
    answerNext('plugin:updater|check', 'update check failed: Could not resolve host', { reject: true });
    await p;
    expect(shell.updateState).toBe('error');
    expect(shell.updateError).toBe('update check failed: Could not resolve host');
    // The next check clears it while it runs.
    const again = shell.checkForUpdates(true);
    expect(shell.updateState).toBe('checking');
    expect(shell.updateError).toBe(null);
    answerNext('plugin:updater|check', UPDATE);
    await again;
    expect(shell.updateState).toBe('available');
    expect(shell.pendingUpdate).toEqual(UPDATE);
  });

  it('tells a build without an update feed from a failed check, silent or manual', async () => {
    const shell = newShell();
    for (const manual of [false, true]) {
      const p = shell.checkForUpdates(manual);
      answerNext('plugin:updater|check', NO_FEED_TEXT, { reject: true });
      await p;
      expect(shell.updateState).toBe('nofeed');
      expect(shell.updateError).toBe(null);
      expect(shell.pendingUpdate).toBe(null);
    }
    // Only that exact text: any other rejection is a failure to show.
    const p = shell.checkForUpdates(true);
    answerNext('plugin:updater|check', `update check failed: ${NO_FEED_TEXT}`, { reject: true });
    await p;
    expect(shell.updateState).toBe('error');
    expect(shell.updateError).toBe(`update check failed: ${NO_FEED_TEXT}`);
  });

  it('forgets a found update when the user checks again, but not on a silent check', async () => {
    const shell = newShell();
    await checked(shell, false, UPDATE);
    const silent = shell.checkForUpdates(false);
    expect(shell.pendingUpdate).toEqual(UPDATE);
    answerNext('plugin:updater|check', null);
    await silent;
    const manual = shell.checkForUpdates(true);
    expect(shell.pendingUpdate).toBe(null);
    answerNext('plugin:updater|check', { ...UPDATE, rid: 8 });
    await manual;
    expect(shell.pendingUpdate.rid).toBe(8);
  });

  it('ignores a check while one runs or while installing', async () => {
    const shell = newShell();
    const first = shell.checkForUpdates(false);
    await shell.checkForUpdates(true);
    expect(sent()).toEqual(['plugin:updater|check']);
    answerNext('plugin:updater|check', UPDATE);
    await first;
    const install = shell.installUpdate();
    await shell.checkForUpdates(true);
    await shell.installUpdate();
    expect(sent()).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install']);
    answerNext('plugin:updater|download_and_install', 'x', { reject: true });
    await install;
  });
});

describe('installing an update', () => {
  it('does nothing without a found update', async () => {
    const shell = newShell();
    await shell.installUpdate();
    expect(sent()).toEqual([]);
    expect(shell.updateState).toBe('idle');
  });

  it('installs by the check\'s number with a channel, and restarts only after the install answered', async () => {
    const shell = newShell();
    await checked(shell, false, UPDATE);
    const p = shell.installUpdate();
    expect(shell.updateState).toBe('downloading');
    const call = calls.at(-1);
    expect(call.cmd).toBe('plugin:updater|download_and_install');
    expect(Object.keys(call.args).sort()).toEqual(['onEvent', 'rid']);
    expect(call.args.rid).toBe(7);
    expect(call.args.onEvent).toBeInstanceOf(Channel);
    await flush();
    expect(sent()).not.toContain('plugin:process|restart');
    answerNext('plugin:updater|download_and_install', null);
    await flush();
    expect(sent().at(-1)).toBe('plugin:process|restart');
    expect(calls.at(-1).args).toEqual({});
    answerNext('plugin:process|restart', null);
    await p;

    // The restart returned and this page lives on: after a while it says so.
    expect(shell.updateState).toBe('downloading');
    expect(shell.restartNeeded).toBe(false);
    expect(timers.map((t) => t.ms)).toEqual([RESTART_HINT_MS]);
    timers[0].fn();
    expect(shell.restartNeeded).toBe(true);
    expect(shell.updateState).toBe('downloading');
  });

  it('keeps the update after a failed install, shows the text, and takes a manual check to offer it again', async () => {
    const shell = newShell();
    await checked(shell, false, UPDATE);
    const p = shell.installUpdate();
    answerNext('plugin:updater|download_and_install', 'the update package was refused: the signature does not match the package', { reject: true });
    await p;
    expect(shell.updateState).toBe('error');
    expect(shell.updateError).toBe('the update package was refused: the signature does not match the package');
    expect(shell.pendingUpdate).toEqual(UPDATE);
    expect(sent()).not.toContain('plugin:process|restart');
    expect(timers).toEqual([]);
  });

  it('reports a failed restart like a failed install', async () => {
    const shell = newShell();
    await checked(shell, false, UPDATE);
    const p = shell.installUpdate();
    answerNext('plugin:updater|download_and_install', null);
    await flush();
    answerNext('plugin:process|restart', 'restart failed: no such file', { reject: true });
    await p;
    expect(shell.updateState).toBe('error');
    expect(shell.updateError).toBe('restart failed: no such file');
  });

  it('logs the progress in index order, however it arrives, and closes the channel after the end', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const shell = newShell();
    await checked(shell, false, UPDATE);
    const p = shell.installUpdate();
    const channel = calls.at(-1).args.onEvent;
    const started = { message: { event: 'Started', data: { contentLength: 300 } } };
    const progress = { message: { event: 'Progress', data: { chunkLength: 300 } } };
    const finished = { message: { event: 'Finished' } };
    // The end and the last message first: both wait for the gap.
    __deliver(channel.id, 3, { end: true });
    __deliver(channel.id, 2, finished);
    expect(info).not.toHaveBeenCalled();
    __deliver(channel.id, 0, started);
    expect(info.mock.calls).toEqual([['update download started', 300]]);
    expect(channel.closed).toBe(false);
    __deliver(channel.id, 1, progress);
    expect(info.mock.calls).toEqual([
      ['update download started', 300],
      ['update progress', 300],
      ['update download finished'],
    ]);
    expect(channel.closed).toBe(true);
    answerNext('plugin:updater|download_and_install', null);
    await flush();
    answerNext('plugin:process|restart', null);
    await p;
    info.mockRestore();
  });
});
