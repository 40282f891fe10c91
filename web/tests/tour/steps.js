// The tour of the real window. velmora_tour (app/src/native/tests/tour.cpp) injects
// this script into the page of the real window (WebKitGTK, the real back end, a fake
// home of synthetic saves) and scripts/tour.sh runs it under Xvfb at 1280×800 and at
// 900×600 (ctest: native_tour_1280x800, native_tour_900x600). Each step writes
// build/artifacts/screenshots/<W>x<H>/<step>.png. Run one size by hand with
//   ctest --test-dir build -R native_tour_1280 --output-on-failure
// and look at the pictures.
//
// ADDING YOUR TAB: one line in STEPS below, e.g.
//     tab('players'),                        // waits until the tab has settled
//     tab('terrain', '.ores canvas'),        // ... and until this selector matches
// `tab(id, ready)` clicks the tab whose button has data-tab=id, waits until no busy
// mark spins in the tab bar, the main area shows no loading text ("…") and `ready`
// (optional) matches, then takes the picture "<id>". An error text in the main area
// fails the step. Every step also checks that nothing in the tab bar or the sidebar
// overlaps. For more than a tab, `act(name, async () => { ... })` runs any code (use
// the helpers below: click, until, expect) and then takes the picture "<name>".
//
// The page is the real one: steps find things by the class names and texts the page
// uses, never by position, and wait for what they need (`until`) instead of sleeping.

(() => {
  const SAVE = 'Europa Base';
  const OTHER_SAVE = 'Moon Test';
  // Players with items, chips with source, containers and atmospheres of every owner.
  const LISTS_SAVE = 'Lists Base';
  // The save with terrain, structures, players and batteries: the map tabs open on it.
  const MAP_SAVE = 'Lunar Outpost';
  // The same world on a terrain.dat that cannot be read: its vein overlay fails.
  const BROKEN_VEINS_SAVE = 'Broken Veins';
  // Thousands of things and hundreds of atmospheres: the long lists.
  const BIG_SAVE = 'Big Base';
  const size = window.__velmoraTourSize || { width: window.innerWidth, height: window.innerHeight };

  // The maps' tooltips under the real pointer, from the Overview on: the scaled tours run
  // them, and VELMORA_TOUR_STEPS=tooltips runs them by themselves.
  const TOOLTIP_STEPS = [
    act('map-save', () => openMapSave()),
    act('batteries-map', batteriesMap),
    act('batteries-tooltip-jumps', batteriesTooltipJumps),
    act('ores-map', oresMap),
    act('ores-tooltip-jumps', oresTooltipJumps),
    act('ores-regions', oresRegions),
    act('ores-region-tips', oresRegionTips),
  ];

  // On a desktop whose text is scaled (scripts/tour.sh, VELMORA_TOUR_STEPS=scaled): the
  // page gets the room it is made for, every tab can be reached, and a click on a row of
  // a list table shows its detail pane whole beside the table, whose values stand whole;
  // under the real pointer the maps' tooltips show the hovered record's lines.
  const SCALED_STEPS = [
    act('scaled-page', pageRoom),
    act('lists-save', () => openAndWait(LISTS_SAVE)),
    act('scaled-tabs', everyTabReachable),
    tab('things', '.things .list-table tbody tr:not(.spacer)'),
    act('scaled-things', async () => {
      await selectRow('.things', '210');
      paneBeside('.things', '.scroll-area');
      await wholeCells('.things', '.scroll-area', { Name: 220 });
      cutAtCap('.things', '150', 'Name', 220);
    }),
    act('things-stays-put', thingsStayPut),
    tab('atmospheres', '.atmospheres .list-table tbody tr:not(.spacer)'),
    act('scaled-atmospheres', async () => {
      await selectRow('.atmospheres', '501');
      paneBeside('.atmospheres', '.scroll-area');
      await wholeCells('.atmospheres', '.scroll-area', { 'Belongs to': 240 });
      cutAtCap('.atmospheres', '505', 'Belongs to', 240);
    }),
    tab('recipes', '.recipes'),
    act('scaled-recipes', async () => {
      if (!(await haveRecipes('.recipes'))) return;
      await selectFirstRow('.recipes', '.table-wrap');
      paneBeside('.recipes', '.table-wrap');
      await wholeCells('.recipes', '.table-wrap', { Ingredients: 320 });
    }),
    tab('players', '.players .card'),
    tab('chips', '.chip-detail .source'),
    act('mars-panes', marsPanes),
    ...TOOLTIP_STEPS,
    // Last: the window grows, and stays grown.
    act('scaled-changed', textScaledWhileOpen),
  ];

  const ALL_STEPS = [
    openSave(SAVE),
    act('overview-layout', () => noOverlap('.overview')),
    act('first-edit', firstEditKeepsThePage),
    act('discard-question', discardQuestion),
    act('switch-save-question', switchSaveQuestion),
    tab('overview', '.overview'),
    tab('ingots', '.ingots'),
    act('ingots-inconel', ingotsInconel),
    tab('recipes', '.recipes'),
    act('recipes-detail', recipesDetail),
    tab('buildlist', '.buildlist'),
    act('buildlist-filled', buildListFilled),
    act('buildlist-long', buildListLong),
    act('buildlist-long-join', showBuildListJoin),
    tab('batteries'),
    act('lists-save', () => openAndWait(LISTS_SAVE)),
    tab('players', '.players .card'),
    act('players-layout', () => noOverlap('.players')),
    tab('chips', '.chip-detail .source'),
    act('chips-layout', () => noOverlap('.chips')),
    tab('atmospheres', '.atmospheres .list-table tbody tr:not(.spacer)'),
    act('atmospheres-selected', async () => {
      await selectRow('.atmospheres', '501');
      paneBeside('.atmospheres', '.scroll-area');
      await wholeCells('.atmospheres', '.scroll-area', { 'Belongs to': 240 });
      cutAtCap('.atmospheres', '505', 'Belongs to', 240);
    }),
    act('atmospheres-refused-number', () => refusedNumber('.atmospheres', 'Volume', ['12,5', 'abc'])),
    tab('things', '.things .list-table tbody tr:not(.spacer)'),
    act('things-selected', async () => {
      await selectRow('.things', '210');
      paneBeside('.things', '.scroll-area');
      await wholeCells('.things', '.scroll-area', { Name: 220 });
      cutAtCap('.things', '150', 'Name', 220);
    }),
    act('things-refused-number', () => refusedNumber('.things', 'HealthCurrent', ['abc', '1e400'])),
    act('things-stays-put', thingsStayPut),
    act('tab-focus', tabFocusRing),
    act('things-tree', thingsTree),
    act('mars-panes', marsPanes),
    act('long-lists', longLists),
    act('map-save', () => openMapSave()),
    act('batteries-map', batteriesMap),
    act('batteries-selected', batteriesSelected),
    act('batteries-tooltip-jumps', batteriesTooltipJumps),
    act('ores-map', oresMap),
    act('ores-compact-veins', oresCompactVeins),
    act('ores-kept-answer', keptAnswerReadOnce),
    act('ores-tooltip', oresTooltip),
    act('ores-tooltip-jumps', oresTooltipJumps),
    act('ores-regions', oresRegions),
    act('ores-region-tips', oresRegionTips),
    act('ores-restore-blocked', oresRestoreBlocked),
    act('ores-restore-no-overlay', oresRestoreWithoutOverlay),
    act('sidebar-after-save', sidebarAfterSave),
    // Last: the panel stays open.
    act('settings-update', settingsUpdate),
  ];
  const STEPS = { scaled: SCALED_STEPS, tooltips: TOOLTIP_STEPS }[window.__velmoraTourSteps] ?? ALL_STEPS;

  // The settings panel's update row once the silent check has answered. The tour's build
  // has no update feed: the panel says updates are not set up, and nothing else (a build
  // that tries a feed shows the feed's answer or its failure instead).
  async function settingsUpdate() {
    click('.gear');
    const hint = await until('the update check to answer', () => {
      const button = $('.settings .update-btn');
      return button && button.textContent !== 'Checking…' && $('.settings .update-hint');
    });
    const text = hint.textContent.trim();
    expect(text === 'Updates are not set up for this build.', `the update row says "${text}"`);
    expect(!hint.classList.contains('bad'), 'the update row shows its text as an error');
    noOverlap('.settings');
  }

  // --- Talking to velmora_tour -----------------------------------------------------

  function native(op, fields = {}) {
    return window.webkit.messageHandlers.velmoraTour.postMessage(JSON.stringify({ op, ...fields }));
  }

  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));

  // The maps record each frame they schedule and each frame they draw in this array
  // (the page's probe, read by the benchmarks too).
  const mapRecords = (window.__velmoraMapProbe = []);

  /** The map on screen, if any, has drawn every change asked of it: no frame is pending. */
  function mapPainted() {
    const canvas = $('.map-view canvas');
    if (!canvas) return true;
    const last = mapRecords.findLast((p) => p.kind === 'request' || p.kind === 'frame');
    return last?.kind === 'frame' && canvas.width > 0;
  }

  /** The page has laid out and painted what it shows now. */
  async function settled() {
    await document.fonts.ready;
    await nextFrame();
    await nextFrame();
  }

  async function shot(name) {
    // A map draws in an animation frame after its data or size changed, which can be
    // later than the page's other changes: its canvas is waited for, then its paint.
    await until('the map to draw', mapPainted);
    await settled();
    await native('shot', { name });
  }

  // --- Helpers for steps -----------------------------------------------------------

  /**
   * Resolves with the first truthy value of `probe`, checked on every change of the
   * page and every frame. The time limit only turns a step that can never finish into
   * a failure; nothing waits on it otherwise.
   */
  function until(what, probe, limitMs = 60000) {
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (fn, v) => {
        if (done) return;
        done = true;
        observer.disconnect();
        clearTimeout(timer);
        fn(v);
      };
      const check = () => {
        if (done) return;
        let v;
        try {
          v = probe();
        } catch (e) {
          return finish(reject, e);
        }
        if (v) finish(resolve, v);
        else requestAnimationFrame(check);
      };
      const observer = new MutationObserver(check);
      observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      const timer = setTimeout(() => finish(reject, new Error(`timed out waiting for ${what}`)), limitMs);
      check();
    });
  }

  function expect(ok, text) {
    if (!ok) throw new Error(text);
  }

  const $ = (sel) => document.querySelector(sel);
  const $$ = (sel) => [...document.querySelectorAll(sel)];

  function click(sel) {
    const el = typeof sel === 'string' ? $(sel) : sel;
    expect(el, `nothing to click at ${sel}`);
    expect(!el.disabled, `${sel} is disabled`);
    el.click();
  }

  function pendingCount() {
    const el = $('.save-controls .pending-count');
    return el ? Number.parseInt(el.textContent, 10) : 0;
  }

  function typeInto(sel, value) {
    const el = $(sel);
    expect(el, `no field ${sel}`);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }

  /** The save is picked, loaded and its Overview shown. */
  const opened = (name) =>
    saveButton(name)?.classList.contains('selected') && !saveButton(name).disabled && $('.overview .ov-heading');

  const saveButton = (name) => $$('.saves button').find((b) => b.querySelector('.name')?.textContent === name);

  // --- Layout checks ---------------------------------------------------------------

  // What of an element can be seen: its box cut by every ancestor that clips.
  function visibleRect(el, inWindow = true) {
    let r = el.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      box = {
        left: Math.max(box.left, c.left),
        top: Math.max(box.top, c.top),
        right: Math.min(box.right, c.right),
        bottom: Math.min(box.bottom, c.bottom),
      };
    }
    if (inWindow) {
      box.right = Math.min(box.right, window.innerWidth);
      box.bottom = Math.min(box.bottom, window.innerHeight);
    }
    return box.right - box.left >= 1 && box.bottom - box.top >= 1 ? box : null;
  }

  const describe = (el) =>
    `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} "${(el.textContent || el.value || '').trim().slice(0, 30)}"`;

  // The boxes a player reads: text-bearing leaves, controls and pictures.
  function readable(root) {
    return [...root.querySelectorAll('*')].filter((el) => {
      if (getComputedStyle(el).visibility === 'hidden') return false;
      // A closed disclosure's content is not drawn (WebKit still gives it boxes).
      if (el.closest('details:not([open])') && !el.closest('summary')) return false;
      if (/^(INPUT|BUTTON|SELECT|TEXTAREA|CANVAS|IMG|SVG)$/.test(el.tagName)) return true;
      if (el.closest('button')) return false;
      return [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    });
  }

  /** No two readable boxes under the selector cover each other, and none sticks out of the window. */
  function noOverlap(sel) {
    const root = $(sel);
    expect(root, `nothing matches ${sel}`);
    const items = readable(root)
      .map((el) => ({ el, box: visibleRect(el) }))
      .filter((x) => x.box);
    const problems = [];
    for (const { el } of items) {
      // Cut off by a scrolling ancestor is fine; cut off by the window's edge is not.
      const r = visibleRect(el, false);
      if (r && r.right > window.innerWidth + 0.5) problems.push(`${describe(el)} runs past the window's right edge`);
    }
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        const a = items[i], b = items[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        // Neighbours that share a 1 px border overlap by it; at a fractional page zoom the
        // boxes' edges come out a hair past it.
        if (w > 1.01 && h > 1.01) problems.push(`${describe(a.el)} overlaps ${describe(b.el)} by ${w.toFixed(1)} px`);
      }
    }
    expect(problems.length === 0, `${sel} at ${size.width}x${size.height}: ${problems.slice(0, 5).join('; ')}`);
  }

  const tabButtons = () => $$('.tabs button[data-tab]');

  /**
   * From the window's smallest size on, the ten tabs stand whole in sight in one row that
   * does not scroll, and the save controls whole in the tab bar: beside the tabs where
   * their row holds both, else on a line of their own beneath them.
   */
  function tabsAndControls() {
    if (window.innerWidth < 900) return;
    const bar = $('.tabs').getBoundingClientRect();
    const strip = $('.tab-strip');
    const row = strip.getBoundingClientRect();
    expect(strip.scrollWidth <= strip.clientWidth + 1, `the tabs scroll sideways at ${size.width} px (${strip.scrollWidth} in ${strip.clientWidth})`);
    for (const el of tabButtons()) {
      const r = el.getBoundingClientRect();
      expect(r.top >= row.top - 0.5 && r.bottom <= row.bottom + 0.5, `${describe(el)} is not in the tabs' row at ${size.width} px`);
      const seen = visibleRect(el);
      expect(seen && seen.right - seen.left >= r.width - 0.5, `${describe(el)} is cut off at ${size.width} px`);
    }
    for (const el of $$('.controls-line > *').filter((c) => !floats(c))) {
      const r = el.getBoundingClientRect();
      const beside = r.left >= row.right - 0.5 && r.top >= row.top - 0.5 && r.bottom <= row.bottom + 0.5;
      const beneath = r.top >= row.bottom - 0.5 && r.bottom <= bar.bottom + 0.5;
      expect(beside || beneath, `${describe(el)} stands neither beside the tabs nor beneath them at ${size.width} px`);
      const seen = visibleRect(el);
      expect(seen && seen.right - seen.left >= r.width - 0.5, `${describe(el)} is cut off at ${size.width} px`);
    }
    expect(bar.height < 80, `the tab bar is ${bar.height} px high at ${size.width} px: more than two lines`);
  }

  /** The save notices float beneath the tab bar where the controls' line leaves them too little room. */
  const floats = (el) => el.classList.contains('save-notices') && getComputedStyle(el).position === 'absolute';

  /**
   * What of a save notice shows: all of it where it fits (up to 520 px), else at least 300
   * px. Floating beneath the tab bar, it is whole up to its cap, within the tabs' area.
   */
  function noticeShown(sel) {
    const n = $(sel);
    expect(n, `no notice ${sel}`);
    const shown = visibleRect(n);
    const width = shown ? shown.right - shown.left : 0;
    const whole = n.scrollWidth + (n.offsetWidth - n.clientWidth);
    expect(width >= Math.min(whole, 300) - 0.5, `${describe(n)}: ${Math.round(width)} px of its ${whole} px show`);
    if (floats(n.parentElement)) {
      const r = n.getBoundingClientRect();
      const bar = $('.tabs').getBoundingClientRect();
      const main = $('.main').getBoundingClientRect();
      expect(r.top >= bar.bottom - 0.5, `${describe(n)} floats over the tab bar`);
      expect(r.left >= main.left - 0.5 && r.right <= main.right + 0.5, `${describe(n)} floats out of the tabs' area`);
      // scrollWidth is whole pixels: at a fractional zoom it rounds a hair past the width.
      expect(width >= Math.min(whole, 520) - 1.5, `${describe(n)}: ${Math.round(width)} px of its ${whole} px show beneath the tab bar`);
    } else if (whole <= 520 && whole > width + 1.5) {
      // Cut although it would fit under its cap: only where its line has no more room.
      const line = $('.controls-line').getBoundingClientRect();
      const others = $$('.controls-line > *').filter((el) => el !== n.parentElement);
      const used = others.reduce((sum, el) => sum + el.getBoundingClientRect().width, 0);
      expect(line.width - used - width < 40, `${describe(n)} is cut to ${Math.round(width)} of ${whole} px with room beside it`);
    }
  }

  function checkChrome() {
    noOverlap('.tabs');
    noOverlap('.sidebar');
    tabsAndControls();
    // A name cut in a narrow sidebar is whole in its tooltip.
    for (const b of $$('.saves button')) {
      const name = b.querySelector('.name')?.textContent;
      expect(b.title === name, `the save button of "${name}" has the tooltip "${b.title}"`);
    }
  }

  // --- Steps -----------------------------------------------------------------------

  function openSave(name) {
    return {
      name: 'open-save',
      async run() {
        const button = await until(`the save ${name} in the sidebar`, () => saveButton(name));
        click(button);
        await until('the Overview of the opened save', () => opened(name));
        await shot('open-save');
      },
    };
  }

  function tab(id, ready) {
    return {
      name: id,
      async run() {
        const button = $(`.tabs button[data-tab="${id}"]`);
        expect(button, `no tab ${id}`);
        expect(!button.disabled, `the tab ${id} is disabled`);
        button.click();
        await until(`the tab ${id} to settle`, () => {
          if (!button.classList.contains('active')) return false;
          if ($('.tabs .spin')) return false;
          const error = $('.view .placeholder.bad');
          if (error) throw new Error(`the tab ${id} shows an error: ${error.textContent.trim()}`);
          if ($$('.view .placeholder').some((p) => p.textContent.trim().endsWith('…'))) return false;
          if ($('.view .overlay-loading')) return false;
          return !ready || $(ready);
        });
        await shot(id);
      },
    };
  }

  function act(name, body) {
    return {
      name,
      async run() {
        await body();
        await shot(name);
      },
    };
  }

  // The first pending edit brings the save controls and the tab's mark, into a place the
  // tab bar keeps for them: nothing moves for it, neither the tabs nor the page.
  async function firstEditKeepsThePage() {
    expect(pendingCount() === 0, 'edits are pending before the first edit');
    const place = () => ({
      bar: $('.tabs').getBoundingClientRect().height,
      view: $('.view').getBoundingClientRect().top,
      field: $('.overview .days-field').getBoundingClientRect().top,
      tabs: tabButtons().map((b) => {
        const r = b.getBoundingClientRect();
        return `${Math.round(r.left)},${Math.round(r.top)},${Math.round(r.right)}`;
      }),
    });
    await settled();
    const before = place();
    click('.overview button.step[title="+1 day"]');
    await until('the pending count', () => pendingCount() === 1);
    await settled();
    const after = place();
    const controls = $('.save-controls').getBoundingClientRect();
    const beneath = controls.top >= $('.tab-strip').getBoundingClientRect().bottom - 0.5;
    await native('log', { text: `the first edit: the save controls ${beneath ? 'on a line of their own' : 'beside the tabs'}` });
    expect(Math.abs(after.bar - before.bar) < 0.5, `the first edit grew the tab bar from ${before.bar} to ${after.bar} px`);
    expect(Math.abs(after.view - before.view) < 0.5, `the first edit moved the page from ${before.view} to ${after.view} px`);
    expect(Math.abs(after.field - before.field) < 0.5, `the first edit moved the days field from ${before.field} to ${after.field} px`);
    expect(
      after.tabs.join(' ') === before.tabs.join(' '),
      `the first edit moved the tabs: ${before.tabs.join(' ')} → ${after.tabs.join(' ')}`,
    );
    checkChrome();
  }

  async function answerDialog(name, answer, action) {
    await native('dialog', { name, answer });
    // The question blocks the page until it is answered; the tour answers it.
    action();
    const seen = JSON.parse(await native('dialogSeen'));
    expect(!seen.pending, `${name}: no dialog of the window opened`);
    expect(seen.title === 'Velmora', `${name}: the dialog is titled "${seen.title}", not "Velmora"`);
    expect(seen.modal && seen.transient, `${name}: the dialog is not modal to the window`);
  }

  // Two pending edits: Discard asks; Escape and No keep them, Return (Yes) drops them.
  async function discardQuestion() {
    typeInto('.overview .date-field', '2030-06-01T12:00');
    await until('two pending edits', () => pendingCount() === 2);
    await answerDialog('discard-question-escape', 'key:Escape', () => click('.discard-btn'));
    expect(pendingCount() === 2, 'Escape on the Discard question dropped the edits');
    await answerDialog('discard-question-no', 'click:No', () => click('.discard-btn'));
    expect(pendingCount() === 2, 'No on the Discard question dropped the edits');
    await answerDialog('discard-question-yes', 'key:Return', () => click('.discard-btn'));
    await until('the edits to go', () => pendingCount() === 0);
  }

  // Picking another save with an edit pending asks first; No stays on this save.
  async function switchSaveQuestion() {
    click('.overview button.step[title="+1 day"]');
    await until('a pending edit', () => pendingCount() === 1);
    await answerDialog('switch-save-question-no', 'click:No', () => click(saveButton(OTHER_SAVE)));
    expect(pendingCount() === 1, 'No on the switch question dropped the edit');
    expect(saveButton(SAVE).classList.contains('selected'), 'No on the switch question left the save');
    await answerDialog('switch-save-question-yes', 'click:Yes', () => click(saveButton(OTHER_SAVE)));
    await until('the other save', () => opened(OTHER_SAVE));
    expect(pendingCount() === 0, 'Yes on the switch question kept the edit');
    click(saveButton(SAVE));
    await until('the save again', () => opened(SAVE));
  }

  async function openAndWait(name) {
    click(await until(`the save ${name} in the sidebar`, () => saveButton(name)));
    await until(`the Overview of ${name}`, () => opened(name));
  }

  // A row of a list tab picked: its detail pane fills, and nothing in the tab overlaps.
  async function selectRow(root, ref) {
    const row = () => $$(`${root} .list-table tbody tr:not(.spacer)`).find((r) => r.cells[0]?.textContent === ref);
    click(await until(`the row ${ref}`, row));
    await until(`the detail of ${ref}`, () => row()?.classList.contains('selected') && $(`${root} .detail h3`));
    noOverlap(`${root} .detail`);
    noOverlap(`${root} .toolbar`);
  }

  /** The first row of the table under `root` picked, as a click near its left end picks it. */
  async function selectFirstRow(root, areaSel) {
    const row = await until(`a row in ${root}`, () => $(`${root} ${areaSel} tbody tr:not(.spacer)`));
    click(row);
    await until(`the detail of the first row in ${root}`, () => row.classList.contains('selected') && $(`${root} .detail h3`));
  }

  /**
   * The detail pane beside the table under `root`: whole in the window and at least 200 px
   * wide, nothing around it scrolled sideways, and beside it a table at least 200 px wide
   * that scrolls sideways by itself, its scrollbar shown, where it goes on to the right.
   */
  function paneBeside(root, areaSel) {
    const pane = $(`${root} .detail`);
    const area = $(`${root} ${areaSel}`);
    expect(pane && area, `no table and pane at ${root}`);
    const r = pane.getBoundingClientRect();
    // At a fractional zoom the page is a fraction of a pixel wider than innerWidth says.
    const page = document.documentElement.getBoundingClientRect().width;
    const seen = visibleRect(pane, false);
    expect(
      seen && r.left >= -0.5 && r.right <= page + 0.5 && seen.right - seen.left >= r.width - 0.5,
      `${root}: the detail pane (${r.left.toFixed(1)}–${r.right.toFixed(1)} px) is not whole in the ${page.toFixed(1)} px page`,
    );
    expect(r.width >= 200, `${root}: the detail pane is ${r.width} px wide`);
    for (let a = pane.parentElement; a; a = a.parentElement) {
      const scrolls = getComputedStyle(a).overflowX !== 'visible' && a.scrollWidth > a.clientWidth + 1;
      expect(!scrolls, `${root}: ${describe(a)} around the detail pane scrolls sideways`);
    }
    const table = area.getBoundingClientRect().width;
    expect(table >= 200, `${root}: the table beside the pane is ${table} px wide`);
    sidewaysScrollbarShown(area, `${root}'s table`);
  }

  /** The cell of column `head` in the row of `ref` is cut at its cap, with an ellipsis and its whole text as tooltip. */
  function cutAtCap(root, ref, head, cap) {
    const heads = $$(`${root} .list-table thead th`).map((th) => th.textContent.trim().replace(/ [▲▼]$/, '').toLowerCase());
    const i = heads.indexOf(head.toLowerCase());
    expect(i >= 0, `${root}: no column ${head}`);
    const area = $(`${root} .scroll-area`);
    const row = () => $$(`${root} .list-table tbody tr:not(.spacer)`).find((tr) => tr.cells[0]?.textContent === ref);
    // The row may lie below the view: the table holds only the rows near it.
    for (let top = 0; !row() && top < area.scrollHeight; top += area.clientHeight) area.scrollTop = top;
    const td = row()?.cells[i];
    expect(td, `${root}: no row ${ref}`);
    const st = getComputedStyle(td);
    const room = td.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    expect(Math.abs(room - cap) <= 1.5, `${root}: the ${head} column gives "${td.textContent.slice(0, 20)}…" ${room} px, not its cap of ${cap}`);
    expect(td.scrollWidth > td.clientWidth + 1 && st.textOverflow === 'ellipsis', `${root}: the ${head} of ${ref} is not cut with an ellipsis`);
    expect(td.title === td.textContent, `${root}: the ${head} of ${ref} has the tooltip "${td.title}"`);
    area.scrollTop = 0;
  }

  /** Keys pressed in the window as a player presses them: GDK key names, or the characters of a text. */
  async function press(keys) {
    await native('keys', { keys });
  }

  /** What the field holds, selected and typed over key by key, as a player replaces it. */
  async function retypeField(el, text, name) {
    let inputs = 0;
    const count = () => inputs++;
    el.addEventListener('input', count);
    el.focus();
    await press(['Control+a', ...text]);
    // Each key makes one input event once the page has taken it.
    await until(`the keys of "${text}" in ${name}`, () => inputs >= text.length);
    el.removeEventListener('input', count);
  }

  // The Volume of the selected atmosphere, say, given a number and then texts that are
  // none, typed key by key in the window: each is marked in the error colour with its
  // tooltip for as long as it stands, and the edit the number queued is taken back.
  async function refusedNumber(root, name, texts) {
    const field = () => $(`${root} .detail input[data-field="${name}"]`);
    expect(field(), `no field ${name} in ${root}`);
    const before = pendingCount();
    const retype = (text) => retypeField(field(), text, name);
    for (const text of texts) {
      await retype('9100');
      await until(`${name} queued`, () => pendingCount() === before + 1 && field().classList.contains('dirty') && field().value === '9100');
      await retype(text);
      await until(`"${text}" in ${name} marked`, () => field().classList.contains('invalid'));
      const st = getComputedStyle(field());
      const sides = new Set([st.borderTopColor, st.borderRightColor, st.borderBottomColor, st.borderLeftColor]);
      expect(sides.size === 1 && sides.has('rgb(255, 105, 97)'), `"${text}" in ${name}: a border of ${[...sides].join(' ')}, not the error colour`);
      expect(field().title === 'Not a number', `"${text}" in ${name}: the tooltip "${field().title}"`);
      expect(pendingCount() === before, `"${text}" in ${name}: ${pendingCount()} edits pending, not ${before}`);
      await native('log', { text: `"${text}" in ${name}: marked, the field holding "${field().value}"` });
    }
    await shot(`${root.slice(1)}-refused-number-field`);
    field().blur();
  }

  // A player rests the pointer on a row of Things and types in the detail pane: as the edit
  // is queued, withdrawn (a text that is no number), queued again and saved, as the notice
  // comes and as it goes, the view and every row stay where they were, so a click lands on
  // the row under the pointer. The save is the Lists Base's own, with its backup.
  async function thingsStayPut() {
    const area = $('.things .scroll-area');
    area.scrollTop = 0;
    await selectRow('.things', '210');
    const field = () => $('.things .detail input[data-field="HealthCurrent"]');
    expect(field(), 'no HealthCurrent field for the thing 210');
    expect(pendingCount() === 0, 'edits are pending before the walk');
    const places = () => {
      const rows = {};
      for (const tr of $$('.things .list-table tbody tr:not(.spacer)')) rows[tr.cells[0].textContent] = tr.getBoundingClientRect().top;
      return { view: $('.view').getBoundingClientRect().top, toolbar: $('.things .toolbar').getBoundingClientRect().top, rows };
    };
    await settled();
    const start = places();
    const same = async (state) => {
      const now = places();
      expect(Math.abs(now.view - start.view) <= 1, `${state}: the view moved from ${start.view} to ${now.view} px`);
      expect(Math.abs(now.toolbar - start.toolbar) <= 1, `${state}: the toolbar moved from ${start.toolbar} to ${now.toolbar} px`);
      const refs = Object.keys(start.rows).filter((ref) => ref in now.rows);
      expect(refs.length >= 5, `${state}: only ${refs.length} rows of the start in the page`);
      const moved = refs.filter((ref) => Math.abs(now.rows[ref] - start.rows[ref]) > 1);
      expect(moved.length === 0, `${state}: rows moved: ${moved.map((r) => `${r} ${start.rows[r]} → ${now.rows[r]}`).join(', ')}`);
      await native('log', { text: `stays put: ${state}` });
    };
    await retypeField(field(), '91', 'HealthCurrent');
    await until('the edit queued', () => pendingCount() === 1);
    await same('an edit queued');
    await retypeField(field(), 'abc', 'HealthCurrent');
    await until('the edit withdrawn', () => pendingCount() === 0 && !$('.save-controls .pending-count'));
    await same('the edit withdrawn');
    await retypeField(field(), '92', 'HealthCurrent');
    await until('the edit queued again', () => pendingCount() === 1);
    await same('an edit queued again');
    field().blur();
    click('.save-btn');
    // The page shows "Saving…" before the back end can answer: it is seen in the same turn.
    await until('the save under way', () => $('.save-btn')?.textContent.trim() === 'Saving…');
    await same('saving');
    await until('the save to end', () => $('.save-toast') || $('.save-error'));
    expect(!$('.save-error'), `the save failed: ${$('.save-error')?.textContent.trim()}`);
    // The refresh after the save drops the list and draws it again from the save.
    await until('the list drawn again', () => !$('.things .list-table tbody tr.selected') && $$('.things .list-table tbody tr:not(.spacer)').length > 0);
    await settled();
    await same('the notice shown');
    await shot('things-stays-put-notice');
    noticeShown('.save-toast');
    await until('the notice to go', () => !$('.save-toast'), 60000);
    await settled();
    await same('the notice gone');
  }

  // Tab, from the last save in the sidebar, into the tab bar and along it: the focused tab
  // shows a ring on every side, drawn inside it where the tab strip would clip one round it.
  async function tabFocusRing() {
    const saves = $$('.saves button');
    saves[saves.length - 1].focus();
    const want = tabButtons().filter((b) => !b.disabled && !b.classList.contains('active'))[0];
    for (let i = 0; i < 12 && document.activeElement !== want; i++) {
      // The key comes through the X server after the press is answered: the next one is
      // pressed only once this one has moved the focus.
      const from = document.activeElement;
      await press(['Tab']);
      await until('the focus to move', () => document.activeElement !== from);
      await settled();
    }
    expect(document.activeElement === want, `the keyboard reached ${describe(document.activeElement)}, not ${describe(want)}`);
    const st = getComputedStyle(want);
    const width = parseFloat(st.outlineWidth);
    expect(st.outlineStyle !== 'none' && width >= 2, `the focused tab's ring is ${st.outlineStyle} ${st.outlineWidth}`);
    expect(parseFloat(st.outlineOffset) <= -width, `the focused tab's ring stands ${st.outlineOffset} off it, outside what the strip shows`);
    const r = want.getBoundingClientRect();
    const seen = visibleRect(want);
    expect(seen && seen.right - seen.left >= r.width - 0.5 && seen.bottom - seen.top >= r.height - 0.5, `${describe(want)} is not whole in sight`);
    await shot('tab-focus-ring');
    want.blur();
  }

  // The real Mars save, where the fake home has it: a click on the first row of Things,
  // Atmospheres and Recipes shows the detail pane whole beside the table.
  async function marsPanes() {
    if (!saveButton('Mars Real')) {
      await native('log', { text: 'mars-panes: no real Mars save in the fake home (the game files are not at hand)' });
      return;
    }
    // A save picked on a recipe tab keeps the tab; from the Overview, it opens there.
    click('.tabs button[data-tab="overview"]');
    await openAndWait('Mars Real');
    for (const [id, root, areaSel] of [
      ['things', '.things', '.scroll-area'],
      ['atmospheres', '.atmospheres', '.scroll-area'],
      ['recipes', '.recipes', '.table-wrap'],
    ]) {
      click(`.tabs button[data-tab="${id}"]`);
      await until(`the ${id} table`, () => $(`${root} ${areaSel} tbody tr:not(.spacer)`));
      await selectFirstRow(root, areaSel);
      paneBeside(root, areaSel);
      await shot(`mars-${id}`);
    }
    // The steps after this one pick their saves on the Overview too.
    click('.tabs button[data-tab="overview"]');
    await until('the Overview', () => $('.overview .ov-heading'));
  }

  // The tree with a search: every block of the matching roots open.
  async function thingsTree() {
    click($$('.things .seg button').find((b) => b.textContent === 'Tree'));
    typeInto('.things .search', 'iron');
    await until('the opened tree', () => $('.things .tree .node[data-ref="104"]'));
    noOverlap('.things .tree');
  }

  // --- A desktop whose text is scaled ----------------------------------------------

  /** The page has at least the room of the window's smallest size, in CSS px. */
  async function pageRoom() {
    await native('log', { text: `the page has ${window.innerWidth}x${window.innerHeight} CSS px` });
    expect(
      window.innerWidth >= 900 && window.innerHeight >= 600,
      `the page has ${window.innerWidth}x${window.innerHeight} CSS px, less than 900x600`,
    );
  }

  /**
   * The desktop's text made larger while the window is open: the window grows with it, so
   * the page keeps the room of the window's smallest size, as far as the screen allows.
   */
  async function textScaledWhileOpen() {
    const dpi = 144;
    const answer = JSON.parse(await native('textScale', { dpi }));
    const zoom = answer.resolution / 96;
    const [workWidth, workHeight] = answer.workArea;
    const want = { width: Math.min(900, Math.floor(workWidth / zoom)), height: Math.min(600, Math.floor(workHeight / zoom)) };
    await native('log', { text: `text at ${dpi} dpi: a zoom of ${zoom}, at least ${want.width}x${want.height} CSS px` });
    await until(
      `the page to have ${want.width}x${want.height} CSS px at least (it has ${window.innerWidth}x${window.innerHeight})`,
      () => window.innerWidth >= want.width - 1 && window.innerHeight >= want.height - 1,
    );
    await native('log', { text: `the page has ${window.innerWidth}x${window.innerHeight} CSS px` });
  }

  /**
   * Every cell of the table under `root` shows its whole text, the table scrolled from top
   * to bottom so that every row is drawn once, but for a column of `caps` (header → px)
   * cut at its cap, with its whole text as its tooltip. Ingredients are cut inside their
   * cell, whose column takes the room left: at their cap or past it.
   */
  async function wholeCells(root, areaSel, caps = {}) {
    const area = $(`${root} ${areaSel}`);
    expect(area, `no table at ${root} ${areaSel}`);
    const heads = [...area.querySelectorAll('thead th')].map((th) => th.textContent.trim().replace(/ [▲▼]$/, ''));
    const problems = new Set();
    for (let top = 0; ; top += area.clientHeight) {
      area.scrollTop = top;
      await settled();
      for (const tr of area.querySelectorAll('tbody tr:not(.spacer)')) {
        [...tr.cells].forEach((td, i) => {
          const inner = heads[i] === 'Ingredients' ? td.firstElementChild : td;
          // On a zoomed page the widths round apart by a pixel where nothing overflows.
          if (inner.scrollWidth <= inner.clientWidth + 1) return;
          const cap = caps[heads[i]];
          const s = getComputedStyle(td);
          const room = td.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
          const atCap = inner === td ? Math.abs(room - cap) <= 1.5 : room >= cap - 1.5;
          if (cap !== undefined && atCap && td.title === td.textContent) return;
          problems.add(`${heads[i]} "${td.textContent.trim()}" (${td.scrollWidth} px in ${td.clientWidth})`);
        });
      }
      if (top + area.clientHeight >= area.scrollHeight) break;
    }
    area.scrollTop = 0;
    expect(problems.size === 0, `${root}: cut cells: ${[...problems].slice(0, 5).join('; ')}`);
  }

  /** A box that scrolls sideways shows its scrollbar: it takes room, unlike an overlay one. */
  function sidewaysScrollbarShown(el, what) {
    // The widths are rounded: a pixel over is a fraction of one, which scrolls nothing.
    if (el.scrollWidth <= el.clientWidth + 1) return;
    const bar = el.offsetHeight - el.clientHeight - el.clientTop * 2;
    expect(bar >= 4, `${what} scrolls sideways, but shows no scrollbar (${bar} px)`);
  }

  /** Every tab can be scrolled into sight whole, and a tab bar that scrolls shows it. */
  async function everyTabReachable() {
    const strip = $('.tab-strip');
    sidewaysScrollbarShown(strip, 'the tab bar');
    for (const b of tabButtons()) {
      b.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      await settled();
      const seen = visibleRect(b);
      const whole = b.getBoundingClientRect().width;
      expect(seen && seen.right - seen.left >= whole - 0.5, `${describe(b)} cannot be brought into sight`);
    }
    strip.scrollLeft = 0;
    $('.tabs button.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // --- The recipe tabs, on the game's recipe files when the fake home has them -----

  /** False, with a line in the log, when the tab shows the not-found block. */
  async function haveRecipes(root) {
    if (!$(`${root} .empty`)) return true;
    await native('log', { text: `${root}: no recipe files in the fake home, nothing to fill in` });
    return false;
  }

  const byText = (sel, text) => $$(sel).find((el) => el.textContent.trim() === text);

  // Inconel for one and a half ingots: its card, the Steel component and the raw totals.
  async function ingotsInconel() {
    if (!(await haveRecipes('.ingots'))) return;
    click(await until('the Inconel chip', () => byText('.ingots .picker button', 'Inconel')));
    typeInto('.ingots .toolbar input', '1.5');
    await until('the Steel component card', () => $('.ingots .alloy-card.nested'));
    noOverlap('.ingots');
  }

  // A kit's recipe, then the steel it needs through the ingredient's badge.
  async function recipesDetail() {
    if (!(await haveRecipes('.recipes'))) return;
    typeInto('.recipes .search', 'ItemKitWall');
    const row = await until('the ItemKitWall row', () =>
      $$('.recipes tbody tr').find((tr) => tr.querySelector('.mono')?.textContent === 'ItemKitWall'),
    );
    click(row);
    click(await until('the Steel badge', () => $('.recipes .detail .ingredients button')));
    await until('the steel recipe', () => $('.recipes .detail h3')?.textContent === 'ItemSteelIngot');
    noOverlap('.recipes .toolbar');
    noOverlap('.recipes .detail');
    paneBeside('.recipes', '.table-wrap');
    await wholeCells('.recipes', '.table-wrap', { Ingredients: 320 });
  }

  // Two targets added (by Enter and by a suggestion chip), and the suggestions of "kit" open.
  async function buildListFilled() {
    if (!(await haveRecipes('.buildlist'))) return;
    const field = '.buildlist .addbar .search';
    typeInto(field, 'ItemKitDeepMiner');
    $(field).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await until('the first target', () => $$('.buildlist .targets li').length === 1);
    typeInto(field, 'kitwall');
    click(await until('the ItemKitWall chip', () => $$('.buildlist .suggestions .chip').find((c) => c.querySelector('.mono')?.textContent === 'ItemKitWall')));
    await until('the second target', () => $$('.buildlist .targets li').length === 2);
    typeInto(field, 'kit');
    await until('the suggestions', () => $('.buildlist .suggestions'));
    noOverlap('.buildlist');
  }

  const BUILD_TABLES = [
    { name: 'intermediates', box: '.buildlist table.intermediates tbody' },
    { name: 'raw materials', box: '.buildlist .raw-section tbody' },
  ];

  // A kit of hundreds of parts, each of its own ore (the fake home's --long-kit), as the
  // first Add of a fresh list: both tables run to hundreds of rows, of which only those
  // near the view are in the page. In each test font, wherever the body is scrolled,
  // every part of a table in view shows rows, and a picture is taken where the two
  // tables meet; the step's own picture is in the middle of the raw materials.
  async function buildListLong() {
    if (!(await haveRecipes('.buildlist'))) return;
    // A fresh view: its first Add is the long list.
    click('.tabs button[data-tab="recipes"]');
    await until('the Recipes tab', () => $('.recipes'));
    click('.tabs button[data-tab="buildlist"]');
    const field = await until('the add field', () => $('.buildlist .addbar .search'));
    typeInto('.buildlist .addbar .search', 'ItemKitLongList');
    await settled();
    if (!$$('.buildlist .suggestions .chip .mono').some((c) => c.textContent === 'ItemKitLongList')) {
      await native('log', { text: 'buildlist: no ItemKitLongList in the recipes (the fake home without --long-kit)' });
      return;
    }
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    // Far below the view, the raw table holds only its spacer until it is scrolled to.
    await until('the raw materials', () => $('.buildlist .raw-section tbody'));
    const body = $('.buildlist .body');
    const scrollTo = (sel, share) => {
      const t = $(sel).getBoundingClientRect();
      const b = body.getBoundingClientRect();
      body.scrollTop = t.top - b.top - body.clientTop + body.scrollTop + share * Math.max(0, t.height - body.clientHeight);
    };
    await inEachFont(async (font) => {
      for (const { name, box } of BUILD_TABLES) {
        for (const [place, share] of [['start', 0], ['end', 1], ['middle', 0.5]]) {
          scrollTo(box, share);
          await settled();
          const gaps = uncovered(body, BUILD_TABLES);
          expect(gaps.length === 0, `scrolled to the ${place} of the ${name}: ${gaps.join('; ')}`);
        }
      }
      await showBuildListJoin();
      await shot(`buildlist-long-join-${font.tag}`);
    });
  }

  // The long list where the intermediates end and the raw materials begin, the place
  // whose rows went missing when the raw table's start was measured too early, and
  // where a row height measured in one table and used for both left the raw table
  // blank in a font whose two tables' rows differed.
  async function showBuildListJoin() {
    const raw = $('.buildlist .raw-section');
    if (!raw) return;
    const body = $('.buildlist .body');
    const r = raw.getBoundingClientRect();
    const b = body.getBoundingClientRect();
    body.scrollTop += r.top - b.top - body.clientHeight / 2;
    await settled();
    const rows = $$('.buildlist .raw-section tbody tr:not(.spacer)');
    expect(rows.length > 0 && rows[0].getBoundingClientRect().top < b.bottom, 'no raw rows below the raw heading');
    const gaps = uncovered(body, BUILD_TABLES);
    expect(gaps.length === 0, `where the tables meet: ${gaps.join('; ')}`);
  }

  // --- Long lists in each font -----------------------------------------------------

  // The fonts the long lists are checked in, each with the monospace font of its family.
  // A style of the tour's own puts the page's text in each, so the check does not depend
  // on what the machine's font matching picks for the page's font stack (Arial is
  // Liberation Sans or Nimbus Sans where either is installed, DejaVu Sans on a bare
  // machine). scripts/install-deps.sh installs the three; the browser scenarios use the
  // same (web/tests/browser/fonts.mjs).
  const FONTS = [
    { sans: 'DejaVu Sans', mono: 'DejaVu Sans Mono', tag: 'dejavu-sans' },
    { sans: 'Liberation Sans', mono: 'Liberation Mono', tag: 'liberation-sans' },
    { sans: 'Nimbus Sans', mono: 'Nimbus Mono PS', tag: 'nimbus-sans' },
  ];

  // The families that are not installed: text in one that is not there falls back to the
  // generic family after it, so it is as wide with it as without it, against a serif and
  // a monospace fallback alike.
  function missingFamilies(families) {
    const ctx = document.createElement('canvas').getContext('2d');
    const width = (font) => {
      ctx.font = font;
      return ctx.measureText('mmmmmmmmmmlliWQ@#0123456789').width;
    };
    return families.filter((f) => ['serif', 'monospace'].every((g) => width(`72px '${f}', ${g}`) === width(`72px ${g}`)));
  }

  /** Runs `body(font)` with the page's text in each font, then gives the page its own fonts back. */
  async function inEachFont(body) {
    const style = document.createElement('style');
    document.head.append(style);
    try {
      for (const font of FONTS) {
        const missing = missingFamilies([font.sans, font.mono]);
        expect(missing.length === 0, `not installed: ${missing.join(', ')} (scripts/install-deps.sh installs the test fonts)`);
        style.textContent = `:root, button, input, select, textarea { font-family: '${font.sans}' !important; }
          code, .mono { font-family: '${font.mono}' !important; }`;
        await settled();
        try {
          await body(font);
        } catch (e) {
          throw new Error(`in ${font.sans}: ${e && e.message ? e.message : e}`);
        }
      }
    } finally {
      style.remove();
      await settled();
    }
  }

  /**
   * Of each list part (`box`, the rows' container, and `row`, their selector) that lies
   * in the scroller's view, below its sticky header cells if it has them: where rows do
   * not cover it, as texts (none when rows cover it all).
   */
  function uncovered(scroller, parts) {
    const s = scroller.getBoundingClientRect();
    const head = [...scroller.querySelectorAll('th')].find((th) => getComputedStyle(th).position === 'sticky');
    const viewTop = head ? head.getBoundingClientRect().bottom : s.top + scroller.clientTop;
    const viewBottom = s.top + scroller.clientTop + scroller.clientHeight;
    const gaps = [];
    for (const { name, box, row = 'tr:not(.spacer)' } of parts) {
      const t = $(box).getBoundingClientRect();
      const top = Math.max(viewTop, t.top);
      const bottom = Math.min(viewBottom, t.bottom);
      if (bottom <= top) continue;
      let drawn = 0;
      for (const tr of $(box).querySelectorAll(row)) {
        const r = tr.getBoundingClientRect();
        drawn += Math.max(0, Math.min(bottom, r.bottom) - Math.max(top, r.top));
      }
      if (drawn < bottom - top - 1) gaps.push(`${name}: rows cover ${Math.round(drawn)} of ${Math.round(bottom - top)} px in view`);
    }
    return gaps;
  }

  // The height of every row of a windowed list (ROW_HEIGHT of web/src/lib/table.js),
  // which the window reckons with instead of measuring rows.
  const ROW_HEIGHT = 24;

  // The heights of the rows (`row`) in the page inside `box` that are not ROW_HEIGHT,
  // each once.
  function offHeights(box, row) {
    const heights = new Set([...$(box).querySelectorAll(row)].map((r) => r.getBoundingClientRect().height));
    heights.delete(ROW_HEIGHT);
    return [...heights];
  }

  // The Things table and tree and the Atmospheres table of a save of thousands of things
  // (the fake home's --big-base): in each font, scrolled to the start, the middle and the
  // end, rows cover the list in view, each of them ROW_HEIGHT high (one taller covers
  // the view as well, yet moves the rows after it out of their places), and at the end
  // the last row in the page ends where the view does.
  async function longLists() {
    await openAndWait(BIG_SAVE);
    // Opened from another save's tab, the old Overview may still stand for a moment.
    await until('the Overview of the big save', () => $('.overview .ov-heading')?.textContent.startsWith(BIG_SAVE));
    const lists = [
      { tab: 'things', mode: 'Table', scroller: '.things .scroll-area', box: '.things .list-table tbody' },
      { tab: 'things', mode: 'Tree', scroller: '.things .scroll-area.tree', box: '.things .scroll-area.tree', row: '.node' },
      { tab: 'atmospheres', scroller: '.atmospheres .scroll-area', box: '.atmospheres .list-table tbody' },
    ];
    for (const list of lists) {
      const name = `${list.tab}${list.mode ? ` ${list.mode.toLowerCase()}` : ''}`;
      click(`.tabs button[data-tab="${list.tab}"]`);
      await until(`the ${list.tab} tab`, () => $(`.${list.tab} .scroll-area`));
      if (list.mode) click($$('.things .seg button').find((b) => b.textContent === list.mode));
      const row = list.row ?? 'tr:not(.spacer)';
      await until(`the ${name}`, () => $(`${list.box} ${row}`));
      const scroller = $(list.scroller);
      const shown = Math.round(scroller.scrollHeight / scroller.clientHeight);
      expect(shown >= 10, `the ${name} is only ${shown} views long`);
      await inEachFont(async () => {
        for (const [place, share] of [['start', 0], ['middle', 0.5], ['end', 1]]) {
          scroller.scrollTop = share * (scroller.scrollHeight - scroller.clientHeight);
          await settled();
          const gaps = uncovered(scroller, [{ name, box: list.box, row }]);
          expect(gaps.length === 0, `scrolled to the ${place} of the ${name}: ${gaps.join('; ')}`);
          const off = offHeights(list.box, row);
          expect(off.length === 0, `scrolled to the ${place} of the ${name}: rows of ${off.join(', ')} px, not ${ROW_HEIGHT}`);
        }
        // At the end, the last row stands at the bottom of the view.
        const rows = $$(`${list.box} ${row}`);
        const last = rows[rows.length - 1].getBoundingClientRect();
        const s = scroller.getBoundingClientRect();
        const bottom = s.top + scroller.clientTop + scroller.clientHeight;
        expect(Math.abs(last.bottom - bottom) <= 2, `scrolled to the end of the ${name}: its last row ends at ${Math.round(last.bottom)}, the view at ${Math.round(bottom)}`);
      });
      scroller.scrollTop = 0;
    }
  }

  // --- The map tabs, on the save with terrain -------------------------------------

  async function openMapSave() {
    click(await until(`the save ${MAP_SAVE} in the sidebar`, () => saveButton(MAP_SAVE)));
    await until('the Overview of the map save', () => opened(MAP_SAVE));
  }

  // The Batteries tab fitted on the base, with the terrain switches.
  async function batteriesMap() {
    click('.tabs button[data-tab="batteries"]');
    await until('the fitted battery map', () => {
      const label = $('.batt .scale-label');
      return label && label.textContent !== '1.00 m/px' && $('.batt .map-toolbar input[type="checkbox"]');
    });
    expect($('.batt .batt-count').textContent.trim() === '30 of 30 batteries', `the map counts ${$('.batt .batt-count').textContent}`);
    noOverlap('.batt .map-toolbar');
    noOverlap('.batt .batt-legend');
  }

  // A selected battery: clicks on a grid of canvas points until one lands on a glyph
  // (the map's own hit test decides), then the Full bucket hidden; the selection stays.
  async function batteriesSelected() {
    const canvas = $('.batt canvas');
    const r = canvas.getBoundingClientRect();
    const at = (x, y, type) =>
      canvas.dispatchEvent(new PointerEvent(type, { clientX: r.left + x, clientY: r.top + y, pointerId: 1, bubbles: true }));
    // The panel updates after the click's microtask, so each click is waited for.
    const picked = () => $('.batt .selection .sel-name');
    for (let y = 6; y < r.height && !picked(); y += 6) {
      for (let x = 6; x < r.width && !picked(); x += 6) {
        at(x, y, 'pointerdown');
        at(x, y, 'pointerup');
        await Promise.resolve();
        await Promise.resolve();
      }
    }
    await until('a selected battery', () => $('.batt .selection .sel-name'));
    click('.batt .bucket-row[data-bucket="full"]');
    await until('the full bucket hidden', () => $('.batt .bucket-row[data-bucket="full"].off'));
    noOverlap('.batt .batt-legend');
  }

  // --- The real pointer over the maps ---------------------------------------------

  // The pointer's motions from the X server once the page has handled them: heard as they
  // leave the page on the window, after the views' handlers and the updates those queued
  // (a step's own dispatched events are not trusted, and are left out). The tour's answer
  // to a pointer message can come while WebKit dispatches the motion, between listeners.
  const realMoves = [];
  window.addEventListener(
    'pointermove',
    (e) => {
      if (e.isTrusted) realMoves.push({ x: e.clientX, y: e.clientY });
    },
    { passive: true },
  );

  /**
   * The X server's pointer moved to (x, y) of the page's viewport, rounded to whole CSS
   * px; resolves with its motion once that has reached the page there, within a pixel (the
   * page gets whole CSS px, which at a fractional zoom may be one short of the point). A
   * pointer that the tour placed by a wrong page zoom lands elsewhere, and fails the step.
   */
  async function movePointer(x, y) {
    [x, y] = [Math.round(x), Math.round(y)];
    const from = realMoves.length;
    await native('pointer', { x, y });
    const at = () => realMoves.slice(from).find((m) => Math.abs(m.x - x) <= 1 && Math.abs(m.y - y) <= 1);
    try {
      return await until('the pointer', at, 10000);
    } catch {
      const seen = realMoves.slice(from).map((m) => `(${m.x}, ${m.y})`);
      throw new Error(`the pointer was sent to (${x}, ${y}) of the page; its motions came at ${seen.join(', ') || 'no place'}`);
    }
  }

  // A battery's energy as the map writes it: MJ to a hundredth from a million joules, kJ
  // to a tenth from a thousand, whole joules below.
  function batteryEnergy(j) {
    if (j >= 1e6) return `${(j / 1e6).toFixed(2)} MJ`;
    if (j >= 1e3) return `${(j / 1e3).toFixed(1)} kJ`;
    return `${Math.round(j) || 0} J`;
  }

  /** The lines of a battery's tooltip, from its record, with whether each is dim. */
  function batteryTipLines(b) {
    const capacity = typeof b.capacity === 'number' && b.capacity > 0 ? b.capacity : 0;
    const stored = typeof b.power_stored === 'number' && !Number.isNaN(b.power_stored) ? b.power_stored : 0;
    const whole = (v) => (v === null || v === undefined ? '' : String(Math.round(v) || 0));
    const lines = [[`${b.custom_name || b.prefab} ${capacity > 0 ? `${Math.round((stored / capacity) * 100)}%` : '\u2014'}`, false]];
    if (b.custom_name) lines.push([b.prefab, true]);
    lines.push([`Ref ${b.reference_id}`, true]);
    lines.push(capacity > 0 ? [`${batteryEnergy(stored)} / ${batteryEnergy(capacity)}`, false] : ['no capacity data', true]);
    lines.push([`X ${whole(b.x)}, Y ${whole(b.y)}, Z ${whole(b.z)}`, true]);
    return lines;
  }

  /**
   * Every bucket shown and the map fitted on them: each battery with a position and its
   * point on the canvas, by the fit's rule (their midpoint; a fifth more than their
   * spread, at least 50 m, each way; at least 0.2 m/px).
   */
  async function fittedBatteries() {
    const all = $('.batt .legend-head .link-btn');
    if (!all.disabled) click(all);
    click('.batt .fit-btn');
    const data = await commandJson('cmd_get_battery_overlay');
    const placed = data.batteries.filter((b) => b.x !== null && b.x !== undefined && b.z !== null && b.z !== undefined);
    const canvas = $('.batt canvas');
    const xs = placed.map((b) => b.x);
    const zs = placed.map((b) => b.z);
    const [x0, x1, z0, z1] = [Math.min(...xs), Math.max(...xs), Math.min(...zs), Math.max(...zs)];
    const m = Math.max(Math.max(50, (x1 - x0) * 1.2) / canvas.clientWidth, Math.max(50, (z1 - z0) * 1.2) / canvas.clientHeight, 0.2);
    await until(`the map fitted at ${m.toFixed(2)} m/px`, () => $('.batt .scale-label')?.textContent === `${m.toFixed(2)} m/px` && $$('.batt .bucket-row.off').length === 0);
    await until('the map to draw', mapPainted);
    const r = canvas.getBoundingClientRect();
    return placed.map((b) => ({ b, at: [r.width / 2 + (b.x - (x0 + x1) / 2) / m, r.height / 2 - (b.z - (z0 + z1) / 2) / m] }));
  }

  // The battery the map's pick gives at a canvas point: the nearest within 16 px; null
  // for none; undefined where the answer hangs on a fraction of a pixel.
  function batteryAt(batteries, x, y) {
    const d = batteries.map((c) => ({ c, d: Math.hypot(c.at[0] - x, c.at[1] - y) })).sort((a, b) => a.d - b.d);
    if (d.length === 0 || d[0].d > 17) return null;
    if (d[0].d > 15 || (d.length > 1 && d[1].d - d[0].d < 1)) return undefined;
    return d[0].c.b;
  }

  // The real pointer over the battery map: jumps between batteries about 300 px apart, then
  // steps of a few px along pairs of batteries close together, across each and the ground
  // between and beyond them. Wherever one battery is under the pointer, its tooltip shows
  // just its lines, at the pointer (14 px right of and below it, kept 254 px from the
  // stage's right and 130 px from its bottom), on the screen as WebKit renders it anew (or
  // as the screen showed it before it moved), and is a new element whenever the battery
  // is another, the same one while the battery stays; on open ground there is none.
  // Hovering draws nothing on the canvas. The window composites the map's canvas on a
  // layer of its own, and so the tooltip over it on another
  // (WEBKIT_SHOW_COMPOSITING_DEBUG_VISUALS=1 draws their borders): a tooltip whose texts
  // were patched kept lines of earlier batteries on the screen.
  async function batteriesTooltipJumps() {
    const batteries = await fittedBatteries();
    const canvas = $('.batt canvas');
    const stage = canvas.getBoundingClientRect();
    const inside = (c, margin) => c.at[0] >= margin && c.at[1] >= margin && c.at[0] <= stage.width - margin && c.at[1] <= stage.height - margin;
    const apart = (a, b) => Math.hypot(a.at[0] - b.at[0], a.at[1] - b.at[1]);
    const alone = batteries.filter((c) => inside(c, 20) && batteries.every((o) => o === c || apart(o, c) > 2 * 16));
    expect(alone.length >= 6, `only ${alone.length} batteries stand alone on the map`);
    const chain = [alone[0]];
    while (chain.length < Math.min(8, alone.length)) {
      const last = chain[chain.length - 1];
      chain.push(alone.filter((c) => !chain.includes(c)).sort((a, b) => Math.abs(apart(a, last) - 300) - Math.abs(apart(b, last) - 300))[0]);
    }
    chain.push(chain[0]);
    // Pairs 8 to 30 px apart, each walked from 20 px before the one to 20 px past the other.
    const pairs = [];
    for (const a of batteries) {
      for (const b of batteries) {
        const d = apart(a, b);
        if (a === b || d < 8 || d > 30 || !inside(a, 30) || !inside(b, 30)) continue;
        if (pairs.some(([p, q]) => [p, q].some((c) => apart(c, a) < 60 || apart(c, b) < 60))) continue;
        pairs.push([a, b]);
      }
    }
    expect(pairs.length >= 2, `only ${pairs.length} pairs of batteries stand close together on the map`);
    const walk = [];
    for (const [a, b] of pairs.slice(0, 3)) {
      const d = apart(a, b);
      const [ux, uy] = [(b.at[0] - a.at[0]) / d, (b.at[1] - a.at[1]) / d];
      for (let s = -20, n = 0; s <= d + 20; s += 2 + (n++ % 3)) walk.push([a.at[0] + ux * s, a.at[1] + uy * s]);
    }
    const frames = () => mapRecords.filter((p) => p.kind === 'request' || p.kind === 'frame').length;
    const framesBefore = frames();
    const pictures = new Map();
    let last = null;
    let shown = 0;
    const visit = async (name, [x, y]) => {
      const m = await movePointer(stage.left + x, stage.top + y);
      const want = batteryAt(batteries, m.x - stage.left, m.y - stage.top);
      if (!want) {
        // What stood before is no measure for what comes next.
        last = null;
        if (want === null) await until(`${name}: the tooltip to go on open ground`, () => !$('.batt .batt-tooltip'), 10000);
        return;
      }
      const lines = batteryTipLines(want);
      const ref = `Ref ${want.reference_id}`;
      const tip = await until(`${name}: the tooltip of battery ${want.reference_id}`, () => {
        const t = $('.batt .batt-tooltip');
        return t && tipLines(t).includes(ref) && t;
      }, 10000);
      const got = [...tip.children].map((c) => [c.textContent.replace(/\s+/g, ' ').trim(), c.classList.contains('dim')]);
      expect(JSON.stringify(got) === JSON.stringify(lines), `${name}: battery ${want.reference_id} shows ${JSON.stringify(got)}, its record ${JSON.stringify(lines)}`);
      const box = tip.getBoundingClientRect();
      const [left, top] = [Math.min(m.x - stage.left + 14, stage.width - 254), Math.min(m.y - stage.top + 14, stage.height - 130)];
      expect(
        Math.abs(box.left - stage.left - left) <= 1 && Math.abs(box.top - stage.top - top) <= 1,
        `${name}: the tooltip stands at (${(box.left - stage.left).toFixed(1)}, ${(box.top - stage.top).toFixed(1)}) of the stage, not (${left.toFixed(1)}, ${top.toFixed(1)})`,
      );
      if (last && last.id !== want.reference_id) {
        expect(tip !== last.tip && !last.tip.isConnected, `${name}: the tooltip of battery ${last.id} was patched for battery ${want.reference_id}, not drawn anew`);
      } else if (last) {
        expect(tip === last.tip, `${name}: the tooltip of battery ${want.reference_id} was drawn anew for a move on it`);
      }
      await onScreenRight(name, tip, `${name}: the tooltip of battery ${want.reference_id}`, pictures);
      last = { id: want.reference_id, tip };
      shown++;
    };
    try {
      for (const [i, c] of chain.entries()) await visit(`batteries-tooltip-jump-${i}`, c.at);
      // The last jump's tooltip over the map, as the window shows it.
      await native('screen', { name: 'batteries-tooltip-on-screen' });
      for (const [i, at] of walk.entries()) await visit(`batteries-tooltip-step-${i}`, at);
    } finally {
      await native('pointer', { x: window.innerWidth + 40, y: window.innerHeight + 40 });
    }
    await until('the tooltip to go', () => !$('.batt .batt-tooltip'));
    expect(frames() === framesBefore, `hovering the battery map drew it ${frames() - framesBefore} times`);
    await native('log', { text: `batteries: ${chain.length} jumps and ${walk.length} steps, ${shown} tooltips checked` });
  }

  // What the page asked and was answered for the predicted veins from here on.
  const veinCalls = [];
  function recordVeinCalls() {
    const handler = window.webkit.messageHandlers.velmora;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = async (text) => {
      const reply = await post(text);
      const request = JSON.parse(text);
      if (request.cmd === 'cmd_get_simulated_veins') veinCalls.push({ asked: request.form ?? 'json', reply: JSON.parse(reply) });
      return reply;
    };
  }

  // The Ores tab around the first player, the save's iron shown beside the simulated ice.
  async function oresMap() {
    recordVeinCalls();
    click('.tabs button[data-tab="terrain"]');
    await until('both vein overlays', () => /simulated/.test($('.ores .status')?.textContent ?? '') && !$('.view .overlay-loading'));
    const iron = $$('.ores .leg-row').find((r) => r.querySelector('.leg-name')?.textContent === 'Iron');
    expect(iron, 'no Iron row in the legend');
    if (iron.classList.contains('dimmed')) click(iron);
    await until('iron shown', () => !iron.classList.contains('dimmed'));
    noOverlap('.ores .toolbar');
    noOverlap('.ores .legend');
  }

  /** A command's answer in its JSON form, read from its address where it was kept. */
  async function commandJson(cmd) {
    const env = JSON.parse(await window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({ cmd, args: {} })));
    if (!env.address) return env.value;
    const res = await fetch(env.address);
    const body = res.headers.get('X-Velmora-Encoding') === 'gzip' ? res.body.pipeThrough(new DecompressionStream('gzip')) : res.body;
    return new Response(body).json();
  }

  // The window read the predicted veins in their compact form, and its legend counts the
  // veins in range that the JSON of the same answers holds.
  async function oresCompactVeins() {
    const asked = JSON.stringify(veinCalls.map((c) => [c.asked, c.reply.form]));
    expect(asked === '[["compact","compact"]]', `the predicted veins were asked for and answered as ${asked}`);
    const overlay = await commandJson('cmd_get_world_overlay');
    const simulated = await commandJson('cmd_get_simulated_veins');
    expect($('.ores .segmented .active')?.textContent === 'All', 'the layer filter is not All');
    const [cx, , cz] = $$('.ores input.coord').map((i) => Number(i.value));
    const r = Number($('.ores input.radius').value);
    const want = {};
    for (const v of [...overlay.veins, ...simulated.veins]) {
      if ((v.world_x - cx) ** 2 + (v.world_z - cz) ** 2 <= r * r) want[v.ore_name] = (want[v.ore_name] ?? 0) + 1;
    }
    const got = {};
    for (const row of $$('.ores .leg-row')) got[row.querySelector('.leg-name').textContent] = Number(row.querySelector('.leg-veins').textContent.replace(/\D/g, ''));
    const sorted = (o) => JSON.stringify(Object.entries(o).sort());
    expect(sorted(got) === sorted(want), `the legend counts ${sorted(got)}, the JSON ${sorted(want)}`);
    expect(Object.keys(got).length >= 2, `the legend has ${sorted(got)}`);
  }

  // The Ores tab's large answers came through addresses on our scheme; one such address
  // answers its one read and is refused after it.
  async function keptAnswerReadOnce() {
    // The compact form of the predicted veins is kept whatever its size.
    const reply = await window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({ cmd: 'cmd_get_simulated_veins', args: {}, form: 'compact' }));
    const address = JSON.parse(reply).address;
    expect(/^velmora:\/\/localhost\/__ipc\/answer\/[0-9a-f]{32}$/.test(address ?? ''), `the veins were not kept: ${reply.slice(0, 120)}`);
    const first = await fetch(address);
    expect(first.status === 200, `the first read answered ${first.status}`);
    expect(first.headers.get('X-Velmora-Encoding') === 'gzip', 'the kept veins came without their encoding');
    const bytes = new Uint8Array(await new Response(first.body.pipeThrough(new DecompressionStream('gzip'))).arrayBuffer());
    expect(new TextDecoder().decode(bytes.subarray(0, 8)) === 'VLMVEIN4', 'the kept veins are not in their compact form');
    const again = await fetch(address);
    expect(again.status === 410, `the second read answered ${again.status}`);
  }

  /** Canvas point of a world point while the map is unpanned at its first scale. */
  function oresCanvasPoint(x, z, metresPerPixel = 0.4) {
    const canvas = $('.ores canvas');
    const cx = Number($$('.ores input.coord')[0].value);
    const cz = Number($$('.ores input.coord')[2].value);
    return [canvas.clientWidth / 2 + (x - cx) / metresPerPixel, canvas.clientHeight / 2 - (z - cz) / metresPerPixel];
  }

  function pointer(type, x, y) {
    const canvas = $('.ores canvas');
    const r = canvas.getBoundingClientRect();
    canvas.dispatchEvent(new PointerEvent(type, { clientX: r.left + x, clientY: r.top + y, pointerId: 1, bubbles: true }));
  }

  // The tooltip of the save's iron vein at (30, 70).
  async function oresTooltip() {
    pointer('pointermove', ...oresCanvasPoint(30, 70));
    await until('the vein tooltip', () => $('.ores .tooltip'));
    noOverlap('.ores .tooltip');
  }

  // The veins the real pointer jumps between: shown, in range, on the canvas with room
  // for the tooltip, none other within the pick radius (so the pointer on one picks it),
  // each next one about 300 px from the last.
  async function jumpVeins(count) {
    const overlay = await commandJson('cmd_get_world_overlay');
    const simulated = await commandJson('cmd_get_simulated_veins');
    const shownOres = new Set($$('.ores .leg-row:not(.dimmed) .leg-name').map((n) => n.textContent));
    const [cx, , cz] = $$('.ores input.coord').map((i) => Number(i.value));
    const r = Number($('.ores input.radius').value);
    const canvas = $('.ores canvas');
    const shown = [...overlay.veins.map((v) => ({ ...v, is_touched: true })), ...simulated.veins]
      .filter((v) => shownOres.has(v.ore_name) && (v.world_x - cx) ** 2 + (v.world_z - cz) ** 2 <= r * r)
      .map((v) => ({ v, at: oresCanvasPoint(v.world_x, v.world_z) }));
    const apart = (a, b) => Math.hypot(a.at[0] - b.at[0], a.at[1] - b.at[1]);
    const candidates = shown.filter(
      (c) => c.at[0] >= 20 && c.at[1] >= 20 && c.at[0] <= canvas.clientWidth - 20 && c.at[1] <= canvas.clientHeight - 20 && shown.every((o) => o === c || apart(o, c) > 2 * 12),
    );
    expect(candidates.length >= count, `only ${candidates.length} veins stand alone on the map`);
    const chain = [candidates[0]];
    while (chain.length < count) {
      const last = chain[chain.length - 1];
      const next = candidates.filter((c) => !chain.includes(c)).sort((a, b) => Math.abs(apart(a, last) - 300) - Math.abs(apart(b, last) - 300))[0];
      chain.push(next);
    }
    return chain;
  }

  const tipLines = (tip) => [...tip.children].map((c) => c.textContent.replace(/\s+/g, ' ').trim());
  const digits = (text) => Number(text.replace(/[^0-9]/g, ''));

  // Where a line of the tooltip is not the vein's: the ore, layer, height, where it lies
  // from the centre, its blocks, and its ore range (the blocks times the drops per block).
  function foreignLines(lines, v, centre) {
    const dy = centre.y - v.world_y;
    const want = [
      `${v.ore_name} ${v.is_surface ? 'surface' : 'deep'}`,
      `Y = ${v.world_y} m`,
      `${Math.round(Math.abs(dy))} m ${dy >= 0 ? 'below' : 'above'} you`,
      `${Math.round(Math.hypot(v.world_x - centre.x, v.world_y - centre.y, v.world_z - centre.z))} m away`,
    ];
    const wrong = want.map((w, i) => (lines[i] === w ? null : `"${lines[i]}" where "${w}"`)).filter(Boolean);
    const [blocks, ore, position] = lines.slice(4, 7);
    if (digits(blocks.split(' ')[0]) !== v.remaining_blocks) wrong.push(`"${blocks}" for ${v.remaining_blocks} blocks`);
    if (!blocks.endsWith(v.is_touched ? ' blocks remaining' : ' blocks (estimated max)')) wrong.push(`"${blocks}" for a ${v.is_touched ? '' : 'un'}touched vein`);
    const range = /^≈ (\S+) ore total range (\S+)–(\S+) · ([0-9.]+)–([0-9.]+) per block$/.exec(ore);
    if (v.remaining_blocks === 0) {
      if (ore !== 'depleted — 0 ore') wrong.push(`"${ore}" for a dug-out vein`);
    } else if (range) {
      // The drops are shown to a tenth: their products with the blocks, to a twentieth.
      const [low, high] = [Number(range[4]), Number(range[5])];
      const n = v.remaining_blocks;
      const near = (text, value) => Math.abs(digits(text) - value) <= 0.05 * n + 0.5;
      if (!near(range[1], ((low + high) / 2) * n) || !near(range[2], low * n) || !near(range[3], high * n)) {
        wrong.push(`"${ore}" for ${n} blocks`);
      }
    } else if (!/^≈ \S+ ore total [0-9.]+ per block$/.test(ore)) {
      wrong.push(`"${ore}"`);
    }
    if (position !== `X ${v.world_x}, Z ${v.world_z}`) wrong.push(`"${position}" where "X ${v.world_x}, Z ${v.world_z}"`);
    return wrong;
  }

  // The real pointer jumps between veins about 300 px apart, with the legend's list made to
  // scroll as on a save of many ores: the window's WebKit then puts the map and the tooltip
  // on layers of their own, and a tooltip whose texts were patched as it moved kept lines
  // of earlier veins on the screen. After each jump the tooltip is a new element, each of
  // its lines is the hovered vein's, and the screen shows what WebKit renders of it anew.
  async function oresTooltipJumps() {
    const scrolling = document.createElement('style');
    scrolling.textContent = '.ores .leg-list { max-height: 30px; }';
    document.head.append(scrolling);
    try {
      const list = $('.ores .leg-list');
      await until('the legend list to scroll', () => list.scrollHeight > list.clientHeight);
      const chain = await jumpVeins(8);
      const [x, y, z] = $$('.ores input.coord').map((i) => Number(i.value));
      const canvas = $('.ores canvas').getBoundingClientRect();
      // The tooltip of the step before, if it still stands, is the first to be replaced.
      let before = $('.ores .vein-tip');
      for (const [i, { v, at }] of [...chain, chain[0]].entries()) {
        const where = `X ${v.world_x}, Z ${v.world_z}`;
        await movePointer(canvas.left + at[0], canvas.top + at[1]);
        const tip = await until(`the tooltip of the vein at ${where}`, () => {
          const t = $('.ores .vein-tip');
          return t && tipLines(t).includes(where) && t;
        });
        const wrong = foreignLines(tipLines(tip), v, { x, y, z });
        expect(wrong.length === 0, `jump ${i} to the vein at ${where}: ${wrong.join('; ')}`);
        await onScreenAsRendered(`ores-tooltip-jump-${i}`, tip, `jump ${i}: the tooltip of the vein at ${where}`);
        expect(!before || (tip !== before && !before.isConnected), `jump ${i}: the tooltip of the vein before was patched, not drawn anew`);
        before = tip;
      }
    } finally {
      scrolling.remove();
      // Off the window, so that the pointer hovers nothing in the steps after.
      await native('pointer', { x: window.innerWidth + 40, y: window.innerHeight + 40 });
    }
    await until('the tooltip to go', () => !$('.ores .tooltip'));
  }

  /**
   * The screen shows `el` as WebKit renders the page anew. Until the compositor has shown
   * the last change the two differ; a picture that WebKit left stale stays different, and
   * the time limit turns it into a failure. The element's rim of 2 px is left out: at a
   * fractional zoom the compositor and the fresh rendering put a rounded edge onto the
   * pixels beside it differently.
   */
  async function onScreenAsRendered(name, el, what, limitMs = 60000) {
    const end = performance.now() + limitMs;
    for (;;) {
      await nextFrame();
      const r = el.getBoundingClientRect();
      const answer = JSON.parse(await native('compare', { name, box: [r.left + 2, r.top + 2, r.width - 4, r.height - 4] }));
      if (answer.differ === 0) return;
      expect(performance.now() < end, `${what}: ${answer.differ} of its ${answer.pixels} pixels on the screen are not what WebKit renders (see ${name}.png and ${name}-rendered.png)`);
    }
  }

  /**
   * The screen shows `el` right: as WebKit renders the page anew, or, where `el` was
   * shown before saying what it says (`pictures`: element → what it said and the names
   * of the pictures of it that were right), as one of those pictures moved to the device
   * pixel. WebKitGTK may move an element on a layer of its own as the picture it last
   * painted of it: at a fractional zoom its glyphs then stand a fraction of a pixel from
   * where a fresh rendering puts them, which is no fault; a picture left where the element
   * was, or lines it no longer has, are.
   */
  async function onScreenRight(name, el, what, pictures, limitMs = 15000) {
    const says = el.textContent;
    const before = pictures.get(el)?.says === says ? pictures.get(el).names : [];
    const end = performance.now() + limitMs;
    for (;;) {
      await nextFrame();
      const r = el.getBoundingClientRect();
      const box = [r.left + 2, r.top + 2, r.width - 4, r.height - 4];
      const fresh = JSON.parse(await native('compare', { name, box }));
      let right = fresh.differ === 0;
      for (let i = before.length - 1; i >= 0 && !right; i--) {
        right = JSON.parse(await native('compare', { name: `${name}-moved`, box, like: before[i] })).differ === 0;
      }
      if (right) break;
      const also = before.length > 0 ? `, nor any of the ${before.length} pictures of it shown before (${before.join(', ')})` : '';
      expect(performance.now() < end, `${what}: ${fresh.differ} of its ${fresh.pixels} pixels on the screen are not what WebKit renders (see ${name}.png and ${name}-rendered.png)${also}`);
    }
    pictures.set(el, { says, names: [...before, name] });
  }

  // The deep-miner regions over a 400 m range, recentred.
  async function oresRegions() {
    pointer('pointerleave', 0, 0);
    click('.ores .toggle.pill input');
    typeInto('.ores input.radius', '400');
    click('.ores .recenter-btn');
    await until('the regions on', () => $('.ores .toggle.pill.on') && $('.ores .scale-label')?.textContent === '1.60 m/px');
  }

  /** The save's deep-miner regions with the region at a world point, read from their texture here. */
  async function regionTexture() {
    const snapshot = await commandJson('cmd_get_terrain_snapshot');
    const set = snapshot.deep_miner_regions;
    expect(set?.regions?.length > 0, 'the map save has no deep-miner regions');
    const bytes = Uint8Array.from(atob(set.png_base64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const ctx = new OffscreenCanvas(image.width, image.height).getContext('2d', { willReadFrequently: true });
    ctx.drawImage(image, 0, 0);
    const rgba = ctx.getImageData(0, 0, image.width, image.height).data;
    const [w, h, size] = [image.width, image.height, snapshot.world_size];
    // The region of the texture's pixel (column from the west edge, row from the north
    // edge): the one of the colour it is within a few steps (a texture's colours stray
    // a little), null off the texture or far from every region's colour, else undefined.
    const regionOfPixel = (px, py) => {
      if (px < 0 || px >= w || py < 0 || py >= h) return null;
      const i = (py * w + px) * 4;
      const off = set.regions.map((r) => ({ r, d: (r.r - rgba[i]) ** 2 + (r.g - rgba[i + 1]) ** 2 + (r.b - rgba[i + 2]) ** 2 }));
      const nearest = off.sort((a, b) => a.d - b.d)[0];
      if (nearest.d <= 81) return nearest.r;
      return nearest.d > 400 ? null : undefined;
    };
    return {
      // The region at (x, z); undefined where a pixel beside it is of another, so that
      // where the point falls between two pixels does not decide.
      at(x, z) {
        const px = Math.round(((x + size / 2) / size) * w);
        const py = h - 1 - Math.round(((z + size / 2) / size) * h);
        const here = regionOfPixel(px, py);
        for (const [dx, dy] of [[-1, 0], [1, 0], [0, -1], [0, 1]]) if (regionOfPixel(px + dx, py + dy) !== here) return undefined;
        return here;
      },
    };
  }

  // The real pointer in steps of a few px over the deep-miner regions, off the veins (the
  // range made small, so that none is picked) and across the borders between regions:
  // the region tooltip names the region under the pointer and gives its point in whole
  // metres, shows that on the screen as WebKit renders it anew, and is a new element
  // whenever what it says changes (with nearly every step), the same one while it does not.
  async function oresRegionTips() {
    const texture = await regionTexture();
    const radius = $('.ores input.radius').value;
    const mpp = Number.parseFloat($('.ores .scale-label').textContent);
    typeInto('.ores input.radius', '20');
    try {
      await until('the map to draw the small range', mapPainted);
      const [cx, , cz] = $$('.ores input.coord').map((i) => Number(i.value));
      const canvas = $('.ores canvas').getBoundingClientRect();
      const world = (sx, sy) => [cx + (sx - canvas.width / 2) * mpp, cz - (sy - canvas.height / 2) * mpp];
      // A line across the map near its top: each border between regions on it walked from
      // 24 px before it to 24 px after it, or, with none in sight, 48 px of the line.
      const y = 24;
      const borders = [];
      for (let x = 40, before = texture.at(...world(32, y)); x < canvas.width - 40; x += 8) {
        const here = texture.at(...world(x, y));
        if (here !== undefined && before !== undefined && here !== before) borders.push(x - 4);
        if (here !== undefined) before = here;
      }
      const starts = borders.length > 0 ? borders.slice(0, 2).map((b) => b - 24) : [canvas.width / 3];
      const pictures = new Map();
      let last = null;
      let shown = 0;
      for (const [n, start] of starts.entries()) {
        for (let i = 0, x = start; x <= start + 48; i++, x += 2 + (i % 3)) {
          const name = `ores-region-tip-${n}-${i}`;
          const m = await movePointer(canvas.left + x, canvas.top + y);
          const [wx, wz] = world(m.x - canvas.left, m.y - canvas.top);
          const region = texture.at(wx, wz);
          // Where the point is a hair from half a metre, its rounding is the page's to choose.
          const near = (v) => Math.abs(Math.abs(v % 1) - 0.5) < 0.01;
          if (region === undefined || near(wx) || near(wz) || region === null) last = null;
          if (region === undefined || near(wx) || near(wz)) continue;
          if (region === null) {
            await until(`${name}: no region tooltip off the regions`, () => !$('.ores .tooltip'), 10000);
            continue;
          }
          const want = [region.display_name, `X ${Math.round(wx) || 0}, Z ${Math.round(wz) || 0}`];
          const tip = await until(`${name}: the tooltip of ${want.join(' at ')}`, () => {
            const t = $('.ores .region-tip');
            return t && tipLines(t)[1] === want[1] && t;
          }, 10000);
          expect(!$('.ores .vein-tip'), `${name}: a vein tooltip off the range`);
          const lines = tipLines(tip);
          expect(JSON.stringify(lines) === JSON.stringify(want), `${name}: the region tooltip says ${JSON.stringify(lines)}, where ${JSON.stringify(want)}`);
          const swatch = getComputedStyle(tip.querySelector('.swatch')).backgroundColor;
          expect(swatch === `rgb(${region.r}, ${region.g}, ${region.b})`, `${name}: the swatch of ${region.display_name} is ${swatch}`);
          if (last && last.says !== lines.join('\n')) {
            expect(tip !== last.tip && !last.tip.isConnected, `${name}: the region tooltip was patched for ${want.join(' at ')}, not drawn anew`);
          } else if (last) {
            expect(tip === last.tip, `${name}: the region tooltip was drawn anew for the same lines`);
          }
          await onScreenRight(name, tip, `${name}: the tooltip of ${want.join(' at ')}`, pictures);
          last = { tip, says: lines.join('\n') };
          shown++;
        }
      }
      expect(shown >= 10, `only ${shown} region tooltips to check`);
      await native('log', { text: `ores regions: ${borders.length} borders in sight, ${shown} tooltips checked` });
    } finally {
      await native('pointer', { x: window.innerWidth + 40, y: window.innerHeight + 40 });
      typeInto('.ores input.radius', radius);
    }
    await until('the tooltip to go', () => !$('.ores .tooltip'));
  }

  // A box drawn over the base's furnaces: the check refuses it and lists them.
  async function oresRestoreBlocked() {
    click('.gear');
    const setting = await until('the restore setting', () => $('.settings input[type="checkbox"]'));
    if (!setting.checked) click(setting);
    click('.gear');
    typeInto('.ores input.radius', '100');
    click('.ores .toggle.pill input');
    click('.ores .recenter-btn');
    click(await until('the restore button', () => $('.ores .restore-btn')));
    await until('the coach', () => $('.ores .coach'));
    const [x0, y0] = oresCanvasPoint(15.3, 89.7);
    const [x1, y1] = oresCanvasPoint(44.6, 60.2);
    pointer('pointerdown', x0, y0);
    pointer('pointermove', (x0 + x1) / 2, (y0 + y1) / 2);
    pointer('pointermove', x1, y1);
    pointer('pointerup', x1, y1);
    click(await until('the confirm panel', () => $('.ores .confirm .confirm-btn:not([disabled])')));
    await until('the refusal', () => $('.ores .confirm .blocked'));
    noOverlap('.ores .confirm');
  }

  // A save whose vein overlay cannot be read: the restore panel says why, and its
  // Restore ores button stays disabled.
  async function oresRestoreWithoutOverlay() {
    expect(pendingCount() === 0, 'edits are pending before another save is opened');
    click(await until(`the save ${BROKEN_VEINS_SAVE} in the sidebar`, () => saveButton(BROKEN_VEINS_SAVE)));
    await until(`the Overview of ${BROKEN_VEINS_SAVE}`, () => opened(BROKEN_VEINS_SAVE));
    click('.tabs button[data-tab="terrain"]');
    await until('the terrain map with both overlays tried', () => $('.ores canvas') && !$('.tabs .spin') && !$('.view .overlay-loading'));
    click(await until('the restore button', () => $('.ores .restore-btn')));
    await until('the coach', () => $('.ores .coach'));
    const [x0, y0] = oresCanvasPoint(-30, 30);
    const [x1, y1] = oresCanvasPoint(30, -30);
    pointer('pointerdown', x0, y0);
    pointer('pointermove', x1, y1);
    pointer('pointerup', x1, y1);
    const text = await until('the overlay failure in the panel', () => $('.ores .confirm .overlay-error')?.textContent);
    expect(/^Vein overlay could not be loaded: reading terrain\.dat: /.test(text.trim()), `the panel says: ${text}`);
    expect($('.ores .confirm .confirm-btn').disabled, 'Restore ores is enabled without the overlay');
    noOverlap('.ores .confirm');
  }

  // --- The sidebar after a save --------------------------------------------------

  const backupCount = (name) => {
    const label = [...saveButton(name).querySelectorAll('span')].find((s) => / backups$/.test(s.textContent));
    expect(label, `no backup count beside ${name}`);
    return Number.parseInt(label.textContent, 10);
  };

  // An edit of the other save saved: the backup it leaves is counted beside the save,
  // which stays picked.
  async function sidebarAfterSave() {
    await openAndWait(OTHER_SAVE);
    const before = backupCount(OTHER_SAVE);
    click('.overview button.step[title="+1 day"]');
    await until('a pending edit', () => pendingCount() === 1);
    click('.save-btn');
    await until('the save to end', () => $('.save-toast') || $('.save-error'));
    expect(!$('.save-error'), `the save failed: ${$('.save-error')?.textContent.trim()}`);
    await until('the new backup counted', () => backupCount(OTHER_SAVE) === before + 1);
    expect(saveButton(OTHER_SAVE).classList.contains('selected'), 'the saved save is no longer picked');
    // The notice shows what was saved and where the backup went; its tooltip keeps the whole text.
    const toast = $('.save-toast');
    const shown = toast.querySelector('.mono')?.textContent ?? '';
    expect(shown !== '' && toast.title.endsWith(shown), `the notice's tooltip "${toast.title}" lacks the backup ${shown}`);
    noticeShown('.save-toast');
  }

  // --- Closing the window ----------------------------------------------------------

  // Closing the window as a window manager closes it (velmora_tour's close op). A close
  // that goes through ends the program, so each set ends with one and is a run of its own:
  // scripts/tour-close.sh checks the exit status and the save's bytes after it.
  const CLOSE_STEPS = {
    'close-pending': [openSave(SAVE), act('close-kept', closeKeptByNo), act('close-yes', closeYes)],
    'close-none': [openSave(SAVE), act('close-none', closeWithNothingPending)],
    'close-saving': [openSave(SAVE), act('close-saving', closeWhileSaving)],
    'close-save-failed': [openSave(SAVE), act('close-save-failed', closeAfterFailedSave), act('close-yes', closeYes)],
    'close-stuck': [openSave(SAVE), act('close-stuck', closeStuckPage)],
    'close-stuck-saving': [openSave(SAVE), act('close-stuck-saving', closeStuckWhileSaving)],
    'close-crashed': [openSave(SAVE), act('close-crashed', closeCrashedPage)],
  };

  // The save's file, under the fake home.
  const SAVE_FILE = `Documents/My Games/Stationeers/saves/${SAVE}/${SAVE}.save`;
  // What comes after a close that ends the program: nothing.
  const closed = () => new Promise(() => {});
  const pendingText = () => $('.save-controls .pending-count')?.textContent.trim() ?? '';

  async function oneEdit() {
    click('.overview button.step[title="+1 day"]');
    await until('a pending edit', () => pendingCount() === 1);
    // The question's screenshot shows the count beside it.
    await settled();
  }

  function closeQuestionSeen(name, seen, text) {
    expect(!seen.pending, `${name}: no dialog of the window opened`);
    expect(seen.text === text, `${name}: the dialog asks "${seen.text}"`);
    expect(seen.title === 'Velmora', `${name}: the dialog is titled "${seen.title}", not "Velmora"`);
    expect(seen.modal && seen.transient, `${name}: the dialog is not modal to the window`);
  }

  // One edit pending: closing asks, and Escape, No and Return (the default) keep the window
  // and the edit; with two pending, the question counts two.
  async function closeKeptByNo() {
    await oneEdit();
    for (const [name, answer] of [['close-question-escape', 'key:Escape'], ['close-question-no', 'click:No'], ['close-question-return', 'key:Return']]) {
      await native('dialog', { name, answer });
      closeQuestionSeen(name, JSON.parse(await native('close')), 'Discard 1 pending edit and close?');
      await settled();
      expect(pendingText() === '1 pending edit', `${name}: the page shows "${pendingText()}" after the answer`);
    }
    typeInto('.overview .date-field', '2030-06-01T12:00');
    await until('two pending edits', () => pendingCount() === 2);
    await settled();
    await native('dialog', { name: 'close-question-two', answer: 'click:No' });
    closeQuestionSeen('close-question-two', JSON.parse(await native('close')), 'Discard 2 pending edits and close?');
    await settled();
    expect(pendingText() === '2 pending edits', `close-question-two: the page shows "${pendingText()}" after No`);
  }

  // Yes to the question closes the window and ends the program.
  async function closeYes() {
    const n = pendingCount();
    expect(n > 0, 'no edit is pending before the last close');
    await native('dialog', { name: 'close-question-yes', answer: 'click:Yes' });
    await native('close', { expect: 'exit' });
    await closed();
  }

  // An edit made and discarded: nothing is pending, and the window closes at once.
  async function closeWithNothingPending() {
    await oneEdit();
    click('.discard-btn');
    await until('the edit to go', () => pendingCount() === 0);
    await native('close', { expect: 'exit' });
    await closed();
  }

  // Closed while the save is written: the close is read once the save's command has
  // returned, while the page still shows "Saving…"; the window closes once the page has
  // heard the save ended, asking nothing.
  async function closeWhileSaving() {
    await oneEdit();
    await native('close', { expect: 'exit', during: 'cmd_apply_edits' });
    click('.save-btn');
    await closed();
  }

  // Closed while a save is written that fails: its edit is still pending, and the close
  // asks about it; No keeps the window, the edit and the failure's notice.
  async function closeAfterFailedSave() {
    await oneEdit();
    await native('dialog', { name: 'close-question-save-failed', answer: 'click:No' });
    const answered = native('close', { during: 'cmd_apply_edits', aside: SAVE_FILE });
    click('.save-btn');
    closeQuestionSeen('close-question-save-failed', JSON.parse(await answered), 'Discard 1 pending edit and close?');
    await until('the save to fail', () => $('.save-error'));
    expect(pendingText() === '1 pending edit', `after the failed save the page shows "${pendingText()}"`);
  }

  // A page stuck in a loop with an edit pending: the window still asks, and Yes closes it.
  async function closeStuckPage() {
    await oneEdit();
    await native('dialog', { name: 'close-question-stuck', answer: 'click:Yes' });
    native('close', { expect: 'exit' });
    for (;;) {
      // The page no longer answers.
    }
  }

  // A page stuck in a loop as soon as its save was sent: it never hears of the save's end.
  // The save was written, of the edits the page counted, so after its wait the window
  // closes without asking.
  async function closeStuckWhileSaving() {
    await oneEdit();
    await native('close', { expect: 'exit', during: 'cmd_apply_edits' });
    click('.save-btn');
    for (;;) {
      // The page no longer answers.
    }
  }

  // The page's web process ends with an edit pending: the edit went with it, and the
  // window closes at once.
  async function closeCrashedPage() {
    await oneEdit();
    await native('close', { expect: 'exit', crash: true });
    await closed();
  }

  // --- The run ---------------------------------------------------------------------

  async function tour() {
    await native('log', { text: `driver started at ${window.innerWidth}x${window.innerHeight}` });
    for (const step of CLOSE_STEPS[window.__velmoraTourSteps] ?? STEPS) {
      try {
        await step.run();
        checkChrome();
        await native('log', { text: `step ${step.name} ok` });
      } catch (e) {
        await native('fail', { text: `step ${step.name}: ${e && e.message ? e.message : e}` });
      }
    }
    await native('done');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', tour, { once: true });
  else tour();
})();
