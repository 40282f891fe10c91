// The Build list's long tables in Chromium: only the rows near the view are in the page,
// and wherever the body is scrolled, every part of a table in view shows rows, each of
// them the height the tables' windows reckon with, and every column keeps its width, in
// each of the test fonts. At the window's smallest size, with scrollbars drawn, every
// cell shows its whole text but for ingredients cut at their cap, and a table wider than
// the body makes it scroll sideways with its scrollbar in sight.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, pageErrors, waitFor, rowCoverage } from './harness.mjs';
import { FONTS, forceFont, recordWindowErrors } from './fonts.mjs';
import { ROW_HEIGHT } from '../../src/lib/table.js';
import { cutCells, headerWidths, lastColumnPast } from './buildlist-checks.mjs';

let browser;
let server;
let page;
let errors;
let windowErrors;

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
  windowErrors = await recordWindowErrors(page);
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const pad = (i) => String(i).padStart(4, '0');

/** A kit of `parts` parts, each made of its own ore: as many intermediates (and one) as raw rows. */
function longKit(parts) {
  const recipes = [
    {
      id: 0,
      fabricator: 'Autolathe',
      output: 'ItemKitLongList',
      ingredients: Array.from({ length: parts }, (_, i) => ({ name: `ItemPart${pad(i)}`, quantity: 1 })),
      time: 10,
      energy: 1000,
      conditions: [],
      produces_kit: true,
    },
  ];
  for (let i = 0; i < parts; i++) {
    recipes.push({
      id: i + 1,
      fabricator: 'Electronics Printer',
      output: `ItemPart${pad(i)}`,
      ingredients: [{ name: `Ore${pad(i)}`, quantity: 2 }],
      time: 1,
      energy: 10,
      conditions: [],
      produces_kit: false,
    });
  }
  return recipes;
}

// Runs in the page: scrolls the body so that the given share of a table's body has
// passed the top of the view (0: its first row at the top; 1: its last row at the bottom).
function scrollTable([sel, share]) {
  const body = document.querySelector('.buildlist .body');
  const t = document.querySelector(sel).getBoundingClientRect();
  const b = body.getBoundingClientRect();
  const start = t.top - b.top - body.clientTop + body.scrollTop;
  body.scrollTop = start + share * Math.max(0, t.height - body.clientHeight);
}

const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const TABLES = [
  ['intermediates', '.buildlist table.intermediates tbody'],
  ['raw materials', '.buildlist .raw-section tbody'],
];
const PLACES = [
  ['start', 0],
  ['middle', 0.5],
  ['end', 1],
];

describe('long build lists', () => {
  for (const font of FONTS) {
    for (const parts of [250, 600, 1500]) {
      it(`in ${font.sans}, a kit of ${parts} parts: rows fill every table in view, scrolled anywhere in either table`, async () => {
        server.handlers.cmd_load_recipes = () => longKit(parts);
        await page.goto(server.url);
        await forceFont(page, font);
        await page.locator('.tabs button[data-tab="buildlist"]').click();
        const field = page.locator('.buildlist .addbar .search');
        await field.fill('ItemKitLongList');
        await field.press('Enter');
        await page.locator('.buildlist .raw-section').waitFor();
        assert.equal(await page.locator('.buildlist .totals .stat .mono').nth(2).innerText(), String(parts));
        await settled();
        // The first Add of a long list: the tables are cut down to the rows near the view.
        const raw = page.locator('.buildlist .raw-section tbody tr:not(.spacer)');
        assert.ok((await raw.count()) < parts, `all ${parts} raw rows are in the page`);
        // The widths of the whole list, whichever of its rows are drawn.
        const widths = await page.evaluate(headerWidths);

        for (const [table, tbody] of TABLES) {
          for (const [place, share] of PLACES) {
            await page.evaluate(scrollTable, [tbody, share]);
            await settled();
            for (const [other, sel] of TABLES) {
              const c = await page.evaluate(rowCoverage, { scroll: '.buildlist .body', box: sel });
              assert.ok(
                c.drawn >= c.visible - 1,
                `scrolled to the ${place} of the ${table}: rows cover ${c.drawn.toFixed(0)} of the ${c.visible.toFixed(0)} px of the ${other} in view`,
              );
              // A table out of view may have no rows in the page.
              assert.ok(c.heights.every((h) => h === ROW_HEIGHT), `scrolled to the ${place} of the ${table}: rows of the ${other} of ${c.heights.join(', ')} px`);
            }
            assert.deepEqual(await page.evaluate(headerWidths), widths, `scrolled to the ${place} of the ${table}: the columns moved`);
          }
        }
        // Scrolled to its end, the raw table shows its last material.
        await waitFor(async () => (await raw.last().innerText()).startsWith(`Ore${pad(parts - 1)}`), { what: 'the last raw row' });
        assert.deepEqual(errors, []);
        // Measures that feed back into what they measure end in a ResizeObserver loop.
        assert.deepEqual(await windowErrors(), []);
      });
    }
  }
});

// Kits of long names and long ingredient lists: the first kit's ingredients are wider than
// their cap, the others' are not.
function kits() {
  const metals = ['Iron', 'Copper', 'Gold', 'Silver', 'Lead', 'Nickel', 'Steel', 'Solder', 'Electrum', 'Invar', 'Constantan', 'Carbon'];
  const kit = (id, output, ingredients) => ({
    id,
    fabricator: 'Electronics Printer',
    output,
    ingredients: ingredients.map(([name, quantity]) => ({ name, quantity })),
    time: 40 * id,
    energy: 2500 * id,
    conditions: [],
    produces_kit: true,
  });
  const alloy = (id, output, ingredients) => ({ ...kit(id, output, ingredients), fabricator: 'Advanced Furnace', produces_kit: false });
  return [
    kit(1, 'ItemKitStructureCombustionCentrifugeMkII', metals.map((m, i) => [m, i % 3])),
    kit(2, 'ItemKitHydraulicPipeBender', [['Steel', 50], ['Hastelloy', 10], ['Astroloy', 5], ['Electrum', 5]]),
    kit(3, 'ItemKitRocketManufactory', [['Iron', 20], ['Copper', 10], ['Gold', 2]]),
    alloy(4, 'ItemHastelloyIngot', [['Silver', 0.5], ['Cobalt', 0.25], ['Nickel', 0.25]]),
    alloy(5, 'ItemAstroloyIngot', [['Steel', 0.5], ['Copper', 0.25], ['Cobalt', 0.25]]),
  ];
}

describe('the Build list at the smallest window', () => {
  let scrollbarBrowser;
  before(async () => {
    scrollbarBrowser = await launchBrowser({ scrollbars: true });
  });
  after(async () => {
    await scrollbarBrowser.close();
  });

  for (const font of FONTS) {
    it(`in ${font.sans}: each cell whole but ingredients cut at 320 px, the body scrolling sideways with its scrollbar`, async () => {
      server.handlers.cmd_load_recipes = () => kits();
      const p = await scrollbarBrowser.context.newPage();
      const errs = pageErrors(p);
      await p.setViewportSize({ width: 900, height: 600 });
      await p.goto(server.url);
      await forceFont(p, font);
      await p.locator('.tabs button[data-tab="buildlist"]').click();
      const field = p.locator('.buildlist .addbar .search');
      for (const name of ['ItemKitStructureCombustionCentrifugeMkII', 'ItemKitHydraulicPipeBender', 'ItemKitRocketManufactory']) {
        await field.fill(name);
        await field.press('Enter');
      }
      await p.locator('.buildlist table.intermediates tbody tr:not(.spacer)').nth(4).waitFor();
      const got = await p.evaluate(cutCells, { cap: 320 });
      assert.deepEqual(got.problems, []);
      assert.equal(got.cut, 1, 'the long ingredient list is not cut');
      assert.ok(got.overflows, 'the intermediates fit the body: nothing to scroll sideways to');
      assert.ok(got.bar >= 4, `the body scrolls sideways, but its scrollbar takes ${got.bar} px`);
      assert.ok((await p.evaluate(lastColumnPast)) <= 0.5, 'Energy cannot be scrolled into sight');
      assert.deepEqual(errs, []);
      await p.close();
    });
  }
});
