// Large answers on the real back end: kept natively and read once from their address,
// they reach the page's `invoke` as the same values a reply carrying them gives
// (the bridge started with --keep-answers-from never), in the order of their replies.
// The first bridge keeps answers from 1 MiB up, whatever it keeps by default.
// Over HTTP the address is refused after its read, after the next world load and to
// another origin.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, pageErrors, waitFor } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.join(here, '../../src');
// The map save: a terrain snapshot of over 1 MB and some 22,000 predicted veins (4 MB).
const SAVE = 'Lunar Outpost';

let browser;
let kept;
let inReply;
before(async () => {
  browser = await launchBrowser();
  [kept, inReply] = await Promise.all([
    startBridge({ bridgeArgs: ['--keep-answers-from', String(1 << 20)] }),
    startBridge({ bridgeArgs: ['--keep-answers-from', 'never'] }),
  ]);
});
after(async () => {
  await browser?.close();
  await kept?.close();
  await inReply?.close();
});

// The simulation reports how long it ran; nothing else may differ.
const withoutTimes = (v) => JSON.parse(JSON.stringify(v), (key, value) => (key.endsWith('_ms') ? undefined : value));

async function replyValues(bridge) {
  const values = {};
  for (const [cmd, args] of [
    ['cmd_load_world', { savePath: bridge.savePath(SAVE) }],
    ['cmd_get_terrain_snapshot', {}],
    ['cmd_get_simulated_veins', {}],
  ]) {
    const env = await bridge.invokeRaw(cmd, args);
    assert.equal(env.ok, true, `${cmd}: ${JSON.stringify(env).slice(0, 200)}`);
    assert.equal(env.address, undefined, `${cmd} was kept although the bridge keeps nothing`);
    values[cmd] = env.value;
  }
  return values;
}

describe('kept answers on the real back end', () => {
  it('reach invoke equal to the values a reply carries, in the order of the replies', async () => {
    const expected = await replyValues(inReply);
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    const answerReads = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/__ipc/answer/')) answerReads.push(r.method());
    });
    // The page's bridge module itself (with what it imports and its reader thread),
    // loaded beside the page.
    await page.route('**/__test/**', (route) => {
      const file = path.join(SRC, new URL(route.request().url()).pathname.slice('/__test/'.length));
      route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(file, 'utf8') });
    });
    await page.goto(kept.url);
    const snapshot = await page.evaluate(async (savePath) => {
      const { invoke } = await import('/__test/lib/bridge.js');
      await invoke('cmd_load_world', { savePath });
      return JSON.stringify(await invoke('cmd_get_terrain_snapshot', {}));
    }, kept.savePath(SAVE));
    // The reader thread read it; the browser reports that read a moment after it happened.
    await waitFor(() => answerReads.length >= 1, { what: 'the report of the snapshot read from its address' });
    assert.deepEqual(answerReads, ['GET'], 'the snapshot is read from its address');
    assert.deepEqual(JSON.parse(snapshot), expected.cmd_get_terrain_snapshot);

    // The veins' answer is held back until two later replies are in the page: a value
    // and a refusal. They settle after it all the same.
    let repliesIn;
    const bothReplied = new Promise((r) => (repliesIn = r));
    await page.exposeFunction('__repliesIn', () => repliesIn());
    await page.route('**/__ipc/answer/*', async (route) => {
      await page.evaluate(() => window.__askMore());
      await bothReplied;
      await route.continue();
    });
    const got = await page.evaluate(async () => {
      const { invoke } = await import('/__test/lib/bridge.js');
      const order = [];
      const replied = (cmd) =>
        new Promise((resolve) => {
          const fetch0 = window.fetch;
          window.fetch = async (url, init) => {
            const res = await fetch0(url, init);
            if (init?.body?.includes(cmd)) {
              const text = res.text.bind(res);
              res.text = async () => {
                const t = await text();
                resolve();
                return t;
              };
            }
            return res;
          };
        });
      let later;
      window.__askMore = () => {
        later = (async () => {
          const inDiscovery = replied('cmd_discover_saves');
          const discovery = invoke('cmd_discover_saves', {}).then((v) => (order.push('discovery'), v));
          await inDiscovery;
          const inRefusal = replied('cmd_validate_restore');
          const refusal = invoke('cmd_validate_restore', {}).catch((e) => (order.push('refusal'), e));
          await inRefusal;
          window.__repliesIn();
          return Promise.all([discovery, refusal]);
        })();
      };
      const veins = await invoke('cmd_get_simulated_veins', {});
      order.push('veins');
      const [discovery, refusal] = await later;
      return { veins: JSON.stringify(veins), saves: discovery.saves.length, refusal, order };
    });

    await waitFor(() => answerReads.length >= 2, { what: 'the report of the veins read from their address' });
    assert.deepEqual(answerReads, ['GET', 'GET'], 'the veins are read from their address');
    const veins = JSON.parse(got.veins);
    assert.ok(veins.veins.length > 10000, `${veins.veins.length} veins`);
    assert.deepEqual(withoutTimes(veins), withoutTimes(expected.cmd_get_simulated_veins));
    assert.deepEqual(got.order, ['veins', 'discovery', 'refusal']);
    assert.equal(got.saves, 3);
    assert.equal(got.refusal, (await inReply.invokeRaw('cmd_validate_restore', {})).error);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('refuses an address after its read, after the next world load and to another origin', async () => {
    const load = await kept.invokeRaw('cmd_load_world', { savePath: kept.savePath(SAVE) });
    assert.equal(load.ok, true);
    const keepOne = async () => {
      const env = await kept.invokeRaw('cmd_get_terrain_snapshot', {});
      assert.match(env.address ?? '', /^\/__ipc\/answer\/[0-9a-f]{32}$/);
      return new URL(env.address, kept.url);
    };
    const read = (address, headers = {}) => fetch(address, { headers });

    const address = await keepOne();
    assert.equal((await read(address, { Origin: 'http://example.com' })).status, 403);
    assert.equal((await fetch(address, { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })).status, 405);
    const first = await read(address);
    assert.equal(first.status, 200);
    assert.equal(first.headers.get('content-type'), 'application/json');
    assert.ok(JSON.parse(await first.text()).heightmap);
    const again = await read(address);
    assert.equal(again.status, 410);
    assert.equal(await again.text(), 'this answer was read already or is no longer kept');

    const unread = await keepOne();
    assert.equal((await kept.invokeRaw('cmd_load_world', { savePath: kept.savePath(SAVE) })).ok, true);
    assert.equal((await read(unread)).status, 410);
  });
});
