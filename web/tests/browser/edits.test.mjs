import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer,
  launchBrowser,
  defaultHandlers,
  discovery,
  applySummary,
  gate,
  waitFor,
  recordSends,
  recordAnswers,
  Reject,
  listThings,
} from './harness.mjs';
import { FONTS, forceFont } from './fonts.mjs';

let browser;
let server;
let page;
let dialogs;
let dialogAnswer;
let sent;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});
beforeEach(async () => {
  server = await startServer(defaultHandlers());
  page = await browser.context.newPage();
  sent = await recordSends(page);
  dialogs = [];
  dialogAnswer = false;
  page.on('dialog', async (d) => {
    dialogs.push([d.type(), d.message()]);
    if (dialogAnswer) await d.accept();
    else await d.dismiss();
  });
});
afterEach(async () => {
  await page.close();
  await server.close();
});

const mars = discovery.saves[0];
// The error colour, --bad.
const BAD = 'rgb(255, 105, 97)';
/** A field's border colour (all four sides alike) and its tooltip. */
const refusal = (input) =>
  input.evaluate((el) => {
    const s = getComputedStyle(el);
    const sides = new Set([s.borderTopColor, s.borderRightColor, s.borderBottomColor, s.borderLeftColor]);
    return { border: sides.size === 1 ? [...sides][0] : [...sides].join(' '), title: el.getAttribute('title') };
  });
const applyCalls = () => server.calls.filter((c) => c.cmd === 'cmd_apply_edits');
// How often the page has sent `cmd`, as it sent it: a call that must not have been made is
// counted where the page makes it, not where it arrives some time later.
const sentCount = async (cmd) => (await sent()).filter(([c]) => c === cmd).length;
const tab = (id) => page.locator(`.tabs button[data-tab="${id}"]`);

async function openMars(handlersOver = {}) {
  Object.assign(server.handlers, handlersOver);
  await page.goto(server.url);
  await page.locator('.saves button', { hasText: 'Mars Base' }).click();
  await page.locator('.overview').waitFor();
}

describe('queueing world-time edits', () => {
  it('marks the fields, the tab and the header, and replaces a newer edit of the same field in place', async () => {
    await openMars();
    assert.equal(await page.locator('.controls-line > *').count(), 0);
    await page.locator('button[title="+1 day"]').click();
    assert.equal(await page.locator('.days-field').inputValue(), '6');
    assert.match(await page.locator('.days-field').getAttribute('class'), /dirty/);
    assert.doesNotMatch(await page.locator('.date-field').getAttribute('class'), /dirty/);
    assert.equal(await page.locator('.pending-dot').count(), 1);
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
    assert.equal(await tab('overview').locator('.tab-badge').getAttribute('title'), '1 pending edit');
    await page.locator('button[title="+1 day"]').click();
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
    assert.equal(await page.locator('.days-field').inputValue(), '7');

    await page.locator('.date-field').fill('2030-01-02T03:04');
    assert.match(await page.locator('.date-field').getAttribute('class'), /dirty/);
    assert.equal(await page.locator('.pending-dot').count(), 1);
    assert.equal(await page.locator('.pending-count').innerText(), '2 pending edits');
    assert.equal(await tab('overview').locator('.tab-badge').getAttribute('title'), '2 pending edits');
    // 2030-01-02 03:04 UTC; the browser runs in UTC.
    assert.equal((await page.locator('[data-row=ticks]').innerText()).trim(), '135380270400000000');
    assert.equal((await page.locator('.stored-date').innerText()).trim(), 'Mar 15, 2024, 1:45 PM');

    // Pending values live in the store, so they survive a tab change.
    await tab('ingots').click();
    await tab('overview').click();
    assert.equal(await page.locator('.days-field').inputValue(), '7');
    assert.equal(await page.locator('.date-field').inputValue(), '2030-01-02T03:04');
  });

  it('moves no tab for the first pending-edit mark', async () => {
    await openMars();
    const places = () =>
      page.locator('.tabs button[data-tab]').evaluateAll((buttons) =>
        buttons.map((b) => {
          const r = b.getBoundingClientRect();
          return `${b.dataset.tab} ${r.left.toFixed(1)}–${r.right.toFixed(1)}`;
        }),
      );
    const before = await places();
    await page.locator('button[title="+1 day"]').click();
    await tab('overview').locator('.tab-badge').waitFor();
    assert.deepEqual(await places(), before);
  });

  it('reads the days field by its leading integer and never goes below zero', async () => {
    await openMars();
    const days = page.locator('.days-field');
    await days.fill('3.7');
    assert.equal(await days.inputValue(), '3');
    await days.fill('-4');
    assert.equal(await days.inputValue(), '0');
    await page.locator('button[title="-1 day"]').click();
    assert.equal(await days.inputValue(), '0');
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
    await days.fill('');
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
  });
});

describe('saving', () => {
  it('sends the whole list in queue order, shows the report and refreshes the summary', async () => {
    // The installed clock also runs on by itself; paused, only runFor moves it, so a
    // slow machine cannot carry the notice past its 6,000 ms.
    await page.clock.install({ time: new Date('2024-03-15T13:00:00Z') });
    await page.clock.pauseAt(new Date('2024-03-15T13:00:01Z'));
    let saved = false;
    await openMars({
      cmd_apply_edits: () => {
        saved = true;
        return { ...applySummary, things_modified: 1, time_set: true, blocks_restored: 12345 };
      },
      // After the save the folder holds its new backup, which the sidebar shows once the
      // refresh has read the folders again.
      cmd_discover_saves: () =>
        saved
          ? { ...discovery, saves: discovery.saves.map((s, i) => (i === 0 ? { ...s, backups: [...s.backups, '/b/2'] } : s)) }
          : discovery,
    });
    await page.locator('.date-field').fill('2030-01-02T03:04');
    await page.locator('button[title="+1 day"]').click();
    const loadsBefore = server.commands().filter((c) => c === 'cmd_load_world').length;
    await page.locator('.save-btn').click();
    await page.locator('.toast-ok').waitFor();
    const calls = applyCalls();
    assert.equal(calls.length, 1);
    assert.equal(
      calls[0].raw,
      '{"cmd":"cmd_apply_edits","args":{"edits":[' +
        '{"kind":"SetWorldTime","date_time_ticks":135380270400000000,"days_past":null},' +
        '{"kind":"SetWorldTime","date_time_ticks":null,"days_past":6}]}}',
    );
    const toast = page.locator('.toast-ok');
    assert.equal(
      (await toast.innerText()).replace(/\s+/g, ' ').trim(),
      '✓ Saved 1 thing, time, 12,345 blocks → world.save.bak-20240315T1345Z',
    );
    assert.equal(await toast.locator('.mono').getAttribute('title'), applySummary.backup_path);
    assert.equal(await page.locator('.pending-count').count(), 0);
    assert.equal(await page.locator('.dirty').count(), 0);
    await waitFor(() => server.commands().filter((c) => c === 'cmd_load_world').length === loadsBefore + 1, { what: 'summary reload' });
    assert.deepEqual(server.calls.filter((c) => c.cmd === 'cmd_load_world').at(-1), {
      cmd: 'cmd_load_world',
      args: { savePath: mars.primary_save },
      raw: JSON.stringify({ cmd: 'cmd_load_world', args: { savePath: mars.primary_save } }),
    });
    // The notice's timer starts only when the refresh has ended, and reading the folders again
    // is its last step on this tab: the paused clock must not run before the timer exists.
    await page.locator('.saves button', { hasText: 'Mars Base' }).getByText('2 backups').waitFor();

    await page.clock.runFor(5900);
    assert.equal(await page.locator('.toast-ok').count(), 1);
    await page.clock.runFor(200);
    await waitFor(async () => (await page.locator('.controls-line > *').count()) === 0, { what: 'notice to clear' });
  });

  it('shows only the tick and "Saved" for a save that changed nothing, and clears it on click', async () => {
    await openMars({ cmd_apply_edits: () => ({ ...applySummary, time_set: false, backup_path: '' }) });
    await page.locator('button[title="+1 day"]').click();
    await page.locator('.save-btn').click();
    await page.locator('.toast-ok').waitFor();
    assert.equal((await page.locator('.toast-ok').innerText()).trim(), '✓ Saved');
    await page.locator('.toast-ok').click();
    assert.equal(await page.locator('.controls-line > *').count(), 0);
  });

  it('disables the controls while saving, shows a failure as sent and keeps the list', async () => {
    const g = gate();
    const text = 'VALIDATION:validation: <b>DaysPast</b> is not a number';
    let fail = true;
    await openMars({
      cmd_apply_edits: async () => {
        await g.promise;
        return fail ? new Reject(text) : applySummary;
      },
    });
    await page.locator('button[title="+1 day"]').click();
    await page.locator('.save-btn').click();
    await waitFor(async () => (await page.locator('.save-btn').innerText()) === 'Saving…', { what: 'saving label' });
    assert.equal(await page.locator('.save-btn').isDisabled(), true);
    assert.equal(await page.locator('.discard-btn').isDisabled(), true);
    assert.equal(await page.locator('.saves button').first().isDisabled(), true);
    g.open();
    await page.locator('.save-error').waitFor();
    assert.equal((await page.locator('.save-error').innerText()).trim(), `✕ Save failed ${text}`);
    assert.equal(await page.locator('.save-error b').count(), 0);
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
    assert.equal(await page.locator('.save-btn').innerText(), 'Save');
    // A failed save reloads nothing.
    assert.equal(await sentCount('cmd_load_world'), 1);

    fail = false;
    await page.locator('.save-btn').click();
    await page.locator('.toast-ok').waitFor();
    assert.equal(await page.locator('.save-error').count(), 0);
    assert.equal(applyCalls().length, 2);
    assert.equal(applyCalls()[1].raw, applyCalls()[0].raw);
  });

  it('clears the error notice on click', async () => {
    await openMars({ cmd_apply_edits: () => new Reject('save archive: disk full') });
    await page.locator('button[title="+1 day"]').click();
    await page.locator('.save-btn').click();
    await page.locator('.save-error').click();
    assert.equal(await page.locator('.save-error').count(), 0);
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
  });

  it('fetches the terrain snapshot again before the overlay and veins after a save on the Ores tab', async () => {
    const handled = await recordAnswers(page);
    await openMars();
    await page.locator('button[title="+1 day"]').click();
    await tab('terrain').click();
    await waitFor(() => server.commands().includes('cmd_get_simulated_veins'));
    const base = server.calls.length;
    await page.locator('.save-btn').click();
    await waitFor(() => server.calls.length >= base + 6, { what: 'refresh fetches' });
    // The refresh ends with the veins' answer: once the page has taken it in, it asks for
    // nothing more.
    await handled('cmd_get_simulated_veins', 2);
    assert.deepEqual(server.calls.slice(base).map((c) => c.cmd), [
      'cmd_apply_edits',
      'cmd_load_world',
      'cmd_discover_saves',
      'cmd_get_terrain_snapshot',
      'cmd_get_world_overlay',
      'cmd_get_simulated_veins',
    ]);
  });
});

describe('the save controls and their notices', () => {
  const LONG_BACKUP = '/home/u/Documents/My Games/Stationeers/saves/Moon Test/Moon Test.save.bak-20240315T134530Z-2';
  const LONG_ERROR =
    "save archive: the save's folder /home/u/Documents/My Games/Stationeers/saves/Moon Test is full; the save is unchanged — make room there and try again";

  // A result notice after a save (nothing left pending), and an error notice beside the
  // pending count and the two buttons, the list being kept by a failed save.
  const NOTICES = [
    {
      what: 'a result',
      answer: () => applySummary,
      notice: '.save-toast',
      title: `Saved time → ${applySummary.backup_path}`,
      controls: 0,
    },
    {
      what: 'a result with a long backup path',
      answer: () => ({ ...applySummary, backup_path: LONG_BACKUP }),
      notice: '.save-toast',
      title: `Saved time → ${LONG_BACKUP}`,
      controls: 0,
    },
    { what: 'a long error', answer: () => new Reject(LONG_ERROR), notice: '.save-error', title: LONG_ERROR, controls: 3 },
  ];

  // Runs in the page: the boxes of the tab bar, its tabs, its controls and the notice.
  function layout(sel) {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    };
    const strip = document.querySelector('.tab-strip');
    const line = document.querySelector('.controls-line');
    const n = document.querySelector(sel);
    const style = n && getComputedStyle(n);
    return {
      bar: box(document.querySelector('.tabs')),
      main: box(document.querySelector('.main')),
      strip: { ...box(strip), clientWidth: strip.clientWidth, scrollWidth: strip.scrollWidth },
      tabs: [...strip.querySelectorAll('button[data-tab]')].map((b) => ({ id: b.dataset.tab, ...box(b) })),
      controls: [...line.children].filter((el) => !el.classList.contains('save-notices')).map((el) => ({ cls: el.className, ...box(el) })),
      line: box(line),
      gap: parseFloat(getComputedStyle(line).columnGap),
      notice: n && {
        ...box(n),
        floats: getComputedStyle(n.parentElement).position === 'absolute',
        clientWidth: n.clientWidth,
        scrollWidth: n.scrollWidth,
        borders: n.offsetWidth - n.clientWidth,
        overflowX: style.overflowX,
        textOverflow: style.textOverflow,
        whiteSpace: style.whiteSpace,
        title: n.getAttribute('title'),
      },
    };
  }

  async function saveAt(width, height, answer, notice) {
    await page.setViewportSize({ width, height });
    await openMars({ cmd_apply_edits: answer });
    await page.locator('button[title="+1 day"]').click();
    await page.locator('.save-btn').click();
    await page.locator(notice).waitFor();
    return page.evaluate(layout, notice);
  }

  function assertTabsWhole(l, where) {
    for (const t of l.tabs) {
      assert.ok(
        t.left >= l.strip.left - 0.5 && t.right <= l.strip.right + 0.5 && t.right <= l.bar.right + 0.5,
        `${where}: the tab ${t.id} (${t.left}–${t.right}) is not whole within the strip (${l.strip.left}–${l.strip.right})`,
      );
    }
    assert.ok(l.strip.scrollWidth <= l.strip.clientWidth, `${where}: the tabs scroll: ${l.strip.scrollWidth} in ${l.strip.clientWidth} px`);
  }

  // Beside the tabs where the line holds both, else on a line of their own beneath them.
  function assertControlsInSight(l, where) {
    for (const c of l.controls) {
      const beside = c.left >= l.strip.right - 0.5 && c.top >= l.strip.top - 0.5 && c.bottom <= l.strip.bottom + 0.5;
      const beneath = c.top >= l.strip.bottom - 0.5;
      assert.ok(beside || beneath, `${where}: ${c.cls} stands over the tabs`);
      assert.ok(c.left >= l.bar.left - 0.5 && c.right <= l.bar.right + 0.5, `${where}: ${c.cls} runs past the tab bar (${c.left}–${c.right})`);
      assert.ok(c.bottom <= l.bar.bottom + 0.5, `${where}: ${c.cls} is below the tab bar`);
    }
  }

  for (const [width, height] of [
    [1280, 800],
    [900, 600],
  ]) {
    for (const { what, answer, notice, title, controls } of NOTICES) {
      it(`at ${width} px the tabs stay whole and ${what} stands whole up to its cap`, async () => {
        const l = await saveAt(width, height, answer, notice);
        const where = `${what} at ${width} px`;
        assert.equal(l.controls.length, controls);
        assertTabsWhole(l, where);
        assertControlsInSight(l, where);
        assert.equal(l.notice.title, title);
        const whole = l.notice.scrollWidth + l.notice.borders;
        let want;
        if (l.notice.floats) {
          // Beneath the tab bar's right end, over the view: whole up to its cap.
          want = Math.min(520, whole);
          assert.ok(l.notice.top >= l.bar.bottom - 0.5, `${where}: the floating notice stands over the tab bar`);
          assert.ok(l.notice.left >= l.main.left - 0.5 && l.notice.right <= l.main.right + 0.5, `${where}: the floating notice leaves the tabs' area`);
        } else {
          // In the controls' line: as wide as its text, but for its cap and the room the line leaves it.
          assert.ok(l.notice.top >= l.line.top - 0.5 && l.notice.bottom <= l.line.bottom + 0.5, `${where}: the notice leaves its line`);
          const others = l.controls.reduce((sum, c) => sum + c.width + l.gap, 0);
          want = Math.min(520, whole, l.line.width - others);
        }
        assert.ok(Math.abs(l.notice.width - want) < 1, `${where}: the notice is ${l.notice.width} px, not ${want} (its text ${whole})`);
        assert.ok(l.notice.width >= Math.min(whole, 300), `${where}: only ${l.notice.width} px of the notice show`);
        if (whole > l.notice.width + 1) {
          assert.equal(l.notice.overflowX, 'hidden');
          assert.equal(l.notice.textOverflow, 'ellipsis');
          assert.equal(l.notice.whiteSpace, 'nowrap');
        }
      });
    }
  }

  it('at 900 px, with an edit pending, every tab stays whole in sight and the open one marked', async () => {
    await page.setViewportSize({ width: 900, height: 600 });
    await openMars();
    await page.locator('button[title="+1 day"]').click();
    await tab('overview').locator('.tab-badge').waitFor();
    const l = await page.evaluate(layout, '.pending-count');
    assertTabsWhole(l, 'one edit pending at 900 px');
    assertControlsInSight(l, 'one edit pending at 900 px');
    assert.equal(l.controls.length, 3);
  });
});

// Rows of the Things table, and a detail of its own for the refresh after the save.
const listedThings = listThings(40, (i) => `StructureCompositeCladding${i % 7}`, (i) => `Named thing ${i}`);
const listDetail = () => ({
  humans: [],
  things: listedThings,
  chips: [],
  atmospheres: [],
  rooms: [],
  planetary: null,
  thing_type_counts: [['AdvAirlockControlSaveData', listedThings.length]],
});

// A player rests the pointer on a row of Things, types in the detail pane and clicks: the
// row must still be under the pointer, whatever the save controls and notices did meanwhile.
describe('the page under the tab bar stays put', () => {
  // Runs in the page: where the view starts and where each row of the table stands, by ref.
  function places() {
    const rows = {};
    for (const tr of document.querySelectorAll('.things .list-table tbody tr:not(.spacer)')) {
      rows[tr.cells[0].textContent] = tr.getBoundingClientRect().top;
    }
    return {
      view: document.querySelector('.view').getBoundingClientRect().top,
      toolbar: document.querySelector('.things .toolbar').getBoundingClientRect().top,
      rows,
    };
  }

  function assertSame(start, now, state) {
    assert.ok(Math.abs(now.view - start.view) <= 1, `${state}: the view moved from ${start.view} to ${now.view} px`);
    assert.ok(Math.abs(now.toolbar - start.toolbar) <= 1, `${state}: the toolbar moved from ${start.toolbar} to ${now.toolbar} px`);
    const refs = Object.keys(start.rows).filter((ref) => ref in now.rows);
    assert.ok(refs.length >= 10, `${state}: only ${refs.length} rows of the start in the page`);
    const moved = refs.filter((ref) => Math.abs(now.rows[ref] - start.rows[ref]) > 1);
    assert.deepEqual(moved.map((ref) => `${ref}: ${start.rows[ref]} → ${now.rows[ref]}`), [], `${state}: rows moved`);
  }

  // In each test font (the tabs' width decides whether the controls stand beside them),
  // and with the desktop's text at 150 %: the window gives the page the same CSS px, each
  // drawn on 1.5 pixels.
  const CASES = [
    ...[[1280, 800], [900, 600]].flatMap(([width, height]) => FONTS.map((font) => ({ width, height, scale: 1, font }))),
    { width: 1280, height: 800, scale: 1.5 },
    { width: 900, height: 600, scale: 1.5 },
  ];
  // The backup beside a save named as the game names its files.
  const BACKUP = '/home/u/Documents/My Games/Stationeers/saves/Mars Base/Mars Base.save.bak-20240315T1345Z';
  for (const { width, height, scale, font } of CASES) {
    it(`at ${width}×${height}, ${scale * 100} %${font ? ` in ${font.sans}` : ''}, through queue, withdraw, queue, save, notice and its end`, async () => {
      const scaled = scale === 1 ? null : await launchBrowser({ deviceScaleFactor: scale });
      const p = scaled ? await scaled.context.newPage() : page;
      try {
        await p.clock.install();
        await p.setViewportSize({ width, height });
        const g = gate();
        Object.assign(server.handlers, {
          cmd_load_world_detail: listDetail,
          cmd_apply_edits: async () => {
            await g.promise;
            return { ...applySummary, things_modified: 1, time_set: false, backup_path: BACKUP };
          },
        });
        await p.goto(server.url);
        if (font) await forceFont(p, font);
        await p.locator('.saves button', { hasText: 'Mars Base' }).click();
        await p.locator('.overview').waitFor();
        await p.locator('.tabs button[data-tab="things"]').click();
        const row = p.locator('.things .list-table tbody tr:not(.spacer)', { hasText: '1003' });
        await row.click();
        const quantity = p.locator('.things .detail input[data-field="Quantity"]');
        await quantity.waitFor();
        const start = await p.evaluate(places);
        const count = p.locator('.pending-count');

        await quantity.fill('7');
        await count.filter({ hasText: '1 pending edit' }).waitFor();
        assertSame(start, await p.evaluate(places), 'an edit queued');

        // A text that is no number takes the field's edit back.
        await quantity.press('Control+a');
        await quantity.press('-');
        await waitFor(async () => (await count.count()) === 0, { timeout: 60000, what: 'the edit withdrawn' });
        assertSame(start, await p.evaluate(places), 'the edit withdrawn');

        await quantity.fill('8');
        await count.filter({ hasText: '1 pending edit' }).waitFor();
        assertSame(start, await p.evaluate(places), 'an edit queued again');

        await p.locator('.save-btn').click();
        await p.locator('.save-btn', { hasText: 'Saving…' }).waitFor();
        assertSame(start, await p.evaluate(places), 'saving');

        g.open();
        await p.locator('.save-toast').waitFor();
        // The refresh drops the list and draws it again from the fetched detail.
        await waitFor(() => server.commands().filter((c) => c === 'cmd_load_world_detail').length === 2, { timeout: 60000, what: 'the detail fetched again' });
        await p.locator('.things .list-table tbody tr:not(.spacer)', { hasText: '1003' }).waitFor();
        assertSame(start, await p.evaluate(places), 'the notice shown');

        await p.clock.fastForward(6500);
        await p.locator('.save-toast').waitFor({ state: 'detached' });
        assertSame(start, await p.evaluate(places), 'the notice gone');
      } finally {
        if (scaled) await scaled.close();
      }
    });
  }
});

describe('discarding and switching saves', () => {
  it('clears one edit at once and asks before clearing more', async () => {
    await openMars();
    await page.locator('button[title="+1 day"]').click();
    await page.locator('.discard-btn').click();
    assert.deepEqual(dialogs, []);
    assert.equal(await page.locator('.controls-line > *').count(), 0);
    assert.equal(await page.locator('.days-field').inputValue(), '5');

    await page.locator('button[title="+1 day"]').click();
    await page.locator('.date-field').fill('2030-01-02T03:04');
    dialogAnswer = false;
    await page.locator('.discard-btn').click();
    assert.deepEqual(dialogs, [['confirm', 'Discard 2 pending edits?']]);
    assert.equal(await page.locator('.pending-count').innerText(), '2 pending edits');
    dialogAnswer = true;
    await page.locator('.discard-btn').click();
    assert.equal(dialogs.length, 2);
    assert.equal(await page.locator('.controls-line > *').count(), 0);
    assert.equal(await page.locator('.date-field').inputValue(), '2024-03-15T13:45');
    assert.equal(await sentCount('cmd_apply_edits'), 0);
  });

  it('asks before another save is picked while edits are pending', async () => {
    await openMars();
    await page.locator('button[title="+1 day"]').click();
    dialogAnswer = false;
    await page.locator('.saves button', { hasText: 'Moon' }).click();
    assert.deepEqual(dialogs, [['confirm', 'Discard 1 pending edit?']]);
    assert.equal(await sentCount('cmd_load_world'), 1);
    assert.equal(await page.locator('.saves button.selected .name').innerText(), 'Mars Base');
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');

    dialogAnswer = true;
    await page.locator('.saves button', { hasText: 'Moon' }).click();
    await waitFor(() => server.commands().filter((c) => c === 'cmd_load_world').length === 2);
    await page.locator('.overview').waitFor();
    assert.equal(await page.locator('.controls-line > *').count(), 0);
    assert.equal(await page.locator('.tab-badge').count(), 0);
  });
});

describe('number fields that hold no number', () => {
  const detail = {
    humans: [
      {
        reference_id: '201',
        prefab: 'Character',
        custom_name: 'Ada',
        owner_steam_id: '',
        state: 'Alive',
        health_current: 25,
        oxygenation: 0.8,
        nutrition: 34.5,
        hydration: 70,
        mood: 0.5,
        hygiene: 0.9,
        food_quality: 0.75,
        currency: 0,
        days_lived: 3,
        damage: {},
      },
    ],
    things: [
      {
        reference_id: '10',
        prefab: 'ItemIronOre',
        custom_name: '',
        xsi_type: 'StackableSaveData',
        quantity: '20',
        parent_reference_id: '0',
        parent_slot_id: '',
        pipe_network_id: '',
        position: [1, 2, 3],
        power_stored: null,
        health_current: null,
      },
    ],
    chips: [],
    atmospheres: [
      { reference_id: '501', volume: 8000, energy: 1000, position: [0, 1, 0], network_reference_id: '0', thing_reference_id: '0', gases: [['Oxygen', 20]] },
    ],
    rooms: [],
    planetary: null,
    thing_type_counts: [['StackableSaveData', 1]],
  };

  // Each field: where it is, the text typed first, then text that reads as no number.
  const FIELDS = [
    ['things', '.things .list-table tbody tr:not(.spacer)', '.things .detail input[data-field="Quantity"]', '5', ''],
    ['things', '.things .list-table tbody tr:not(.spacer)', '.things .detail input[data-field="y"]', '7', '-'],
    ['atmospheres', '.atmospheres .list-table tbody tr:not(.spacer)', '.atmospheres .detail input[data-field="Oxygen"]', '12', ''],
    ['players', null, '.players .vital[data-child="Nutrition"] input', '50', '-'],
  ];

  for (const [tabId, row, field, typed, cleared] of FIELDS) {
    it(`${tabId} ${field.match(/"(\w+)"/)[1]}: a text that is no number takes its pending edit back, and a save writes only the rest`, async () => {
      await openMars({ cmd_load_world_detail: () => detail });
      // An edit elsewhere, which the save must still carry.
      await page.locator('button[title="+1 day"]').click();
      await tab(tabId).click();
      if (row) await page.locator(row).first().click();
      const input = page.locator(field);
      await input.fill(typed);
      assert.equal(await page.locator('.pending-count').innerText(), '2 pending edits');
      assert.match(await input.getAttribute('class'), /dirty/);
      if (cleared === '') await input.fill('');
      else {
        await input.fill('');
        await input.pressSequentially(cleared);
      }
      assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
      // The field keeps what was typed, marked as no number, not the value behind it.
      assert.equal(await input.inputValue(), '');
      assert.match(await input.getAttribute('class'), /invalid/);
      assert.doesNotMatch(await input.getAttribute('class'), /dirty/);
      assert.deepEqual(await refusal(input), { border: BAD, title: 'Not a number' });
      await page.locator('.save-btn').click();
      await page.locator('.toast-ok').waitFor();
      assert.deepEqual(applyCalls()[0].args.edits, [{ kind: 'SetWorldTime', date_time_ticks: null, days_past: 6 }]);
    });
  }

  // Typed into a field with an edit pending: the error colour, whatever the field's own
  // border (focused, pending, a pane's edit field), for as long as the text stands.
  const MARKED = [
    ['overview', null, '.overview .days-field'],
    ['players', null, '.players .vital[data-child="Nutrition"] input'],
    ['things', '.things .list-table tbody tr:not(.spacer)', '.things .detail input[data-field="Quantity"]'],
    ['atmospheres', '.atmospheres .list-table tbody tr:not(.spacer)', '.atmospheres .detail input[data-field="Volume"]'],
  ];
  // Texts Chromium lets into a number field that read as none: it drops a key that would
  // make some others ("12,5", "abc") of them; the real window's tour types those.
  for (const [tabId, row, field] of MARKED) {
    for (const text of ['1e', '-']) {
      it(`${tabId}: "${text}" in ${field.match(/"(\w+)"/)?.[1] ?? "the days field"} is marked in the error colour until a number stands`, async () => {
        await openMars({ cmd_load_world_detail: () => detail });
        await tab(tabId).click();
        if (row) await page.locator(row).first().click();
        const input = page.locator(field);
        await input.fill('9100');
        assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
        await input.fill('');
        await input.pressSequentially(text);
        assert.deepEqual(await refusal(input), { border: BAD, title: 'Not a number' });
        await input.blur();
        assert.deepEqual(await refusal(input), { border: BAD, title: 'Not a number' });
        await input.fill('');
        await input.pressSequentially('12');
        assert.notDeepEqual(await refusal(input), { border: BAD, title: 'Not a number' });
      });
    }
  }

  it('a number typed again after the cleared field is queued as usual', async () => {
    await openMars({ cmd_load_world_detail: () => detail });
    await tab('things').click();
    await page.locator('.things .list-table tbody tr:not(.spacer)').first().click();
    const input = page.locator('.things .detail input[data-field="Quantity"]');
    await input.fill('5');
    await input.fill('');
    assert.equal(await page.locator('.controls-line > *').count(), 0);
    await input.pressSequentially('8');
    assert.equal(await input.inputValue(), '8');
    assert.equal(await page.locator('.pending-count').innerText(), '1 pending edit');
    await page.locator('.save-btn').click();
    await page.locator('.toast-ok').waitFor();
    assert.deepEqual(applyCalls()[0].args.edits, [{ kind: 'SetThingText', reference_id: '10', child: 'Quantity', value: '8' }]);
  });
});
