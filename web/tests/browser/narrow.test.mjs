// The page on small pages: at the window's smallest size, 900×600, and on a page smaller
// than that (a screen too small for the desktop's text scaling, where the window cannot
// grow with the zoom), with scrollbars drawn as a screen draws them. Every tab can be
// brought into sight, and a tab bar that scrolls shows its scrollbar; the Things,
// Atmospheres and Recipes tables are at least as wide as their first three columns (in
// sight at 900×600; where the page is smaller, the tab scrolls sideways to them, and
// shows its scrollbar); the Ores map keeps a usable size.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, defaultHandlers, pageErrors } from './harness.mjs';

const long = (i) => `StructureCompositeCladdingRoundedCornerInner${i % 7}`;
const things = Array.from({ length: 40 }, (_, i) => ({
  reference_id: String(1000 + i),
  prefab: long(i),
  custom_name: i % 3 ? `Named thing number ${i} of the base` : '',
  xsi_type: 'AdvAirlockControlSaveData',
  quantity: String(i),
  parent_reference_id: '0',
  parent_slot_id: '',
  pipe_network_id: '',
  position: [i * 101.5, -2.25, 300 - i],
  power_stored: null,
  health_current: null,
}));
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

// Runs in the page: the table's width and its first three columns', and where the third ends.
function firstColumns({ root, area }) {
  const box = document.querySelector(`${root} ${area}`);
  const heads = [...box.querySelectorAll('thead th')].slice(0, 3);
  return {
    width: box.clientWidth,
    need: heads.reduce((s, th) => s + th.getBoundingClientRect().width, 0),
    thirdEnds: heads[2].getBoundingClientRect().right,
    pageWidth: window.innerWidth,
  };
}

const TABLES = [
  { tab: 'things', root: '.things', area: '.scroll-area' },
  { tab: 'atmospheres', root: '.atmospheres', area: '.scroll-area' },
  { tab: 'recipes', root: '.recipes', area: '.table-wrap' },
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

  for (const [width, height] of [
    [900, 600],
    [640, 420],
  ]) {
    it(`at ${width}x${height}: every tab in reach, the tables' first columns whole, the map usable`, async () => {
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
        await page.locator(`${t.root} ${t.area} tbody tr`).first().waitFor();
        const got = await page.evaluate(firstColumns, t);
        const where = `${t.tab} at ${width}x${height}`;
        assert.ok(got.width >= got.need - 0.5, `${where}: the table is ${got.width} px wide, its first three columns ${Math.round(got.need)} px`);
        if (width >= 900) {
          assert.ok(got.thirdEnds <= got.pageWidth + 0.5, `${where}: the third column ends out of sight at ${Math.round(got.thirdEnds)} px`);
        } else {
          // Out of sight on a page this small, it is in reach: the tab scrolls sideways.
          const view = await page.evaluate(sidewaysBar, '.view');
          if (got.thirdEnds > got.pageWidth + 0.5) assert.ok(view.overflows && view.bar >= 4, `${where}: the table goes on out of sight and the tab does not scroll to it`);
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
