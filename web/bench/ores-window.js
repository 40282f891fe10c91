// The Ores opening benchmark in the real window: a script for velmora_tour (see
// bench/ores-window.sh). It opens "Map Bench", clicks the Ores tab and waits for the
// first frame that draws simulated dots, timing each command's reply through the
// window's bridge and the page's JSON.parse of it, then prints the stages.

(() => {
  globalThis.__velmoraMapProbe = [];
  const calls = [];
  // JSON.parse of a large text: of a reply, or of a kept answer the bridge has read
  // from its address (then the time from its response headers to here is the read).
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const t0 = performance.now();
    const v = parse(text, reviver);
    if (typeof text === 'string' && text.length > 100000) {
      const kept = [...calls].reverse().find((c) => c.kept && c.read === undefined);
      if (kept) kept.read = t0 - kept.headers;
      calls.push({ cmd: '(JSON.parse)', ms: performance.now() - t0, bytes: text.length });
    }
    return v;
  };
  const handler = window.webkit.messageHandlers.velmora;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = async (text) => {
    let cmd = '?';
    try {
      cmd = parse(text).cmd;
    } catch {
      // not a command
    }
    const t0 = performance.now();
    const reply = await post(text);
    calls.push({ cmd, ms: performance.now() - t0, bytes: typeof reply === 'string' ? reply.length : 0, at: t0 });
    return reply;
  };
  if (window.fetch) {
    const f = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const t0 = performance.now();
      const res = await f(input, init);
      if (String(input).includes('/__ipc/answer/')) calls.push({ cmd: '(kept answer)', kept: true, ms: performance.now() - t0, headers: performance.now() });
      return res;
    };
  }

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
    for (const c of calls) {
      const extra = c.kept ? ` to its headers, then ${c.read === undefined ? '?' : Math.round(c.read)} ms to read and decode it` : '';
      await log(`  ${c.cmd}: ${Math.round(c.ms)} ms${extra}${c.bytes ? `, ${(c.bytes / 1e6).toFixed(1)} MB` : ''}`);
    }
    await log(`  vein grid ${Math.round(grid)} ms, first frame with dots ${frame ? frame.ms.toFixed(1) : '?'} ms`);
    await native('done');
  }

  run().catch(async (e) => {
    await native('fail', { text: String(e && e.message ? e.message : e) });
    await native('done');
  });
})();
