// The page half of the bridge benchmark (bridge.bench.mjs): a plain script that
// defines window.__velmoraBridgeBench. Run inside the page of the real window or
// of Chromium on the test bridge, it imports the page's bridge module from its
// source text, opens a save, fetches its terrain snapshot (which the simulation
// needs), then times one call from `invoke` to the parsed value, stage by stage:
//
//   reply    invoke until the reply is in the page (the native command included)
//   headers  a kept answer: the reply until its response headers
//   read     a kept answer: the headers until its bytes are all in (inflated, in
//            the window, which sends it gzipped)
//   decode   a kept answer: the bytes made text
//   parse    JSON.parse of the answer's text (of the reply, for one that came in it)
//
// It watches the transports from outside the module (the message handler, fetch,
// TextDecoder, JSON.parse), so the module runs exactly as the page runs it.

(() => {
  const BIG = 1 << 20;

  function timed(marks, name, f) {
    const t = performance.now();
    const v = f();
    marks[name] = [t, performance.now()];
    return v;
  }

  function instrument(marks) {
    const handler = window.webkit?.messageHandlers?.velmora;
    if (handler) {
      const post = handler.postMessage.bind(handler);
      handler.postMessage = async (text) => {
        const reply = await post(text);
        marks.reply = performance.now();
        return reply;
      };
    }
    const fetch0 = window.fetch.bind(window);
    window.fetch = async (url, init) => {
      const res = await fetch0(url, init);
      if (String(url).includes('/__ipc/answer/')) {
        marks.headers = performance.now();
      } else if (!handler) {
        const text = res.text.bind(res);
        res.text = async () => {
          const t = await text();
          marks.reply = performance.now();
          return t;
        };
      }
      return res;
    };
    const decode0 = TextDecoder.prototype.decode;
    TextDecoder.prototype.decode = function (input, options) {
      if (!input || input.byteLength < BIG) return decode0.call(this, input, options);
      return timed(marks, 'decode', () => decode0.call(this, input, options));
    };
    const parse0 = JSON.parse;
    JSON.parse = function (text, reviver) {
      if (typeof text !== 'string' || text.length < BIG) return parse0.call(this, text, reviver);
      return timed(marks, 'parse', () => parse0.call(this, text, reviver));
    };
  }

  window.__velmoraBridgeBench = async ({ source, savePath, cmd }) => {
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    const { invoke } = await import(url);
    await invoke('cmd_load_world', { savePath });
    await invoke('cmd_get_terrain_snapshot', {});

    const marks = {};
    instrument(marks);
    const t0 = performance.now();
    const value = await invoke(cmd, {});
    const t1 = performance.now();
    const span = (m) => (m ? m[1] - m[0] : 0);
    const stages = { total: t1 - t0, reply: marks.reply - t0 };
    const kept = marks.headers !== undefined;
    if (kept) {
      stages.headers = marks.headers - marks.reply;
      stages.read = (marks.decode ? marks.decode[0] : marks.parse[0]) - marks.headers;
      stages.decode = span(marks.decode);
    }
    stages.parse = span(marks.parse);
    const records = Array.isArray(value?.veins) ? value.veins.length : 0;
    return { kept, records, stages };
  };
})();
