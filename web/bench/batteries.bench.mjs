// Browser benchmark of the Battery map: the real page on the real back end in
// Chromium, over the fake home's "Map Bench" save (a 512 x 512 heightmap from
// 16 full-resolution chunks, 10,000 structures, 2,000 batteries). It opens the
// Batteries tab; moves the pointer over the fitted map 200 times, one move per
// animation frame (jumps of about 300 px from battery to battery, each followed by
// nine steps of 3 px); then makes 60 wheel and pan steps, one per animation frame.
// It prints the median, mean and maximum time of a hover (from the pointer's move to
// the tooltip shown and laid out where the move puts it), the median and maximum of a
// drawn frame (performance.now around the draw), and the hillshade build time, per run
// and over all runs.
//
// Usage (after building the page and the test bridge):
//   node bench/batteries.bench.mjs [runs]      (default 5 runs)
// VELMORA_TEST_BRIDGE, VELMORA_FAKE_HOME and VELMORA_CHROMIUM name the programs: a
// bridge of another build (another page embedded) measures that page.

import { launchBrowser } from '../tests/browser/harness.mjs';
import { startBridge } from '../tests/e2e/bridge.mjs';
import { median, fixed } from './stats.mjs';

const runs = Number(process.argv[2] ?? 5);
const STEPS = 60;
const HOVER_JUMPS = 20;
const HOVER_STEPS = 9;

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

    const hover = await measureHover(page);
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
    const r = {
      frames: frames.length,
      median: median(frames),
      p95: sorted[Math.floor(sorted.length * 0.95)],
      max: Math.max(...frames),
      hillshade: hillshade[0],
      openMs,
      hoverMedian: median(hover.times),
      // The clock counts in steps of 0.1 ms: the mean of the moves tells finer.
      hoverMean: hover.times.reduce((a, b) => a + b, 0) / hover.times.length,
      hoverMax: Math.max(...hover.times),
    };
    results.push(r);
    console.log(
      `run ${run + 1}: ${r.frames} frames, median ${fixed(r.median)} ms, p95 ${fixed(r.p95)} ms, max ${fixed(r.max)} ms, hillshade ${fixed(r.hillshade)} ms, tab open ${r.openMs} ms`,
    );
    console.log(
      `       hover: ${hover.times.length} moves, ${hover.shown} with a tooltip, ${hover.made} tooltip elements made, median ${fixed(r.hoverMedian, 3)} ms, mean ${fixed(r.hoverMean, 3)} ms, max ${fixed(r.hoverMax, 3)} ms, ${hover.drawn} frames drawn, ${hover.misplaced} tooltips not yet where the move puts them`,
    );
  }
} finally {
  await browser.close();
  await bridge.close();
}

const summary = (key, digits = 2) => {
  const v = results.map((r) => r[key]);
  return `min ${fixed(Math.min(...v), digits)} ms, median ${fixed(median(v), digits)} ms`;
};
console.log(`hover median over runs: ${summary('hoverMedian', 3)}`);
console.log(`hover mean over runs:   ${summary('hoverMean', 3)}`);
console.log(`hover max over runs:    ${summary('hoverMax', 3)}`);
console.log(`frame median over runs: ${summary('median')}`);
console.log(`frame max over runs:    ${summary('max')}`);
console.log(`hillshade over runs:    ${summary('hillshade')}`);
console.log('targets: frame median < 8 ms, frame max < 30 ms, hillshade < 50 ms');

/**
 * The pointer moved over the fitted map, one move per animation frame: from battery to
 * battery about 300 px apart (the first of those the fit puts where the tooltip follows
 * the pointer, in list order), each jump followed by small steps to the right. Each move's
 * time runs from the event to the tooltip laid out (none where the move leaves the
 * batteries), the page's updates for the move included.
 */
async function measureHover(page) {
  const { value: overlay } = await bridge.invoke('cmd_get_battery_overlay', {});
  return page.evaluate(
    async ({ batteries, jumps, steps }) => {
      const canvas = document.querySelector('.batt canvas');
      const stage = canvas.parentElement;
      const r = canvas.getBoundingClientRect();
      // The fit of all positioned batteries, by its rule.
      const placed = batteries.filter((b) => b.x !== null && b.z !== null);
      const xs = placed.map((b) => b.x);
      const zs = placed.map((b) => b.z);
      const [x0, x1, z0, z1] = [Math.min(...xs), Math.max(...xs), Math.min(...zs), Math.max(...zs)];
      const m = Math.max(Math.max(50, (x1 - x0) * 1.2) / canvas.clientWidth, Math.max(50, (z1 - z0) * 1.2) / canvas.clientHeight, 0.2);
      const at = (b) => [r.width / 2 + (b.x - (x0 + x1) / 2) / m, r.height / 2 - (b.z - (z0 + z1) / 2) / m];
      // Where the tooltip follows the pointer all along its steps, kept off the edges.
      const inner = placed.map(at).filter(([x, y]) => x > 40 && y > 40 && x < r.width - 254 - 14 - 3 * steps - 10 && y < r.height - 130 - 14 - 10);
      const chain = [inner[0]];
      while (chain.length < jumps) {
        const [lx, ly] = chain[chain.length - 1];
        let best = null;
        for (const p of inner) {
          const off = Math.abs(Math.hypot(p[0] - lx, p[1] - ly) - 300);
          if (!best || off < best.off) best = { p, off };
        }
        chain.push(best.p);
      }
      const points = chain.flatMap(([x, y]) => Array.from({ length: steps + 1 }, (_, i) => [x + 3 * i, y]));
      let made = 0;
      const observer = new MutationObserver((list) => {
        for (const rec of list) for (const n of rec.addedNodes) if (n.classList?.contains('batt-tooltip')) made++;
      });
      observer.observe(stage, { childList: true });
      const probe = globalThis.__velmoraMapProbe;
      const drawnBefore = probe.filter((p) => p.kind === 'frame').length;
      const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
      const times = [];
      let shown = 0;
      let misplaced = 0;
      for (const [x, y] of points) {
        await frame();
        const t0 = performance.now();
        canvas.dispatchEvent(new PointerEvent('pointermove', { clientX: r.left + x, clientY: r.top + y, pointerId: 1, bubbles: true }));
        // The page's updates for the move run in the microtasks it queued.
        await Promise.resolve();
        const tip = stage.querySelector('.batt-tooltip');
        const box = tip?.getBoundingClientRect();
        times.push(performance.now() - t0);
        if (tip) {
          shown++;
          if (Math.abs(box.left - r.left - Math.min(x + 14, r.width - 254)) > 0.5) misplaced++;
        }
      }
      observer.disconnect();
      canvas.dispatchEvent(new PointerEvent('pointerleave', { pointerId: 1 }));
      const drawn = probe.filter((p) => p.kind === 'frame').length - drawnBefore;
      return { times, made, shown, misplaced, drawn };
    },
    { batteries: overlay.batteries, jumps: HOVER_JUMPS, steps: HOVER_STEPS },
  );
}
