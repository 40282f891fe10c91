// Browser benchmark of the Battery map: the real page on the real back end in
// Chromium, over the fake home's "Map Bench" save (a 512 x 512 heightmap from
// 16 full-resolution chunks, 10,000 structures, 2,000 batteries). It opens the
// Batteries tab, then makes 60 wheel and pan steps, one per animation frame, and
// prints the median and maximum time of a drawn frame (performance.now around
// the draw) and the hillshade build time, per run and over all runs.
//
// Usage (after building the page and the test bridge):
//   node bench/batteries.bench.mjs [runs]      (default 5 runs)
// VELMORA_TEST_BRIDGE, VELMORA_FAKE_HOME and VELMORA_CHROMIUM name the programs.

import { launchBrowser } from '../tests/browser/harness.mjs';
import { startBridge } from '../tests/e2e/bridge.mjs';
import { median, fixed } from './stats.mjs';

const runs = Number(process.argv[2] ?? 5);
const STEPS = 60;

const bridge = await startBridge({ homeArgs: ['--map-bench'] });
const browser = await launchBrowser();
const results = [];
try {
  for (let run = 0; run < runs; run++) {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      globalThis.__velmoraMapProbe = [];
    });
    await page.goto(bridge.url);
    await page.locator('.saves button', { hasText: 'Map Bench' }).click();
    await page.locator('.overview').waitFor({ timeout: 60000 });
    const t0 = Date.now();
    await page.locator('.tabs button[data-tab="batteries"]').click();
    await page.locator('.batt canvas').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => document.querySelector('.batt .scale-label')?.textContent !== '1.00 m/px');
    const openMs = Date.now() - t0;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const hillshade = await page.evaluate(() => globalThis.__velmoraMapProbe.filter((p) => p.kind === 'hillshade').map((p) => p.ms));
    await page.evaluate(() => (globalThis.__velmoraMapProbe.length = 0));

    const box = await page.locator('.batt canvas').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    // Alternate wheel and pan steps: zoom in over the first half, out over the second,
    // and drag the map about in between.
    await page.mouse.move(cx, cy);
    for (let i = 0; i < STEPS; i++) {
      if (i % 2 === 0) {
        const deltaY = i < STEPS / 2 ? -120 : 120;
        await page.mouse.wheel(0, deltaY);
      } else {
        await page.mouse.down();
        await page.mouse.move(cx + 40 * Math.sin(i), cy + 30 * Math.cos(i), { steps: 2 });
        await page.mouse.up();
        await page.mouse.move(cx, cy);
      }
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    const frames = await page.evaluate(() => globalThis.__velmoraMapProbe.filter((p) => p.kind === 'frame').map((p) => p.ms));
    await page.close();
    const sorted = [...frames].sort((a, b) => a - b);
    const r = { frames: frames.length, median: median(frames), p95: sorted[Math.floor(sorted.length * 0.95)], max: Math.max(...frames), hillshade: hillshade[0], openMs };
    results.push(r);
    console.log(
      `run ${run + 1}: ${r.frames} frames, median ${fixed(r.median)} ms, p95 ${fixed(r.p95)} ms, max ${fixed(r.max)} ms, hillshade ${fixed(r.hillshade)} ms, tab open ${r.openMs} ms`,
    );
  }
} finally {
  await browser.close();
  await bridge.close();
}

const summary = (key) => {
  const v = results.map((r) => r[key]);
  return `min ${fixed(Math.min(...v))} ms, median ${fixed(median(v))} ms`;
};
console.log(`frame median over runs: ${summary('median')}`);
console.log(`frame max over runs:    ${summary('max')}`);
console.log(`hillshade over runs:    ${summary('hillshade')}`);
console.log('targets: frame median < 8 ms, frame max < 30 ms, hillshade < 50 ms');
