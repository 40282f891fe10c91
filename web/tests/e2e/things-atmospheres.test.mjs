// The Things and Atmospheres tabs on the real back end, over the fake home's "Lists
// Base" save: table, tree, filters and detail pane, the edits they queue, and those
// edits saved and read back.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../browser/harness.mjs';
import { launchBrowser, openSession, editsText, editList } from './session.mjs';

let browser;
let s;
let page;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  s = await openSession(browser, ['--lists-base']);
  page = s.page;
  await s.openSave('Lists Base');
});
afterEach(async () => {
  await s?.close();
});

// The Lists Base's tank, named longer than any list column may stand.
const LONG_NAME = 'Main oxygen reserve of the north habitat wing, topped up by the electrolyser every morning';

const squash = (t) => t.replace(/\s+/g, ' ').trim();
const counter = () => page.locator('.toolbar .count').innerText();
const column = (n) => page.locator(`.list-table tbody tr:not(.spacer) td:nth-child(${n})`).allInnerTexts();
const detail = () => page.locator('.detail');
const field = (name) => page.locator(`.detail input[data-field="${name}"]`);
const rowOf = (ref) => page.locator('.list-table tbody tr:not(.spacer)', { has: page.locator(`td:first-child:text-is("${ref}")`) });

describe('the Things tab', () => {
  it('lists every thing, sorts by column and filters by type and search', async () => {
    await s.openTab('things', '.things');
    assert.equal(await counter(), '22 of 22');
    assert.equal(await page.locator('.list-table th').nth(1).innerText(), 'PREFAB ▲');
    const prefabs = await column(2);
    assert.equal(prefabs[0], 'Character');
    assert.equal(prefabs.at(-1), 'StructureStorageLocker');
    // Every row is as high as the windowed table reckons.
    const heights = await page.locator('.list-table tbody tr:not(.spacer)').evaluateAll((rs) => rs.map((r) => r.offsetHeight));
    assert.deepEqual([...new Set(heights)], [24]);

    await page.locator('.list-table th').first().click();
    assert.equal(await page.locator('.list-table th').first().innerText(), 'REF ▲');
    assert.deepEqual((await column(1)).slice(0, 4), ['101', '102', '103', '104']);
    await page.locator('.list-table th').first().click();
    assert.deepEqual((await column(1)).slice(0, 2), ['302', '301']);

    const options = await page.locator('.toolbar select option').allInnerTexts();
    assert.equal(options[0], 'All');
    assert.ok(options.includes('HumanSaveData (2)'), options.join('|'));
    await page.locator('.toolbar select').selectOption('HumanSaveData');
    assert.equal(await counter(), '2 of 22');
    await page.locator('.toolbar select').selectOption('All');
    await page.locator('.toolbar .search').fill('  STORES ');
    assert.deepEqual(await column(1), ['102']);
    await page.locator('.toolbar .search').fill('13');
    // 130 and 131 hold each other and 140's parent is missing: all are listed.
    assert.deepEqual((await column(1)).sort(), ['130', '131', '213']);
    await page.locator('.toolbar .search').fill('orphan');
    assert.deepEqual(await column(6), ['999']);
    assert.deepEqual(s.errors, []);
  });

  it('shows parent, slot and contents in the pane and follows their links', async () => {
    await s.openTab('things', '.things');
    assert.equal(squash(await detail().innerText()), 'Select a thing on the left.');
    await rowOf('140').click();
    assert.match(await rowOf('140').getAttribute('class'), /selected/);
    assert.match(squash(await detail().innerText()), /Parent ref 999 \(unresolved\)/);

    await rowOf('212').click();
    const pane = squash(await detail().innerText());
    assert.match(pane, /^ItemBatteryCell Ref 212 · BatteryCellSaveData/);
    assert.match(pane, /— no WorldPosition \(held in slot or virtual\) —/);
    assert.equal(await field('PowerStored').inputValue(), '36000');
    assert.equal(await field('Quantity').count(), 0);
    await detail().locator('button.link', { hasText: '210 · ItemEmergencyEvaSuit' }).click();
    assert.match(squash(await detail().innerText()), /^ItemEmergencyEvaSuit Ref 210 · SuitSaveData/);
    const contents = await detail().locator('.contents li').allInnerTexts();
    assert.deepEqual(contents.map(squash), ['[0] Air · ItemGasCanisterOxygen #211', '[2] ItemBatteryCell #212']);
    await detail().locator('.contents button.link', { hasText: 'Air' }).click();
    assert.equal(await detail().locator('.edit').first().inputValue(), 'Air');
    assert.match(squash(await detail().innerText()), /Parent ref 210 · ItemEmergencyEvaSuit Slot id 0/);
    assert.deepEqual(s.errors, []);
  });

  it('queues each field with its exact edit, shows a damage edit on the player, and saves', async () => {
    await s.openTab('things', '.things');
    await rowOf('102').click();
    await detail().locator('.edit').first().fill('Main stores');
    await rowOf('213').click();
    await field('Quantity').fill('25');
    await rowOf('212').click();
    await field('PowerStored').fill('1000');
    await rowOf('101').click();
    assert.equal(await field('x').inputValue(), '10');
    await field('x').fill('11.5');
    await field('z').fill('-3');
    assert.match(await field('x').getAttribute('class'), /dirty/);
    assert.doesNotMatch(await field('y').getAttribute('class'), /dirty/);
    await rowOf('201').click();
    await field('HealthCurrent').fill('40');
    assert.equal(await s.pendingText(), '6 pending edits');
    assert.equal(await s.badge('things').count(), 1);
    // Damage is a vital: it counts under Players, and the card shows it.
    assert.equal(await s.badge('players').count(), 1);
    await s.openTab('players', '.players');
    const damage = page.locator('.card[data-ref="201"] .vital[data-child="HealthCurrent"] input');
    assert.equal(await damage.inputValue(), '40');
    assert.match(await damage.getAttribute('class'), /dirty/);
    await s.openTab('things', '.things');
    // The view starts afresh, the pending values stay.
    await rowOf('213').click();
    assert.equal(await field('Quantity').inputValue(), '25');

    await s.save('.things');
    assert.equal(
      editsText(s.applied[0]),
      editList(
        { kind: 'SetThingText', reference_id: '102', child: 'CustomName', value: 'Main stores' },
        { kind: 'SetThingText', reference_id: '213', child: 'Quantity', value: '25' },
        { kind: 'SetThingText', reference_id: '212', child: 'PowerStored', value: '1000' },
        { kind: 'SetThingNestedText', reference_id: '101', container: 'WorldPosition', leaf: 'x', value: '11.5' },
        { kind: 'SetThingNestedText', reference_id: '101', container: 'WorldPosition', leaf: 'z', value: '-3' },
        { kind: 'SetThingText', reference_id: '201', child: 'HealthCurrent', value: '40' },
      ),
    );
    await page.locator('.toolbar .search').fill('main stores');
    await waitFor(async () => (await column(4)).join() === 'Main stores', { what: 'reloaded name' });
    await page.locator('.toolbar .search').fill('');
    assert.equal((await rowOf('213').locator('td:nth-child(5)').innerText()).trim(), '25');
    assert.equal((await rowOf('101').locator('td:nth-child(7)').innerText()).trim(), '11.5, 0.0, -3.0');
    await rowOf('212').click();
    assert.equal(await field('PowerStored').inputValue(), '1000');
    assert.doesNotMatch(await field('PowerStored').getAttribute('class'), /dirty/);
    await rowOf('201').click();
    assert.equal(await field('HealthCurrent').inputValue(), '40');
    assert.deepEqual(s.errors, []);
  });

  it('queues nothing while a number field holds no number', async () => {
    await s.openTab('things', '.things');
    await rowOf('213').click();
    const qty = field('Quantity');
    await qty.fill('');
    assert.match(await qty.getAttribute('class'), /invalid/);
    assert.equal(await qty.getAttribute('title'), 'Not a number');
    await page.keyboard.type('-');
    assert.equal(await page.locator('.pending-count').count(), 0);
    await page.keyboard.type('3');
    assert.doesNotMatch(await qty.getAttribute('class'), /invalid/);
    assert.equal(await s.pendingText(), '1 pending edit');
    await page.keyboard.type('e');
    assert.match(await qty.getAttribute('class'), /invalid/);
    // While the field holds no number, the "-3" queued before is taken back: a save
    // never writes what the field no longer shows.
    assert.equal(await page.locator('.pending-count').count(), 0);
    await page.keyboard.type('2');
    assert.doesNotMatch(await qty.getAttribute('class'), /invalid/);
    assert.equal(await s.pendingText(), '1 pending edit');
    // A half-typed number stays with its thing: the next one with the same value shows its own.
    await rowOf('120').click();
    await field('y').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('-');
    assert.match(await field('y').getAttribute('class'), /invalid/);
    await rowOf('121').click();
    assert.equal(await field('y').inputValue(), '0');
    assert.doesNotMatch(await field('y').getAttribute('class'), /invalid/);
    await s.save('.things');
    assert.equal(editsText(s.applied[0]), editList({ kind: 'SetThingText', reference_id: '213', child: 'Quantity', value: '-3e2' }));
    assert.deepEqual(s.errors, []);
  });

  it('draws the tree of containers, opened by a search and closed when it is cleared', async () => {
    await s.openTab('things', '.things');
    await page.locator('.seg button', { hasText: 'Tree' }).click();
    assert.match(await page.locator('.seg button', { hasText: 'Tree' }).getAttribute('class'), /active/);
    assert.equal(await counter(), '10 top-level · 7 containers');
    const refs = () => page.locator('.tree .node').evaluateAll((ns) => ns.map((n) => n.dataset.ref));
    assert.deepEqual(await refs(), ['201', '102', '202', '301', '302', '150', '120', '121', '122', '101']);
    assert.equal(squash(await page.locator('.tree .node').first().innerText()), '▸ 📦 Ada Character 4 items #201');

    await page.locator('.toolbar .search').fill('iron');
    assert.equal(await counter(), '2 top-level · 7 containers');
    assert.deepEqual(await refs(), ['201', '213', '214', '210', '211', '212', '215', '102', '105', '103', '104']);
    assert.equal(squash(await page.locator('.tree .node[data-ref="213"]').innerText()), '· [0] ItemIronIngot ×20 #213');
    // A quantity of "0" shows no mark.
    assert.equal(squash(await page.locator('.tree .node[data-ref="105"]').innerText()), '· [2] ItemSteelSheets #105');
    assert.equal(await page.locator('.tree .node[data-ref="102"] .marker').innerText(), '▾');

    await page.locator('.toolbar .search').fill('');
    assert.equal((await refs()).length, 10);
    await page.locator('.tree .node[data-ref="102"] .label').click();
    assert.match(await page.locator('.tree .node[data-ref="102"]').getAttribute('class'), /selected/);
    assert.equal((await refs()).length, 10);
    assert.match(squash(await detail().innerText()), /CONTENTS \(2\)/);
    // The marker opens one block; the table keeps the selection.
    await page.locator('.tree .node[data-ref="102"] .marker').click();
    assert.deepEqual((await refs()).slice(0, 4), ['201', '102', '105', '103']);
    await page.locator('.seg button', { hasText: 'Table' }).click();
    assert.match(await rowOf('102').getAttribute('class'), /selected/);
    assert.deepEqual(s.errors, []);
  });
});

describe('the Atmospheres tab', () => {
  it('lists every atmosphere with its owner, totals and temperature', async () => {
    await s.openTab('atmospheres', '.atmospheres');
    assert.equal(await counter(), '5 of 5');
    assert.equal(await page.locator('.list-table th').nth(5).innerText(), 'TOTAL MOLES ▼');
    const rows = await page.locator('.list-table tbody tr:not(.spacer)').allInnerTexts();
    assert.deepEqual(rows.map(squash), [
      '501 World Outside 10.4, -2.6, 300.5 8000.0 103.00 299.5 K (26.4 °C)',
      '502 Thing Air — 12.1 50.00 300.0 K (26.9 °C)',
      '503 Pipe Pipe net #7 — 300.0 10.00 300.0 K (26.9 °C)',
      `505 Thing ${LONG_NAME} — 42.0 5.00 300.0 K (26.9 °C)`,
      '504 Thing <missing thing> — 50.0 4.00 —',
    ]);
    const rooms = await page.locator('.toolbar select').nth(1).locator('option').allInnerTexts();
    assert.deepEqual(rooms, ['All rooms', 'Room 3 (1)', 'Outside']);
    // Headings are set in capitals by the style sheet.
    assert.equal(squash(await detail().innerText()), 'Select an atmosphere on the left. PLANETARY ATMOSPHERE Oxygen 1700.0000 Nitrogen 0.5000');
    assert.equal(await detail().locator('h4').textContent(), 'Planetary atmosphere');

    await rowOf('503').click();
    assert.equal(
      squash(await detail().locator('h3 + .small').innerText()),
      'Pipe network #7 — 3 members, e.g. StructurePipeStraight',
    );
    await rowOf('504').click();
    assert.match(squash(await detail().innerText()), /Thing #42 — <missing thing>/);
    assert.match(squash(await detail().innerText()), /Temperature — \(no gas\)/);
    await rowOf('501').click();
    const pane = squash(await detail().innerText());
    assert.match(pane, /^Atmosphere #501 World cell @ 10, -3, 301 Position: 10\.4, -2\.6, 300\.5/);
    assert.match(pane, /Total moles 103\.000 Temperature 299\.52 K · 26\.37 °C/);
    assert.deepEqual(await detail().locator('.gases dt').allInnerTexts(), ['Oxygen', 'Nitrogen', 'Pollutant']);
    assert.deepEqual(s.errors, []);
  });

  it('filters by kind, room and search, and shows the selection again when it comes back', async () => {
    await s.openTab('atmospheres', '.atmospheres');
    const kind = page.locator('.toolbar select').first();
    const room = page.locator('.toolbar select').nth(1);
    await kind.selectOption('Pipe');
    assert.equal(await counter(), '1 of 5');
    await room.selectOption('Outside');
    assert.equal(await counter(), '0 of 5');
    await room.selectOption('All');
    assert.equal(await counter(), '1 of 5');
    await kind.selectOption('All');
    await room.selectOption('Outside');
    assert.deepEqual(await column(1), ['501']);
    await room.selectOption('All');

    await rowOf('502').click();
    await page.locator('.toolbar .search').fill('pipe');
    assert.deepEqual(await column(1), ['503']);
    assert.match(squash(await detail().innerText()), /^Select an atmosphere on the left\. PLANETARY ATMOSPHERE/);
    await page.locator('.toolbar .search').fill('');
    assert.match(squash(await detail().innerText()), /^Atmosphere #502 Thing #211 — Air \(ItemGasCanisterOxygen\)/);
    await page.locator('.toolbar .search').fill('50');
    assert.deepEqual(await column(1), ['501', '502', '503', '505', '504']);
    assert.deepEqual(s.errors, []);
  });

  it('queues volume, energy and gas edits without moving the totals, and saves them', async () => {
    await s.openTab('atmospheres', '.atmospheres');
    await rowOf('501').click();
    await field('Volume').fill('8500');
    await field('Volume').fill('9000');
    await field('Energy').fill('700000');
    await field('Oxygen').fill('25');
    assert.equal(await s.pendingText(), '3 pending edits');
    assert.equal(await s.badge('atmospheres').count(), 1);
    assert.match(await field('Oxygen').getAttribute('class'), /dirty/);
    assert.doesNotMatch(await field('Nitrogen').getAttribute('class'), /dirty/);
    assert.match(squash(await detail().innerText()), /Total moles 103\.000 Temperature 299\.52 K/);
    await field('Nitrogen').fill('');
    assert.match(await field('Nitrogen').getAttribute('class'), /invalid/);

    await s.save('.atmospheres');
    const set = (child, value) => ({ kind: 'SetAtmosphereText', reference_id: '501', child, value });
    assert.equal(editsText(s.applied[0]), editList(set('Volume', '9000'), set('Energy', '700000'), set('Oxygen', '25')));
    await waitFor(async () => (await column(1)).length === 5, { what: 'reloaded table' });
    assert.equal(squash(await rowOf('501').innerText()), '501 World Outside 10.4, -2.6, 300.5 9000.0 108.00 321.8 K (48.6 °C)');
    await rowOf('501').click();
    assert.equal(await field('Oxygen').inputValue(), '25');
    assert.equal(await field('Nitrogen').inputValue(), '80');
    assert.deepEqual(s.errors, []);
  });
});

// The name of the Lists Base's tank is wider than the Name column of Things and the
// Belongs to column of Atmospheres may stand: each cuts it at its cap, ending in an
// ellipsis, and keeps the whole name in the cell's tooltip.
describe('a name wider than its column', () => {
  const CAPS = [
    { tab: 'things', root: '.things', head: 'NAME', cap: 220, ref: '150' },
    { tab: 'atmospheres', root: '.atmospheres', head: 'BELONGS TO', cap: 240, ref: '505' },
  ];
  for (const { tab, root, head, cap, ref } of CAPS) {
    it(`is cut at ${cap} px in ${tab}`, async () => {
      await s.openTab(tab, root);
      const heads = await page.locator(`${root} .list-table thead th`).allInnerTexts();
      const i = heads.findIndex((h) => h.replace(/ [▲▼]$/, '') === head);
      assert.ok(i >= 0, heads.join('|'));
      const cell = rowOf(ref).locator('td').nth(i);
      const got = await cell.evaluate((td) => {
        const st = getComputedStyle(td);
        return {
          text: td.textContent,
          title: td.title,
          room: td.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight),
          cut: td.scrollWidth > td.clientWidth,
          ellipsis: st.textOverflow,
        };
      });
      assert.equal(got.text, LONG_NAME);
      assert.equal(got.title, LONG_NAME);
      assert.ok(Math.abs(got.room - cap) <= 1.5, `the ${head} column gives the name ${got.room} px, not ${cap}`);
      assert.ok(got.cut, 'the name is not cut');
      assert.equal(got.ellipsis, 'ellipsis');
      assert.deepEqual(s.errors, []);
    });
  }
});
