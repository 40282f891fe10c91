// A real save of an older game version on the real back end: the Vulcan world.xml and
// world_meta.xml from ../shared/realdata packed into a save by the fake home. Its things
// stand under <Things>, which the detail reader does not read: the Overview counts them
// (2,336 things, 4 players, 4 chips), the Players, Chips and Things tabs say they are not
// listed, and of its 444 atmospheres the 116 that belong to a thing say that thing is not
// read.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openSession } from './session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REALDATA = process.env.VELMORA_REALDATA || path.resolve(here, '../../../../shared/realdata');
const VULCAN = path.join(REALDATA, 'saves', 'vulcan');
const skip = fs.existsSync(path.join(VULCAN, 'world.xml'))
  ? false
  : `the real Vulcan save is not at ${VULCAN} (set VELMORA_REALDATA)`;

const NOT_READ = 'This save keeps its things in an older layout that Velmora does not list.';

let browser;
let s;

describe('the real Vulcan save, whose things are in the older layout', { skip }, () => {
  before(async () => {
    browser = await launchBrowser();
    s = await openSession(browser, ['--real-vulcan', VULCAN]);
    await s.openSave('Vulcan Real');
  });
  after(async () => {
    await s?.close();
    await browser?.close();
  });

  it('counts its things on the Overview, says on three tabs that they are not listed, and names no owner', async () => {
    const page = s.page;
    const overview = (await page.locator('.overview').innerText()).replace(/\s+/g, ' ');
    assert.match(overview, /Things 2,336/);
    assert.match(overview, /Players \(HumanSaveData\) 4/);
    assert.match(overview, /IC10 chips 4/);

    for (const id of ['players', 'chips', 'things']) {
      await s.openTab(id, '.view .things-not-read');
      const text = (await page.locator('.view').innerText()).trim();
      assert.equal(text, NOT_READ, id);
      assert.equal(await page.locator('.view').locator('input, textarea, select, button').count(), 0, id);
    }

    await s.openTab('atmospheres', '.atmospheres');
    const counter = () => page.locator('.toolbar .count').innerText();
    assert.equal(await counter(), '444 of 444');
    await page.locator('.toolbar select').first().selectOption('Thing');
    assert.equal(await counter(), '116 of 444');
    const owners = await page.locator('.list-table tbody tr:not(.spacer) td.owner').allInnerTexts();
    assert.ok(owners.length > 0);
    assert.deepEqual([...new Set(owners.map((o) => o.trim()))], ['<thing not read>']);
    await page.locator('.list-table tbody tr:not(.spacer)').first().click();
    assert.match(await page.locator('.detail > .small.dim').first().innerText(), /^Thing #\d+ — not read \(older layout\)$/);
    assert.deepEqual(s.errors, []);
  });
});
