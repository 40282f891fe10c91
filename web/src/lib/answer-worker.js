// Reads a kept answer's bytes off the page's thread and hands them on in blocks of a
// few megabytes. The page parses each block while the next ones still arrive and
// inflate here: read on the page's own thread, the transfer could get no further than
// the stream's small buffer while the page was busy parsing.
//
// Asked with {read, address}; answers, each message carrying that `read`, in this order: {status, why} when the answer cannot be
// had (not 200), else {length} (the length announced, or 0), then {block} messages
// (ArrayBuffers, handed over), then {done: true, headers, last} (when the headers and the last byte came); or {error} (a text) at any point.

const BLOCK = 4 << 20;

async function read(id, address) {
  const start = performance.now();
  const postMessage = (data, transfer) => globalThis.postMessage({ read: id, ...data }, transfer ?? []);
  let res;
  try {
    res = await fetch(address, { cache: 'no-store' });
  } catch (e) {
    return postMessage({ error: String(e && e.message ? e.message : e) });
  }
  if (!res.ok) {
    let why = '';
    try {
      why = await res.text();
    } catch {
      // the status alone says enough
    }
    return postMessage({ status: res.status, why });
  }
  const encoding = res.headers.get('X-Velmora-Encoding');
  let body = res.body;
  let length = Number(res.headers.get('Content-Length'));
  if (encoding === 'gzip') {
    body = body.pipeThrough(new DecompressionStream('gzip'));
    length = Number(res.headers.get('X-Velmora-Length'));
  } else if (encoding) {
    return postMessage({ error: `unknown encoding ${encoding}` });
  }
  const headers = performance.now() - start;
  postMessage({ length: Number.isSafeInteger(length) && length > 0 ? length : 0 });
  let block = new Uint8Array(BLOCK);
  let at = 0;
  const send = () => {
    const full = at === block.byteLength ? block.buffer : block.slice(0, at).buffer;
    postMessage({ block: full }, [full]);
    block = new Uint8Array(BLOCK);
    at = 0;
  };
  try {
    const reader = body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      let from = 0;
      while (from < value.byteLength) {
        const n = Math.min(value.byteLength - from, block.byteLength - at);
        block.set(value.subarray(from, from + n), at);
        at += n;
        from += n;
        if (at === block.byteLength) send();
      }
    }
  } catch (e) {
    return postMessage({ error: String(e && e.message ? e.message : e) });
  }
  if (at > 0) send();
  // For the benchmarks: when the headers and the last byte came, in ms after the request.
  postMessage({ done: true, headers, last: performance.now() - start });
}

onmessage = (ev) => {
  read(ev.data.read, ev.data.address);
};
