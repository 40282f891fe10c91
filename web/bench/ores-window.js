// The Ores opening benchmark in the real window: a script for velmora_tour (see
// bench/ores-window.sh). It opens "Map Bench", clicks the Ores tab and waits for the
// first frame that draws simulated dots, then prints the ready time and its stages, all
// in ms after the click: when each command was sent and its reply came, how each kept
// answer was read, the vein grid, the first frame, and how long the page's thread was
// busy meanwhile; then the draw times of the map's frames while it pans and zooms. The commands' own time is the native side's (ores-window.sh reads it
// from the program's log): a reply seen here also waits for the page's thread, and a
// command sent while another runs waits for it.

(() => {
  globalThis.__velmoraMapProbe = [];
  const calls = [];
  const handler = window.webkit.messageHandlers.velmora;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = async (text) => {
    let cmd = '?';
    try {
      cmd = JSON.parse(text).cmd;
    } catch {
      // not a command
    }
    const at = performance.now();
    const reply = await post(text);
    calls.push({ cmd, at, done: performance.now(), bytes: typeof reply === 'string' ? reply.length : 0 });
    return reply;
  };

  const native = (op, fields = {}) => window.webkit.messageHandlers.velmoraTour.postMessage(JSON.stringify({ op, ...fields }));
  const log = (text) => native('log', { text });
  const $ = (s) => document.querySelector(s);
  const until = (what, probe, limit = 110000) =>
    new Promise((resolve, reject) => {
      const end = performance.now() + limit;
      const tick = () => {
        const v = probe();
        if (v) resolve(v);
        else if (performance.now() > end) reject(new Error(`timed out waiting for ${what}`));
        else setTimeout(tick, 20);
      };
      tick();
    });

  // The page's thread counts as busy for any gap of more than 25 ms between beats.
  function busyMeter() {
    let busy = 0;
    let last = performance.now();
    const beat = setInterval(() => {
      const now = performance.now();
      if (now - last > 25) busy += now - last;
      last = now;
    }, 5);
    return () => {
      clearInterval(beat);
      return busy;
    };
  }

  async function run() {
    const save = await until('the bench save', () => [...document.querySelectorAll('.saves button')].find((b) => b.textContent.includes('Map Bench')));
    save.click();
    await until('the overview', () => $('.overview .ov-heading'));
    // Clicked while the overview still lays out its texts, the click's commands wait for
    // that (some 30 to 50 ms here): the overview is drawn and the page idle first, so that
    // what follows the click is the Ores tab's own.
    await nextFrame();
    await new Promise((resolve) => setTimeout(resolve, 300));
    calls.length = 0;
    const stopMeter = busyMeter();
    const click = performance.now();
    $('.tabs button[data-tab="terrain"]').click();
    const dots = await until('the first frame with dots', () => globalThis.__velmoraMapProbe.find((p) => p.kind === 'sim-dots' && p.ms > 0));
    const busy = stopMeter();
    const probe = globalThis.__velmoraMapProbe;
    const frame = probe.find((p) => p.kind === 'frame' && p.at >= dots.at);
    const grid = probe.filter((p) => p.kind === 'vein-grid').reduce((a, p) => Math.max(a, p.ms), 0);
    const t = (at) => Math.round(at - click);
    await log(`ready ${t(dots.at)} ms after the click`);
    for (const c of calls) {
      await log(`  ${c.cmd}: sent at ${t(c.at)}, reply at ${t(c.done)}${c.bytes > 1e5 ? `, reply ${(c.bytes / 1e6).toFixed(1)} MB` : ''}`);
      const kept = probe.find((p) => p.kind === 'kept-answer' && p.ms.cmd === c.cmd && p.at >= c.done);
      if (!kept) continue;
      const k = kept.ms;
      const read = k.start === undefined ? '' : `read from ${t(k.start)} (headers +${Math.round(k.headers)}, last byte +${Math.round(k.last)})`;
      await log(
        `    its kept answer: ${(k.bytes / 1e6).toFixed(1)} MB${k.wire ? ` (${(k.wire / 1e6).toFixed(1)} MB sent)` : ''} ${read}, in at ${t(kept.at)}${k.build !== undefined ? `, built off the page's thread in ${Math.round(k.build)}` : ''}, the page's own decode and parse ${Math.round(k.parse)}`,
      );
    }
    const ways = probe.find((p) => p.kind === 'drawing-ways')?.ms;
    await log(`  drawn as: ${ways ? `dots ${ways.dots}, touched veins ${ways.touched}, structures ${ways.squares}` : 'not recorded'}`);
    await log(`  vein grid ${Math.round(grid)} ms, first frame with dots ${frame ? frame.ms.toFixed(1) : '?'} ms; the page's thread busy ${Math.round(busy)} ms until then`);
    for (const z of await panAndZoom()) await log(`pan/zoom at ${z.label}: ${z.frames} frames, median ${z.median.toFixed(2)} ms, max ${z.max.toFixed(2)} ms`);
    await native('done');
  }

  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };

  // As the Chromium benchmark does it: every ore shown over the widest range, then at
  // each of three zoom levels 60 steps, wheel and drag in turn, a frame after each; the
  // draw times of those frames.
  async function panAndZoom() {
    const canvas = $('.ores canvas');
    const box = canvas.getBoundingClientRect();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const wheel = (deltaY) => canvas.dispatchEvent(new WheelEvent('wheel', { deltaY, clientX: cx, clientY: cy, bubbles: true, cancelable: true }));
    const pointer = (type, x, y) => canvas.dispatchEvent(new PointerEvent(type, { pointerId: 1, clientX: x, clientY: y, button: 0, buttons: type === 'pointerup' ? 0 : 1, bubbles: true }));
    [...document.querySelectorAll('.ores .link-btn')].find((b) => b.textContent === 'Show all' && !b.disabled)?.click();
    const radius = $('.ores input.radius');
    radius.value = '1000';
    radius.dispatchEvent(new Event('input', { bubbles: true }));
    const out = [];
    for (const [label, scale] of [
      ['0.4 m/px', 0.4],
      ['2 m/px', 2],
      ['8 m/px', 8],
    ]) {
      $('.ores .recenter-btn').click();
      await nextFrame();
      // Recenter fits the range (4 m/px for 1000 m); the wheel takes it to the level.
      wheel((100 * Math.log(scale / 4)) / Math.log(1.1));
      await nextFrame();
      globalThis.__velmoraMapProbe.length = 0;
      for (let i = 0; i < 60; i++) {
        if (i % 2 === 0) {
          wheel(i % 4 === 0 ? -60 : 60);
        } else {
          pointer('pointerdown', cx, cy);
          pointer('pointermove', cx + 20 * Math.sin(i), cy + 15 * Math.cos(i));
          pointer('pointermove', cx + 40 * Math.sin(i), cy + 30 * Math.cos(i));
          pointer('pointerup', cx + 40 * Math.sin(i), cy + 30 * Math.cos(i));
        }
        await nextFrame();
      }
      const frames = globalThis.__velmoraMapProbe.filter((p) => p.kind === 'frame').map((p) => p.ms);
      out.push({ label, frames: frames.length, median: median(frames), max: Math.max(...frames) });
    }
    return out;
  }

  run().catch(async (e) => {
    await native('fail', { text: String(e && e.message ? e.message : e) });
    await native('done');
  });
})();
