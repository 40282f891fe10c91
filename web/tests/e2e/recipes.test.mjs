// The Recipes, Build list and Ingots tabs on the real back end, reading the game's own
// recipe files (autolathe, furnace, arc furnace, advanced furnace) from a fake install.
// Expected values are worked out from those files: 70 + 20 + 8 + 10 = 108 recipes, the
// furnace's commented-out ItemOxite not counted; 47 outputs start with ItemKit. The Build
// list's tables are also read at the window's smallest size, every recipe a target.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, waitFor, pageErrors } from '../browser/harness.mjs';
import { startBridge } from './bridge.mjs';
import { cutCells, headerWidths, lastColumnPast, scrollBody } from '../browser/buildlist-checks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REALDATA = process.env.VELMORA_REALDATA || path.resolve(here, '../../../../shared/realdata');
const DATA = path.join(REALDATA, 'Data');
const skip = fs.existsSync(path.join(DATA, 'autolathe.xml'))
  ? false
  : `the game's recipe files are not at ${DATA} (set VELMORA_REALDATA)`;

let browser;
let bridge;
let page;
let consoleErrors;

const texts = async (loc) => (await loc.allInnerTexts()).map((t) => t.trim());
const tab = (id) => page.locator(`.tabs button[data-tab="${id}"]`);

async function openTab(id, root) {
  await page.goto(bridge.url);
  await page.locator('.saves button').first().waitFor();
  await tab(id).click();
  await page.locator(root).waitFor();
}

describe('the recipe tabs on the game files', { skip }, () => {
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    bridge = await startBridge({ homeArgs: ['--recipes-from', DATA] });
    page = await browser.context.newPage();
    consoleErrors = pageErrors(page);
  });
  afterEach(async () => {
    await page?.close();
    await bridge?.close();
  });

  it('Recipes: machines, sort flip, kits only, badges and an empty filter', async () => {
    await openTab('recipes', '.recipes .toolbar');
    const r = page.locator('.recipes');
    const count = r.locator('.count');
    const outputs = () => texts(r.locator('tbody tr td:first-child .mono'));
    assert.equal(await count.innerText(), '108 of 108');
    assert.deepEqual(await texts(r.locator('select option')), [
      'All fabricators',
      'Autolathe (70)',
      'Furnace (20)',
      'Arc Furnace (8)',
      'Advanced Furnace (10)',
    ]);
    assert.equal((await outputs())[0], 'ApplianceBobbleHeadBasicSuit');
    assert.equal(await r.locator('th').first().innerText(), 'OUTPUT ▲');

    await r.locator('th', { hasText: 'Output' }).click();
    assert.equal(await r.locator('th').first().innerText(), 'OUTPUT ▼');
    assert.deepEqual((await outputs()).slice(0, 5), [
      'KitStructureCombustionCentrifuge',
      'KitSDBSilo',
      'ItemWaspaloyIngot',
      'ItemWaspaloyIngot',
      'ItemWallLight',
    ]);
    await r.locator('th', { hasText: 'Output' }).click();
    assert.equal((await outputs())[0], 'ApplianceBobbleHeadBasicSuit');

    // A non-kit row selected, then hidden by "Kits only": the detail stays.
    await r.locator('tbody tr', { hasText: 'CardboardBoxLarge' }).click();
    assert.equal(await r.locator('tbody tr.selected .mono').innerText(), 'CardboardBoxLarge');
    await r.locator('label', { hasText: 'Kits only' }).locator('input').check();
    assert.equal(await count.innerText(), '47 of 108');
    assert.equal(await r.locator('tbody tr', { hasText: 'CardboardBox' }).count(), 0);
    assert.equal(await r.locator('.detail h3').innerText(), 'CardboardBoxLarge');
    assert.deepEqual(await texts(r.locator('.detail .cost dd')), ['4 s', '600 J']);

    await r.locator('.search').fill('  ItemKitWall ');
    assert.equal(await count.innerText(), '6 of 108');
    assert.deepEqual(await outputs(), [
      'ItemKitWall',
      'ItemKitWallArch',
      'ItemKitWallFlat',
      'ItemKitWallGeometry',
      'ItemKitWallIron',
      'ItemKitWallPadded',
    ]);
    const wall = r.locator('tbody tr').first();
    assert.deepEqual((await texts(wall.locator('td'))).slice(1), ['Autolathe', '1 Steel', '5 s', '500 J']);
    await wall.click();
    const detail = r.locator('.detail');
    assert.equal(await detail.locator('header .small').innerText(), '▣ Structure kit · Made in Autolathe');
    const steelBadge = detail.locator('.ingredients li', { hasText: 'Steel' }).locator('button');
    assert.equal(await steelBadge.innerText(), 'Furnace');
    assert.equal(await steelBadge.getAttribute('title'), 'Crafted in Furnace as ItemSteelIngot');

    // The badge leads to the furnace's first steel recipe, hidden by the filters.
    await steelBadge.click();
    assert.equal(await detail.locator('h3').innerText(), 'ItemSteelIngot');
    assert.equal(await detail.locator('header .small').innerText(), 'Made in Furnace');
    assert.deepEqual(await texts(detail.locator('.ingredients li .qty')), ['0.75', '0.25']);
    assert.deepEqual(await texts(detail.locator('.ingredients li .name')), ['Iron', 'Carbon']);
    assert.equal(await detail.locator('.ingredients li', { hasText: 'Carbon' }).locator('button').count(), 0);
    assert.deepEqual(await texts(detail.locator('h4')), ['INGREDIENTS', 'CONDITIONS']);
    // The thermometer is the style sheet's, not part of the text.
    assert.deepEqual(await texts(detail.locator('.conditions li')), ['Temp ≥ 900 K', 'Pressure ≥ 1000 kPa']);
    assert.equal(
      await detail.locator('.conditions li').first().evaluate((li) => getComputedStyle(li, '::before').content),
      '"🌡 "',
    );
    await detail.locator('.ingredients li', { hasText: 'Iron' }).locator('button').click();
    assert.equal(await detail.locator('h3').innerText(), 'ItemIronIngot');
    assert.equal(await detail.locator('header .small').innerText(), 'Made in Furnace');

    await r.locator('label', { hasText: 'Kits only' }).locator('input').uncheck();
    await r.locator('select').selectOption('Furnace');
    await r.locator('.search').fill('volatile');
    assert.equal(await count.innerText(), '0 of 108');
    assert.equal(await r.locator('tbody tr').count(), 0);
    await r.locator('.search').fill('fuel');
    await r.locator('tbody tr').first().click();
    assert.equal(await detail.locator('h3').innerText(), 'ItemSolidFuel');
    assert.deepEqual(await texts(detail.locator('.conditions li')), [
      'Pure: Volatiles',
      'Temp ≥ 950 K',
      'Pressure ≥ 1000 kPa',
    ]);
    assert.deepEqual(consoleErrors, []);
  });

  it('Build list: add by Enter and by chip, edit, remove, clear, with a save opened meanwhile', async () => {
    await openTab('buildlist', '.buildlist .addbar');
    const b = page.locator('.buildlist');
    const addField = b.locator('.addbar .search');
    const footer = async () => texts(b.locator('.totals .stat .mono'));
    assert.equal(await b.locator('.body').innerText(), [
      'Nothing in your build list yet.',
      '',
      'Type an item name above (e.g. "ItemKitSolarPanel"), pick a quantity, hit Add.',
    ].join('\n'));
    assert.deepEqual(await footer(), ['0', '0', '0', '—', '—']);
    assert.equal(await b.locator('.add-btn').isDisabled(), true);

    await addField.fill('ItemKitDeepMiner');
    await addField.press('Enter');
    assert.equal(await addField.inputValue(), '');
    await addField.fill('kitwall');
    assert.deepEqual(await texts(b.locator('.suggestions .chip .mono')), [
      'ItemKitWallIron',
      'ItemKitWall',
      'ItemKitWallArch',
      'ItemKitWallFlat',
      'ItemKitWallGeometry',
      'ItemKitWallPadded',
    ]);
    await b.locator('.add-qty').fill('3');
    await b.locator('.suggestions .chip').nth(1).click();
    assert.equal(await b.locator('.suggestions').count(), 0);
    assert.equal(await b.locator('.add-qty').inputValue(), '1');

    const targets = b.locator('.targets li');
    assert.deepEqual(await texts(targets.locator('.name')), ['ItemKitDeepMiner', 'ItemKitWall']);
    assert.deepEqual(await targets.locator('.qty-input').evaluateAll((els) => els.map((e) => e.value)), ['1', '3']);
    const table = async (sel) =>
      (await b.locator(`${sel} tbody tr`).evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())),
      ));
    assert.deepEqual(await table('.intermediates'), [
      ['▣ ItemKitDeepMiner', '1', '1×', 'Autolathe', '50 Steel, 5 Constantan, 10 Invar, 5 Electrum', '3.0 min', '72.0 kJ'],
      ['▣ ItemKitWall', '3', '3×', 'Autolathe', '1 Steel', '15 s', '1.5 kJ'],
      ['Constantan', '5', '5×', 'Furnace', '0.5 Copper, 0.5 Nickel', '—', '—'],
      ['Electrum', '5', '5×', 'Furnace', '0.5 Silver, 0.5 Gold', '—', '—'],
      ['Invar', '10', '10×', 'Furnace', '0.5 Iron, 0.5 Nickel', '—', '—'],
      ['Steel', '53', '53×', 'Furnace', '0.75 Iron, 0.25 Carbon', '—', '—'],
    ]);
    assert.deepEqual(await table('.raw-section'), [
      ['Carbon', '13.25'],
      ['Copper', '2.5'],
      ['Gold', '2.5'],
      ['Iron', '44.75'],
      ['Nickel', '7.5'],
      ['Silver', '2.5'],
    ]);
    assert.deepEqual(await footer(), ['2', '6', '6', '3.3 min', '73.5 kJ']);

    // Opening a save leaves the tab and its list alone.
    await page.locator('.saves button', { hasText: 'Europa Base' }).click();
    await waitFor(async () => !(await tab('overview').isDisabled()), { what: 'save loaded' });
    assert.equal(await tab('buildlist').getAttribute('class'), 'active');
    assert.deepEqual(await footer(), ['2', '6', '6', '3.3 min', '73.5 kJ']);

    await targets.nth(1).locator('.qty-input').fill('2.7');
    assert.deepEqual((await table('.intermediates'))[1], ['▣ ItemKitWall', '2', '2×', 'Autolathe', '1 Steel', '10 s', '1.0 kJ']);
    assert.deepEqual(await footer(), ['2', '6', '6', '3.2 min', '73.0 kJ']);

    // An existing target grows instead of getting a second row.
    await addField.fill('ItemKitWall');
    await b.locator('.add-qty').fill('');
    await b.locator('.add-btn').click();
    assert.deepEqual(await targets.locator('.qty-input').evaluateAll((els) => els.map((e) => e.value)), ['1', '3']);

    await targets.first().locator('button[title="Remove"]').click();
    assert.deepEqual(await texts(targets.locator('.name')), ['ItemKitWall']);
    assert.deepEqual(await table('.raw-section'), [
      ['Carbon', '0.75'],
      ['Iron', '2.25'],
    ]);
    assert.deepEqual(await footer(), ['1', '2', '2', '15 s', '1.5 kJ']);

    // Only self-consuming recipes make iron ingots: reported, counted as raw.
    await addField.fill('ItemIronIngot');
    await addField.press('Enter');
    assert.equal(await targets.nth(1).locator('.small').innerText(), 'Furnace');
    assert.equal(
      await b.locator('.warn-box').innerText(),
      'No recipe found for: ItemIronIngot\nIf it\'s a structure, try the kit form (e.g. "StructureWall" → "ItemKitWall").',
    );
    assert.deepEqual((await table('.raw-section'))[2], ['ItemIronIngot', '1']);

    await addField.fill('   ');
    assert.equal(await b.locator('.add-btn').isDisabled(), true);
    await addField.press('Enter');
    assert.equal(await targets.count(), 2);

    await b.locator('button', { hasText: 'Clear all' }).click();
    assert.equal(await targets.count(), 0);
    assert.deepEqual(await footer(), ['0', '0', '0', '—', '—']);
    assert.equal(await b.locator('button', { hasText: 'Clear all' }).count(), 0);
    assert.deepEqual(consoleErrors, []);
  });

  it('Ingots: picker groups, Inconel at 1.5 with its Steel component, and quantity 0', async () => {
    await openTab('ingots', '.ingots .picker');
    const v = page.locator('.ingots');
    const groups = await v.locator('.picker').evaluate((el) => {
      const out = [];
      for (const child of el.children) {
        if (child.classList.contains('group-label')) out.push([child.innerText.trim(), []]);
        else out.at(-1)[1].push(`${child.innerText.trim()}|${child.className}`);
      }
      return out;
    });
    const chips = (cls, names) => names.map((n) => `${n}|${cls}`);
    assert.deepEqual(groups, [
      ['BASICS', chips('chip basic', ['Charcoal (coal)', 'Copper', 'Gold', 'Iron', 'Lead', 'Nickel', 'Silicon', 'Silver'])],
      ['ALLOYS', chips('chip', ['Constantan', 'Electrum', 'Invar', 'Solder', 'Steel'])],
      ['SUPER ALLOYS', chips('chip super', ['Astroloy', 'Hastelloy', 'Inconel', 'Stellite', 'Waspaloy'])],
    ]);
    assert.equal(await v.locator('.body').innerText(), 'Select an ingot above to see material requirements.');

    await v.locator('.picker button', { hasText: 'Inconel' }).click();
    await v.locator('.toolbar input').fill('1.5');
    const main = v.locator('.alloy-card:not(.nested)');
    assert.equal(await main.locator('.title').innerText(), 'Inconel × 1.5');
    assert.equal(await main.locator('.fab').innerText(), 'Advanced Furnace');
    const rows = async (card, sel) =>
      card.locator(sel).evaluate((el) => [...el.children].map((c) => c.innerText.trim()));
    assert.deepEqual(await rows(main, '.conditions'), ['Temperature', '≥ 600 K (≥ 326.9 °C)', 'Pressure', '23500–24000 kPa']);
    assert.deepEqual(await rows(main, '.ing-list'), ['3\nGold\nore / raw', '1.5\nNickel\nore / raw', '1.5\nSteel\nalloy']);

    assert.equal(
      await v.locator('.components > p').innerText(),
      'These intermediates are crafted separately — ingredients below are scaled for 1.5 Inconel.',
    );
    const steel = v.locator('.alloy-card.nested');
    assert.equal(await steel.count(), 1);
    assert.equal(await steel.locator('.title').innerText(), 'Steel × 1.5');
    assert.equal(await steel.locator('.fab').innerText(), 'Furnace');
    assert.deepEqual(await rows(steel, '.conditions'), ['Temperature', '≥ 900 K (≥ 626.9 °C)', 'Pressure', '≥ 1000 kPa']);
    assert.deepEqual(await rows(steel, '.ing-list'), ['1.125\nIron\nore / raw', '0.375\nCarbon\nore / raw']);
    assert.deepEqual(await texts(v.locator('.raw-section tbody tr')), [
      'Carbon\t0.375',
      'Gold\t3',
      'Iron\t1.125',
      'Nickel\t1.5',
    ]);

    await v.locator('.toolbar input').fill('0');
    assert.equal((await v.locator('.body').innerText()).trim(), '');
    await v.locator('.toolbar input').fill('');
    assert.equal((await v.locator('.body').innerText()).trim(), '');

    await v.locator('.toolbar input').fill('1');
    await v.locator('.picker button', { hasText: 'Charcoal (coal)' }).click();
    assert.equal(await main.locator('.title').innerText(), 'Charcoal × 1');
    assert.deepEqual(await rows(main, '.conditions'), ['Temperature', '≥ 580 K (≥ 306.9 °C)', 'Pressure', '≥ 100 kPa']);
    assert.equal(await v.locator('.components').count(), 0);
    assert.deepEqual(await texts(v.locator('.raw-section tbody tr')), ['Biomass\t1']);
    assert.deepEqual(consoleErrors, []);
  });
});

// The Build list's tables at the window's smallest size, with scrollbars drawn as a screen
// draws them, on the game's recipes and a kit of 600 parts (each made of its own ore).
describe('the Build list tables on the game files', { skip }, () => {
  const outputs = [
    ...new Set(
      fs
        .readdirSync(DATA)
        .filter((f) => f.endsWith('.xml') && f !== 'mineables.xml')
        .map((f) => fs.readFileSync(path.join(DATA, f), 'utf8').replace(/<!--[\s\S]*?-->/g, ''))
        .flatMap((xml) => [...xml.matchAll(/<PrefabName>([^<]+)<\/PrefabName>/g)].map((m) => m[1])),
    ),
  ];

  before(async () => {
    browser = await launchBrowser({ scrollbars: true });
    bridge = await startBridge({ homeArgs: ['--recipes-from', DATA, '--long-kit', '600'] });
  });
  after(async () => {
    await bridge?.close();
    await browser?.close();
  });
  beforeEach(async () => {
    page = await browser.context.newPage();
    consoleErrors = pageErrors(page);
    await page.setViewportSize({ width: 900, height: 600 });
  });
  afterEach(async () => {
    await page?.close();
  });

  async function addTargets(names) {
    await page.goto(bridge.url);
    await page.locator('.saves button').first().waitFor();
    await tab('buildlist').click();
    const field = page.locator('.buildlist .addbar .search');
    for (const name of names) {
      await field.fill(name);
      await field.press('Enter');
    }
    await waitFor(async () => (await page.locator('.buildlist .targets li').count()) === names.length, { what: 'the targets' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  it('every recipe as a target: each cell whole but Ingredients cut at 320 px, the body scrolling sideways with its scrollbar', async () => {
    assert.ok(outputs.length > 80, `only ${outputs.length} outputs in ${DATA}`);
    await addTargets(outputs);
    const got = await page.evaluate(cutCells, { cap: 320 });
    assert.deepEqual(got.problems, []);
    assert.ok(got.rows > outputs.length, `only ${got.rows} rows read`);
    assert.ok(got.overflows, 'the intermediates fit the body at 900×600: nothing to scroll sideways to');
    assert.ok(got.bar >= 4, `the body scrolls sideways, but its scrollbar takes ${got.bar} px`);
    assert.ok((await page.evaluate(lastColumnPast)) <= 0.5, 'Energy cannot be scrolled into sight');
    assert.deepEqual(consoleErrors, []);
  });

  it('a kit of 600 parts: the columns keep their widths wherever the body is scrolled', async () => {
    await addTargets(['ItemKitLongList']);
    const seen = [];
    for (const share of [0, 0.1, 0.5, 1]) {
      await page.evaluate(scrollBody, share);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      seen.push([share, await page.evaluate(headerWidths)]);
    }
    for (const [share, widths] of seen.slice(1)) assert.deepEqual(widths, seen[0][1], `scrolled to ${share} of the list`);
    assert.equal(seen[0][1].intermediates.length, 7);
    // The kit's own ingredients, 600 of them, are cut at the cap; its parts' are whole.
    const got = await page.evaluate(cutCells, { cap: 320 });
    assert.deepEqual(got.problems, []);
    assert.equal(got.cut, 1);
    assert.ok(got.bar >= 4, `the body scrolls sideways, but its scrollbar takes ${got.bar} px`);
    assert.deepEqual(consoleErrors, []);
  });
});
