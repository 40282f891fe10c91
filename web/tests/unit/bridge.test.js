import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { encode } from './compact-bytes.js';

let bridge;

beforeEach(async () => {
  vi.resetModules();
  globalThis.window = {};
  bridge = await import('../../src/lib/bridge.js');
});

afterEach(() => {
  delete globalThis.window;
  delete globalThis.__velmoraCompactAnswers;
  vi.unstubAllGlobals();
});

function nativeTransport(reply) {
  const sent = [];
  globalThis.window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage: (text) => {
          sent.push(text);
          return Promise.resolve(typeof reply === 'function' ? reply(JSON.parse(text)) : reply);
        },
      },
    },
  };
  return sent;
}

describe('invoke through the window message handler', () => {
  it('posts the request text and resolves with the value', async () => {
    const sent = nativeTransport('{"ok":true,"value":{"installs":[],"saves":[]}}');
    await expect(bridge.invoke('cmd_discover_saves', {})).resolves.toEqual({ installs: [], saves: [] });
    expect(sent).toEqual(['{"cmd":"cmd_discover_saves","args":{}}']);
  });

  it('resolves a null value as null and a missing value as null', async () => {
    nativeTransport('{"ok":true,"value":null}');
    await expect(bridge.invoke('cmd_validate_restore', { xMin: 1, xMax: 2, zMin: 3, zMax: 4 })).resolves.toBe(null);
    nativeTransport('{"ok":true}');
    await expect(bridge.invoke('x', {})).resolves.toBe(null);
  });

  it('rejects with the error text unchanged', async () => {
    const text = 'BLOCKED:{"count":2,"samples":[]}';
    nativeTransport(JSON.stringify({ ok: false, error: text }));
    await expect(bridge.invoke('cmd_validate_restore', {})).rejects.toBe(text);
  });

  it('rejects with a text when the reply is not an envelope or the handler throws', async () => {
    nativeTransport('not json');
    const e1 = await bridge.invoke('cmd_x', {}).catch((e) => e);
    expect(typeof e1).toBe('string');
    expect(e1).toMatch(/not json/);
    globalThis.window.webkit.messageHandlers.velmora.postMessage = () => Promise.reject(new Error('gone'));
    await expect(bridge.invoke('cmd_x', {})).rejects.toBe('gone');
  });
});

describe('reportEdits', () => {
  it("posts the count and the saving state to the window's own handler, never answered", () => {
    const sent = nativeTransport('{"ok":true,"value":null}');
    const told = [];
    globalThis.window.webkit.messageHandlers.velmoraEdits = { postMessage: (text) => told.push(text) };
    bridge.reportEdits(2, true);
    bridge.reportEdits(0, false);
    expect(told).toEqual(['{"pending":2,"saving":true}', '{"pending":0,"saving":false}']);
    expect(sent).toEqual([]);
  });

  it('sends nothing outside the window, and a handler that throws does not reach the caller', () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    expect(() => bridge.reportEdits(1, false)).not.toThrow();
    delete globalThis.window;
    expect(() => bridge.reportEdits(1, false)).not.toThrow();
    expect(fetch).not.toHaveBeenCalled();
    globalThis.window = { webkit: { messageHandlers: { velmoraEdits: { postMessage: () => { throw new Error('gone'); } } } } };
    expect(() => bridge.reportEdits(1, false)).not.toThrow();
  });
});

describe('invoke through POST /__ipc', () => {
  it('posts the same text and reads the envelope from the body', async () => {
    const fetch = vi.fn(async () => ({ text: async () => '{"ok":false,"error":"no world loaded"}' }));
    vi.stubGlobal('fetch', fetch);
    await expect(bridge.invoke('cmd_get_battery_overlay', {})).rejects.toBe('no world loaded');
    expect(fetch).toHaveBeenCalledWith('/__ipc', expect.objectContaining({ method: 'POST', body: '{"cmd":"cmd_get_battery_overlay","args":{}}' }));
  });

  it('turns a network failure into a text', async () => {
    vi.stubGlobal('fetch', async () => { throw new TypeError('Failed to fetch'); });
    const e = await bridge.invoke('cmd_x', {}).catch((x) => x);
    expect(e).toBe('IPC request failed: Failed to fetch');
  });

  it('opens the event stream before a call that carries a channel, and delivers its events', async () => {
    const order = [];
    class FakeEventSource {
      static last;
      constructor(url) {
        this.url = url;
        this.listeners = {};
        FakeEventSource.last = this;
        order.push(`open ${url}`);
        setTimeout(() => this.listeners.open?.(), 0);
      }
      addEventListener(type, fn) {
        this.listeners[type] = fn;
      }
    }
    vi.stubGlobal('EventSource', FakeEventSource);
    vi.stubGlobal('fetch', async (url, init) => {
      order.push(`post ${init.body}`);
      return { text: async () => '{"ok":true,"value":null}' };
    });
    const got = [];
    const ch = new bridge.Channel((m) => got.push(m));
    await bridge.invoke('plugin:updater|download_and_install', { onEvent: ch, rid: 3 });
    expect(order).toEqual([
      'open /__ipc/events',
      `post {"cmd":"plugin:updater|download_and_install","args":{"onEvent":"__CHANNEL__:${ch.id}","rid":3}}`,
    ]);
    const es = FakeEventSource.last;
    es.onmessage({ data: JSON.stringify({ channel: ch.id, index: 1, item: { message: 'b' } }) });
    es.onmessage({ data: JSON.stringify({ channel: ch.id, index: 0, item: { message: 'a' } }) });
    es.onmessage({ data: 'garbage' });
    expect(got).toEqual(['a', 'b']);
  });
});

// A kept answer's response as the native side sends it: its length announced, the
// body in the given chunks of bytes.
function answerResponse(text, { chunks = 1, length } = {}) {
  const bytes = new TextEncoder().encode(text);
  const step = Math.ceil(bytes.length / chunks);
  const body = new ReadableStream({
    start(c) {
      for (let at = 0; at < bytes.length; at += step) c.enqueue(bytes.slice(at, at + step));
      c.close();
    },
  });
  const headers = length === null ? {} : { 'Content-Length': String(length ?? bytes.length) };
  return new Response(body, { status: 200, headers });
}

// A fetch that answers the kept-answer addresses it knows; the test decides when each
// read completes. Any other address answers 410, as the native side does once read.
function keptAnswers() {
  const held = new Map();
  const reads = [];
  const fetch = vi.fn((url, init) => {
    reads.push(url);
    if (init && init.method === 'POST') return Promise.reject(new Error('unexpected POST'));
    const entry = held.get(url);
    held.delete(url);
    if (!entry) {
      return Promise.resolve(new Response('this answer was read already or is no longer kept', { status: 410 }));
    }
    return entry.promise;
  });
  return {
    fetch,
    reads,
    /** An answer kept at `url`; call `release()` to let its read complete with `bytes`. */
    keep(url, bytes) {
      let release;
      const promise = new Promise((resolve) => {
        release = () => resolve(answerResponse(bytes));
      });
      held.set(url, { promise });
      return () => release();
    },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('kept answers', () => {
  it('reads the answer once from its address and resolves with its parsed bytes', async () => {
    const kept = keptAnswers();
    vi.stubGlobal('fetch', kept.fetch);
    const address = 'velmora://localhost/__ipc/answer/0123456789abcdef0123456789abcdef';
    const bytes = '{"veins":[{"x":1.5,"y":-2,"ore":"Iron"}],"total":1e3,"name":"\\u00e9\\n"}';
    kept.keep(address, bytes)();
    nativeTransport(JSON.stringify({ ok: true, address }));
    await expect(bridge.invoke('cmd_get_simulated_veins', {})).resolves.toEqual(JSON.parse(bytes));
    expect(kept.reads).toEqual([address]);
  });

  it('decodes the bytes whole, however they are cut and whatever length is announced', async () => {
    const text = JSON.stringify({ names: ['Ünknown (0x0BADF00D)', 'Eisenerz', '铁'], n: [1.5, -0, 1e21] });
    nativeTransport('{"ok":true,"address":"a:1"}');
    for (const options of [{ chunks: 7 }, { chunks: text.length }, { chunks: 3, length: 5 }, { chunks: 3, length: 100000 }, { length: null }]) {
      vi.stubGlobal('fetch', async () => answerResponse(text, options));
      await expect(bridge.invoke('cmd_x', {}), JSON.stringify(options)).resolves.toEqual(JSON.parse(text));
    }
  });

  it('inflates an answer the window sent gzipped, to the length it announced', async () => {
    const { gzipSync } = await import('node:zlib');
    const text = JSON.stringify({ veins: Array.from({ length: 5000 }, (_, i) => ({ world_x: i, ore_name: i % 2 ? 'Iron' : 'Eis' })) });
    const gz = gzipSync(Buffer.from(text));
    nativeTransport('{"ok":true,"address":"a:1"}');
    for (const length of [Buffer.byteLength(text), 7, null]) {
      const headers = { 'Content-Length': String(gz.length), 'X-Velmora-Encoding': 'gzip' };
      if (length !== null) headers['X-Velmora-Length'] = String(length);
      vi.stubGlobal('fetch', async () => new Response(gz, { status: 200, headers }));
      await expect(bridge.invoke('cmd_x', {}), `length ${length}`).resolves.toEqual(JSON.parse(text));
    }
    vi.stubGlobal('fetch', async () => new Response(gz.subarray(0, 100), { status: 200, headers: { 'X-Velmora-Encoding': 'gzip' } }));
    await expect(bridge.invoke('cmd_x', {})).rejects.toMatch(/^IPC answer could not be read: /);
    vi.stubGlobal('fetch', async () => new Response(text, { status: 200, headers: { 'X-Velmora-Encoding': 'br' } }));
    await expect(bridge.invoke('cmd_x', {})).rejects.toBe('IPC answer could not be read: unknown encoding br');
  });

  it('works the same over POST /__ipc, with a same-origin address', async () => {
    const kept = keptAnswers();
    kept.keep('/__ipc/answer/ab', '[1,2,3]')();
    vi.stubGlobal('fetch', (url, init) =>
      url === '/__ipc' ? Promise.resolve({ text: async () => '{"ok":true,"address":"/__ipc/answer/ab"}' }) : kept.fetch(url, init),
    );
    await expect(bridge.invoke('cmd_get_terrain_snapshot', {})).resolves.toEqual([1, 2, 3]);
  });

  it('rejects with a text when the answer cannot be read', async () => {
    const kept = keptAnswers();
    vi.stubGlobal('fetch', kept.fetch);
    nativeTransport('{"ok":true,"address":"velmora://localhost/__ipc/answer/gone"}');
    await expect(bridge.invoke('cmd_get_simulated_veins', {})).rejects.toBe(
      'IPC answer could not be read: 410 this answer was read already or is no longer kept',
    );
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Load failed');
    });
    await expect(bridge.invoke('cmd_get_simulated_veins', {})).rejects.toBe('IPC answer could not be read: Load failed');
    vi.stubGlobal('fetch', async () => answerResponse('{"cut'));
    const e = await bridge.invoke('cmd_get_simulated_veins', {}).catch((x) => x);
    expect(typeof e).toBe('string');
    expect(e).toMatch(/^malformed IPC answer: /);
  });

  it('settles answers in the order their replies arrived while a kept one is read', async () => {
    const kept = keptAnswers();
    vi.stubGlobal('fetch', kept.fetch);
    const releaseFirst = kept.keep('a:1', '{"big":1}');
    const releaseSecond = kept.keep('a:2', '{"big":2}');
    const replies = [
      { ok: true, address: 'a:1' },
      { ok: true, value: 'small' },
      { ok: false, error: 'no world loaded' },
      { ok: true, address: 'a:2' },
      { ok: true, value: null },
    ];
    let n = 0;
    nativeTransport(() => JSON.stringify(replies[n++]));
    const order = [];
    const calls = ['first', 'second', 'third', 'fourth', 'fifth'].map((name) =>
      bridge.invoke('cmd_x', {}).then(
        (v) => order.push([name, v]),
        (e) => order.push([name, `rejected: ${e}`]),
      ),
    );
    await tick();
    // Both reads started at once; nothing settles before the first answer is in.
    expect(kept.reads).toEqual(['a:1', 'a:2']);
    releaseSecond();
    await tick();
    expect(order).toEqual([]);
    releaseFirst();
    await Promise.all(calls);
    expect(order).toEqual([
      ['first', { big: 1 }],
      ['second', 'small'],
      ['third', 'rejected: no world loaded'],
      ['fourth', { big: 2 }],
      ['fifth', null],
    ]);
    // Once nothing is being read, a small answer settles as before.
    nativeTransport('{"ok":true,"value":7}');
    await expect(bridge.invoke('cmd_x', {})).resolves.toBe(7);
  });

  it('keeps a failed transport call in its turn too', async () => {
    const kept = keptAnswers();
    vi.stubGlobal('fetch', kept.fetch);
    const release = kept.keep('a:1', '[0]');
    let n = 0;
    globalThis.window.webkit = {
      messageHandlers: {
        velmora: {
          postMessage: () => (n++ === 0 ? Promise.resolve('{"ok":true,"address":"a:1"}') : Promise.reject(new Error('gone'))),
        },
      },
    };
    const order = [];
    const first = bridge.invoke('cmd_x', {}).then((v) => order.push(v));
    const second = bridge.invoke('cmd_y', {}).catch((e) => order.push(`rejected: ${e}`));
    await tick();
    release();
    await Promise.all([first, second]);
    expect(order).toEqual([[0], 'rejected: gone']);
  });
});

describe('compact answers', () => {
  const veins = [
    { world_x: -5, world_y: 7, world_z: 2048, ore_name: 'Iron', is_surface: true, is_touched: false, total_blocks: 9, remaining_blocks: 9, min_drop: 1, max_drop: 3 },
    { world_x: 1, world_y: 0, world_z: -1, ore_name: 'Ice', is_surface: false, is_touched: false, total_blocks: 2, remaining_blocks: 2, min_drop: 1, max_drop: 1 },
  ];
  const answer = { veins, vein_summary: [], world_seed: 5, stats: { veins_accepted: 2 }, elapsed_ms: 3 };
  const bytesResponse = (bytes, headers = {}) => new Response(bytes, { status: 200, headers: { 'Content-Length': String(bytes.length), ...headers } });

  it('in the window: asked for, read into the columns, gzipped or not; a JSON reply is the JSON value', async () => {
    const { gzipSync } = await import('node:zlib');
    const bytes = encode(answer);
    const sent = nativeTransport('{"ok":true,"address":"a:1","form":"compact"}');
    for (const response of [
      () => bytesResponse(bytes),
      () => bytesResponse(gzipSync(bytes), { 'X-Velmora-Encoding': 'gzip', 'X-Velmora-Length': String(bytes.length) }),
    ]) {
      vi.stubGlobal('fetch', async () => response());
      const got = await bridge.invokeCompact('cmd_get_simulated_veins', {});
      expect({ ...got, veins: undefined }).toEqual({ ...answer, veins: undefined });
      expect(got.veins.length).toBe(2);
      expect([...got.veins.x, ...got.veins.z, ...Array.from(got.veins.kind, (k) => got.veins.kindSurface[k])]).toEqual([-5, 1, 2048, -1, 1, 0]);
      expect(got.veins.oreNames).toEqual(['Iron', 'Ice']);
    }
    expect(sent[0]).toBe('{"cmd":"cmd_get_simulated_veins","args":{},"form":"compact"}');

    // A native side that answers JSON all the same: in the envelope, or kept without a form.
    nativeTransport(JSON.stringify({ ok: true, value: answer }));
    await expect(bridge.invokeCompact('cmd_get_simulated_veins', {})).resolves.toEqual(answer);
    nativeTransport('{"ok":true,"address":"a:2"}');
    vi.stubGlobal('fetch', async () => answerResponse(JSON.stringify(answer)));
    await expect(bridge.invokeCompact('cmd_get_simulated_veins', {})).resolves.toEqual(answer);
    // invoke itself never asks for it.
    const plain = nativeTransport(JSON.stringify({ ok: true, value: answer }));
    await bridge.invoke('cmd_get_simulated_veins', {});
    expect(plain).toEqual(['{"cmd":"cmd_get_simulated_veins","args":{}}']);
  });

  it('rejects malformed or unreadable compact bytes with a text', async () => {
    nativeTransport('{"ok":true,"address":"a:1","form":"compact"}');
    const bytes = encode(answer);
    vi.stubGlobal('fetch', async () => bytesResponse(bytes.subarray(0, bytes.length - 3)));
    await expect(bridge.invokeCompact('cmd_get_simulated_veins', {})).rejects.toMatch(/^malformed IPC answer: \d+ bytes where the header tells \d+$/);
    vi.stubGlobal('fetch', async () => answerResponse('{"veins":[],"vein_summary":[],"world_seed":0}'));
    await expect(bridge.invokeCompact('cmd_get_simulated_veins', {})).rejects.toBe('malformed IPC answer: not the compact form of veins');
    vi.stubGlobal('fetch', async () => new Response('gone', { status: 410 }));
    await expect(bridge.invokeCompact('cmd_get_simulated_veins', {})).rejects.toBe('IPC answer could not be read: 410 gone');
  });

  it('outside the window: JSON, unless the page asks for compact answers', async () => {
    const posted = [];
    vi.stubGlobal('fetch', async (url, init) => {
      posted.push(init.body);
      return { text: async () => JSON.stringify({ ok: true, value: answer }) };
    });
    await expect(bridge.invokeCompact('cmd_get_simulated_veins', {})).resolves.toEqual(answer);
    globalThis.__velmoraCompactAnswers = true;
    await bridge.invokeCompact('cmd_get_simulated_veins', {});
    expect(posted).toEqual(['{"cmd":"cmd_get_simulated_veins","args":{}}', '{"cmd":"cmd_get_simulated_veins","args":{},"form":"compact"}']);
  });
});

describe('Channel', () => {
  it('serialises as its channel text', () => {
    const ch = new bridge.Channel(() => {});
    expect(JSON.stringify({ onEvent: ch })).toBe(`{"onEvent":"__CHANNEL__:${ch.id}"}`);
    expect(new bridge.Channel(() => {}).id).not.toBe(ch.id);
  });

  it('hands messages over in index order, holds back early ones and closes after the end', () => {
    const got = [];
    const ch = new bridge.Channel((m) => got.push(m));
    const deliver = globalThis.window.__velmoraDeliver;
    deliver(ch.id, 2, { message: 'c' });
    deliver(ch.id, 4, { end: true });
    expect(got).toEqual([]);
    deliver(ch.id, 0, { message: 'a' });
    expect(got).toEqual(['a']);
    deliver(ch.id, 0, { message: 'dup' });
    deliver(ch.id, 3, { message: 'd' });
    expect(got).toEqual(['a']);
    expect(ch.closed).toBe(false);
    deliver(ch.id, 1, { message: 'b' });
    expect(got).toEqual(['a', 'b', 'c', 'd']);
    expect(ch.closed).toBe(true);
    deliver(ch.id, 5, { message: 'late' });
    expect(got).toEqual(['a', 'b', 'c', 'd']);
  });

  it('accepts the channel id as text and ignores unknown channels', () => {
    const got = [];
    const ch = new bridge.Channel((m) => got.push(m));
    globalThis.window.__velmoraDeliver(String(ch.id), 0, { message: { event: 'Started', data: { contentLength: 10 } } });
    globalThis.window.__velmoraDeliver(99999, 0, { message: 'nobody' });
    expect(got).toEqual([{ event: 'Started', data: { contentLength: 10 } }]);
  });
});
