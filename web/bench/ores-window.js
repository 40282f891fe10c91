// The Ores opening benchmark in the real window: a script for velmora_tour (see
// bench/ores-window.sh). It opens "Map Bench", clicks the Ores tab and waits for the
// first frame that draws simulated dots, timing each command's reply through the
// window's bridge and the read of each kept answer, then prints the stages and the
// three commands' own time: each until its reply (a kept answer's reply is its address,
// sent as soon as the command has answered).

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
    const t0 = performance.now();
    const reply = await post(text);
    calls.push({ cmd, ms: performance.now() - t0, bytes: typeof reply === 'string' ? reply.length : 0, at: t0, done: performance.now() });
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

  async function run() {
    const save = await until('the bench save', () => [...document.querySelectorAll('.saves button')].find((b) => b.textContent.includes('Map Bench')));
    save.click();
    await until('the overview', () => $('.overview .ov-heading'));
    calls.length = 0;
    const click = performance.now();
    $('.tabs button[data-tab="terrain"]').click();
    const dots = await until('the first frame with dots', () => globalThis.__velmoraMapProbe.find((p) => p.kind === 'sim-dots' && p.ms > 0));
    const probe = globalThis.__velmoraMapProbe;
    const frame = probe.find((p) => p.kind === 'frame' && p.at >= dots.at);
    const grid = probe.filter((p) => p.kind === 'vein-grid').reduce((a, p) => Math.max(a, p.ms), 0);
    await log(`ready ${Math.round(dots.at - click)} ms after the click`);
    const own = ['cmd_get_terrain_snapshot', 'cmd_get_world_overlay', 'cmd_get_simulated_veins'].map(
      (cmd) => calls.find((c) => c.cmd === cmd)?.ms ?? NaN,
    );
    await log(`  the three commands ${Math.round(own.reduce((a, b) => a + b, 0))} ms (until their replies)`);
    for (const [i, c] of calls.entries()) {
      await log(`  ${c.cmd}: ${Math.round(c.ms)} ms${c.bytes ? `, reply ${(c.bytes / 1e6).toFixed(1)} MB` : ''}`);
      // A kept answer is read by the page's bridge (on its reader thread), which records
      // the stages in the probe; it settles before the next call starts.
      const next = i + 1 < calls.length ? calls[i + 1].at : Infinity;
      const near = (kind) => probe.find((p) => p.kind === kind && p.at >= c.done && p.at <= next);
      const parsed = near('answer-parse');
      if (parsed) {
        const ms = (kind) => (near(kind) ? Math.round(near(kind).ms) : '?');
        // A compact answer is built off the page's thread, a JSON one parsed on it.
        const built = near('answer-decode');
        const wire = near('answer-wire-bytes');
        await log(
          `    its kept answer: ${(near('answer-bytes').ms / 1e6).toFixed(1)} MB${wire ? ` (${(wire.ms / 1e6).toFixed(1)} MB sent)` : ''} read in ${Math.round(parsed.at - c.done)} ms (headers after ${ms('answer-headers')} ms, last byte after ${ms('answer-last-byte')} ms)${built ? `, built off the page's thread in ${Math.round(built.ms)} ms` : ''}, the page's own decode and parse ${Math.round(parsed.ms)} ms`,
        );
      }
    }
    await log(`  vein grid ${Math.round(grid)} ms, first frame with dots ${frame ? frame.ms.toFixed(1) : '?'} ms`);
    await native('done');
  }

  run().catch(async (e) => {
    await native('fail', { text: String(e && e.message ? e.message : e) });
    await native('done');
  });
})();
