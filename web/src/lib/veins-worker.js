// Builds the page's record of a compact answer of the predicted veins (compact-veins.js)
// off the page's thread, while the reader thread (answer-worker.js) still inflates its
// later bytes: the two overlap, and the page's thread, which also hands every chunk of
// a transfer on to the reader, stays free for it.
//
// Asked with {read, port, arrays, worldSize, veins, length}: the reader thread sends the
// answer's messages to `port` ({length}, {chunks}, then {done} or {status}/{error}, as
// answer-worker.js describes); the record is indexed for a world of `worldSize` metres
// when that is given, and the arrays for `veins` veins are made before the bytes come
// when the command's reply told their number (compact-veins.js). With `arrays`, some of
// those come from there instead, made on a thread of their own (arrays-worker.js).
// Answers the page with one message carrying that `read`: {compact: record, at, headers,
// last, wire, build, bytes} (the record's arrays handed over; at, headers, last and wire
// as the reader tells them; build: the time spent building, in ms; bytes: the answer's
// length), or the reader's {status, why} or {error}, or {error, whole: true} for a
// malformed answer.

import { CompactVeinsReader, ELSEWHERE } from './compact-veins.js';

onmessage = ({ data }) => {
  const { read, port, arrays, worldSize, veins, length } = data;
  let answer;
  try {
    answer = new CompactVeinsReader({ worldSize, veins, length, elsewhere: arrays ? ELSEWHERE : [] });
  } catch {
    // Arrays for the count told could not be had: they are made once the header is in.
    answer = new CompactVeinsReader({ worldSize });
  }
  if (arrays) {
    arrays.onmessage = ({ data: a }) => {
      answer.give(a.name, a.array);
      answer.feed();
    };
  }
  port.onmessage = ({ data: m }) => {
    if ('chunks' in m) {
      for (const chunk of m.chunks) answer.add(new Uint8Array(chunk));
      answer.feed();
      return;
    }
    if ('length' in m) {
      if (m.length !== length) answer = new CompactVeinsReader({ length: m.length, worldSize });
      return;
    }
    port.close();
    arrays?.close();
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
    const { at, headers, last, wire } = m;
    postMessage({ read, compact: built.value, at, headers, last, wire, build: answer.parseMs, bytes: answer.length }, built.transfer);
  };
};
