// The Players, Things and Atmospheres tabs on a real save: the Europa world.xml and
// world_meta.xml from ../shared/realdata packed into a save by the fake home.
// Expected values were read from that world.xml by the readers' rule (a record's
// fields and gases from its direct children only; gases of amount 0 left out):
// 949 things, 583 of them without a parent, 97 parent ids that hold something;
// 182 atmospheres, 100 of the world, 11 of pipe networks, 71 of things.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from '../browser/harness.mjs';
import { launchBrowser, openSession, editsText, editList } from './session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REALDATA = process.env.VELMORA_REALDATA || path.resolve(here, '../../../../shared/realdata');
const EUROPA = path.join(REALDATA, 'saves', 'europa');
const skip = fs.existsSync(path.join(EUROPA, 'world.xml'))
  ? false
  : `the real Europa save is not at ${EUROPA} (set VELMORA_REALDATA)`;

let browser;
let s;
let page;

const squash = (t) => t.replace(/\s+/g, ' ').trim();
const counter = () => page.locator('.toolbar .count').innerText();
const column = (n) => page.locator(`.list-table tbody tr:not(.spacer) td:nth-child(${n})`).allInnerTexts();
const detail = () => page.locator('.detail');
const rowOf = (ref) => page.locator('.list-table tbody tr:not(.spacer)', { has: page.locator(`td:first-child:text-is("${ref}")`) });
const search = (text) => page.locator('.toolbar .search').fill(text);

describe('the list tabs on the real Europa save', { skip }, () => {
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    s = await openSession(browser, ['--real-europa', EUROPA]);
    page = s.page;
    await s.openSave('Europa Real');
  });
  afterEach(async () => {
    await s?.close();
  });

  it('Players: eight characters in save order; a heal saved into the real document', async () => {
    await s.openTab('players', '.players');
    const refs = await page.locator('.players .card').evaluateAll((cs) => cs.map((c) => c.dataset.ref));
    assert.deepEqual(refs, ['30521', '21859', '21675', '25602', '30899', '31216', '32250', '32310']);
    const brady = page.locator('.card[data-ref="30521"]');
    assert.equal((await brady.locator('.ident').innerText()).trim(), '#30521 · Character · Dead');
    assert.equal(await brady.locator('.vital[data-child="Nutrition"] input').inputValue(), '34.1288757');
    const items = await brady.locator('.inventory li').allInnerTexts();
    assert.deepEqual(items.map(squash), ["Brain Brady's Brain's Brain · OrganBrain #30522", 'Lungs OrganLungs #30523']);

    await brady.locator('.heal-btn').click();
    assert.equal(await s.pendingText(), '8 pending edits');
    await s.save('.players');
    assert.equal(JSON.parse(editsText(s.applied[0])).length, 8);
    await waitFor(async () => (await brady.locator('.ident').innerText()).trim() === '#30521 · Character · Alive', {
      what: 'reloaded state',
    });
    assert.equal(await brady.locator('.vital[data-child="Nutrition"] input').inputValue(), '100');
    assert.equal(await brady.locator('.vital[data-child="FoodQuality"] input').inputValue(), '0.5');
    // The other characters are as they were.
    assert.equal(await page.locator('.card[data-ref="21859"] .vital[data-child="Nutrition"] input').inputValue(), '49.1043854');
    assert.deepEqual(s.errors, []);
  });

  it('Things: counts, types, quantities of their own only, and the tree', async () => {
    await s.openTab('things', '.things');
    assert.equal(await counter(), '949 of 949');
    const options = await page.locator('.toolbar select option').allInnerTexts();
    assert.deepEqual(options.slice(0, 3), ['All', 'CableSaveSaveData (257)', 'StructureSaveData (213)']);
    await page.locator('.toolbar select').selectOption('HumanSaveData');
    assert.equal(await counter(), '8 of 949');
    await page.locator('.toolbar select').selectOption('All');

    // The autolathe holds reagents with quantities of their own; it has none.
    await search('7622');
    await rowOf('7622').click();
    assert.equal((await rowOf('7622').locator('td:nth-child(5)').innerText()).trim(), '');
    assert.equal(await detail().locator('input[data-field="Quantity"]').count(), 0);
    await search('25259');
    await rowOf('25259').click();
    assert.equal(await detail().locator('input[data-field="Quantity"]').inputValue(), '2');

    await search('');
    await page.locator('.seg button', { hasText: 'Tree' }).click();
    assert.equal(await counter(), '583 top-level · 97 containers');
    assert.deepEqual(s.errors, []);
  });

  it('Atmospheres: owners and gases from each record itself; a gas edit saved', async () => {
    await s.openTab('atmospheres', '.atmospheres');
    assert.equal(await counter(), '182 of 182');
    const kind = page.locator('.toolbar select').first();
    for (const [k, n] of [['World', 100], ['Pipe', 11], ['Thing', 71]]) {
      await kind.selectOption(k);
      assert.equal(await counter(), `${n} of 182`);
    }
    await kind.selectOption('All');
    assert.equal(squash(await page.locator('.list-table tbody tr:not(.spacer)').first().innerText()), '117 Thing Water Tank 11.2, 2.3, 36.5 790.0 5000.00 288.6 K (15.4 °C)');

    // Its Direction's x, y and z are no gases.
    await search('7591');
    await rowOf('7591').click();
    assert.deepEqual(await detail().locator('.gases dt').allInnerTexts(), ['Oxygen', 'Nitrogen', 'CarbonDioxide']);
    assert.equal((await rowOf('7591').locator('td:nth-child(6)').innerText()).trim(), '703.85');

    await search('801');
    await rowOf('801').click();
    assert.match(squash(await detail().innerText()), /Total moles 135\.121 Temperature 133\.03 K · -140\.12 °C/);
    assert.deepEqual(await detail().locator('.gases dt').allInnerTexts(), ['Oxygen']);
    await detail().locator('input[data-field="Oxygen"]').fill('200');
    await s.save('.atmospheres');
    assert.equal(
      editsText(s.applied[0]),
      editList({ kind: 'SetAtmosphereText', reference_id: '801', child: 'Oxygen', value: '200' }),
    );
    await search('801');
    await waitFor(async () => (await column(6)).join() === '200.00', { what: 'reloaded moles' });
    assert.deepEqual(s.errors, []);
  });
});
