// Builds the page's record of a compact answer of the predicted veins (compact-veins.js)
// off the page's thread, while the reader thread (answer-worker.js) still inflates its
// later bytes: the two overlap, and the page's thread, which also hands every chunk of
// a transfer on to the reader, stays free for it.
//
// Asked with {read, port}: the reader thread sends the answer's messages to `port`
// ({length}, {chunks}, then {done} or {status}/{error}, as answer-worker.js describes).
// Answers the page with one message carrying that `read`: {compact: record, headers,
// last, wire, build, bytes} (the record's arrays handed over; build: the time spent
// building, in ms; bytes: the answer's length), or the reader's {status, why} or
// {error}, or {error, whole: true} for a malformed answer.

import { CompactVeinsReader } from './compact-veins.js';

onmessage = ({ data }) => {
  const { read, port } = data;
  let answer = new CompactVeinsReader();
  port.onmessage = ({ data: m }) => {
    if ('chunks' in m) {
      for (const chunk of m.chunks) answer.add(new Uint8Array(chunk));
      answer.feed();
      return;
    }
    if ('length' in m) {
      answer = new CompactVeinsReader({ length: m.length });
      return;
    }
    port.close();
    if (!('done' in m)) {
      postMessage({ ...m, read });
      return;
    }
    let built;
    try {
      built = answer.finish();
    } catch (e) {
      postMessage({ read, error: `malformed IPC answer: ${e && e.message ? e.message : e}`, whole: true });
      return;
    }
    const { headers, last, wire } = m;
    postMessage({ read, compact: built.value, headers, last, wire, build: answer.parseMs, bytes: answer.length }, built.transfer);
  };
};
