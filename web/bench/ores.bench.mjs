// Browser benchmarks of the Ores tab at full size, in Chromium through the test bridge,
// over the fake home's "Map Bench" save with the game's own mineables.xml: 16 terrain
// chunks at voxel resolution (millions of predicted veins), a thousand touched veins and
// 10,000 structures.
//
// 1. Opening: from the click on the Ores tab to the first frame that draws simulated
//    dots, with each stage: every command's time until its answer starts, the transfer
//    of its body, JSON.parse (or json()) of it, the vein grid build, the dot selection
//    and the first frame; the renderer process's peak memory (VmHWM); and the ratio of
//    the ready time to the three commands' own time (each until its reply starts, from
//    when the bridge took it up: the end of the call before it, for a call sent while
//    that one still ran).
// 2. Pan and zoom: 60 wheel and pan steps at each of three zoom levels, one per
//    animation frame; the median and maximum time of a drawn frame.
//
// The predicted veins come in their compact form, as the window reads them (read and
// built on the page's worker threads); --json reads their JSON instead, as the browser
// transport does.
//
// Usage (after building the page and the test bridge), from web/:
//   node bench/ores.bench.mjs [runs] [--json]      (default 5 runs)
// The game's files are read from $VELMORA_REALDATA, by default ../shared/realdata beside
// the repository. Linux only (the peak memory is read from /proc).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/browser/harness.mjs';
import { startBridge } from '../tests/e2e/bridge.mjs';
import { median, fixed } from './stats.mjs';

const args = process.argv.slice(2);
const json = args.includes('--json');
const runs = Number(args.find((a) => /^\d+$/.test(a)) ?? 5);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const realdata = process.env.VELMORA_REALDATA || path.join(repo, '../shared/realdata');
const mineables = path.join(realdata, 'Data/mineables.xml');
if (!fs.existsSync(mineables)) {
  console.error(`ores.bench: the game's mineables.xml is not at ${mineables}: set VELMORA_REALDATA to the folder of the real game files`);
  process.exit(1);
}

// Wraps the page's fetch and Response.text/json to time each command's reply; a kept
// answer's read is timed by the page's bridge itself (it may read on a worker thread),
// which records its decode-and-parse time and size in the probe. Installed before the
// page's own script runs.
function instrument() {
  globalThis.__velmoraMapProbe = [];
  const calls = (globalThis.__benchCalls = []);
  const origFetch = globalThis.fetch.bind(globalThis);
  globalThis.fetch = async (input, init) => {
    let cmd = String(input);
    try {
      if (init && typeof init.body === 'string') cmd = JSON.parse(init.body).cmd;
    } catch {
      // not a command
    }
    const rec = { cmd, start: performance.now() };
    calls.push(rec);
    const res = await origFetch(input, init);
    rec.headers = performance.now();
    const text = res.text.bind(res);
    const json = res.json.bind(res);
    res.text = async () => {
      const t = await text();
      rec.body = performance.now();
      rec.bytes = t.length;
      return t;
    };
    res.json = async () => {
      const t0 = performance.now();
      const v = await json();
      rec.body = rec.body ?? t0;
      rec.parse = performance.now() - t0;
      return v;
    };
    return res;
  };
}

/** Peak resident memory (VmHWM, kB) of the renderer processes below this one. */
function rendererPeakKb() {
  const children = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(pid));
    } catch {
      // gone
    }
  }
  let peak = 0;
  const walk = (pid) => {
    for (const c of children.get(pid) ?? []) {
      try {
        const cmd = fs.readFileSync(`/proc/${c}/cmdline`, 'utf8');
        if (cmd.includes('--type=renderer')) {
          const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${c}/status`, 'utf8'));
          if (hwm) peak = Math.max(peak, Number(hwm[1]));
        }
      } catch {
        // gone
      }
      walk(c);
    }
  };
  walk(process.pid);
  return peak;
}

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function openRun(browser, bridge) {
  const page = await browser.context.newPage();
  await page.addInitScript(instrument);
  if (!json) await page.addInitScript(() => (globalThis.__velmoraCompactAnswers = true));
  await page.goto(bridge.url);
  await page.locator('.saves button', { hasText: 'Map Bench' }).click();
  await page.locator('.overview').waitFor({ timeout: 60000 });
  // The overview drawn and the page idle before the click, as in the window's benchmark.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 300)))));
  const clickAt = await page.evaluate(() => performance.now());
  await page.locator('.tabs button[data-tab="terrain"]').click();
  await page.waitForFunction(() => globalThis.__velmoraMapProbe.some((p) => p.kind === 'sim-dots' && p.ms > 0), null, {
    timeout: 600000,
    polling: 100,
  });
  const r = await page.evaluate((click) => {
    const probe = globalThis.__velmoraMapProbe;
    const calls = globalThis.__benchCalls.filter((c) => c.start >= click && !c.cmd.includes('/__ipc/answer/'));
    const firstDots = probe.find((p) => p.kind === 'sim-dots' && p.ms > 0);
    const frames = probe.filter((p) => p.kind === 'frame');
    const dotsFrame = frames.find((f) => f.at >= firstDots.at);
    const grid = probe.filter((p) => p.kind === 'vein-grid').reduce((a, p) => Math.max(a, p.ms), 0);
    const selection = probe.filter((p) => p.kind === 'dot-selection' && p.at <= firstDots.at).reduce((a, p) => Math.max(a, p.ms), 0);
    return {
      ready: firstDots.at - click,
      ways: probe.find((p) => p.kind === 'drawing-ways')?.ms ?? null,
      firstFrame: dotsFrame ? dotsFrame.ms : NaN,
      grid,
      selection,
      calls: calls.map((c, i) => {
        // The bridge answers one call at a time: a call sent while the one before still
        // ran waits for that one's answer before its own time begins.
        const begins = i > 0 ? Math.max(c.start, calls[i - 1].headers) : c.start;
        const kept = probe.find((p) => p.kind === 'kept-answer' && p.ms.cmd === c.cmd && p.at >= c.headers);
        return {
          cmd: c.cmd,
          answer: c.headers - begins,
          waited: begins - c.start,
          transfer: (c.body ?? c.headers) - c.headers,
          kept: kept ? { in: kept.at - (c.body ?? c.headers), ...kept.ms } : null,
        };
      }),
    };
  }, clickAt);
  r.peakMb = rendererPeakKb() / 1024;
  return { page, r };
}

async function panZoomRun(page) {
  const box = await page.locator('.ores canvas').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  // Show every ore over the widest range, so the dots are as many as they get.
  await page.locator('.ores .link-btn', { hasText: 'Show all' }).click().catch(() => {});
  await page.locator('.ores input.radius').fill('1000');
  const out = [];
  for (const [label, scale] of [
    ['0.4 m/px', 0.4],
    ['2 m/px', 2],
    ['8 m/px', 8],
  ]) {
    await page.locator('.ores .recenter-btn').click();
    // Recenter fits the range (4 m/px for 1000 m); the wheel takes it to the level.
    const now = 4;
    await page.mouse.move(cx, cy);
    await page.mouse.wheel(0, (100 * Math.log(scale / now)) / Math.log(1.1));
    await frame(page);
    await page.evaluate(() => (globalThis.__velmoraMapProbe.length = 0));
    for (let i = 0; i < 60; i++) {
      if (i % 2 === 0) {
        await page.mouse.wheel(0, i % 4 === 0 ? -60 : 60);
      } else {
        await page.mouse.down();
        await page.mouse.move(cx + 40 * Math.sin(i), cy + 30 * Math.cos(i), { steps: 2 });
        await page.mouse.up();
        await page.mouse.move(cx, cy);
      }
      await frame(page);
    }
    const frames = await page.evaluate(() => globalThis.__velmoraMapProbe.filter((p) => p.kind === 'frame').map((p) => p.ms));
    out.push({ label, frames: frames.length, median: median(frames), max: Math.max(...frames) });
  }
  return out;
}

console.log(`the predicted veins read ${json ? 'as JSON' : 'in their compact form'}`);
const bridge = await startBridge({ homeArgs: ['--map-bench', '--mineables-from', mineables] });
const browser = await launchBrowser();
const opens = [];
const pans = [];
try {
  for (let run = 0; run < runs; run++) {
    const { page, r } = await openRun(browser, bridge);
    opens.push(r);
    const own = ['cmd_get_terrain_snapshot', 'cmd_get_world_overlay', 'cmd_get_simulated_veins']
      .map((cmd) => r.calls.find((c) => c.cmd === cmd)?.answer ?? NaN)
      .reduce((a, b) => a + b, 0);
    r.ratio = r.ready / own;
    console.log(`open run ${run + 1}: ready ${fixed(r.ready, 0)} ms after the click; renderer peak ${fixed(r.peakMb, 0)} MB`);
    console.log(`  the three commands ${fixed(own, 0)} ms (their own time until their replies); ready / the three commands ${fixed(r.ratio)}`);
    for (const c of r.calls) {
      console.log(
        `  ${c.cmd.padEnd(26)} answer ${fixed(c.answer, 0).padStart(6)} ms${c.waited > 0.5 ? ` (after waiting ${fixed(c.waited, 0)} ms for the call before)` : ''}  reply ${fixed(c.transfer, 0).padStart(4)} ms`,
      );
      const k = c.kept;
      if (k) {
        const read = k.headers === undefined ? '' : ` (headers after ${fixed(k.headers, 0)} ms, last byte after ${fixed(k.last, 0)} ms)`;
        console.log(
          `    its kept answer: ${fixed(k.bytes / 1e6, 1)} MB in ${fixed(k.in, 0)} ms after its reply${read}${k.build !== undefined ? `, built off the page's thread in ${fixed(k.build, 0)} ms` : ''}, the page's own decode and parse ${fixed(k.parse, 0)} ms`,
        );
      }
    }
    console.log(`  vein grid ${fixed(r.grid, 0)} ms, dot selection ${fixed(r.selection, 1)} ms, first frame with dots ${fixed(r.firstFrame, 1)} ms`);
    console.log(`  drawn as: ${r.ways ? `dots ${r.ways.dots}, touched veins ${r.ways.touched}, structures ${r.ways.squares}` : 'not recorded'}`);
    const p = await panZoomRun(page);
    pans.push(p);
    for (const z of p) console.log(`  pan/zoom at ${z.label}: ${z.frames} frames, median ${fixed(z.median)} ms, max ${fixed(z.max)} ms`);
    await page.close();
  }
} finally {
  await browser.close();
  await bridge.close();
}

const summary = (values, digits = 0) => `min ${fixed(Math.min(...values), digits)}, median ${fixed(median(values), digits)}`;
console.log(`ready after the click (ms): ${summary(opens.map((o) => o.ready))}   target <= 4000`);
console.log(`ready / the three commands' own time: ${summary(opens.map((o) => o.ratio), 2)}   target <= 1.5`);
console.log(`renderer peak (MB): ${summary(opens.map((o) => o.peakMb))}   target <= 600`);
for (let z = 0; z < 3; z++) {
  const med = pans.map((p) => p[z].median);
  const max = pans.map((p) => p[z].max);
  console.log(
    `pan/zoom ${pans[0][z].label}: frame median min ${fixed(Math.min(...med))} / median ${fixed(median(med))} ms; frame max min ${fixed(Math.min(...max))} / median ${fixed(median(max))} ms   targets < 16, < 50`,
  );
}
