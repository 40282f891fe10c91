// The Players and Chips tabs on the real back end, over the fake home's "Lists Base"
// save: what they show, the edits they queue, and those edits saved and read back.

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

const card = (ref) => page.locator(`.players .card[data-ref="${ref}"]`);
const vital = (ref, child) => card(ref).locator(`.vital[data-child="${child}"] input`);
const set = (ref, child, value) => ({ kind: 'SetThingText', reference_id: ref, child, value });

describe('the Players tab', () => {
  it('shows each player with vitals, damage and what they hold, names as text', async () => {
    await s.openTab('players', '.players');
    assert.deepEqual(await page.locator('.players .card').evaluateAll((cs) => cs.map((c) => c.dataset.ref)), ['201', '202']);
    const ada = card('201');
    assert.equal(await ada.locator('.name-edit').inputValue(), 'Ada');
    assert.equal((await ada.locator('.ident').innerText()).trim(), '#201 · Character · Alive');
    assert.match(await ada.locator('.facts').innerText(), /Currency\s+1,500\s+Days lived\s+12\s+Owner SteamID\s+76561197960287930/);
    const shown = [];
    for (const child of ['HealthCurrent', 'Oxygenation', 'Nutrition', 'Hydration', 'Mood', 'Hygiene', 'FoodQuality']) {
      shown.push(await vital('201', child).inputValue());
    }
    assert.deepEqual(shown, ['25', '0.8', '34.5', '70', '0.5', '0.9', '0.75']);
    // 25 damage leaves three quarters of the bar, in the good colour.
    const bar = ada.locator('.vital[data-child="HealthCurrent"] .fill');
    assert.equal(await bar.evaluate((e) => e.style.width), '75%');
    assert.match(await bar.getAttribute('class'), /good/);
    await ada.locator('.damage summary').click();
    assert.match(await ada.locator('.damage-grid').innerText(), /Brute\s+12\.50\s+Burn\s+0\.00/);
    assert.equal(await ada.locator('.damage-grid .hurt').count(), 1);

    assert.equal((await ada.locator('.inv-head').innerText()).trim(), 'Equipped & Inventory (4 items)');
    const items = await ada.locator('.inventory li').allInnerTexts();
    assert.deepEqual(
      items.map((t) => t.replace(/\s+/g, ' ').trim()),
      ['Hand (left) ItemIronIngot ×20 #213', 'Hand (left) ItemWrench #214', 'Suit ItemEmergencyEvaSuit #210', 'Slot 12 ItemFlashlight #215'],
    );

    const other = card('202');
    assert.equal(await other.locator('.name-edit').inputValue(), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await other.locator('.name-edit').getAttribute('placeholder'), 'Player #202');
    assert.equal((await other.locator('.inv-head').innerText()).trim(), 'Equipped & Inventory (0 items)');
    assert.match(await other.innerText(), /— nothing equipped —/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(s.errors, []);
  });

  it('queues name and vital edits, marks them, and saves them into the save', async () => {
    await s.openTab('players', '.players');
    await card('201').locator('.name-edit').fill('Ada Lovelace');
    await vital('201', 'Nutrition').fill('150');
    await vital('201', 'Mood').fill('0.123456789');
    // Clearing a vital queues 0.
    await vital('201', 'Hygiene').fill('');
    assert.match(await card('201').locator('.name-edit').getAttribute('class'), /dirty/);
    assert.match(await vital('201', 'Nutrition').getAttribute('class'), /dirty/);
    assert.doesNotMatch(await vital('201', 'Hydration').getAttribute('class'), /dirty/);
    const bar = card('201').locator('.vital[data-child="Nutrition"] .fill');
    await waitFor(async () => (await bar.evaluate((e) => e.style.width)) === '100%', { what: 'full nutrition bar' });
    assert.equal(await s.pendingText(), '4 pending edits');
    // The name counts under Things, the vitals under Players.
    assert.equal(await s.badge('players').count(), 1);
    assert.equal(await s.badge('things').count(), 1);
    assert.equal(await s.badge('chips').count(), 0);

    await s.save('.players');
    assert.equal(
      editsText(s.applied[0]),
      editList(
        set('201', 'CustomName', 'Ada Lovelace'),
        set('201', 'Nutrition', '150'),
        set('201', 'Mood', '0.123457'),
        set('201', 'Hygiene', '0'),
      ),
    );
    await waitFor(async () => (await vital('201', 'Nutrition').inputValue()) === '150', { what: 'reloaded nutrition' });
    assert.equal(await card('201').locator('.name-edit').inputValue(), 'Ada Lovelace');
    assert.equal(await vital('201', 'Mood').inputValue(), '0.123457');
    assert.equal(await vital('201', 'Hygiene').inputValue(), '0');
    assert.doesNotMatch(await vital('201', 'Nutrition').getAttribute('class'), /dirty/);
    assert.equal(await s.badge('players').count(), 0);
    assert.deepEqual(s.errors, []);
  });

  it('heals with eight edits however often it is pressed, replacing a vital typed before', async () => {
    await s.openTab('players', '.players');
    await vital('202', 'Nutrition').fill('20');
    const heal = card('202').locator('.heal-btn');
    assert.equal(await heal.getAttribute('title'), 'Queue 0 damage + full vitals + Alive state');
    await heal.click();
    await heal.click();
    assert.equal(await s.pendingText(), '8 pending edits');
    assert.equal(await vital('202', 'Nutrition').inputValue(), '100');
    assert.equal(await vital('202', 'HealthCurrent').inputValue(), '0');
    await s.save('.players');
    assert.equal(
      editsText(s.applied[0]),
      editList(
        set('202', 'Nutrition', '100'),
        set('202', 'HealthCurrent', '0'),
        set('202', 'Oxygenation', '1'),
        set('202', 'Hydration', '100'),
        set('202', 'Mood', '1'),
        set('202', 'Hygiene', '1'),
        set('202', 'FoodQuality', '0.5'),
        set('202', 'State', 'Alive'),
      ),
    );
    // The state beside the name comes from the record: it changes once saved.
    await waitFor(async () => (await card('202').locator('.ident').innerText()).trim() === '#202 · Character · Alive', {
      what: 'reloaded state',
    });
    assert.equal(await vital('202', 'FoodQuality').inputValue(), '0.5');
    assert.deepEqual(s.errors, []);
  });

  it('queues nothing for a vital whose text is not a number, and again once it is', async () => {
    await s.openTab('players', '.players');
    const mood = vital('201', 'Mood');
    await mood.click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('-');
    assert.match(await mood.getAttribute('class'), /invalid/);
    assert.equal(await mood.getAttribute('title'), 'Not a number');
    assert.equal(await page.locator('.pending-count').count(), 0);
    await page.keyboard.type('1');
    assert.doesNotMatch(await mood.getAttribute('class'), /invalid/);
    assert.equal(await s.pendingText(), '1 pending edit');
    await page.keyboard.type('e');
    assert.match(await mood.getAttribute('class'), /invalid/);
    // While the field holds no number, the "-1" queued before is taken back.
    assert.equal(await page.locator('.pending-count').count(), 0);
    await page.keyboard.type('0');
    assert.equal(await s.pendingText(), '1 pending edit');
    await s.save('.players');
    // "-1e0" is queued as the vital value text of the number it reads as.
    assert.equal(editsText(s.applied[0]), editList(set('201', 'Mood', '-1')));
    assert.deepEqual(s.errors, []);
  });
});

describe('the Chips tab', () => {
  it('lists the chips, shows the first, and keeps source code as text', async () => {
    await s.openTab('chips', '.chips');
    const entries = await page.locator('.chip-list button').allInnerTexts();
    assert.deepEqual(
      entries.map((t) => t.replace(/\s+/g, ' ').trim()),
      ['Airlock ItemIntegratedCircuit10 · 3 lines', 'Chip #302 ItemIntegratedCircuit10 · 1 line'],
    );
    assert.match(await page.locator('.chip-list button').first().getAttribute('class'), /active/);
    assert.equal(await page.locator('.source').inputValue(), 'alias Sensor d0\nl r0 Sensor Temperature\nyield');
    await page.locator('.chip-list button', { hasText: 'Chip #302' }).click();
    assert.equal(await page.locator('.chip-detail .name-edit').getAttribute('placeholder'), 'Chip #302');
    assert.equal(await page.locator('.source').inputValue(), '</textarea><img src=x onerror="window.__pwned=2">');
    assert.equal(await page.locator('.chip-detail img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(s.errors, []);
  });

  it('marks an edited chip and saves its whole source and its name', async () => {
    await s.openTab('chips', '.chips');
    const source = page.locator('.source');
    await source.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\nj 0');
    assert.match(await source.getAttribute('class'), /dirty/);
    const first = page.locator('.chip-list button').first();
    assert.equal(await first.locator('.pending-dot').getAttribute('title'), 'Pending edit');
    assert.equal(await s.pendingText(), '1 pending edit');
    assert.equal(await s.badge('chips').count(), 1);
    // A cleared name is queued empty and listed by reference.
    await page.locator('.chip-detail .name-edit').fill('');
    assert.equal((await first.locator('.chip-name').innerText()).replace('●', '').trim(), 'Chip #301');
    assert.equal(await s.badge('things').count(), 1);

    await s.save('.chips');
    const text = 'alias Sensor d0\nl r0 Sensor Temperature\nyield\nj 0';
    assert.equal(editsText(s.applied[0]), editList(set('301', 'SourceCode', text), set('301', 'CustomName', '')));
    await waitFor(async () => (await first.innerText()).includes('4 lines'), { what: 'reloaded line count' });
    assert.equal(await source.inputValue(), text);
    assert.doesNotMatch(await source.getAttribute('class'), /dirty/);
    assert.equal(await first.locator('.pending-dot').count(), 0);
    assert.deepEqual(s.errors, []);
  });
});
