// Reads a kept answer's bytes and hands them on in blocks of a quarter of a megabyte, for
// the reader thread (answer-worker.js) and for the builder of a compact answer when it
// has no reader thread of its own (veins-worker.js). Whoever takes the blocks builds what
// they hold while later ones still inflate.
//
// `post(data, transfer)` is called with messages carrying the read's `read`, in this
// order: {status, why} when the answer cannot be had (not 200), else {length} (the length
// announced, or 0), then {chunks} messages (lists of ArrayBuffers, handed over), then
// {done: true, at, headers, last, wire} (when the request was made, in ms since the
// epoch; when the headers and the last byte came, in ms after it; the length of the body
// as sent); or {error} (a text) at any point.

import { answerBody } from './answer-reader.js';

// Small enough that little is left to build once the last byte is in.
const BLOCK = 1 << 18;

export async function streamAnswer(id, address, post) {
  const start = performance.now();
  const postMessage = (data, transfer) => post({ read: id, ...data }, transfer ?? []);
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
  const { body, length, error } = answerBody(res);
  if (error) return postMessage({ error });
  const headers = performance.now() - start;
  postMessage({ length });
  // The chunks are handed over as they came, a quarter of a megabyte's worth at a time:
  // nothing of them stays behind here for the collector.
  let chunks = [];
  let held = 0;
  const send = () => {
    postMessage({ chunks }, chunks);
    chunks = [];
    held = 0;
  };
  try {
    const reader = body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const whole = value.byteOffset === 0 && value.byteLength === value.buffer.byteLength;
      chunks.push(whole ? value.buffer : value.slice().buffer);
      held += value.byteLength;
      if (held >= BLOCK) send();
    }
  } catch (e) {
    return postMessage({ error: String(e && e.message ? e.message : e) });
  }
  if (held > 0) send();
  // For the benchmarks: when the request was made, and the headers and the last byte came after it.
  const at = performance.timeOrigin + start;
  postMessage({ done: true, at, headers, last: performance.now() - start, wire: Number(res.headers.get('Content-Length')) || 0 });
}
