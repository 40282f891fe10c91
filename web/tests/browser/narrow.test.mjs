// The page on small pages: at the window's smallest size, 900×600, and on a page smaller
// than that (a screen too small for the desktop's text scaling, where the window cannot
// grow with the zoom), with scrollbars drawn as a screen draws them. Every tab can be
// brought into sight, and a tab bar that scrolls shows its scrollbar. From 900 px on, a
// click on a row of Things, Atmospheres or Recipes shows its detail pane whole beside
// the table, which takes the room left and scrolls sideways by itself; on a smaller
// page the pane gives way, and the tab scrolls sideways to the table's first columns.
// The Ores map keeps a usable size.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, pageErrors, listThings } from './harness.mjs';
import { FONTS, forceFont } from './fonts.mjs';

const long = (i) => `StructureCompositeCladdingRoundedCornerInner${i % 7}`;
const things = listThings(40, long, (i) => `Named thing number ${i} of the base`);
const atmospheres = things.map((t, i) => ({
  reference_id: String(5000 + i),
  volume: 8000,
  energy: 1e6,
  position: [i, 1, -i],
  network_reference_id: '0',
  thing_reference_id: t.reference_id,
  gases: [['Oxygen', 10 + i]],
}));
const recipes = Array.from({ length: 30 }, (_, i) => ({
  id: i + 1,
  fabricator: i % 2 ? 'Advanced Furnace' : 'Autolathe',
  output: `ItemKitStructureCombustionCentrifuge${i}`,
  ingredients: [
    { name: 'Iron', quantity: 5 },
    { name: 'Gold', quantity: 0.5 },
  ],
  time: 30 + i,
  energy: 5000 * i,
  conditions: [],
  produces_kit: i % 3 === 0,
}));
const detail = { humans: [], things, chips: [], atmospheres, rooms: [], planetary: null, thing_type_counts: [['AdvAirlockControlSaveData', 40]] };

// Runs in the page: a box's sideways scrollbar, in px of room it takes (0 for none).
function sidewaysBar(sel) {
  const el = document.querySelector(sel);
  return { overflows: el.scrollWidth > el.clientWidth + 1, bar: el.offsetHeight - el.clientHeight };
}

// Runs in the page: the table's width and its first columns' (as many as it needs to be
// of use), and where the last of them ends.
function firstColumns({ root, area, least }) {
  const box = document.querySelector(`${root} ${area}`);
  const heads = [...box.querySelectorAll('thead th')].slice(0, least);
  return {
    width: box.clientWidth,
    need: heads.reduce((s, th) => s + th.getBoundingClientRect().width, 0),
    lastEnds: heads[least - 1].getBoundingClientRect().right,
    pageWidth: window.innerWidth,
  };
}

/**
 * Runs in the page: the detail pane beside the table under `root`, and whether anything
 * around it scrolls sideways (the tab, and every box between the pane and the page).
 */
function paneInSight({ root, area }) {
  const pane = document.querySelector(`${root} .detail`);
  const table = document.querySelector(`${root} ${area}`);
  const r = pane.getBoundingClientRect();
  const scrolled = [];
  for (let a = pane.parentElement; a; a = a.parentElement) {
    if (a.scrollWidth > a.clientWidth + 1 && getComputedStyle(a).overflowX !== 'visible') scrolled.push(a.className || a.tagName);
  }
  return {
    left: r.left,
    right: r.right,
    width: r.width,
    pageWidth: window.innerWidth,
    filled: pane.querySelector('h3') !== null,
    scrolled,
    tableWidth: table.getBoundingClientRect().width,
    tableOverflows: table.scrollWidth > table.clientWidth + 1,
    tableBar: table.offsetHeight - table.clientHeight,
  };
}

// least: the columns a table keeps in sight where its pane gives way (a recipe's output
// and machine tell it from the others; its ingredients may stand at 320 px).
const TABLES = [
  { tab: 'things', root: '.things', area: '.scroll-area', least: 3 },
  { tab: 'atmospheres', root: '.atmospheres', area: '.scroll-area', least: 3 },
  { tab: 'recipes', root: '.recipes', area: '.table-wrap', least: 2 },
];

describe('small pages', () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser({ scrollbars: true });
    server = await startServer({ ...defaultHandlers(), cmd_load_world_detail: () => detail, cmd_load_recipes: () => recipes });
  });
  after(async () => {
    await server.close();
    await browser.close();
  });

  // The window's smallest page holds the ten tabs in one row that does not scroll, in a
  // wide font as in a narrow one, with an edit pending (its mark) and none.
  for (const font of FONTS) {
    it(`at 900x600 in ${font.sans}: the ten tabs whole in one row`, async () => {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 900, height: 600 });
      await page.goto(server.url);
      await forceFont(page, font);
      await page.locator('.saves button', { hasText: 'Mars Base' }).click();
      await page.locator('.overview').waitFor();
      const tabs = () =>
        page.evaluate(() => {
          const strip = document.querySelector('.tab-strip');
          const s = strip.getBoundingClientRect();
          const cut = [...strip.querySelectorAll('button')].filter((b) => {
            const r = b.getBoundingClientRect();
            return r.left < s.left - 0.5 || r.right > s.right + 0.5 || r.top < s.top - 0.5 || r.bottom > s.bottom + 0.5;
          });
          return { need: strip.scrollWidth, room: strip.clientWidth, cut: cut.map((b) => b.dataset.tab) };
        });
      for (const when of ['nothing pending', 'an edit pending']) {
        if (when === 'an edit pending') await page.locator('button[title="+1 day"]').click();
        const got = await tabs();
        assert.ok(got.need <= got.room, `${when}: the tabs need ${got.need} px of ${got.room}`);
        assert.deepEqual(got.cut, [], `${when}: tabs out of sight`);
      }
      await page.close();
    });
  }

  for (const [width, height] of [
    [1280, 800],
    [900, 600],
    [640, 420],
  ]) {
    it(`at ${width}x${height}: every tab in reach, the detail panes or the tables' first columns in sight, the map usable`, async () => {
      const page = await browser.context.newPage();
      const errors = pageErrors(page);
      await page.setViewportSize({ width, height });
      await page.goto(server.url);
      await page.locator('.saves button', { hasText: 'Mars Base' }).click();
      await page.locator('.overview').waitFor();

      const strip = await page.evaluate(sidewaysBar, '.tab-strip');
      if (strip.overflows) assert.ok(strip.bar >= 4, `the tabs go on out of sight with no scrollbar (${strip.bar} px)`);
      for (const id of ['overview', 'terrain', 'batteries', 'ingots', 'players', 'chips', 'atmospheres', 'things', 'recipes', 'buildlist']) {
        const tab = page.locator(`.tabs [data-tab="${id}"]`);
        await tab.evaluate((b) => b.scrollIntoView({ block: 'nearest', inline: 'nearest' }));
        const seen = await tab.evaluate((b) => {
          const r = b.getBoundingClientRect();
          const s = b.closest('.tab-strip').getBoundingClientRect();
          return Math.min(r.right, s.right, window.innerWidth) - Math.max(r.left, s.left) >= r.width - 0.5;
        });
        assert.ok(seen, `the tab ${id} cannot be brought into sight whole`);
      }

      for (const t of TABLES) {
        await page.locator(`.tabs [data-tab="${t.tab}"]`).click();
        const first = page.locator(`${t.root} ${t.area} tbody tr:not(.spacer)`).first();
        await first.waitFor();
        const where = `${t.tab} at ${width}x${height}`;
        if (width >= 900) {
          // Clicked where a player would, near its left end: the click itself scrolls nothing.
          const b = await first.boundingBox();
          await page.mouse.click(b.x + 20, b.y + b.height / 2);
          await page.locator(`${t.root} .detail h3`).waitFor();
          const got = await page.evaluate(paneInSight, t);
          assert.ok(got.left >= -0.5 && got.right <= got.pageWidth + 0.5, `${where}: the pane (${got.left}–${got.right}) is not whole in the page`);
          assert.ok(got.width >= 300, `${where}: the pane is ${got.width} px wide`);
          assert.deepEqual(got.scrolled, [], `${where}: boxes around the pane scroll sideways`);
          assert.ok(got.tableWidth >= 200, `${where}: the table has ${got.tableWidth} px`);
          assert.ok(got.tableOverflows, `${where}: the table fits its area, so this page shows nothing of its sideways scrolling`);
          assert.ok(got.tableBar >= 6, `${where}: the table goes on to the right, but its scrollbar takes ${got.tableBar} px`);
        } else {
          const got = await page.evaluate(firstColumns, t);
          assert.ok(got.width >= got.need - 0.5, `${where}: the table is ${got.width} px wide, its first ${t.least} columns ${Math.round(got.need)} px`);
          // Out of sight on a page this small, it is in reach: the tab scrolls sideways.
          const view = await page.evaluate(sidewaysBar, '.view');
          if (got.lastEnds > got.pageWidth + 0.5) assert.ok(view.overflows && view.bar >= 4, `${where}: the table goes on out of sight and the tab does not scroll to it`);
        }
      }

      await page.locator('.tabs [data-tab="terrain"]').click();
      await page.locator('.ores .map-stage').waitFor();
      const map = await page.locator('.ores .map-stage').evaluate((el) => el.getBoundingClientRect().width);
      assert.ok(map >= 320, `the map is ${map} px wide at ${width}x${height}`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
