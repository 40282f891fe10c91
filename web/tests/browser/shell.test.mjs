import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer,
  launchBrowser,
  defaultHandlers,
  discovery,
  summaryFor,
  gate,
  waitFor,
  recordSends,
  recordAnswers,
  Reject,
} from './harness.mjs';

let browser;
let server;
let page;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});
beforeEach(async () => {
  server = await startServer(defaultHandlers());
  page = await browser.context.newPage();
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const mars = discovery.saves[0];
const moon = discovery.saves[1];

async function open(handlersOver = {}) {
  Object.assign(server.handlers, handlersOver);
  await page.goto(server.url);
}

async function pickSave(name) {
  await page.locator('.saves button', { hasText: name }).click();
  await page.locator('.overview').waitFor();
}

const tab = (id) => page.locator(`.tabs button[data-tab="${id}"]`);
const viewText = () => page.locator('.view').innerText();

describe('start and discovery', () => {
  it('lists installs and saves, fetches recipes and the version, and leaves the world tabs disabled', async () => {
    const sent = await recordSends(page);
    await open();
    await page.locator('.saves button').first().waitFor();
    const installs = await page.locator('.installs li').evaluateAll((lis) =>
      lis.map((li) => [li.querySelector('.badge').textContent, li.querySelector('.path').textContent, li.title]),
    );
    assert.deepEqual(installs, [
      ['SteamLibrary', 'steamapps/common/Stationeers', discovery.installs[0].root],
      ['CrossOverBottle', 'Steam/drive_c/Stationeers', discovery.installs[1].root],
    ]);
    const saves = await page.locator('.saves button').evaluateAll((bs) =>
      bs.map((b) => [b.querySelector('.name').textContent, b.querySelector('.dim').textContent]),
    );
    assert.deepEqual(saves, [
      ['Mars Base', '1 backups'],
      [moon.name, '0 backups'],
    ]);
    // A save name is text, never markup.
    assert.equal(await page.locator('.saves img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await waitFor(() => server.commands().includes('plugin:app|version'), { what: 'version call' });
    // The recipes are started before the version is asked for, but both are under way at
    // once, so only the page's own order of sending is fixed.
    assert.deepEqual(
      (await sent()).slice(0, 3),
      [
        ['cmd_discover_saves', {}],
        ['cmd_load_recipes', { installRoot: discovery.installs[0].root }],
        ['plugin:app|version', {}],
      ],
    );
    assert.equal(server.calls[0].raw, '{"cmd":"cmd_discover_saves","args":{}}');

    const disabled = await page.locator('.tabs button').evaluateAll((bs) => bs.map((b) => [b.textContent.trim(), b.disabled]));
    assert.deepEqual(disabled, [
      ['Overview', true],
      ['Ores', true],
      ['Batteries', true],
      ['Ingots', false],
      ['Players', true],
      ['Chips', true],
      ['Atmospheres', true],
      ['Things', true],
      ['Recipes', false],
      ['Build list', false],
    ]);
    assert.equal((await viewText()).trim(), 'Load a save on the left to use this tab.');

    await page.locator('.gear').click();
    assert.match(await page.locator('.settings').innerText(), /Version 0\.1\.2/);
  });

  it('says so when nothing is found, and shows the recipe error on the recipe tabs', async () => {
    await open({
      cmd_discover_saves: () => ({ installs: [], saves: [] }),
      cmd_load_recipes: () => new Reject('no Stationeers install found — load a save or install the game'),
    });
    await page.locator('.installs').waitFor();
    assert.equal((await page.locator('.installs p').innerText()).trim(), 'No Stationeers install found.');
    assert.equal((await page.locator('.saves p').innerText()).trim(), 'No saves found under Documents or OneDrive Documents.');
    await waitFor(() => server.commands().includes('cmd_load_recipes'));
    assert.deepEqual(server.calls.find((c) => c.cmd === 'cmd_load_recipes').args, { installRoot: null });
    await tab('recipes').click();
    await page.locator('.view .bad').waitFor();
    assert.equal((await viewText()).trim(), 'no Stationeers install found — load a save or install the game');
  });

  it('shows a failed discovery in the sidebar and the main area and fetches no recipes', async () => {
    await open({ cmd_discover_saves: () => new Reject('home folder unreadable') });
    await page.locator('.sidebar .bad').waitFor();
    assert.equal((await page.locator('.sidebar .bad').innerText()).trim(), 'discovery failed: home folder unreadable');
    assert.equal((await viewText()).trim(), 'discovery failed: home folder unreadable');
    await waitFor(() => server.commands().includes('plugin:app|version'));
    assert.equal(server.commands().includes('cmd_load_recipes'), false);
  });

  it('keeps the settings checkbox in local storage', async () => {
    await open();
    await page.locator('.gear').click();
    const box = page.locator('.settings input[type=checkbox]');
    assert.equal(await box.isChecked(), false);
    assert.equal(
      await page.locator('.settings label.setting').getAttribute('title'),
      'Show the Restore Ores tool on the Ores tab. Mutates save (with backup).',
    );
    await box.check();
    assert.equal(await page.evaluate(() => localStorage.getItem('velmora.settings.v1')), '{"experimentalRestoreOres":true}');
    await page.reload();
    await page.locator('.gear').click();
    assert.equal(await page.locator('.settings input[type=checkbox]').isChecked(), true);
    await page.evaluate(() => localStorage.setItem('velmora.settings.v1', 'not json'));
    await page.reload();
    await page.locator('.gear').click();
    assert.equal(await page.locator('.settings input[type=checkbox]').isChecked(), false);
    await page.evaluate(() => localStorage.clear());
  });
});

describe('opening a save', () => {
  it('shows the reading line, then the overview of the loaded save', async () => {
    const g = gate();
    await open({ cmd_load_world: async (args) => (await g.promise, summaryFor(args.savePath)) });
    await page.locator('.saves button', { hasText: 'Mars Base' }).click();
    await page.locator('.view code').waitFor();
    assert.equal((await viewText()).trim(), 'Reading Mars Base…');
    assert.equal(await page.locator('.saves button').first().isDisabled(), true);
    g.open();
    await page.locator('.overview').waitFor();
    assert.deepEqual(server.calls.find((c) => c.cmd === 'cmd_load_world').args, { savePath: mars.primary_save });
    assert.equal(await page.locator('.saves button.selected .name').innerText(), 'Mars Base');

    const rows = await page.locator('.overview dl').first().evaluate((dl) =>
      [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
    );
    assert.deepEqual(rows, [
      ['World name', 'Mars2'],
      ['World setting', 'Mars'],
      ['Difficulty', 'Normal'],
      ['Start condition', '—'],
      ['Start location', 'Crater'],
      ['Game version', '0.2.5000.1'],
      ['Save Id', 'a1b2c3'],
      ['File', 'world.save'],
    ]);
    assert.equal((await page.locator('.ov-heading').innerText()).trim(), 'Mars Base · Mars2');
    const counts = await page.locator('.overview .group').nth(2).innerText();
    assert.match(counts, /Things\s+12,345/);
    assert.match(counts, /Players \(HumanSaveData\)\s+2/);
    assert.match(counts, /IC10 chips\s+1/);
    const types = await page.locator('.type-list li').evaluateAll((lis) => lis.map((li) => li.innerText.replace(/\s+/g, ' ')));
    assert.deepEqual(types, ['StructureFrame 1,500', 'ItemIronOre 3']);
    assert.equal(await page.locator('.date-field').inputValue(), '2024-03-15T13:45');
    assert.equal((await page.locator('.stored-date').innerText()).trim(), 'Mar 15, 2024, 1:45 PM');
    // The ticks arrive as a JSON number; the row shows that float's exact value.
    assert.equal((await page.locator('[data-row=ticks]').innerText()).trim(), '133549839305000016');
    assert.equal(await page.locator('.days-field').inputValue(), '5');
    assert.match(await page.locator('.overview').innerText(), /Install: \/home\/u\/\.steam\/steam\/steamapps\/common\/Stationeers/);
    assert.equal(await tab('terrain').isDisabled(), false);
  });

  it('disables Ores without terrain, renders save texts as text, and shows an empty type list', async () => {
    await open({
      cmd_load_world: (args) =>
        summaryFor(args.savePath, {
          has_terrain: false,
          install_root: null,
          thing_type_counts: [],
          world_setting: '<b>bold</b>',
          meta: { ...summaryFor('').meta, world_name: '<i>Vulcan</i>', date_time_ticks: 0, id: '' },
        }),
    });
    await pickSave(moon.name);
    assert.deepEqual(server.calls.find((c) => c.cmd === 'cmd_load_world').args, { savePath: 'C:\\Users\\u\\saves\\Moon\\moon.save' });
    const text = await page.locator('.overview').innerText();
    assert.match(text, /No terrain data found for <i>Vulcan<\/i> in any discovered install — the Ores tab is disabled\./);
    assert.match(text, /<b>bold<\/b>/);
    assert.equal(await page.locator('.overview b, .overview i').count(), 0);
    assert.match(text, /No world\.xml available\./);
    assert.doesNotMatch(text, /Install:/);
    assert.equal((await page.locator('.stored-date').innerText()).trim(), '—');
    assert.equal(await page.locator('[data-row=file]').innerText(), 'moon.save');
    assert.equal(await tab('terrain').isDisabled(), true);
  });

  it('shows a load failure and keeps the world tabs disabled', async () => {
    await open({ cmd_load_world: () => new Reject('save archive does not contain world_meta.xml') });
    await page.locator('.saves button', { hasText: 'Mars Base' }).click();
    await page.locator('.view .bad').waitFor();
    assert.equal((await viewText()).trim(), 'save archive does not contain world_meta.xml');
    assert.equal(await tab('overview').isDisabled(), true);
  });
});

describe('the sidebar and the tabs on a small page', () => {
  // Saves told apart only by the end of their names, each with many backups.
  const lookalikes = {
    ...discovery,
    saves: ['Europa 1', 'Europa 2', 'Europa 3', 'Mars 7'].map((name, i) => ({
      ...mars,
      name,
      primary_save: `/home/u/saves/${name}/world.save`,
      backups: Array.from({ length: 12 + i }, (_, k) => `/b/${k}`),
    })),
  };

  it('names each save in its tooltip, and gives the name the room before the backup count', async () => {
    // Text at 200 % on a 1366×768 screen: the sidebar at its narrowest.
    await page.setViewportSize({ width: 683, height: 384 });
    await open({ cmd_discover_saves: () => lookalikes });
    await page.locator('.saves button').first().waitFor();
    const saves = await page.locator('.saves button').evaluateAll((bs) =>
      bs.map((b) => {
        const name = b.querySelector('.name');
        return { title: b.title, text: name.textContent, whole: name.scrollWidth <= name.clientWidth, width: b.offsetWidth };
      }),
    );
    for (const [i, save] of saves.entries()) {
      const want = lookalikes.saves[i].name;
      assert.equal(save.title, want);
      assert.ok(save.whole, `"${want}" is cut in its ${save.width} px button`);
    }
    assert.ok(saves[0].width <= 140, `the sidebar did not narrow: its buttons are ${saves[0].width} px`);
  });

  // Long names that differ only at their ends, with counts of one to three digits.
  const longNames = {
    ...discovery,
    saves: [
      ['Moon Base Alpha — long campaign run 2025 autosave copy A', 137],
      ['Moon Base Alpha — long campaign run 2025 autosave copy B', 12],
      ['Moon Base Alpha — long campaign run 2025 autosave copy B (2)', 3],
      ['Mars', 1],
    ].map(([name, n]) => ({
      ...mars,
      name,
      primary_save: `/home/u/saves/${name}/world.save`,
      backups: Array.from({ length: n }, (_, k) => `/b/${k}`),
    })),
  };

  for (const [width, height] of [
    [1280, 800],
    [900, 600],
  ]) {
    it(`at ${width}×${height} shows each backup count whole at the right, the name cut before it`, async () => {
      await page.setViewportSize({ width, height });
      await open({ cmd_discover_saves: () => longNames });
      await page.locator('.saves button').first().waitFor();
      const saves = await page.locator('.saves button').evaluateAll((bs) =>
        bs.map((b) => {
          const name = b.querySelector('.name');
          const count = b.querySelector('.name ~ span');
          const st = getComputedStyle(b);
          const inner = b.getBoundingClientRect().right - parseFloat(st.borderRightWidth) - parseFloat(st.paddingRight);
          const n = name.getBoundingClientRect();
          const c = count.getBoundingClientRect();
          return {
            title: b.title,
            count: count.textContent,
            countWhole: count.scrollWidth <= count.clientWidth && c.width > 0,
            countAtRight: Math.abs(c.right - inner) <= 1,
            nameCut: name.scrollWidth > name.clientWidth,
            nameBeforeCount: n.right <= c.left + 0.5,
            ellipsis: getComputedStyle(name).textOverflow === 'ellipsis',
            sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
          };
        }),
      );
      assert.equal(saves[0].sidebar, 280);
      for (const [i, save] of saves.entries()) {
        const want = longNames.saves[i];
        assert.equal(save.title, want.name);
        assert.equal(save.count, `${want.backups.length} backups`);
        assert.ok(save.countWhole && save.countAtRight, `"${want.name}": its count is not whole at the right: ${JSON.stringify(save)}`);
        assert.ok(save.nameBeforeCount, `"${want.name}" runs into its count`);
        // The long names are cut, with an ellipsis; the short one stands whole.
        assert.equal(save.nameCut, i < 3, `"${want.name}" ${save.nameCut ? 'is' : 'is not'} cut`);
        assert.ok(save.ellipsis);
      }
    });
  }

  // A ring drawn round a tab would be clipped by the tab strip, which scrolls sideways.
  it('shows the tab focused from the keyboard with a ring on every side', async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    await open();
    await pickSave('Mars Base');
    let focused = null;
    for (let i = 0; i < 20 && focused !== 'batteries'; i++) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement?.dataset?.tab ?? null);
    }
    assert.equal(focused, 'batteries');
    const box = await tab('batteries').boundingBox();
    // The whole pixels the tab touches: at a fractional edge, the outermost may be the strip's.
    const x = Math.floor(box.x), y = Math.floor(box.y);
    const clip = { x, y, width: Math.ceil(box.x + box.width) - x, height: Math.ceil(box.y + box.height) - y };
    const png = (await page.screenshot({ clip })).toString('base64');
    // How many lines in from each edge are the accent colour along most of their length.
    const ring = await page.evaluate(async (data) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, c.width, c.height).data;
      const accent = (x, y) => {
        const i = (y * c.width + x) * 4;
        return Math.abs(px[i] - 0x4e) < 40 && Math.abs(px[i + 1] - 0xa1) < 40 && Math.abs(px[i + 2] - 0xff) < 40;
      };
      const line = (n, at) => {
        let hits = 0;
        for (let k = 0; k < n; k++) if (at(k)) hits++;
        return hits >= n * 0.8;
      };
      const depth = (lineAt, max) => {
        const from = lineAt(0) ? 0 : 1;
        let d = from;
        while (d < max && lineAt(d)) d++;
        return d - from;
      };
      const w = c.width, h = c.height;
      return {
        top: depth((d) => line(w, (k) => accent(k, d)), h),
        bottom: depth((d) => line(w, (k) => accent(k, h - 1 - d)), h),
        left: depth((d) => line(h, (k) => accent(d, k)), w),
        right: depth((d) => line(h, (k) => accent(w - 1 - d, k)), w),
      };
    }, png);
    for (const side of ['top', 'right', 'bottom', 'left']) assert.ok(ring[side] >= 2, `the ring is ${ring[side]} px on the ${side}: ${JSON.stringify(ring)}`);
  });
});

describe('tabs and lazy fetching', () => {
  it('fetches each dataset when its tab is first opened, and only once', async () => {
    // What the page sent, as it sent it: a click's fetch is under way once the click has
    // been handled, but it reaches the server some time later.
    const sent = await recordSends(page);
    await open();
    await pickSave('Mars Base');
    const base = (await sent()).length;
    const since = async () => (await sent()).slice(base).map(([cmd]) => cmd);

    await tab('players').click();
    await page.locator('.view .players').waitFor();
    assert.equal((await viewText()).trim(), 'No HumanSaveData entries in this save.');
    assert.deepEqual(await since(), ['cmd_load_world_detail']);
    assert.deepEqual(server.calls.at(-1).args, { savePath: mars.primary_save });
    for (const [id, root] of [['chips', '.chips-empty'], ['atmospheres', '.atmospheres'], ['things', '.things']]) {
      await tab(id).click();
      await page.locator(`.view ${root}`).waitFor();
    }
    assert.deepEqual(await since(), ['cmd_load_world_detail']);

    await tab('terrain').click();
    await waitFor(async () => (await since()).includes('cmd_get_simulated_veins'), { what: 'ores fetches' });
    assert.deepEqual((await since()).slice(1), ['cmd_get_terrain_snapshot', 'cmd_get_world_overlay', 'cmd_get_simulated_veins']);
    await waitFor(async () => (await page.locator('.overlay-loading').count()) === 0);
    assert.equal(await page.locator('.view .ores canvas').count(), 1);

    await tab('batteries').click();
    await waitFor(async () => (await since()).includes('cmd_get_battery_overlay'));
    // The snapshot is cached already, so only the battery data is fetched.
    assert.deepEqual((await since()).slice(4), ['cmd_get_battery_overlay']);

    await tab('terrain').click();
    await tab('overview').click();
    await tab('batteries').click();
    assert.equal((await since()).length, 5);
    assert.equal(server.commands().filter((c) => c === 'cmd_load_recipes').length, 1);
  });

  it('shows busy marks and loading lines while a fetch runs', async () => {
    const g = gate();
    await open({ cmd_load_world_detail: async () => (await g.promise, defaultHandlers().cmd_load_world_detail()) });
    await pickSave('Mars Base');
    await tab('chips').click();
    await page.locator('.view .placeholder').waitFor();
    assert.equal((await viewText()).trim(), 'Parsing world.xml…');
    assert.equal(await page.locator('.tabs .spin').count(), 4);
    g.open();
    await waitFor(async () => (await page.locator('.tabs .spin').count()) === 0);
    assert.equal((await viewText()).trim(), 'No ProgrammableChipSaveData entries in this save.');
  });

  it('shows a detail failure on the tab and beneath the overview', async () => {
    await open({ cmd_load_world_detail: () => new Reject('could not read world.xml: gone') });
    await pickSave('Mars Base');
    await tab('players').click();
    await page.locator('.view .bad').waitFor();
    assert.equal((await viewText()).trim(), 'could not read world.xml: gone');
    await tab('overview').click();
    assert.equal((await page.locator('.overview-error').innerText()).trim(), 'could not read world.xml: gone');
  });

  it('switches to Overview on another save and drops an answer meant for the first one', async () => {
    const handled = await recordAnswers(page);
    const g = gate();
    await open({
      cmd_load_world_detail: async (args) => {
        if (args.savePath === mars.primary_save) await g.promise;
        return { humans: [{ from: args.savePath }], things: [], chips: [], atmospheres: [], rooms: [] };
      },
    });
    await pickSave('Mars Base');
    await tab('players').click();
    await page.locator('.tabs .spin').first().waitFor();
    await page.locator('.saves button', { hasText: 'Moon' }).click();
    await page.locator('.overview').waitFor();
    assert.equal(await tab('overview').getAttribute('class'), 'active');
    g.open();
    // The first save's answer has come and been dropped before the tab is opened.
    await handled('cmd_load_world_detail');
    await tab('players').click();
    // The first save's detail was dropped, so the second save's is fetched.
    await waitFor(() => server.calls.filter((c) => c.cmd === 'cmd_load_world_detail').length === 2, { what: 'second detail fetch' });
    assert.deepEqual(server.calls.at(-1).args, { savePath: moon.primary_save });
  });

  it('keeps a recipe tab, its recipes and its view state when a save is picked', async () => {
    const iron = {
      id: 1,
      fabricator: 'Furnace',
      output: 'ItemIronIngot',
      ingredients: [{ name: 'Iron', quantity: 1 }],
      time: null,
      energy: null,
      conditions: [],
      produces_kit: false,
    };
    await open({ cmd_load_recipes: () => [iron] });
    await tab('ingots').click();
    await page.locator('.ingots .picker button', { hasText: 'Iron' }).click();
    await page.locator('.ingots .alloy-card').waitFor();
    await page.locator('.saves button', { hasText: 'Mars Base' }).click();
    await waitFor(() => server.commands().includes('cmd_load_world'));
    await waitFor(async () => !(await tab('overview').isDisabled()));
    assert.equal(await tab('ingots').getAttribute('class'), 'active');
    assert.equal(await page.locator('.ingots .picker button.active').innerText(), 'Iron');
    assert.match(await page.locator('.ingots .alloy-card .title').innerText(), /^Iron × 1$/);
    assert.equal(server.commands().filter((c) => c === 'cmd_load_recipes').length, 1);
  });
});

async function showTab(id, root) {
  await page.goto(server.url);
  await page.locator(`.tabs button[data-tab="${id}"]`).click();
  await page.locator(root).waitFor();
}

describe('recipe tabs without recipes', () => {
  for (const [id, text] of [
    ['recipes', "No recipes found. Couldn't locate the install's StreamingAssets/Data folder."],
    ['buildlist', "No recipes loaded — couldn't locate the install's StreamingAssets/Data folder."],
    ['ingots', "No recipes loaded — couldn't locate the install's StreamingAssets/Data folder."],
  ]) {
    it(`${id}: only the not-found block`, async () => {
      await showTab(id, '.view .empty');
      assert.equal((await viewText()).trim(), text);
      assert.equal(await page.locator('.view .empty code').innerText(), 'StreamingAssets/Data');
      assert.equal(await page.locator('.view input, .view table, .view button').count(), 0);
    });
  }

  it('ingots: recipes without an ingot output', async () => {
    server.handlers.cmd_load_recipes = () => [
      {
        id: 0,
        fabricator: 'Autolathe',
        output: 'ItemKitWall',
        ingredients: [{ name: 'Steel', quantity: 1 }],
        time: 5,
        energy: 500,
        conditions: [],
        produces_kit: true,
      },
    ];
    await showTab('ingots', '.ingots .empty');
    assert.equal((await viewText()).trim(), 'No ingot recipes found in the game data.');
    assert.equal(await page.locator('.view .picker').count(), 0);
  });
});
