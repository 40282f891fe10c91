// The long lists of the Things (table and tree), Atmospheres and Recipes tabs in
// Chromium, in each of the test fonts and at the window's two sizes: wherever a list is
// scrolled, rows cover the part of it in view, every row of a windowed list is the
// height its window reckons with, and the last row is there at its end.

import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, pageErrors, waitFor, rowCoverage } from './harness.mjs';
import { FONTS, forceFont, recordWindowErrors } from './fonts.mjs';
import { ROW_HEIGHT } from '../../src/lib/table.js';

const COUNT = 1500;
const pad = (i) => String(i).padStart(4, '0');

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
  server = await startServer({ ...defaultHandlers(), cmd_load_world_detail: () => detail, cmd_load_recipes: () => recipes });
  page = await browser.context.newPage();
  errors = pageErrors(page);
  windowErrors = await recordWindowErrors(page);
});
afterEach(async () => {
  await page.close();
  await server.close();
});

// Every tenth thing holds the one after it, so the tree has containers beside leaves;
// every thing has a name and a position, so each cell of a row holds text.
const things = Array.from({ length: COUNT }, (_, i) => ({
  reference_id: String(1000 + i),
  prefab: `ItemLongListPart${pad(i)}`,
  custom_name: `Part ${i}`,
  xsi_type: i % 3 === 0 ? 'StackableSaveData' : 'DynamicThingSaveData',
  quantity: String(i % 50),
  parent_reference_id: i % 10 === 1 ? String(999 + i) : '0',
  parent_slot_id: i % 10 === 1 ? '0' : '',
  pipe_network_id: '',
  position: [i * 1.5, -2.25, 300 - i],
  power_stored: null,
  health_current: null,
}));

// Sorted by total moles, most first: the first atmosphere first, the last one last.
const atmospheres = Array.from({ length: COUNT }, (_, i) => ({
  reference_id: String(5000 + i),
  volume: 8000,
  energy: 1e6,
  position: [i, 1, -i],
  network_reference_id: '0',
  thing_reference_id: i % 2 === 0 ? String(1000 + i) : '0',
  gases: [
    ['Oxygen', COUNT - i],
    ['Nitrogen', 2 * (COUNT - i)],
  ],
}));

const detail = {
  humans: [],
  things,
  chips: [],
  atmospheres,
  rooms: [],
  planetary: null,
  thing_type_counts: [
    ['DynamicThingSaveData', COUNT - COUNT / 3],
    ['StackableSaveData', COUNT / 3],
  ],
};

const recipes = Array.from({ length: COUNT }, (_, i) => ({
  id: i,
  fabricator: i % 2 ? 'Autolathe' : 'Electronics Printer',
  output: `ItemKitLongList${pad(i)}`,
  ingredients: [
    { name: 'Iron', quantity: 2 },
    { name: `ItemPart${pad(i)}`, quantity: 0.5 },
  ],
  time: 10 + i,
  energy: 1000 * i,
  conditions: [],
  produces_kit: i % 4 === 0,
}));

// Each list: its tab, its scrolling box, its rows and the box they stand in, a text of
// its last row, and for a windowed list, the height of each of its rows.
const LISTS = [
  {
    name: 'Things table',
    tab: 'things',
    scroll: '.things .scroll-area',
    box: '.things .list-table tbody',
    row: 'tr:not(.spacer)',
    last: `${1000 + COUNT - 1}`,
    rowHeight: ROW_HEIGHT,
  },
  {
    name: 'Things tree',
    tab: 'things',
    mode: 'Tree',
    scroll: '.things .scroll-area.tree',
    box: '.things .scroll-area.tree',
    row: '.node',
    // Containers first, then the other roots in prefab order.
    last: `#${1000 + COUNT - 1}`,
    rowHeight: ROW_HEIGHT,
  },
  {
    name: 'Atmospheres',
    tab: 'atmospheres',
    scroll: '.atmospheres .scroll-area',
    box: '.atmospheres .list-table tbody',
    row: 'tr:not(.spacer)',
    last: `${5000 + COUNT - 1}`,
    rowHeight: ROW_HEIGHT,
  },
  {
    name: 'Recipes',
    tab: 'recipes',
    scroll: '.recipes .table-wrap',
    box: '.recipes tbody',
    row: 'tr',
    last: `ItemKitLongList${pad(COUNT - 1)}`,
  },
];

const SIZES = [
  [1280, 800],
  [900, 600],
];

function scrollTo([scroll, share]) {
  const sc = document.querySelector(scroll);
  sc.scrollTop = share * (sc.scrollHeight - sc.clientHeight);
}

const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

describe('long lists in every test font', () => {
  for (const font of FONTS) {
    for (const [width, height] of SIZES) {
      for (const list of LISTS) {
        it(`${list.name} of ${COUNT} rows in ${font.sans} at ${width}x${height}: rows wherever it is scrolled`, async () => {
          await page.setViewportSize({ width, height });
          await page.goto(server.url);
          await forceFont(page, font);
          await page.locator('.saves button', { hasText: 'Mars Base' }).click();
          await page.locator('.overview').waitFor();
          await page.locator(`.tabs button[data-tab="${list.tab}"]`).click();
          if (list.mode) await page.locator('.things .seg button', { hasText: list.mode }).click();
          await page.locator(`${list.box} ${list.row}`).first().waitFor();
          await settled();
          for (const [place, share] of [
            ['start', 0],
            ['middle', 0.5],
            ['end', 1],
          ]) {
            await page.evaluate(scrollTo, [list.scroll, share]);
            await settled();
            const c = await page.evaluate(rowCoverage, list);
            assert.ok(c.visible > 100, `scrolled to the ${place}: only ${c.visible.toFixed(0)} px of rows in view`);
            assert.ok(c.drawn >= c.visible - 1, `scrolled to the ${place}: rows cover ${c.drawn.toFixed(0)} of ${c.visible.toFixed(0)} px in view`);
            // A row taller than the window reckons covers the view too, yet pushes the
            // rows after it out of their places.
            if (list.rowHeight) assert.deepEqual(c.heights, [list.rowHeight], `scrolled to the ${place}: rows of ${c.heights.join(', ')} px`);
          }
          await waitFor(async () => (await page.evaluate(rowCoverage, list)).last.includes(list.last), { what: `the last row ${list.last}` });
          assert.deepEqual(errors, []);
          assert.deepEqual(await windowErrors(), []);
        });
      }
    }
  }
});

// The column meter lays texts out in its table's hidden probe and takes its blocks out
// again once it has read them. Left behind, they pile up one span per text measured:
// thousands in the page for a long list, and more with each new text. After a list
// opens, after a search and after a re-sort (the Build list: after each target added),
// every probe holds only its own texts, one per column (and the kit mark), and the page
// stays at hundreds of elements besides its tables' rows.
describe('the column meter leaves nothing behind', () => {
  /** Of each probe in the page, what is in it beyond its own spans; and the page's elements outside table rows. */
  const probeState = () =>
    page.evaluate(() => {
      const own = (el) => el.parentElement?.classList.contains('list-probe') || (el.classList.contains('kit') && el.parentElement?.classList.contains('kit-lead'));
      const probes = [...document.querySelectorAll('.list-probe')];
      return {
        probes: probes.length,
        strays: probes.map((p) => [...p.querySelectorAll('*')].filter((el) => !(el.tagName === 'SPAN' && own(el))).length),
        // The Recipes table draws all its rows: its rows are left out of the count.
        elements: [...document.getElementsByTagName('*')].filter((el) => !el.closest('tbody')).length,
      };
    });
  // Far above what the page holds with its lists open (a few hundred elements), far below
  // what one column's strays alone would add.
  const ELEMENTS = 1500;

  async function checkProbes(where) {
    await settled();
    const s = await probeState();
    assert.ok(s.probes > 0, `${where}: no probe in the page`);
    assert.deepEqual(s.strays, s.strays.map(() => 0), `${where}: elements left in the probes: ${s.strays.join(', ')}`);
    assert.ok(s.elements < ELEMENTS, `${where}: ${s.elements} elements in the page besides its tables' rows`);
    return s;
  }

  for (const list of [
    { tab: 'things', root: '.things', search: 'Part 14', head: 'Ref' },
    { tab: 'atmospheres', root: '.atmospheres', search: '51', head: 'Ref' },
    { tab: 'recipes', root: '.recipes', search: 'LongList01', head: 'Output' },
  ]) {
    it(`in the ${list.tab} table`, async () => {
      await page.goto(server.url);
      await page.locator('.saves button', { hasText: 'Mars Base' }).click();
      await page.locator('.overview').waitFor();
      await page.locator(`.tabs button[data-tab="${list.tab}"]`).click();
      await page.locator(`${list.root} tbody tr:not(.spacer)`).first().waitFor();
      await checkProbes(`${list.tab} opened`);
      await page.locator(`${list.root} .search`).fill(list.search);
      await checkProbes(`${list.tab} searched for "${list.search}"`);
      await page.locator(`${list.root} .search`).fill('');
      await page.locator(`${list.root} thead th`, { hasText: list.head }).first().click();
      await checkProbes(`${list.tab} sorted by ${list.head}`);
      // Scrolled to its end, the table draws rows of texts that were not in view before.
      await page.evaluate(scrollTo, [list.tab === 'recipes' ? '.recipes .table-wrap' : `${list.root} .scroll-area`, 1]);
      await checkProbes(`${list.tab} scrolled to its end`);
      assert.deepEqual(errors, []);
    });
  }

  it('in the Build list', async () => {
    await page.goto(server.url);
    await page.locator('.tabs button[data-tab="buildlist"]').click();
    const field = page.locator('.buildlist .addbar .search');
    for (const n of ['0004', '0008', '0012']) {
      await field.fill(`ItemKitLongList${n}`);
      await field.press('Enter');
      await page.locator('.buildlist .targets li', { hasText: `ItemKitLongList${n}` }).waitFor();
      await checkProbes(`the Build list with ItemKitLongList${n}`);
    }
    await field.fill('LongList');
    await page.locator('.buildlist .suggestions').waitFor();
    await checkProbes('the Build list suggesting');
    assert.deepEqual(errors, []);
  });
});
