// The predicted veins in both forms the back end answers them in, on one world (the fake
// home's "Lunar Outpost", some 22,000 predicted veins): the JSON that `invoke` and the browser transport read, and the compact form
// that the window's page reads through its reader thread. The compact bytes carry the
// JSON's answer, and everything the Ores view derives from them is the same: the grid,
// the legend, the hidden set, the dots and their thinning, the picks and their tooltips,
// the restore preview; in the real page, the same legend, status and canvas.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';
import { moveMouse } from './canvas.mjs';
import { readCompactVeins, compactVeinsValue } from '../../src/lib/veins/compact-veins.js';
import { veinCells } from '../../src/lib/veins/vein-cells.js';
import {
  buildVeinGrid,
  initialHiddenSet,
  legendRows,
  simulatedSelection,
  pickVein,
  veinTooltip,
} from '../../src/views/ores/ores.js';
import { restorePreview } from '../../src/views/ores/restore.js';
import { createViewport, frameView } from '../../src/map/viewport.js';

const SAVE = 'Lunar Outpost';
// The simulation reports how long it ran; nothing else may differ.
const withoutTimes = (v) => JSON.parse(JSON.stringify(v), (key, value) => (key.endsWith('_ms') ? undefined : value));

let bridge;
let browser;
let json;
let overlay;
let snapshot;
let bytes;
before(async () => {
  [bridge, browser] = await Promise.all([startBridge(), launchBrowser()]);
  const ask = async (cmd, args = {}) => {
    const r = await bridge.invoke(cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r).slice(0, 300)}`);
    return r.value;
  };
  await ask('cmd_load_world', { savePath: bridge.savePath(SAVE) });
  snapshot = await ask('cmd_get_terrain_snapshot');
  overlay = await ask('cmd_get_world_overlay');
  json = await ask('cmd_get_simulated_veins');
  const res = await fetch(new URL('__ipc', bridge.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'cmd_get_simulated_veins', args: {}, form: 'compact' }),
  });
  const env = JSON.parse(await res.text());
  assert.equal(env.form, 'compact', JSON.stringify(env));
  const kept = await fetch(new URL(env.address, bridge.url));
  assert.equal(kept.headers.get('content-type'), 'application/octet-stream');
  bytes = new Uint8Array(await kept.arrayBuffer());
});
after(async () => {
  await browser?.close();
  await bridge?.close();
});

describe('the predicted veins in their two forms', () => {
  it('the compact bytes carry the JSON answer, vein for vein', () => {
    assert.ok(json.veins.length > 10000, `${json.veins.length} veins`);
    const raw = readCompactVeins(bytes);
    assert.equal(raw.n, json.veins.length);
    const keys = ['ore_name', 'is_surface', 'is_touched', 'total_blocks', 'remaining_blocks', 'min_drop', 'max_drop'];
    for (let i = 0; i < raw.n; i++) {
      const k = raw.kinds[raw.kind[i]];
      const v = json.veins[i];
      const same = v.world_x === raw.x[i] && v.world_y === raw.y[i] && v.world_z === raw.z[i] && keys.every((key) => v[key] === k[key]);
      if (!same) assert.fail(`vein ${i}: ${JSON.stringify(v)} against ${JSON.stringify({ ...k, x: raw.x[i], y: raw.y[i], z: raw.z[i] })}`);
    }
    // The veins come cluster by cluster (a vein or two each in this thinned world), and
    // the clusters share far fewer patterns than there are of them.
    const header = new DataView(bytes.buffer, bytes.byteOffset, 40);
    const [head, n, patterns, entries, runs, table, runBytes, worldSize] = [8, 12, 16, 20, 24, 28, 32, 36].map((at) => header.getUint32(at, true));
    assert.equal(n, raw.n);
    assert.ok(runs > 1000 && runs < n, `${runs} runs of ${n} veins`);
    assert.ok(patterns < runs / 3 && entries < n / 3, `${patterns} patterns of ${entries} veins for ${runs} runs`);
    // The cells' counts are the world's, and what the page's reader indexes the veins by.
    assert.equal(worldSize, snapshot.world_size);
    assert.equal(bytes.length, 40 + head + 4 * Math.ceil(worldSize / 64) ** 2 + table + runBytes);
    assert.deepEqual(compactVeinsValue(bytes, { worldSize }).value.veins.cells, veinCells(Float32Array.from(raw.x), Float32Array.from(raw.z), worldSize));
    const { value } = compactVeinsValue(bytes);
    assert.deepEqual(withoutTimes({ ...value, veins: [] }), withoutTimes({ ...json, veins: [] }));
  });

  it('the Ores view derives the same from either', () => {
    const ws = snapshot.world_size;
    const fromJson = buildVeinGrid(json.veins, ws);
    const fromCompact = buildVeinGrid(compactVeinsValue(bytes).value.veins, ws);
    assert.deepEqual(fromCompact, fromJson);

    const ores = fromJson.oreNames;
    const start = { initialised: false, hidden: new Set() };
    for (const ov of [null, overlay]) assert.deepEqual(initialHiddenSet(start, ov, fromCompact), initialHiddenSet(start, ov, fromJson));

    const players = overlay.players.map((p) => ({ x: p.x, y: p.y, z: p.z }));
    const centres = [...players, { x: 0, y: 0, z: 0 }, { x: 300, y: 40, z: -250 }, { x: 5000, y: 0, z: 5000 }];
    const hiddenSets = [new Set(), new Set([ores[0]]), new Set(ores), new Set(ores.slice(1))];
    const viewAt = (centre, metresPerPixel) => frameView({ ...createViewport({ metresPerPixel, pixelRatio: 1 }), centerX: centre.x, centerZ: centre.z }, 900, 600);
    let picked = 0;
    for (const centre of centres) {
      for (const radius of [0, 8, 100, 1000]) {
        for (const filter of ['all', 'surface', 'deep']) {
          const what = JSON.stringify({ centre, radius, filter });
          const legend = (grid) => legendRows({ overlay, grid, centre, radius, filter, miningYield: 1.5 });
          assert.deepEqual(legend(fromCompact), legend(fromJson), what);
          for (const hidden of hiddenSets) {
            const f = { centre, radius, filter, hidden };
            assert.deepEqual(simulatedSelection(fromCompact, f), simulatedSelection(fromJson, f), what);
            if (radius !== 100 || hidden.size > 1) continue;
            for (const metresPerPixel of [0.4, 3]) {
              const view = viewAt(centre, metresPerPixel);
              for (let sx = 0; sx <= 900; sx += 37) {
                for (let sy = 0; sy <= 600; sy += 41) {
                  const pick = (grid) => pickVein({ grid, overlay, view, sx, sy, ...f });
                  const a = pick(fromCompact);
                  const b = pick(fromJson);
                  assert.deepEqual(a, b, `${what} at ${sx}, ${sy}`);
                  if (a) {
                    picked++;
                    assert.deepEqual(veinTooltip(a, centre, 1.5), veinTooltip(b, centre, 1.5));
                  }
                }
              }
            }
          }
        }
      }
    }
    assert.ok(picked > 100, `only ${picked} picks found a vein`);
    // The restore preview reads the save's veins and the hidden set the grid starts.
    const box = { xMin: -200, xMax: 200, zMin: -200, zMax: 300 };
    for (const ov of [null, overlay]) {
      const hidden = (grid) => initialHiddenSet(start, ov, grid).hidden;
      assert.deepEqual(restorePreview(box, overlay, hidden(fromCompact), 2), restorePreview(box, overlay, hidden(fromJson), 2));
    }
  });

  it('the real page shows the same from the compact form read on its reader thread', async () => {
    async function openOres(compact) {
      const page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      const forms = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && (r.postData() ?? '').includes('cmd_get_simulated_veins')) forms.push(JSON.parse(r.postData()).form ?? 'json');
      });
      const veinsReply = page.waitForResponse((r) => r.request().method() === 'POST' && (r.request().postData() ?? '').includes('cmd_get_simulated_veins'));
      veinsReply.catch(() => {});
      if (compact) await page.addInitScript(() => (globalThis.__velmoraCompactAnswers = true));
      await page.goto(bridge.url);
      await page.locator('.saves button', { hasText: SAVE }).click();
      await page.locator('.overview').waitFor();
      await page.locator('.tabs button[data-tab="terrain"]').click();
      await waitFor(async () => /simulated/.test((await page.locator('.ores .status').textContent()) ?? ''), { what: 'both overlays' });
      await waitFor(async () => (await page.locator('.overlay-loading').count()) === 0, { what: 'the loading notice to go' });
      // The veins are shown, so the page has read their answer: from its address where the
      // reply names one. A kept answer is served once, so that address is gone now. (The
      // reader thread is a worker's own worker, whose traffic the browser does not always
      // report to the test: the read is told by the bridge, not by the browser.)
      const envelope = await (await veinsReply).json();
      const read = { form: envelope.form ?? 'json', kept: typeof envelope.address === 'string', again: null };
      if (read.kept) read.again = (await fetch(new URL(envelope.address, bridge.url))).status;
      // Every ore shown, over a wide range, so the dots are many and thinned.
      await page.locator('.ores .link-btn', { hasText: 'Show all' }).click();
      await page.locator('.ores input.radius').fill('1000');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const seen = await page.evaluate(() => {
        const c = document.querySelector('.ores canvas');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let h = 2166136261;
        for (let i = 0; i < d.length; i++) h = Math.imul(h ^ d[i], 16777619) >>> 0;
        const text = (s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim());
        return { pixels: `${c.width}x${c.height}:${h}`, status: text('.ores .status'), legend: text('.ores .leg-row'), footer: text('.ores .leg-footer') };
      });
      // A tooltip where the picks find veins.
      const box = await page.locator('.ores canvas').boundingBox();
      const tips = [];
      for (const [fx, fy] of [[0.5, 0.5], [0.3, 0.6], [0.7, 0.4], [0.45, 0.55]]) {
        await moveMouse(page, box.x + box.width * fx, box.y + box.height * fy);
        tips.push(await page.locator('.ores .tooltip').allTextContents());
      }
      await page.close();
      return { seen, tips, forms, read, errors };
    }
    const plain = await openOres(false);
    const compact = await openOres(true);
    assert.deepEqual(plain.forms, ['json']);
    assert.deepEqual(compact.forms, ['compact']);
    assert.deepEqual(compact.read, { form: 'compact', kept: true, again: 410 }, 'the compact veins kept and read from their address');
    assert.notEqual(plain.read.form, 'compact', 'the JSON veins came in the compact form');
    if (plain.read.kept) assert.equal(plain.read.again, 410, 'the JSON veins were not read from their address');
    assert.deepEqual(compact.errors, []);
    assert.deepEqual(plain.errors, []);
    assert.ok(plain.seen.footer.length === 1, `the dots are not thinned: ${JSON.stringify(plain.seen)}`);
    assert.deepEqual(compact.seen, plain.seen);
    assert.deepEqual(compact.tips, plain.tips);
    assert.ok(plain.tips.some((t) => t.length > 0), 'no tooltip showed');
  });
});
