// The Ores tab and its Restore Ores tool against a mock bridge whose answers the
// scenarios hold back: the legend before any ore is known, lists of records that share
// an id, the restore panel when the overlay failed, and check answers that come too late.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, discovery, pageErrors, gate, waitFor, recordAnswers, Reject } from './harness.mjs';

let browser;
let server;
let page;
let errors;
let handled;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});
beforeEach(async () => {
  server = await startServer(defaultHandlers());
  page = await browser.context.newPage();
  errors = pageErrors(page);
  handled = await recordAnswers(page);
  // No discard question is expected; a dialog would fail the scenario.
  page.on('dialog', (d) => {
    errors.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const [MARS, MOON] = discovery.saves;
const tab = (id) => page.locator(`.tabs button[data-tab="${id}"]`);
const legendButton = (label) => page.locator('.ores .leg-head .link-btn', { hasText: label });
const panel = () => page.locator('.ores .confirm');
const pendingCount = async () => ((await page.locator('.pending-count').count()) ? page.locator('.pending-count').innerText() : 'none');

const snapshot = (over = {}) => ({ world_size: 4096, heightmap: null, deep_miner_regions: null, ...over });

function vein(ore, x, z, { total = 10, remaining = 4, touched = true } = {}) {
  return {
    world_x: x,
    world_y: 50,
    world_z: z,
    ore_name: ore,
    is_surface: true,
    is_touched: touched,
    total_blocks: total,
    remaining_blocks: remaining,
    min_drop: 1,
    max_drop: 3,
  };
}

const overlay = (veins, players = []) => ({ veins, structures: [], players });
const IRON = overlay([vein('Iron', 10, 10)]);

async function enableRestoreTool() {
  await page.locator('.gear').click();
  const box = page.locator('.settings input[type="checkbox"]');
  if (!(await box.isChecked())) await box.check();
  await page.locator('.gear').click();
}

/** Mars loaded with the handlers given, the restore tool on, the Ores tab clicked. */
async function openOres(handlers, onOverview = async () => {}) {
  Object.assign(server.handlers, { cmd_get_terrain_snapshot: () => snapshot() }, handlers);
  await page.goto(server.url);
  await page.locator('.saves button', { hasText: MARS.name }).click();
  await page.locator('.overview').waitFor();
  await onOverview();
  await enableRestoreTool();
  await tab('terrain').click();
  await page.locator('.ores canvas').waitFor();
}

const settledOres = () => waitFor(async () => (await page.locator('.overlay-loading').count()) === 0, { what: 'the overlays' });

/**
 * Drags a restore box between two world points; the map is centred on (0, 0) (no
 * player) at its first scale of 0.4 m per pixel.
 */
async function dragBox([x0, z0], [x1, z1]) {
  await page.locator('.ores .restore-btn').click();
  const geo = await page.locator('.ores canvas').evaluate((c) => {
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, W: c.clientWidth, H: c.clientHeight };
  });
  const at = (x, z) => [geo.left + geo.W / 2 + x / 0.4, geo.top + geo.H / 2 - z / 0.4];
  await page.mouse.move(...at(x0, z0));
  await page.mouse.down();
  await page.mouse.move(...at(x1, z1), { steps: 4 });
  await page.mouse.up();
  await panel().waitFor();
}

describe('the legend before an ore is known', () => {
  it('offers neither Show all nor Hide all until a name is known, then starts with it hidden', async () => {
    const veins = gate();
    await openOres({ cmd_get_world_overlay: () => overlay([]), cmd_get_simulated_veins: () => veins.promise });
    await page.locator('.overlay-loading', { hasText: 'Simulating procedural ore veins…' }).waitFor();
    assert.equal(await page.locator('.ores .leg-list').innerText(), 'No veins in range.');
    assert.equal(await legendButton('Show all').isDisabled(), true);
    assert.equal(await legendButton('Hide all').isDisabled(), true);
    veins.open({ veins: [vein('Ice', 5, 5, { touched: false, total: 0, remaining: 20 })] });
    await settledOres();
    const ice = page.locator('.ores .leg-row', { hasText: 'Ice' });
    await ice.waitFor();
    assert.match(await ice.getAttribute('class'), /dimmed/);
    assert.equal(await legendButton('Show all').isDisabled(), false);
    assert.equal(await legendButton('Hide all').isDisabled(), true);
    assert.deepEqual(errors, []);
  });
});

describe('the hidden set at the first visit', () => {
  // The predicted veins' answer may come before the overlay's, or in the same task.
  for (const [name, release] of [
    ['veins first', async (ov, veins) => {
      veins.open({ veins: [vein('Ice', 5, 5, { touched: false, total: 0, remaining: 20 })] });
      // The page holds the veins before the overlay is answered.
      await handled('cmd_get_simulated_veins');
      ov.open(IRON);
    }],
    ['both at once', async (ov, veins) => {
      ov.open(IRON);
      veins.open({ veins: [vein('Ice', 5, 5, { touched: false, total: 0, remaining: 20 })] });
    }],
  ]) {
    it(`hides the ores of the save's veins and shows those only predicted (${name})`, async () => {
      const ov = gate();
      const veins = gate();
      await openOres({ cmd_get_world_overlay: () => ov.promise, cmd_get_simulated_veins: () => veins.promise });
      await release(ov, veins);
      await settledOres();
      const iron = page.locator('.ores .leg-row', { hasText: 'Iron' });
      const ice = page.locator('.ores .leg-row', { hasText: 'Ice' });
      await iron.waitFor();
      await ice.waitFor();
      assert.match(await iron.getAttribute('class'), /dimmed/);
      assert.doesNotMatch(await ice.getAttribute('class'), /dimmed/);
      assert.deepEqual(errors, []);
    });
  }
});

describe('records that share an id', () => {
  it('lists both players with id 7, centres on the one chosen, lists both regions with one id, and throws nothing', async () => {
    const regions = {
      pixel_width: 2,
      pixel_height: 2,
      png_base64: '',
      regions: [
        { id: 'r1', display_name: 'North', r: 200, g: 0, b: 0 },
        { id: 'r1', display_name: 'North (mod)', r: 0, g: 200, b: 0 },
      ],
    };
    const players = [
      { reference_id: '7', custom_name: 'Ada', x: 10, y: 1, z: 20 },
      { reference_id: '7', custom_name: 'Ada again', x: -30, y: 2, z: 40 },
    ];
    await openOres({
      cmd_get_terrain_snapshot: () => snapshot({ deep_miner_regions: regions }),
      cmd_get_world_overlay: () => overlay([vein('Iron', 10, 10)], players),
      cmd_get_simulated_veins: () => ({ veins: [] }),
    });
    await settledOres();
    await waitFor(async () => (await page.locator('.ores .ores-player option').count()) === 3, { what: 'the player list' });
    assert.deepEqual(await page.locator('.ores .ores-player option').allInnerTexts(), ['— pick player —', 'Ada (10, 1, 20)', 'Ada again (-30, 2, 40)']);
    // The second of two players with one id is chosen as itself, not found again by its id.
    await page.locator('.ores .ores-player').selectOption({ label: 'Ada again (-30, 2, 40)' });
    assert.deepEqual(await page.locator('.ores input.coord').evaluateAll((is) => is.map((i) => i.value)), ['-30', '2', '40']);
    assert.equal(await page.locator('.ores .ores-player option:checked').innerText(), 'Ada again (-30, 2, 40)');
    assert.deepEqual((await page.locator('.ores .reg-row').allInnerTexts()).map((t) => t.trim()), ['North', 'North (mod)']);
    assert.deepEqual(errors, []);
  });
});

describe('the restore panel', () => {
  it('says why when the vein overlay could not be loaded, and keeps Restore ores disabled', async () => {
    await openOres({
      cmd_get_world_overlay: () => new Reject('reading terrain.dat: could not gunzip terrain.dat: invalid header'),
      cmd_get_simulated_veins: () => ({ veins: [] }),
    });
    await settledOres();
    await dragBox([-20, 30], [30, -20]);
    const text = await panel().innerText();
    assert.match(text, /Vein overlay could not be loaded: reading terrain\.dat: could not gunzip terrain\.dat: invalid header/);
    assert.doesNotMatch(text, /Loading vein overlay/);
    assert.equal(await panel().locator('.confirm-btn').isDisabled(), true);
    assert.equal(server.commands().includes('cmd_validate_restore'), false);
  });

  it('tells only of the unknown ore when that is all that was mined in the box', async () => {
    await openOres({
      cmd_get_world_overlay: () => overlay([vein('Unknown (0x0BADF00D)', 10, 10), vein('Iron', 12, 12, { remaining: 10 })]),
      cmd_get_simulated_veins: () => ({ veins: [] }),
    });
    await settledOres();
    await dragBox([-20, 30], [30, -20]);
    const text = await panel().innerText();
    assert.match(text, /1 vein of unknown ore can't be restored/);
    assert.doesNotMatch(text, /No mined-out ore in this region/);
    assert.deepEqual(errors, []);
  });
});

describe('a check answer that comes too late', () => {
  /** Iron shown, a box over its mined vein confirmed; the check's answer is held. */
  async function confirmHeld(handlers = {}, onOverview = async () => {}) {
    const check = gate();
    await openOres(
      {
        cmd_get_world_overlay: () => IRON,
        cmd_get_simulated_veins: () => ({ veins: [] }),
        cmd_validate_restore: () => check.promise,
        ...handlers,
      },
      onOverview,
    );
    await settledOres();
    await legendButton('Show all').click();
    await dragBox([-20, 30], [30, -20]);
    assert.match(await panel().innerText(), /Will restore 6 blocks across 1 vein/);
    await panel().locator('.confirm-btn').click();
    await waitFor(() => server.commands().includes('cmd_validate_restore'), { what: 'the check' });
    return check;
  }

  // The page has taken in the n-th check answer and done what it does with it.
  const checkAnswered = (n = 1) => handled('cmd_validate_restore', n);

  it('queues nothing into a save opened while the check ran', async () => {
    const check = await confirmHeld();
    await page.locator('.saves button', { hasText: MOON.name }).click();
    await page.locator('.overview').waitFor();
    check.open(null);
    await checkAnswered();
    assert.equal(await pendingCount(), 'none');
    assert.equal(await tab('terrain').locator('.tab-badge').count(), 0);
    assert.deepEqual(errors, []);
  });

  it('queues nothing once the Ores tab has been left', async () => {
    const check = await confirmHeld();
    await tab('overview').click();
    check.open(null);
    await checkAnswered();
    assert.equal(await pendingCount(), 'none');
    await tab('terrain').click();
    await settledOres();
    assert.equal(await page.locator('.ores .toast').count(), 0);
  });

  it('restores the ores it showed when the overlay is being fetched again after a save', async () => {
    const refetch = gate();
    let overlays = 0;
    // Another edit, saved while the check runs: the refresh after the save drops the
    // overlay and fetches it again.
    const check = await confirmHeld({ cmd_get_world_overlay: () => (++overlays === 1 ? IRON : refetch.promise) }, async () => {
      await page.locator('button[title="+1 day"]').click();
    });
    await page.locator('.save-btn').click();
    await waitFor(() => overlays === 2, { what: 'the overlay fetched again' });
    check.open(null);
    await page.locator('.ores .toast').waitFor();
    assert.equal(await pendingCount(), '1 pending edit');
    refetch.open(IRON);
    await settledOres();
    await page.locator('.save-btn').click();
    await waitFor(() => server.calls.filter((c) => c.cmd === 'cmd_apply_edits').length === 2, { what: 'the second save' });
    const sent = server.calls.filter((c) => c.cmd === 'cmd_apply_edits')[1].args.edits;
    assert.deepEqual(
      sent.map((e) => [e.kind, e.allowed_ores]),
      [['RestoreOresInBox', ['Iron']]],
    );
    assert.deepEqual(errors, []);
  });
});
