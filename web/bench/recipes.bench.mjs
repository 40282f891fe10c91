// Browser benchmark of the recipe tabs: the game's own recipe files (read by the real
// back end from a fake install) plus 20,000 synthetic recipes with deep chains, served
// to the built page in the system's Chromium.
//
// Prints, in milliseconds:
//   - each Build list update while a target's name is typed, one key at a time, and
//     after each Add (goal: under 16 ms, one frame);
//   - the Ingots catalogue build over the whole list (goal: under 50 ms), and the
//     Ingots tab's opening as a whole.
// An update is timed from the input event to the end of the layout that follows it.
//
// Needs the page built (npm run build) and build/app/velmora_test_bridge and
// velmora_fake_home (cmake --build build); VELMORA_REALDATA names the real data folder.
// Usage: node bench/recipes.bench.mjs [--runs N]

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, DIST } from '../tests/browser/harness.mjs';
import { startBridge } from '../tests/e2e/bridge.mjs';
import { syntheticRecipes } from './synthetic-recipes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(here, '../src');
const REALDATA = process.env.VELMORA_REALDATA || path.resolve(here, '../../../shared/realdata');
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 5;

async function realRecipes() {
  const data = path.join(REALDATA, 'Data');
  if (!fs.existsSync(path.join(data, 'autolathe.xml'))) {
    throw new Error(`the game's recipe files are not at ${data}; set VELMORA_REALDATA`);
  }
  const bridge = await startBridge({ homeArgs: ['--recipes-from', data] });
  try {
    const disc = await bridge.invoke('cmd_discover_saves', {});
    const res = await bridge.invoke('cmd_load_recipes', { installRoot: disc.value.installs[0].root });
    if (!res.ok) throw new Error(`cmd_load_recipes: ${res.error}`);
    return res.value;
  } finally {
    await bridge.close();
  }
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

/** The built page, its unbundled logic modules under /src/, and a bridge that answers from memory. */
function serve(recipes) {
  const answers = {
    cmd_discover_saves: { installs: [{ root: '/bench/Stationeers', streaming_assets: '/bench/Stationeers/x', origin: 'SteamLibrary' }], saves: [] },
    cmd_load_recipes: recipes,
    'plugin:app|version': '0.0.0',
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST' && url.pathname === '/__ipc') {
      let body = '';
      for await (const chunk of req) body += chunk;
      const { cmd } = JSON.parse(body);
      const envelope = cmd in answers ? { ok: true, value: answers[cmd] } : { ok: false, error: `Command ${cmd} not found` };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(envelope));
      return;
    }
    const [root, rel] = url.pathname.startsWith('/src/') ? [SRC, url.pathname.slice(5)] : [DIST, url.pathname.slice(1)];
    let file = path.join(root, path.normalize(decodeURIComponent(rel)));
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(DIST, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page: one input or key event on the element, timed until the layout that
// follows Svelte's update (the update is flushed in a microtask; the message channel's
// task runs after it).
async function timedEvent(el, { value, key }) {
  const afterTasks = () =>
    new Promise((r) => {
      const c = new MessageChannel();
      c.port1.onmessage = r;
      c.port2.postMessage(0);
    });
  const t0 = performance.now();
  if (key) {
    el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  } else if (value !== undefined) {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  } else {
    el.click();
  }
  await afterTasks();
  void document.body.offsetHeight;
  return performance.now() - t0;
}

// Runs in the page: the Ingots view's derived catalogue (craftable index, then entries)
// over the list the page was given, timed runs times.
async function timedCatalogue(runs) {
  const { craftableIndex } = await import('/src/lib/recipes.js');
  const { ingotCatalogue } = await import('/src/views/ingots/ingots.js');
  const res = await fetch('/__ipc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'cmd_load_recipes', args: {} }),
  });
  const recipes = (await res.json()).value;
  const times = [];
  let entries = 0;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    entries = ingotCatalogue(recipes, craftableIndex(recipes)).length;
    times.push(performance.now() - t0);
  }
  return { times, entries };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const median = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { n: s.length, min: s[0], median, max: s.at(-1) };
};
const ms = (x) => x.toFixed(2).padStart(7);
const line = (label, xs) => {
  const { n, min, median, max } = stats(xs);
  console.log(`${label.padEnd(44)} n=${String(n).padStart(4)}  min ${ms(min)}  median ${ms(median)}  max ${ms(max)} ms`);
};

const real = await realRecipes();
const all = [...real, ...syntheticRecipes(20_000, real.length)];
console.log(`recipes: ${real.length} from the game files + ${all.length - real.length} synthetic = ${all.length}`);

const server = await serve(all);
const url = `http://127.0.0.1:${server.address().port}/`;
const browser = await launchBrowser();
// Targets typed in each run: the game's deep miner kit and synthetic items at the head
// of long chains (their expansion runs into the 50,000-entry bound).
const targets = ['ItemKitDeepMiner', 'ItemSynthPart1', 'ItemSynthPart11', 'ItemSynth20Ingot', 'ItemKitSynth97'];
const keystrokes = [];
const adds = [];
const catalogue = [];
const ingotsTab = [];
let entries = 0;
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.context.newPage();
    await page.goto(url);
    const tab = (id) => page.locator(`.tabs button[data-tab="${id}"]`);
    await tab('buildlist').click();
    const field = await page.locator('.buildlist .addbar .search').elementHandle({ timeout: 30000 });
    for (const name of targets) {
      for (let i = 1; i <= name.length; i++) keystrokes.push(await field.evaluate(timedEvent, { value: name.slice(0, i) }));
      adds.push(await field.evaluate(timedEvent, { key: 'Enter' }));
    }
    const added = await page.locator('.buildlist .targets li').count();
    if (added !== targets.length) throw new Error(`${added} targets in the list, not ${targets.length}`);

    ingotsTab.push(await (await tab('ingots').elementHandle()).evaluate(timedEvent, {}));
    await page.locator('.ingots .picker').waitFor();
    const c = await page.evaluate(timedCatalogue, 10);
    catalogue.push(...c.times);
    entries = c.entries;
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}

console.log(`${RUNS} runs; goals: Build list update under 16 ms, Ingots catalogue under 50 ms`);
line('Build list update per keystroke', keystrokes);
line('Build list update per Add', adds);
line(`Ingots catalogue build (${entries} entries)`, catalogue);
line('Ingots tab opening (mount and layout)', ingotsTab);
