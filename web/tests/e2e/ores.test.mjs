// The Ores view and the Restore Ores tool in the real page on the real back end, over
// the fake home's "Lunar Outpost": a terrain of two chunks with a region texture, some
// 22,000 predicted iron and ice veins, six touched veins (one dug out, one of an ore the
// catalog does not know), three players and the base's structures. The read-only
// scenarios share one bridge; the restore scenario, which saves, has its own.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, waitFor } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';
import * as canvas from './canvas.mjs';

let browser;
let page;
let pageErrors;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  page = await browser.context.newPage();
  pageErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') pageErrors.push(m.text());
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});
afterEach(async () => {
  await page?.close();
});

const SAVE = 'Lunar Outpost';
const ADA = { x: 10, y: 101, z: 100 };

/** What the back end answers for the save, fetched beside the page. */
async function worldData(bridge) {
  const ask = async (cmd, args = {}) => {
    const r = await bridge.invoke(cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r).slice(0, 300)}`);
    return r.value;
  };
  await ask('cmd_load_world', { savePath: bridge.savePath(SAVE) });
  const snapshot = await ask('cmd_get_terrain_snapshot');
  const overlay = await ask('cmd_get_world_overlay');
  const simulated = await ask('cmd_get_simulated_veins');
  return { snapshot, overlay, simulated };
}

const legendText = () => page.locator('.ores .leg-list').innerText();
const scaleLabel = () => page.locator('.ores .scale-label').innerText();
const nextFrame = () => canvas.nextFrame(page);

async function enableRestoreTool() {
  await page.locator('.gear').click();
  const box = page.locator('.settings input[type="checkbox"]');
  if (!(await box.isChecked())) await box.check();
  await page.locator('.gear').click();
}

/** Opens the save's Ores tab and waits for both overlays; the map's geometry then. */
async function openOres(bridge, { restore = false } = {}) {
  await page.goto(bridge.url);
  await page.locator('.saves button', { hasText: SAVE }).click();
  await page.locator('.overview').waitFor();
  if (restore) await enableRestoreTool();
  await page.locator('.tabs button[data-tab="terrain"]').click();
  await page.locator('.ores canvas').waitFor();
  await waitFor(async () => (await page.locator('.ores .status').count()) === 1 && /simulated/.test(await page.locator('.ores .status').innerText()), {
    what: 'both overlays',
  });
  await waitFor(async () => (await page.locator('.overlay-loading').count()) === 0, { what: 'the loading notice to go' });
  return geometry();
}

/** Canvas size and position, and the fixed-scale mapping around the current centre. */
async function geometry(metresPerPixel = 0.4) {
  const geo = await page.locator('.ores canvas').evaluate((c) => {
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, W: c.clientWidth, H: c.clientHeight };
  });
  const centre = {
    x: Number(await page.locator('.ores input.coord').nth(0).inputValue()),
    z: Number(await page.locator('.ores input.coord').nth(2).inputValue()),
  };
  const canvasAt = (x, z) => [geo.W / 2 + (x - centre.x) / metresPerPixel, geo.H / 2 - (z - centre.z) / metresPerPixel];
  const pageAt = (x, z) => {
    const [sx, sy] = canvasAt(x, z);
    return [geo.left + sx, geo.top + sy];
  };
  const worldAt = (sx, sy) => [centre.x + (sx - geo.W / 2) * metresPerPixel, centre.z - (sy - geo.H / 2) * metresPerPixel];
  return { geo, centre, canvasAt, pageAt, worldAt };
}

const countPixels = (box, test) => canvas.countPixels(page, '.ores canvas', box, test);
const rowOf = (name) => page.locator('.ores .leg-row', { has: page.locator('.leg-name', { hasText: name }) });
const compact = (n) => (n < 10000 ? new Intl.NumberFormat('en-US').format(n) : n < 1e6 ? `${(n / 1000).toFixed(1)}k` : `${(n / 1e6).toFixed(2)}M`);

describe('the Ores view on the real back end', () => {
  let bridge;
  let data;
  before(async () => {
    bridge = await startBridge();
    data = await worldData(bridge);
  });
  after(async () => {
    await bridge?.close();
  });

  /** Veins (touched and simulated) in range of a centre per ore, by the rule. */
  function expectedCounts(centre, radius, filter) {
    const pass = (v) =>
      (filter === 'all' || (filter === 'surface') === v.is_surface) && (v.world_x - centre.x) ** 2 + (v.world_z - centre.z) ** 2 <= radius ** 2;
    const counts = {};
    for (const v of [...data.overlay.veins, ...data.simulated.veins]) if (pass(v)) counts[v.ore_name] = (counts[v.ore_name] ?? 0) + 1;
    return counts;
  }

  async function legendCounts() {
    return Object.fromEntries(
      await page.locator('.ores .leg-row').evaluateAll((rows) =>
        rows.map((r) => [r.querySelector('.leg-name').textContent, Number(r.querySelector('.leg-veins').textContent.replace(/[^\d]/g, ''))]),
      ),
    );
  }

  it('centres on the first player, hides the touched ores at first and shows their discs when asked', async () => {
    const { canvasAt } = await openOres(bridge);
    assert.equal(await page.locator('.ores .ores-player option:checked').innerText(), 'Ada (10, 101, 100)');
    assert.deepEqual(
      await page.locator('.ores input.coord').evaluateAll((is) => is.map((i) => i.value)),
      ['10', '101', '100'],
    );
    assert.equal(await scaleLabel(), '0.40 m/px');
    assert.equal(await page.locator('.ores .status').innerText(), `◆ 6 touched · ${compact(data.simulated.veins.length)} simulated`);
    // Iron is in the save's veins, so it starts hidden; ice only the simulation knows.
    assert.deepEqual(await page.locator('.ores .leg-row').evaluateAll((rs) => rs.map((r) => [r.querySelector('.leg-name').textContent, r.classList.contains('dimmed'), r.title])), [
      ['Iron', true, 'Show Iron'],
      ['Ice', false, 'Hide Ice'],
    ]);

    // The touched vein at (30, 70), 9 blocks left: a disc of 1 + 1.1 × 3 px with a white rim.
    const [sx, sy] = canvasAt(30, 70);
    const rim = { x: sx - 7, y: sy - 7, w: 14, h: 14 };
    const white = 'r > 200 && g > 200 && b > 200';
    const purple = 'b > g + 40 && r > g + 20';
    await nextFrame();
    assert.equal(await countPixels(rim, white), 0);
    await rowOf('Iron').click();
    await nextFrame();
    assert.ok((await countPixels(rim, white)) > 6, 'a white rim around the disc');
    assert.ok((await countPixels({ x: sx - 1, y: sy - 1, w: 3, h: 3 }, purple)) > 0, 'the disc in the iron colour');
    // The dug-out vein at (-70, 130): a 3 px ring in the iron colour and no rim.
    const [dx, dy] = canvasAt(-70, 130);
    assert.ok((await countPixels({ x: dx - 5, y: dy - 5, w: 10, h: 10 }, purple)) > 3, 'the depleted ring');
    await page.locator('.ores .link-btn', { hasText: 'Hide all' }).click();
    await nextFrame();
    assert.equal(await countPixels(rim, white), 0);
    assert.equal(await page.locator('.ores .link-btn', { hasText: 'Hide all' }).isDisabled(), true);
    await page.locator('.ores .link-btn', { hasText: 'Show all' }).click();
    assert.equal(await page.locator('.ores .leg-row.dimmed').count(), 0);
    assert.equal(await page.locator('.ores .link-btn', { hasText: 'Show all' }).isDisabled(), true);
    assert.deepEqual(pageErrors, []);
  });

  it('counts the veins in range by layer, radius and centre', async () => {
    await openOres(bridge);
    assert.deepEqual(await legendCounts(), expectedCounts(ADA, 100, 'all'));
    await page.locator('.ores .segmented button', { hasText: 'Surface only' }).click();
    assert.equal(await page.locator('.ores .segmented button.active').innerText(), 'Surface only');
    assert.deepEqual(await legendCounts(), expectedCounts(ADA, 100, 'surface'));
    await page.locator('.ores .segmented button', { hasText: 'Deep only' }).click();
    assert.deepEqual(await legendCounts(), expectedCounts(ADA, 100, 'deep'));
    await page.locator('.ores .segmented button', { hasText: 'All' }).click();
    await page.locator('.ores input.radius').fill('400');
    const wide = expectedCounts(ADA, 400, 'all');
    assert.ok(wide['Unknown (0x0BADF00D)'] === 1, 'the far touched veins come into range');
    assert.deepEqual(await legendCounts(), wide);
    // A cleared radius counts as 0.
    await page.locator('.ores input.radius').fill('');
    assert.equal(await legendText(), 'No veins in range.');
    await page.locator('.ores input.radius').fill('100');

    // The player list moves the centre; "— pick player —" picks the first player again.
    await page.locator('.ores .ores-player').selectOption({ label: 'Brunel (-50, 101, 200)' });
    assert.deepEqual(await page.locator('.ores input.coord').evaluateAll((is) => is.map((i) => i.value)), ['-50', '101', '200']);
    assert.deepEqual(await legendCounts(), expectedCounts({ x: -50, z: 200 }, 100, 'all'));
    await page.locator('.ores .ores-player').selectOption('');
    await waitFor(async () => (await page.locator('.ores .ores-player option:checked').innerText()) === 'Ada (10, 101, 100)', {
      what: 'the first player again',
    });
    assert.deepEqual(await page.locator('.ores input.coord').evaluateAll((is) => is.map((i) => i.value)), ['10', '101', '100']);
    assert.deepEqual(pageErrors, []);
  });

  it('shows vein and region tooltips, with the region texture matched by colour', async () => {
    const { pageAt } = await openOres(bridge);
    await rowOf('Iron').click();
    const tip = page.locator('.ores .tooltip');
    await page.mouse.move(...pageAt(30, 70));
    await tip.waitFor();
    const lines = await tip.evaluate((t) => [...t.children].map((c) => c.textContent.replace(/\s+/g, ' ').trim()));
    // Bands of the texture: column floor(px * 7 / 256) names the region.
    const px = Math.round(((30 + 2048) / 4096) * 256);
    const region = data.snapshot.deep_miner_regions.regions[Math.floor((px * 7) / 256)];
    assert.deepEqual(lines, [
      'Iron deep',
      'Y = 80 m',
      '21 m below you',
      '42 m away',
      '9 blocks remaining',
      '≈ 23 ore total range 18–27 · 2–3 per block',
      'X 30, Z 70',
      `deep miner: ${region.display_name}`,
    ]);
    // A simulated vein in range: "(estimated max)".
    const sim = data.simulated.veins.find((v) => v.ore_name === 'Ice' && (v.world_x - ADA.x) ** 2 + (v.world_z - ADA.z) ** 2 < 80 ** 2);
    await page.mouse.move(...pageAt(sim.world_x, sim.world_z));
    await waitFor(async () => (await tip.count()) === 1 && (await tip.innerText()).includes('(estimated max)'), { what: 'a simulated vein tooltip' });
    assert.match(await tip.innerText(), new RegExp(`X ${sim.world_x}, Z ${sim.world_z}`));

    // Far outside the range circle nothing is picked; with the regions on, the region is named.
    const pill = page.locator('.ores .toggle.pill');
    await page.mouse.move(...(await pageCorner()));
    await waitFor(async () => (await tip.count()) === 0, { what: 'no tooltip off range' });
    await pill.locator('input').check();
    assert.equal(await pill.evaluate((p) => p.classList.contains('on')), true);
    assert.equal(await page.locator('.ores .reg-head').innerText().then((t) => t.replace(/\s+/g, ' ').trim()), '▦ Deep miner regions on');
    const { geo, worldAt } = await geometry();
    const [wx, wz] = worldAt(30, 30);
    await page.mouse.move(geo.left + 30, geo.top + 30);
    await page.mouse.move(geo.left + 31, geo.top + 30);
    const regionTip = page.locator('.ores .region-tip');
    await regionTip.waitFor();
    const cornerPx = Math.round(((worldAt(31, 30)[0] + 2048) / 4096) * 256);
    const cornerRegion = data.snapshot.deep_miner_regions.regions[Math.floor((cornerPx * 7) / 256)];
    assert.equal(
      (await regionTip.innerText()).replace(/\s+/g, ' ').trim(),
      `${cornerRegion.display_name} X ${Math.round(worldAt(31, 30)[0])}, Z ${Math.round(wz)}`,
    );
    assert.ok(Number.isFinite(wx));
    // A click on a region row of the legend turns the regions off again.
    await page.locator('.ores .reg-row').first().click();
    assert.equal(await pill.evaluate((p) => p.classList.contains('on')), false);
    assert.deepEqual(pageErrors, []);

    async function pageCorner() {
      const g = await geometry();
      return [g.geo.left + 30, g.geo.top + 30];
    }
  });

  it('decimates the simulated dots over a wide range, and recentres on the range circle', async () => {
    const { pageAt } = await openOres(bridge);
    const footer = page.locator('.ores .leg-footer');
    await page.locator('.ores .link-btn', { hasText: 'Show all' }).click();
    await page.locator('.ores input.radius').fill('1000');
    const inRange = data.simulated.veins.filter((v) => (v.world_x - ADA.x) ** 2 + (v.world_z - ADA.z) ** 2 <= 1000 ** 2).length;
    const stride = Math.ceil(inRange / 8000);
    assert.ok(stride > 1, `${inRange} veins in range`);
    assert.equal(await footer.innerText(), `showing 1-of-${stride} simulated dots (${compact(inRange)} in view) — zoom in for more`);
    // Zooming does not change the stride; a smaller radius does.
    await page.locator('.ores button[title="Zoom in"]').click();
    assert.equal(await footer.innerText(), `showing 1-of-${stride} simulated dots (${compact(inRange)} in view) — zoom in for more`);
    await page.locator('.ores input.radius').fill('300');
    assert.equal(await footer.count(), 0);

    // Panned and zoomed, then a new radius: the scale stays until Recenter fits the circle.
    const [x, y] = pageAt(0, 0);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 60, y + 20, { steps: 3 });
    await page.mouse.up();
    assert.equal(await scaleLabel(), '0.29 m/px');
    await page.locator('.ores input.radius').fill('400');
    assert.equal(await scaleLabel(), '0.29 m/px');
    await page.locator('.ores .recenter-btn').click();
    assert.equal(await scaleLabel(), '1.60 m/px');
    // The player marker is back at the middle of the canvas.
    const { geo } = await geometry(1.6);
    await nextFrame();
    const cyan = await countPixels({ x: geo.W / 2 - 9, y: geo.H / 2 - 9, w: 18, h: 18 }, 'b > 190 && g > 170 && r < 140');
    assert.ok(cyan > 10, `player marker pixels ${cyan}`);
    assert.deepEqual(pageErrors, []);
  });

  it('keeps working when the region texture cannot be decoded', async () => {
    await canvas.rewriteAnswer(page, 'cmd_get_terrain_snapshot', (envelope) => {
      envelope.value.deep_miner_regions.png_base64 = 'bm90IGEgcGljdHVyZQ==';
    });
    const { pageAt } = await openOres(bridge);
    await page.locator('.ores .toggle.pill input').check();
    await rowOf('Iron').click();
    await page.mouse.move(...pageAt(30, 70));
    const tip = page.locator('.ores .tooltip');
    await tip.waitFor();
    assert.doesNotMatch(await tip.innerText(), /deep miner/);
    const { geo } = await geometry();
    await page.mouse.move(geo.left + 30, geo.top + 30);
    await waitFor(async () => (await tip.count()) === 0, { what: 'no tooltip' });
    // A region's tooltip would have come in the same update that took the vein's away.
    assert.equal(await page.locator('.ores .region-tip').count(), 0);
    assert.equal(await rowOf('Iron').count(), 1);
    assert.deepEqual(pageErrors, []);
  });

  it('keeps "Restore ores" disabled until the box has its preview', async () => {
    const release = await canvas.holdAnswer(page, 'cmd_get_world_overlay');
    await page.goto(bridge.url);
    await page.locator('.saves button', { hasText: SAVE }).click();
    await page.locator('.overview').waitFor();
    await enableRestoreTool();
    await page.locator('.tabs button[data-tab="terrain"]').click();
    await page.locator('.ores canvas').waitFor();
    await page.locator('.ores .restore-btn').click();
    assert.match(await page.locator('.ores .coach').innerText(), /Drag a box on the map/);
    const { geo } = await geometry();
    await page.mouse.move(geo.left + 100, geo.top + 100);
    await page.mouse.down();
    await page.mouse.move(geo.left + 160, geo.top + 150, { steps: 4 });
    await page.mouse.up();
    const panel = page.locator('.ores .confirm');
    await panel.waitFor();
    assert.match(await panel.innerText(), /Loading vein overlay… confirm to restore once the preview is available\./);
    assert.equal(await panel.locator('.confirm-btn').isDisabled(), true);
    release();
    await waitFor(async () => !(await panel.innerText()).includes('Loading vein overlay'), { what: 'the preview' });
    assert.equal(await panel.locator('.confirm-btn').isDisabled(), false);
    await panel.locator('.cancel-btn').click();
    assert.equal(await panel.count(), 0);
    assert.deepEqual(pageErrors, []);
  });
});

describe('the Restore Ores tool end to end', () => {
  let bridge;
  before(async () => {
    bridge = await startBridge();
  });
  after(async () => {
    await bridge?.close();
  });

  async function drag(from, to) {
    await page.mouse.move(...from);
    await page.mouse.down();
    await page.mouse.move(...to, { steps: 5 });
    await page.mouse.up();
  }

  it('refuses a box over the base, queues a clear one and saves it with a backup', async () => {
    const { pageAt } = await openOres(bridge, { restore: true });
    const panel = page.locator('.ores .confirm');
    await page.locator('.ores .restore-btn').click();
    assert.equal(await page.locator('.ores canvas.restore-mode').count(), 1);
    // A click makes no box.
    await page.mouse.click(...pageAt(30, 70));
    assert.equal(await panel.count(), 0);

    // Over the furnaces at (20, 80) and (26, 80); the corners widen to whole metres.
    await drag(pageAt(15.3, 89.7), pageAt(44.6, 60.2));
    await panel.waitFor();
    assert.match(await panel.innerText(), /X 15 … 45 m \(30 m wide\)/);
    assert.match(await panel.innerText(), /Z 60 … 90 m \(30 m deep\)/);
    // Its one mined iron vein is hidden in the legend (the save's ores start hidden).
    assert.match(await panel.innerText(), /Every restorable vein in this region is currently hidden in the legend \(1 vein would have been restored\)/);
    await panel.locator('.confirm-btn').click();
    const blocked = panel.locator('.blocked');
    await blocked.waitFor();
    assert.deepEqual(
      await blocked.evaluate((b) => [...b.querySelectorAll('strong, li')].map((e) => e.textContent.replace(/\s+/g, ' ').trim())),
      ['Region blocked by 2 structures.', 'StructureFurnace (20, 100, 80)', 'StructureArcFurnace (26, 100, 80)'],
    );
    assert.equal(await panel.locator('.confirm-btn').isDisabled(), true);

    // Shown ores count; a new box north-east of the base, clear of structures, drawn
    // beside the open panel (which stands over the middle of the map).
    await rowOf('Iron').click();
    const { geo } = await geometry();
    await page.locator('.ores input.coord').nth(0).fill(String(Math.round(212 + (geo.W / 2 - 30) * 0.4)));
    await page.locator('.ores input.coord').nth(2).fill('330');
    const g = await geometry();
    const from = g.pageAt(212.3, 348.6);
    const to = g.pageAt(247.8, 311.2);
    await drag(from, to);
    await waitFor(async () => (await blocked.count()) === 0, { what: 'the refusal to go with the new box' });
    const [ax, az] = g.worldAt(from[0] - g.geo.left, from[1] - g.geo.top);
    const [bx, bz] = g.worldAt(to[0] - g.geo.left, to[1] - g.geo.top);
    const box = { x_min: Math.floor(Math.min(ax, bx)), x_max: Math.ceil(Math.max(ax, bx)), z_min: Math.floor(Math.min(az, bz)), z_max: Math.ceil(Math.max(az, bz)) };
    const text = (await panel.innerText()).replace(/\s+/g, ' ');
    // Iron veins at (220, 320) and (235, 330): 4 and 2 blocks mined, 2.5 ore a block.
    assert.match(text, /Will restore 6 blocks across 2 veins \(≈ 15 ore\)/);
    assert.match(text, /1 vein of unknown ore can't be restored/);
    assert.deepEqual(
      await panel.locator('.preview-table tbody tr').evaluateAll((rs) => rs.map((r) => [...r.cells].map((c) => c.textContent))),
      [['Iron', '2', '6', '15']],
    );
    assert.equal(await panel.locator('.confirm-btn').isDisabled(), false);

    const before = fs.readFileSync(bridge.savePath(SAVE));
    await panel.locator('.confirm-btn').click();
    const toast = page.locator('.ores .toast');
    await toast.waitFor();
    assert.equal((await toast.innerText()).replace(/\s+/g, ' ').trim(), '✓ Queued: restore 6 blocks across 2 veins (≈ 15 ore). Click Save in the top bar to commit.');
    assert.equal(await page.locator('.ores canvas.restore-mode').count(), 0);
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
    assert.equal(await page.locator('.tabs button[data-tab="terrain"] .tab-badge').count(), 1);

    const sent = page.waitForRequest((r) => (r.postData() ?? '').includes('cmd_apply_edits'));
    // After the save the page reloads the world and fetches the overlay again; the view
    // it shows until then is the old one.
    const refetched = page.waitForResponse((r) => r.url().endsWith('/__ipc') && (r.request().postData() ?? '').includes('"cmd_get_world_overlay"'));
    refetched.catch(() => {});
    await page.locator('.save-btn').click();
    const body = JSON.parse((await sent).postData());
    const { x_min, x_max, z_min, z_max } = box;
    assert.equal(
      JSON.stringify(body.args.edits),
      JSON.stringify([{ kind: 'RestoreOresInBox', x_min, x_max, y_min: -2147483648, y_max: 2147483647, z_min, z_max, allowed_ores: ['Iron'] }]),
    );
    await page.locator('.save-toast, .save-error').first().waitFor();
    assert.equal(await page.locator('.save-error').count(), 0, await page.locator('.save-controls').innerText());
    assert.match(await page.locator('.save-toast').innerText(), /6 blocks/);

    const dir = path.dirname(bridge.savePath(SAVE));
    const backups = fs.readdirSync(dir).filter((n) => n.startsWith(`${SAVE}.save.bak-`));
    assert.equal(backups.length, 1, `backups: ${backups}`);
    assert.deepEqual(fs.readFileSync(path.join(dir, backups[0])), before);

    // The page fetched the overlay again: the two iron veins are whole, the rest as they were.
    // The page drops the old overlay before it asks for the new one, so once that answer
    // is in, a status with the predicted veins and no loading notice is the new view's.
    await refetched;
    const statusText = () => page.evaluate(() => document.querySelector('.ores .status')?.textContent ?? '');
    await waitFor(async () => /simulated/.test(await statusText()) && (await page.locator('.overlay-loading').count()) === 0, { what: 'the view again' });
    const overlay = (await bridge.invoke('cmd_get_world_overlay', {})).value;
    const left = Object.fromEntries(overlay.veins.map((v) => [`${v.world_x},${v.world_z}`, [v.remaining_blocks, v.total_blocks]]));
    assert.deepEqual(left, {
      '30,70': [9, 12],
      '-70,130': [0, 6],
      '60,110': [10, 10],
      '220,320': [10, 10],
      '235,330': [6, 6],
      '240,340': [2, 5],
    });
    await page.locator('.ores input.coord').nth(0).fill('230');
    // The pointer moves on each try, a pixel to and fro: a hover is picked when the
    // pointer moves, and a move's event may reach the page after the tooltip is read. The
    // vein's place on the page is read anew each time: the map moves up when the save's
    // notice leaves the tab bar, a few seconds after the save.
    const tooltipText = () => page.evaluate(() => document.querySelector('.ores .tooltip')?.textContent ?? '');
    let nudge = 0;
    await waitFor(
      async () => {
        nudge = 1 - nudge;
        const [hx, hy] = (await geometry()).pageAt(220, 320);
        await page.mouse.move(hx + nudge, hy);
        return /10 blocks remaining/.test(await tooltipText());
      },
      { what: 'the refilled vein in the tooltip' },
    );
    assert.deepEqual(pageErrors, []);
  });
});
