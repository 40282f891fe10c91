// Serves the built page with a mock command bridge behind POST /__ipc and
// drives it with the system's Chromium.

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '../../../dist');
const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';

// How long any wait of a scenario may take before it fails. A wait ends as soon as what it
// waits for is there; this only turns one that never comes into a failure, so it stands
// far above what a step takes on a loaded two-core machine (a world load, a prediction
// of the veins, a save with its reload: seconds each there).
export const LIMIT_MS = 90000;

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

/** Thrown by a mock handler to make the call reject with this text. */
export class Reject {
  constructor(text) {
    this.text = text;
  }
}

/**
 * handlers: command name -> (args, call) => value | Promise<value>; throw or
 * return a Reject to answer with an error. Unknown commands are rejected the
 * way the shell does.
 */
export async function startServer(handlers = {}) {
  const calls = [];
  const sse = new Set();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST' && url.pathname === '/__ipc') {
      let body = '';
      for await (const chunk of req) body += chunk;
      let envelope;
      try {
        const { cmd, args } = JSON.parse(body);
        const call = { cmd, args, raw: body };
        calls.push(call);
        const h = server.handlers[cmd];
        if (!h) throw new Reject(`Command ${cmd} not found`);
        const value = await h(args, call);
        if (value instanceof Reject) throw value;
        envelope = { ok: true, value: value === undefined ? null : value };
      } catch (e) {
        envelope = { ok: false, error: e instanceof Reject ? e.text : String(e) };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(envelope));
      return;
    }
    if (url.pathname === '/__ipc/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': open\n\n');
      sse.add(res);
      req.on('close', () => sse.delete(res));
      return;
    }
    // Like the native asset lookup: unknown paths get the page.
    let file = path.join(DIST, path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, ''));
    if (!file.startsWith(DIST) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(DIST, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  server.handlers = { ...handlers };
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    calls,
    handlers: server.handlers,
    commands: () => calls.map((c) => c.cmd),
    pushEvent: (data) => {
      for (const res of sse) res.write(`data: ${JSON.stringify(data)}\n\n`);
    },
    close: () =>
      new Promise((r) => {
        for (const res of sse) res.end();
        server.closeAllConnections?.();
        server.close(r);
      }),
  };
}

/**
 * Chromium with its own profile, in the given time zone (UTC unless told). Headless, it
 * draws no scrollbars unless asked to (`scrollbars`), as a screen shows them. A
 * `deviceScaleFactor` above 1 draws each CSS px on that many pixels, as the window does on
 * a desktop whose text is scaled.
 */
export async function launchBrowser({ timezoneId = 'UTC', scrollbars = false, deviceScaleFactor = 1 } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
    locale: 'en-US',
    timezoneId,
    viewport: { width: 1280, height: 800 },
    deviceScaleFactor,
    env: { ...process.env, TZ: timezoneId, LANG: 'en_US.UTF-8' },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--lang=en-US',
    ],
  });
  // Every locator wait, action and navigation that names no limit of its own.
  context.setDefaultTimeout(LIMIT_MS);
  context.setDefaultNavigationTimeout(LIMIT_MS);
  return {
    context,
    userDataDir,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/** The page's console errors and uncaught exceptions, as they come. */
export function pageErrors(page) {
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

/** A promise the test settles by hand, for answers that must wait. */
export function gate() {
  let open;
  const promise = new Promise((r) => (open = r));
  return { promise, open };
}

/**
 * The commands the page sent, in the order it sent them. The server cannot tell:
 * two calls the page starts together travel on separate connections and reach it
 * in either order. Call before the page is opened; returns a reader of the list
 * of [cmd, args].
 */
export async function recordSends(page) {
  await page.addInitScript(() => {
    const sent = [];
    window.__velmoraSent = sent;
    const send = window.fetch;
    window.fetch = function (url, init) {
      if (url === '/__ipc' && init && typeof init.body === 'string') {
        const { cmd, args } = JSON.parse(init.body);
        sent.push([cmd, args]);
      }
      return send.apply(this, arguments);
    };
  });
  return () => page.evaluate(() => window.__velmoraSent.slice());
}

/**
 * The answers the page has taken in. Call before the page is opened; returns
 * `handled(cmd, n = 1)`, which resolves once the page has read its n-th answer to `cmd`
 * and run what that answer set off: the reply's text is counted a task after the page
 * read it, once the code that awaited it (and the page's update for it) has run. A
 * scenario that checks that an answer changes nothing waits for this, not for a while.
 * The task is a message's, which a page clock installed by the scenario does not hold.
 */
export async function recordAnswers(page) {
  await page.addInitScript(() => {
    const handled = [];
    window.__velmoraHandled = handled;
    const send = window.fetch;
    window.fetch = function (url, init) {
      const sent = send.apply(this, arguments);
      if (url !== '/__ipc' || !init || typeof init.body !== 'string') return sent;
      const { cmd } = JSON.parse(init.body);
      return sent.then((res) => {
        const text = res.text.bind(res);
        res.text = () =>
          text().finally(() => {
            const later = new MessageChannel();
            later.port1.onmessage = () => handled.push(cmd);
            later.port2.postMessage(null);
          });
        return res;
      });
    };
  });
  return (cmd, n = 1) =>
    page.waitForFunction(([c, k]) => window.__velmoraHandled.filter((x) => x === c).length >= k, [cmd, n], { polling: 20 });
}

/**
 * Runs in the page (page.evaluate(rowCoverage, { scroll, box, row })): of the rows' box
 * (`box`, the rows' container; `row`, their selector) that lies in the view of the
 * scrolling box `scroll`, below its sticky header cells if it has them, how many pixels
 * rows cover (the rest is the spacers that stand for rows left out); the heights of the
 * rows in the page, each once, in px; and the text of the last row in the page.
 */
export function rowCoverage({ scroll, box, row = 'tr:not(.spacer)' }) {
  const sc = document.querySelector(scroll);
  const s = sc.getBoundingClientRect();
  const head = [...sc.querySelectorAll('th')].find((th) => getComputedStyle(th).position === 'sticky');
  const viewTop = head ? head.getBoundingClientRect().bottom : s.top + sc.clientTop;
  const viewBottom = s.top + sc.clientTop + sc.clientHeight;
  const container = document.querySelector(box);
  const b = container.getBoundingClientRect();
  const top = Math.max(viewTop, b.top);
  const bottom = Math.min(viewBottom, b.bottom);
  const rows = container.querySelectorAll(row);
  let drawn = 0;
  const heights = new Set();
  for (const r of rows) {
    const rr = r.getBoundingClientRect();
    drawn += Math.max(0, Math.min(bottom, rr.bottom) - Math.max(top, rr.top));
    heights.add(rr.height);
  }
  return { visible: Math.max(0, bottom - top), drawn, heights: [...heights].sort((a, b) => a - b), last: rows[rows.length - 1]?.textContent.trim() ?? '' };
}

export async function waitFor(fn, { timeout = LIMIT_MS, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Fixtures -----------------------------------------------------------------

export const discovery = {
  installs: [
    {
      root: '/home/u/.steam/steam/steamapps/common/Stationeers',
      streaming_assets: '/home/u/.steam/steam/steamapps/common/Stationeers/rocketstation_Data/StreamingAssets',
      origin: 'SteamLibrary',
    },
    {
      root: '/home/u/Library/Application Support/CrossOver/Bottles/Steam/drive_c/Stationeers',
      streaming_assets: '/x/rocketstation_Data/StreamingAssets',
      origin: 'CrossOverBottle',
    },
  ],
  saves: [
    {
      name: 'Mars Base',
      folder: '/home/u/Documents/My Games/Stationeers/saves/Mars Base',
      primary_save: '/home/u/Documents/My Games/Stationeers/saves/Mars Base/world.save',
      autosave_dir: null,
      backups: ['/b/1'],
    },
    {
      name: '<img src=x onerror="window.__pwned=1">Moon',
      folder: '/home/u/saves/Moon',
      primary_save: 'C:\\Users\\u\\saves\\Moon\\moon.save',
      autosave_dir: null,
      backups: [],
    },
  ],
};

// 2024-03-15 13:45:30.5 UTC and 9 ticks (ticks count 100 ns since 1601-01-01 UTC). A
// float cannot hold it: the page reads 133549839305000016.
export const STORED_TICKS = 133549839305000009;

export function summaryFor(savePath, over = {}) {
  return {
    meta: {
      id: 'a1b2c3',
      game: 'Stationeers',
      game_version: '0.2.5000.1',
      date_time_ticks: STORED_TICKS,
      days_past: 5,
      world_name: 'Mars2',
      world_file_name: 'Mars Base',
      workshop_file_handle: '0',
      number_of_rooms: 3,
      number_of_pipe_networks: 12,
      number_of_cable_networks: 4,
      number_of_things: 12345,
      number_of_atmospheres: 67,
    },
    has_terrain: true,
    save_path: savePath,
    install_root: discovery.installs[0].root,
    difficulty: 'Normal',
    mining_yield: 1,
    world_setting: 'Mars',
    start_condition: null,
    start_location: 'Crater',
    human_count: 2,
    chip_count: 1,
    thing_type_counts: [
      ['StructureFrame', 1500],
      ['ItemIronOre', 3],
    ],
    ...over,
  };
}

export const applySummary = {
  things_modified: 0,
  atmospheres_modified: 0,
  time_set: true,
  veins_touched: 0,
  blocks_restored: 0,
  voxels_refilled: 0,
  backup_path: '/home/u/Documents/My Games/Stationeers/saves/Mars Base/world.save.bak-20240315T1345Z',
};

/**
 * Things of a list table, refs from 1000 on, each at the top level with a position; every
 * third has no custom name. `prefab(i)` and `name(i)` give their texts.
 */
export function listThings(count, prefab, name) {
  return Array.from({ length: count }, (_, i) => ({
    reference_id: String(1000 + i),
    prefab: prefab(i),
    custom_name: i % 3 ? name(i) : '',
    xsi_type: 'AdvAirlockControlSaveData',
    quantity: String(i),
    parent_reference_id: '0',
    parent_slot_id: '',
    pipe_network_id: '',
    position: [i * 101.5, -2.25, 300 - i],
    power_stored: null,
    health_current: null,
  }));
}

/** Mock handlers answering every command the page sends, from the fixtures. */
export function defaultHandlers() {
  return {
    cmd_discover_saves: () => discovery,
    'plugin:app|version': () => '0.1.2',
    'plugin:updater|check': () => null,
    cmd_load_recipes: () => [],
    cmd_load_world: (args) => summaryFor(args.savePath),
    cmd_get_terrain_snapshot: () => ({ heightmap: null }),
    cmd_get_world_overlay: () => ({ veins: [] }),
    cmd_get_simulated_veins: () => ({ veins: [] }),
    cmd_get_battery_overlay: () => ({ batteries: [] }),
    cmd_load_world_detail: () => ({ humans: [], things: [], chips: [], atmospheres: [], rooms: [], planetary: null, thing_type_counts: [] }),
    cmd_apply_edits: () => applySummary,
  };
}
