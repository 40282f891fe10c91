// Reads a kept answer's bytes off the page's thread and hands them on in blocks of a
// few megabytes. The page parses each block while the next ones still arrive and
// inflate here: read on the page's own thread, the transfer could get no further than
// the stream's small buffer while the page was busy parsing.
//
// Asked with {read, address, compact}; answers with messages carrying that `read`, in
// this order: {status, why} when the answer cannot be had (not 200), else {length} (the
// length announced, or 0), then {chunks} messages (lists of ArrayBuffers, handed over),
// then {done: true, headers, last} (when the headers and the last byte came, in ms);
// or {error} (a text) at any point. A compact answer (compact true) is read whole and
// built into the page's record here instead: after {status, why}, or {error}, or
// {error, whole: true} (a malformed answer, the whole text given), comes one
// {compact: record, headers, last, decode, bytes, wire}, the record's arrays handed over
// (decode: its build in ms; bytes and wire: the answer's length and the body's).

import { answerBody, readBytes } from './answer-reader.js';
import { compactVeinsValue } from './compact-veins.js';

const BLOCK = 4 << 20;

async function read(id, address, compact) {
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
  const { body, length, error } = answerBody(res);
  if (error) return postMessage({ error });
  const headers = performance.now() - start;
  if (compact) return readCompact(postMessage, body, length, start, headers, Number(res.headers.get('Content-Length')) || 0);
  postMessage({ length });
  // The chunks are handed over as they came, a few megabytes' worth at a time: nothing of
  // them stays behind here for the collector.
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
  // For the benchmarks: when the headers and the last byte came, in ms after the request.
  postMessage({ done: true, headers, last: performance.now() - start });
}

async function readCompact(postMessage, body, length, start, headers, wire) {
  let bytes;
  try {
    bytes = await readBytes(body, length);
  } catch (e) {
    return postMessage({ error: String(e && e.message ? e.message : e) });
  }
  const last = performance.now() - start;
  let built;
  try {
    built = compactVeinsValue(bytes);
  } catch (e) {
    return postMessage({ error: `malformed IPC answer: ${e && e.message ? e.message : e}`, whole: true });
  }
  const decode = performance.now() - start - last;
  postMessage({ compact: built.value, headers, last, decode, bytes: bytes.byteLength, wire }, built.transfer);
}

onmessage = (ev) => {
  read(ev.data.read, ev.data.address, ev.data.compact === true);
};
