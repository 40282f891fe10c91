// The Things and Atmospheres tables on the three real saves of ../shared/realdata, and the
// Recipes table on the game's recipe files, in each
// of the test fonts, at the window's default size: every cell of every row (the table is
// scrolled through, so every row is drawn once) shows its whole text, but for a Name or a
// Belongs to cut at its cap, or an ingredient list at 320 px or more, with the whole text as
// its tooltip; and where a table is wider
// than its area, its sideways scrollbar takes room of its own, so it is there to be seen
// without hovering.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, pageErrors } from '../browser/harness.mjs';
import { FONTS, forceFont } from '../browser/fonts.mjs';
import { startBridge } from './bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REALDATA = process.env.VELMORA_REALDATA || path.resolve(here, '../../../../shared/realdata');
const SAVES = ['mars', 'europa', 'vulcan'];
const dirOf = (s) => path.join(REALDATA, 'saves', s);
const missing = SAVES.filter((s) => !fs.existsSync(path.join(dirOf(s), 'world.xml')));
const skip = missing.length ? `real saves missing under ${path.join(REALDATA, 'saves')}: ${missing.join(', ')} (set VELMORA_REALDATA)` : false;
const nameOf = (s) => `Real ${s}`;

// Runs in the page: the cells of the table under `sel` that do not show their whole text,
// scrolling the table from top to bottom; `caps` gives the columns (by header) whose text
// may be cut, at that width.
async function cutCells({ sel, area: areaSel, caps }) {
  const area = document.querySelector(`${sel} ${areaSel}`);
  const table = area.querySelector('table');
  const heads = [...table.querySelectorAll('thead th')].map((th) => th.textContent.replace(/ [▲▼]$/, ''));
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const problems = [];
  let rows = 0;
  for (let top = 0; ; top += area.clientHeight) {
    area.scrollTop = top;
    await frame();
    for (const tr of table.querySelectorAll('tbody tr:not(.spacer)')) {
      rows++;
      tr.querySelectorAll('td').forEach((td, i) => {
        // The ingredients are cut inside their cell, where they run past their cap.
        const inner = heads[i] === 'Ingredients' ? td.firstElementChild : td;
        if (inner.scrollWidth <= inner.clientWidth) return;
        const cap = caps[heads[i]];
        const s = getComputedStyle(td);
        const room = td.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        // Cut at its cap; the ingredients, whose column takes the room left, at their cap or past it.
        const atCap = inner === td ? Math.abs(room - cap) <= 1.5 : room >= cap - 1.5;
        if (cap !== undefined && atCap && td.title === td.textContent) return;
        problems.push(`${heads[i]} "${td.textContent}" (${td.scrollWidth} px in ${td.clientWidth})`);
      });
    }
    if (top + area.clientHeight >= area.scrollHeight) break;
  }
  area.scrollTop = 0;
  return {
    problems: [...new Set(problems)],
    rows,
    overflows: area.scrollWidth > area.clientWidth,
    scrollbar: area.offsetHeight - area.clientHeight,
  };
}

const TABLES = [
  { tab: 'things', sel: '.things', area: '.scroll-area', caps: { Name: 220 } },
  { tab: 'atmospheres', sel: '.atmospheres', area: '.scroll-area', caps: { 'Belongs to': 240 } },
];
// The game's recipes, whole and searched (the widths follow the rows shown).
const RECIPES = { tab: 'recipes', sel: '.recipes', area: '.table-wrap', caps: { Ingredients: 320 } };
const RECIPE_SEARCHES = ['', 'ItemKitWall', 'ingot'];

describe('the list tables on the real saves', { skip }, () => {
  let browser;
  let bridge;
  before(async () => {
    browser = await launchBrowser({ scrollbars: true });
    bridge = await startBridge({
      homeArgs: [...SAVES.flatMap((s) => ['--real-save', nameOf(s), dirOf(s)]), '--recipes-from', path.join(REALDATA, 'Data')],
    });
  });
  after(async () => {
    await bridge?.close();
    await browser?.close();
  });

  for (const font of FONTS) {
    it(`shows every value whole in ${font.sans}, and a scrollbar where a table goes on to the right`, async () => {
      const page = await browser.context.newPage();
      const errors = pageErrors(page);
      await page.goto(bridge.url);
      await forceFont(page, font);
      const overflowing = [];
      for (const save of SAVES) {
        await page.locator('.saves button', { hasText: nameOf(save) }).click();
        await page.locator('.overview').waitFor();
        // Vulcan keeps its things in the older layout, which is not listed: no Things table.
        for (const t of save === 'vulcan' ? TABLES.filter((x) => x.tab !== 'things') : TABLES) {
          await page.locator(`.tabs [data-tab="${t.tab}"]`).click();
          await page.locator(`${t.sel} .list-table`).waitFor();
          const got = await page.evaluate(cutCells, t);
          const where = `${save} ${t.tab} in ${font.sans}`;
          assert.deepEqual(got.problems, [], `${where}: cut cells`);
          if (got.overflows) {
            overflowing.push(where);
            assert.ok(got.scrollbar >= 6, `${where}: wider than its area, but its scrollbar takes ${got.scrollbar} px`);
          }
          if (t.tab === 'atmospheres') assert.ok(got.rows > 100, `${where}: only ${got.rows} rows drawn`);
        }
      }
      await page.locator('.tabs [data-tab="recipes"]').click();
      await page.locator('.recipes .table-wrap tbody tr').first().waitFor();
      for (const search of RECIPE_SEARCHES) {
        await page.locator('.recipes .search').fill(search);
        const got = await page.evaluate(cutCells, RECIPES);
        assert.deepEqual(got.problems, [], `recipes searched for "${search}" in ${font.sans}: cut cells`);
        assert.ok(got.rows > 0, `no recipe matches "${search}"`);
      }
      // At 1280 px the tables with a detail pane beside them go on to the right.
      assert.ok(overflowing.length >= 3, `no table overflowed: ${overflowing.join(', ')}`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
