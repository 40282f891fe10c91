// The Battery map in the real page on the real back end, over the fake home's
// "Lunar Outpost": 32 batteries (2 at no position), 3 players, structures, and a
// terrain of two chunks whose south edge runs along z = 0. The scenarios only read
// the save, so they share one bridge and one browser.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';
import * as canvas from './canvas.mjs';

let browser;
let bridge;
let page;
let pageErrors;
let overlay;

before(async () => {
  browser = await launchBrowser();
  bridge = await startBridge();
  const load = await bridge.invoke('cmd_load_world', { savePath: bridge.savePath('Lunar Outpost') });
  assert.equal(load.ok, true, JSON.stringify(load));
  const data = await bridge.invoke('cmd_get_battery_overlay', {});
  assert.equal(data.ok, true, JSON.stringify(data));
  overlay = data.value;
});
after(async () => {
  await bridge?.close();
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

const battery = (name) => overlay.batteries.find((b) => b.custom_name === name);
const positioned = () => overlay.batteries.filter((b) => b.x !== null && b.z !== null);

/** The fit of all positioned batteries on a canvas of W x H, by the rule. */
function fitOf(list, W, H) {
  const xs = list.map((b) => b.x);
  const zs = list.map((b) => b.z);
  const [x0, x1, z0, z1] = [Math.min(...xs), Math.max(...xs), Math.min(...zs), Math.max(...zs)];
  const m = Math.max(Math.max(50, (x1 - x0) * 1.2) / W, Math.max(50, (z1 - z0) * 1.2) / H, 0.2);
  return { cx: (x0 + x1) / 2, cz: (z0 + z1) / 2, m };
}

async function openBatteries() {
  await page.goto(bridge.url);
  await page.locator('.saves button', { hasText: 'Lunar Outpost' }).click();
  await page.locator('.overview').waitFor();
  await page.locator('.tabs button[data-tab="batteries"]').click();
  return fittedGeometry();
}

/** Waits for the automatic fit; the canvas and page positions of world points then. */
async function fittedGeometry() {
  await page.locator('.batt canvas').waitFor();
  const geo = await page.locator('.batt canvas').evaluate((c) => {
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, W: c.clientWidth, H: c.clientHeight };
  });
  const fit = fitOf(positioned(), geo.W, geo.H);
  await waitFor(async () => (await scaleLabel()) === `${fit.m.toFixed(2)} m/px`, { what: 'the automatic fit' });
  const canvasAt = (x, z) => [geo.W / 2 + (x - fit.cx) / fit.m, geo.H / 2 - (z - fit.cz) / fit.m];
  const pageAt = (x, z) => {
    const [sx, sy] = canvasAt(x, z);
    return [geo.left + sx, geo.top + sy];
  };
  return { geo, fit, canvasAt, pageAt };
}

// Open terrain in the north-west of the base: no battery, structure or player near.
const OPEN_GROUND = [-80, 275];

const scaleLabel = () => page.locator('.batt .scale-label').innerText();
const countText = () => page.locator('.batt .batt-count').innerText();
const selectionText = async () => (await page.locator('.batt .selection').innerText()).replace(/\s+/g, ' ').trim();

const CANVAS = '.batt canvas';
const backingPixel = (x, y) => canvas.backingPixel(page, CANVAS, x, y);
const countPixels = (box, test) => canvas.countPixels(page, CANVAS, box, test);

async function wheelAt(canvasX, canvasY, deltaY) {
  await page.locator('.batt canvas').evaluate(
    (c, [x, y, d]) => {
      const r = c.getBoundingClientRect();
      c.dispatchEvent(new WheelEvent('wheel', { deltaY: d, clientX: r.left + x, clientY: r.top + y, bubbles: true, cancelable: true }));
    },
    [canvasX, canvasY, deltaY],
  );
}

const nextFrame = () => canvas.nextFrame(page);

describe('the Battery map on the real back end', () => {
  it('fits the positioned batteries and lists counts, buckets and prefabs', async () => {
    await openBatteries();
    assert.equal(await countText(), '30 of 30 batteries');
    assert.equal(await page.locator('.batt .map-toolbar label', { hasText: 'Terrain' }).count(), 1);
    assert.equal(await page.locator('.batt .map-toolbar label', { hasText: 'Contours' }).count(), 1);
    const rows = await page.locator('.batt .bucket-row').evaluateAll((rs) =>
      rs.map((r) => [r.querySelector('.bucket-label').textContent, r.querySelector('.bucket-count').textContent]),
    );
    assert.deepEqual(rows, [
      ['Empty', '3'],
      ['Low', '6'],
      ['Medium', '7'],
      ['High', '4'],
      ['Full', '8'],
      ['Unknown', '2'],
    ]);
    // By count, ties in order of first appearance; the unpositioned cell's prefab is not offered.
    const options = await page.locator('.batt .batt-prefab option').allInnerTexts();
    assert.deepEqual(options, [
      'All',
      'ItemBatteryCell (12)',
      'StructureBatteryLarge (6)',
      'ItemBatteryCellLarge (6)',
      'ItemBatteryCellNuclear (2)',
      'StructureBattery (2)',
      'ItemBatteryCellSuper (2)',
    ]);
    await page.locator('.batt .batt-prefab').selectOption('StructureBatteryLarge');
    assert.equal(await countText(), '6 of 30 batteries');
    await page.locator('.batt .batt-prefab').selectOption('All');
    await page.locator('.batt .batt-search').fill('  CELL ');
    assert.equal(await countText(), '22 of 30 batteries');
    await page.locator('.batt .batt-search').fill('3041');
    assert.equal(await countText(), '1 of 30 batteries');
    assert.equal(await selectionText(), 'Click a battery to select.');
    assert.deepEqual(pageErrors, []);
  });

  it('toggles buckets down to "0 of N" and back with "All"', async () => {
    const { canvasAt } = await openBatteries();
    const [cx, cy] = canvasAt(battery('Core').x, battery('Core').z);
    // The Core is full: its glyph's charge is drawn in the Full green.
    const coreBody = { x: cx - 6, y: cy - 3, w: 10, h: 6 };
    const fullGreen = 'g > 140 && r < 110 && b < 110';
    await nextFrame();
    assert.ok((await countPixels(coreBody, fullGreen)) > 20);
    const all = page.locator('.batt .link-btn', { hasText: 'All' });
    assert.equal(await all.isDisabled(), true);
    await page.locator('.batt .bucket-row[data-bucket="full"]').click();
    assert.equal(await countText(), '22 of 30 batteries');
    assert.equal(await page.locator('.batt .bucket-row[data-bucket="full"]').evaluate((r) => getComputedStyle(r).opacity), '0.35');
    assert.equal(await all.isDisabled(), false);
    for (const id of ['empty', 'low', 'medium', 'high', 'unknown']) await page.locator(`.batt .bucket-row[data-bucket="${id}"]`).click();
    assert.equal(await countText(), '0 of 30 batteries');
    // Bucket counts do not follow the filters.
    assert.equal(await page.locator('.batt .bucket-row[data-bucket="full"] .bucket-count').innerText(), '8');
    await nextFrame();
    assert.equal(await countPixels(coreBody, fullGreen), 0);
    // Fitting nothing returns to the centre at 1 m/px.
    await page.locator('.batt .fit-btn').click();
    assert.equal(await scaleLabel(), '1.00 m/px');
    await all.click();
    assert.equal(await countText(), '30 of 30 batteries');
    assert.equal(await all.isDisabled(), true);
    assert.deepEqual(pageErrors, []);
  });

  it('shows tooltips as text, clamped away from the right and bottom edges', async () => {
    const { geo, canvasAt, pageAt } = await openBatteries();
    const tip = page.locator('.batt .batt-tooltip');
    const tipBox = async () =>
      tip.evaluate((t) => {
        const s = t.parentElement.getBoundingClientRect();
        const r = t.getBoundingClientRect();
        return { left: r.left - s.left, top: r.top - s.top, width: r.width };
      });

    const rover = battery('<b>Rover</b> cell');
    await page.mouse.move(...pageAt(rover.x, rover.z));
    await tip.waitFor();
    const lines = await tip.evaluate((t) => [...t.children].map((c) => c.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(lines, ['<b>Rover</b> cell 67%', 'ItemBatteryCell', 'Ref 3023', '24.0 kJ / 36.0 kJ', 'X -20, Y 100, Z 90']);
    assert.equal(await tip.locator('b').count(), 0);
    const [rx, ry] = canvasAt(rover.x, rover.z);
    const box = await tipBox();
    assert.ok(Math.abs(box.left - (rx + 14)) < 1.5 && Math.abs(box.top - (ry + 14)) < 1.5, JSON.stringify({ box, rx, ry }));
    assert.equal(box.width, 240);

    // Near the right edge the tooltip's left edge stays 254 px from it.
    const east = battery('East mast');
    await page.mouse.move(...pageAt(east.x, east.z));
    await waitFor(async () => (await tip.innerText()).includes('East mast'), { what: 'East mast tooltip' });
    const eastBox = await tipBox();
    assert.ok(canvasAt(east.x, east.z)[0] + 14 > geo.W - 254, 'the battery lies close enough to the edge');
    assert.ok(Math.abs(eastBox.left - (geo.W - 254)) < 1, JSON.stringify(eastBox));
    // Near the bottom edge its top stays 130 px above it.
    const south = battery('South beacon');
    await page.mouse.move(...pageAt(south.x, south.z));
    await waitFor(async () => (await tip.innerText()).includes('South beacon'), { what: 'South beacon tooltip' });
    assert.ok(Math.abs((await tipBox()).top - (geo.H - 130)) < 1);

    // Without capacity: a dash and "no capacity data".
    const proto = battery('Prototype');
    await page.mouse.move(...pageAt(proto.x, proto.z));
    await waitFor(async () => (await tip.innerText()).includes('Prototype'), { what: 'Prototype tooltip' });
    const protoLines = await tip.evaluate((t) => [...t.children].map((c) => c.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(protoLines, ['Prototype \u2014', 'ItemBatteryCellSuper', 'Ref 3062', 'no capacity data', 'X -54, Y 100, Z 186']);

    // Empty ground: no tooltip.
    await page.mouse.move(...pageAt(60, 150));
    await waitFor(async () => (await tip.count()) === 0, { what: 'tooltip gone' });
    assert.deepEqual(pageErrors, []);
  });

  it('selects on a press that moves 2 px and pans on 3 px', async () => {
    const { pageAt } = await openBatteries();
    const drill = battery('Drill pack');
    const [x, y] = pageAt(drill.x, drill.z);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 2, y);
    await page.mouse.up();
    assert.equal(
      await selectionText(),
      'Selected Drill pack ItemBatteryCellLarge Ref 3033 35% · 100.0 kJ / 288.0 kJ X 50, Y 100, Z 240',
    );
    const fill = await page.locator('.batt .charge-fill').evaluate((f) => parseFloat(f.style.width));
    assert.ok(Math.abs(fill - (100000 / 288000) * 100) < 1e-3, `bar at ${fill}%`);

    // A click on empty ground clears the selection.
    await page.mouse.click(...pageAt(60, 150));
    assert.equal(await selectionText(), 'Click a battery to select.');

    // A charger's cell carries its holder's position and names it; of the four cells
    // stacked there, the first in the list is picked.
    const held = overlay.batteries.find((b) => b.reference_id === '3011');
    await page.mouse.click(...pageAt(held.x, held.z));
    assert.equal(
      await selectionText(),
      'Selected ItemBatteryCell Ref 3011 100% · 36.0 kJ / 36.0 kJ X 40, Y 100, Z 120 Parent ref 3100 · slot 0',
    );
    // The selection stays in the panel while a filter hides the battery.
    await page.locator('.batt .bucket-row[data-bucket="full"]').click();
    assert.match(await selectionText(), /Ref 3011/);
    await page.locator('.batt .bucket-row[data-bucket="full"]').click();
    // Save texts are text: the markup in a custom name is shown as typed.
    const rover = battery('<b>Rover</b> cell');
    await page.mouse.click(...pageAt(rover.x, rover.z));
    assert.equal(await page.locator('.batt .sel-name').textContent(), '<b>Rover</b> cell');
    assert.equal(await page.locator('.batt .selection b').count(), 0);

    await page.mouse.click(...pageAt(60, 150));
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 3, y);
    await page.mouse.up();
    assert.equal(await selectionText(), 'Click a battery to select.');
    // The map moved 3 px to the right: 14.5 px left of the old spot is now out of reach,
    // 14.5 px right of the new one within it.
    const tip = page.locator('.batt .batt-tooltip');
    // No tooltip may be standing already: the move is waited for, then the tooltip counted.
    await canvas.moveMouse(page, x - 14.5, y);
    assert.equal(await tip.count(), 0, 'a tooltip left of the moved battery');
    await page.mouse.move(x + 3 + 14.5, y);
    await tip.waitFor();
    assert.match(await tip.innerText(), /Drill pack/);
    assert.deepEqual(pageErrors, []);
  });

  it('labels the glyphs with "{p}%" at 0.79 m/px and not at 0.80', async () => {
    const { fit, canvasAt, pageAt } = await openBatteries();
    const south = battery('South beacon');
    const [sx, sy] = canvasAt(south.x, south.z);
    // Zooming about the battery keeps it under the cursor.
    const zoomTo = async (from, to) => wheelAt(sx, sy, (100 * Math.log(to / from)) / Math.log(1.1));
    // Its label, "83%", is drawn in the High colour above the glyph.
    const labelBox = { x: sx - 14, y: sy - 15, w: 28, h: 10 };
    const greenish = 'g > 150 && r > 90 && r < 170 && b < 110';

    await zoomTo(fit.m, 0.79);
    assert.equal(await scaleLabel(), '0.79 m/px');
    await nextFrame();
    const shown = await countPixels(labelBox, greenish);
    assert.ok(shown > 8, `label pixels at 0.79: ${shown}`);
    await page.mouse.move(...pageAt(south.x, south.z));
    await waitFor(async () => (await page.locator('.batt .batt-tooltip').count()) === 1, { what: 'tooltip after zoom' });
    assert.match(await page.locator('.batt .batt-tooltip').innerText(), /South beacon/);

    await zoomTo(0.79, 0.8001);
    assert.equal(await scaleLabel(), '0.80 m/px');
    await nextFrame();
    assert.equal(await countPixels(labelBox, greenish), 0);
    assert.deepEqual(pageErrors, []);
  });

  it('shows the background through cells without data, and the terrain elsewhere', async () => {
    const { geo, fit, canvasAt } = await openBatteries();
    // A canvas point more than a cell south of the terrain's edge at z = 0, clear of the
    // scale bar and the centre cross.
    const px = geo.W - 60;
    const py = geo.H - 6;
    const worldZ = fit.cz - (py - geo.H / 2) * fit.m;
    assert.ok(worldZ < -8, `the fitted view reaches z ${worldZ}`);
    await nextFrame();
    assert.deepEqual(await backingPixel(px, py), [0, 0, 0, 217]);
    const [tx, ty] = canvasAt(...OPEN_GROUND);
    // The hillshade at 0.65 over the frame's 0.85 black leaves an alpha of about 242;
    // the frame alone (with a faint contour at most) stays near 217.
    const terrain = await backingPixel(tx, ty);
    assert.ok(terrain[3] > 235 && terrain[0] + terrain[1] + terrain[2] > 0, `terrain pixel ${terrain}`);
    await page.locator('.batt .map-toolbar label', { hasText: 'Terrain' }).locator('input').uncheck();
    await nextFrame();
    const bare = await backingPixel(tx, ty);
    assert.ok(bare[3] < 225 && bare[0] < 40, `without terrain ${bare}`);
    assert.deepEqual(pageErrors, []);
  });

  it('marks only the first player', async () => {
    const { canvasAt } = await openBatteries();
    await nextFrame();
    const cyan = 'b > 190 && g > 170 && r < 140';
    const around = ([x, y]) => ({ x: x - 10, y: y - 10, w: 20, h: 20 });
    const [first, second] = overlay.players;
    assert.ok((await countPixels(around(canvasAt(first.x, first.z)), cyan)) > 10);
    assert.equal(await countPixels(around(canvasAt(second.x, second.z)), cyan), 0);
    assert.deepEqual(pageErrors, []);
  });

  it('draws the terrain from the moment a late snapshot arrives', async () => {
    // Hold the snapshot's answer: the Ores tab asks for it, the Batteries tab then
    // opens on the battery data alone.
    const release = await canvas.holdAnswer(page, 'cmd_get_terrain_snapshot');
    await page.goto(bridge.url);
    await page.locator('.saves button', { hasText: 'Lunar Outpost' }).click();
    await page.locator('.overview').waitFor();
    await page.locator('.tabs button[data-tab="terrain"]').click();
    await page.locator('.tabs button[data-tab="batteries"]').click();
    const { canvasAt } = await fittedGeometry();
    assert.equal(await page.locator('.batt .map-toolbar input[type="checkbox"]').count(), 0);
    await nextFrame();
    const [tx, ty] = canvasAt(...OPEN_GROUND);
    const before = await backingPixel(tx, ty);
    assert.deepEqual(before, [0, 0, 0, 217]);
    release();
    await page.locator('.batt .map-toolbar label', { hasText: 'Terrain' }).waitFor();
    assert.equal(await page.locator('.batt .map-toolbar input[type="checkbox"]').count(), 2);
    await nextFrame();
    const after = await backingPixel(tx, ty);
    assert.ok(after[3] > 235 && after[0] + after[1] + after[2] > 0, `terrain drawn: ${after}`);
    assert.deepEqual(pageErrors, []);
  });

  it('draws nothing on a canvas without area and keeps its backing store', async () => {
    await openBatteries();
    const size = () => page.locator('.batt canvas').evaluate((c) => [c.width, c.height]);
    const before = await size();
    await page.addStyleTag({ content: '.batt .map-stage canvas { width: 0 !important; }' });
    await page.locator('.batt button[title="Zoom in"]').click();
    await page.locator('.batt .fit-btn').click();
    await nextFrame();
    assert.deepEqual(await size(), before);
    assert.deepEqual(pageErrors, []);
  });

  it('doubles the backing store at a device pixel ratio of 2 and draws in CSS pixels', async () => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 2, mobile: false });
    const { geo, fit, canvasAt } = await openBatteries();
    await nextFrame();
    const [w, h] = await page.locator('.batt canvas').evaluate((c) => [c.width, c.height]);
    assert.deepEqual([w, h], [Math.round(geo.W * 2), Math.round(geo.H * 2)]);
    // The no-data corner at twice its CSS position.
    assert.deepEqual(await backingPixel((geo.W - 60) * 2, (geo.H - 6) * 2), [0, 0, 0, 217]);
    // The first player's marker at twice its CSS position.
    const [px, py] = canvasAt(overlay.players[0].x, overlay.players[0].z);
    const cyan = await countPixels({ x: 2 * px - 20, y: 2 * py - 20, w: 40, h: 40 }, 'b > 190 && g > 170 && r < 140');
    assert.ok(cyan > 40, `cyan pixels ${cyan} at ${fit.m}`);
    assert.deepEqual(pageErrors, []);
  });
});
