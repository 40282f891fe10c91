// Browser benchmark of the Things tab on a big save: the real page on the real back end
// (test bridge) over a fake home whose "Big Base" save holds 200,000 things, several
// thousand of them containers nested three deep. Prints, as min and median over several
// runs: the time from the tab click to the table shown (and the detail command's share
// of it), the time of each update while typing a 6-letter search, switching the type
// filter, sorting by each column, switching to the tree and back, coming back to the tab
// from the Overview, and the memory of the page's
// renderer process. Between the table shown and the first keystroke it waits half a
// second, as a player reading the table would.
//
// Needs the built programs (cmake --build build --target velmora_test_bridge
// velmora_fake_home) and the built page; not run in CI.
//
// Usage: node bench/things.mjs [--things N] [--runs N]

import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from '../tests/browser/harness.mjs';
import { startBridge } from '../tests/e2e/bridge.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const THINGS = arg('--things', 200000);
const RUNS = arg('--runs', 5);
const SEARCH = 'locker';
const PAUSE_MS = 500;

// Runs in the page: does one change, lets the page update, and answers how long that
// took up to a laid-out document (the next paint of a bounded document is small beside it).
async function timed(page, change) {
  return page.evaluate(async (src) => {
    const t0 = performance.now();
    // eslint-disable-next-line no-new-func
    new Function(src)();
    await new Promise((r) => setTimeout(r, 0));
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, change);
}

const typeLetter = (ch) =>
  `const el = document.querySelector('.things .search');` +
  `el.value += ${JSON.stringify(ch)}; el.dispatchEvent(new Event('input', { bubbles: true }));`;
const selectType = (value) =>
  `const el = document.querySelector('.things .toolbar select');` +
  `el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('change', { bubbles: true }));`;
const clickHeader = (i) => `document.querySelectorAll('.things .list-table th')[${i}].click();`;
const clickMode = (label) =>
  `[...document.querySelectorAll('.things .seg button')].find((b) => b.textContent === ${JSON.stringify(label)}).click();`;

// Resident memory of the biggest renderer of this browser (the page's own): the
// renderers are descendants of the browser process started on our profile folder.
function rendererRss(userDataDir) {
  const procs = new Map();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) * 1024;
      procs.set(pid, { cmd, ppid, rss });
    } catch {
      // The process ended while we looked.
    }
  }
  const root = [...procs].find(([, p]) => p.cmd.includes(userDataDir) && !p.cmd.includes('--type='))?.[0];
  const under = (pid) => {
    for (let p = procs.get(pid); p; p = procs.get(p.ppid)) if (p.ppid === root) return true;
    return false;
  };
  let best = 0;
  for (const [pid, p] of procs) if (p.cmd.includes('--type=renderer') && under(pid)) best = Math.max(best, p.rss);
  return best;
}

async function oneRun(browser, bridge) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(bridge.url);
  await page.locator('.saves button', { hasText: 'Big Base' }).click();
  await page.locator('.overview').waitFor({ timeout: 120000 });

  const figures = {};
  const openThings = () =>
    page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('.tabs [data-tab="things"]').click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector('.things .list-table tbody tr:not(.spacer)')) break;
      }
      await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - t0;
    });
  figures['tab click to table shown'] = await openThings();
  figures['  of it cmd_load_world_detail'] = await page.evaluate(() => {
    const calls = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/__ipc'));
    return calls.at(-1).duration;
  });
  const rows = await page.locator('.things .toolbar .count').innerText();
  // A player looks at the table before typing; the view prepares its search and tree then.
  await page.waitForTimeout(PAUSE_MS);

  for (let i = 0; i < SEARCH.length; i++) {
    figures[`search "${SEARCH.slice(0, i + 1)}"`] = await timed(page, typeLetter(SEARCH[i]));
  }
  const found = await page.locator('.things .toolbar .count').innerText();
  await page.locator('.things .search').fill('');
  figures['type filter StackableSaveData'] = await timed(page, selectType('StackableSaveData'));
  figures['type filter All'] = await timed(page, selectType('All'));
  const headers = ['Ref', 'Prefab', 'Type', 'Name', 'Qty', 'Parent'];
  for (let i = 0; i < headers.length; i++) figures[`sort by ${headers[i]}`] = await timed(page, clickHeader(i));
  figures['sort by Parent again (descending)'] = await timed(page, clickHeader(5));
  figures['switch to tree'] = await timed(page, clickMode('Tree'));
  const tree = await page.locator('.things .toolbar .count').innerText();
  for (let i = 0; i < SEARCH.length; i++) {
    figures[`tree search "${SEARCH.slice(0, i + 1)}"`] = await timed(page, typeLetter(SEARCH[i]));
  }
  figures['switch to table'] = await timed(page, clickMode('Table'));
  // Back from the Overview: the detail is held, the view is drawn anew.
  await page.locator('.tabs [data-tab="overview"]').click();
  await page.locator('.overview').waitFor();
  figures['tab click again, from the Overview'] = await openThings();

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  const rss = rendererRss(browser.userDataDir);
  await page.close();
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  return { figures, heap, rss, nodes, rows, found, tree };
}

const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s.at(-1) };
};
const ms = (x) => `${x.toFixed(1).padStart(8)} ms`;
const mib = (x) => `${(x / 1048576).toFixed(0).padStart(6)} MiB`;

console.log(`Things tab benchmark: ${THINGS} things, ${RUNS} runs (min / median / max)`);
const t0 = Date.now();
const bridge = await startBridge({ homeArgs: ['--big-base', String(THINGS)] });
const save = path.join(bridge.home, 'Documents/My Games/Stationeers/saves/Big Base/Big Base.save');
console.log(`save written in ${((Date.now() - t0) / 1000).toFixed(1)} s: ${(fs.statSync(save).size / 1048576).toFixed(1)} MiB zipped`);
const browser = await launchBrowser();
const runs = [];
try {
  for (let i = 0; i < RUNS; i++) runs.push(await oneRun(browser, bridge));
} finally {
  await browser.close();
  await bridge.close();
}
console.log(`counter: ${runs[0].rows}; search "${SEARCH}": ${runs[0].found}; tree: ${runs[0].tree}`);
for (const name of Object.keys(runs[0].figures)) {
  const st = stats(runs.map((r) => r.figures[name]));
  console.log(`${name.padEnd(36)} ${ms(st.min)} ${ms(st.median)} ${ms(st.max)}`);
}
const heap = stats(runs.map((r) => r.heap));
const rss = stats(runs.map((r) => r.rss));
const nodes = stats(runs.map((r) => r.nodes));
console.log(`${'JS heap used'.padEnd(36)} ${mib(heap.min)}    ${mib(heap.median)}    ${mib(heap.max)}`);
console.log(`${'renderer resident memory'.padEnd(36)} ${mib(rss.min)}    ${mib(rss.median)}    ${mib(rss.max)}`);
console.log(`${'elements in the page'.padEnd(36)} ${String(nodes.min).padStart(10)} ${String(nodes.median).padStart(10)}`);
