// A save of an older game version, whose things stand where the detail reader does not
// read them (the detail says so with things_in_older_layout): the Players, Chips and
// Things tabs say that, not that the save has none, and offer no editor; the
// Atmospheres tab says its owners are not read. The same detail without the mark reads
// as a save without things.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, discovery, pageErrors } from './harness.mjs';

const NOT_READ = 'This save keeps its things in an older layout that Velmora does not list.';

let browser;
let server;
let page;
let errors;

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
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const atmosphere = (ref, over) => ({
  reference_id: ref,
  volume: 6000,
  energy: 1.2e6,
  position: [1, 2, 3],
  network_reference_id: '0',
  thing_reference_id: '0',
  gases: [['Oxygen', 180]],
  ...over,
});

function olderDetail(marked) {
  return {
    humans: [],
    chips: [],
    atmospheres: [
      atmosphere('900', { thing_reference_id: '24820' }),
      atmosphere('901', { network_reference_id: '75' }),
      atmosphere('902', {}),
    ],
    things: [],
    planetary: null,
    rooms: [],
    thing_type_counts: [],
    things_in_older_layout: marked,
  };
}

const tab = (id) => page.locator(`.tabs button[data-tab="${id}"]`);
const view = () => page.locator('.view');
const rowOf = (ref) => page.locator('.list-table tbody tr:not(.spacer)', { has: page.locator(`td:first-child:text-is("${ref}")`) });

async function openSave(marked) {
  server.handlers.cmd_load_world_detail = () => olderDetail(marked);
  await page.goto(server.url);
  await page.locator('.saves button', { hasText: discovery.saves[0].name }).click();
  await page.locator('.overview').waitFor();
}

describe('a save whose things are in the older layout', () => {
  it('Players, Chips and Things: one line that says so, no "No … entries" text and no editor', async () => {
    await openSave(true);
    for (const id of ['players', 'chips', 'things']) {
      await tab(id).click();
      await page.locator('.view .things-not-read').waitFor();
      assert.equal((await view().innerText()).trim(), NOT_READ, id);
      assert.equal(await view().locator('input, textarea, select, button').count(), 0, id);
      assert.equal(await view().locator('.things-not-read').evaluate((p) => p.classList.contains('dim')), true);
    }
    assert.deepEqual(errors, []);
  });

  it('Atmospheres: owners not read in the table and the pane; the atmospheres still edit', async () => {
    await openSave(true);
    await tab('atmospheres').click();
    await page.locator('.view .atmospheres').waitFor();
    assert.equal((await rowOf('900').locator('td.owner').innerText()).trim(), '<thing not read>');
    assert.equal(await rowOf('900').locator('td.owner').getAttribute('title'), '<thing not read>');
    await rowOf('900').click();
    assert.equal((await page.locator('.detail > .small.dim').first().innerText()).trim(), 'Thing #24820 — not read (older layout)');
    await rowOf('901').click();
    assert.equal((await page.locator('.detail > .small.dim').first().innerText()).trim(), 'Pipe network #75 — members not read (older layout)');
    assert.equal(await page.locator('.detail input[data-field="Oxygen"]').count(), 1);
    assert.doesNotMatch(await view().innerText(), /missing thing/);
    assert.deepEqual(errors, []);
  });

  it('without the mark the same empty lists read as a save without them', async () => {
    await openSave(false);
    await tab('players').click();
    await page.locator('.view .players').waitFor();
    assert.equal((await view().innerText()).trim(), 'No HumanSaveData entries in this save.');
    await tab('atmospheres').click();
    await page.locator('.view .atmospheres').waitFor();
    assert.equal((await rowOf('900').locator('td.owner').innerText()).trim(), '<missing thing>');
    assert.equal(await page.locator('.view .things-not-read').count(), 0);
  });
});
