// Builds the page's record of a compact answer of the predicted veins (compact-veins.js)
// off the page's thread, while a reader thread of its own (answer-worker.js) still
// inflates the answer's later bytes and an arrays thread of its own (arrays-worker.js)
// writes through some of the arrays it fills: the three overlap, and the page's thread
// stays free. The two are this thread's own because messages between a worker and the
// workers it made go straight from thread to thread, where those through a
// MessageChannel between two of the page's workers went by way of the application's
// process, and waited there 10 to 20 ms each while it sent the answer. Where either cannot
// start, this thread does its work itself.
//
// Asked with {read, address, worldSize, veins, length}: the answer at `address` is read,
// indexed for a world of `worldSize` metres when that is given, and the arrays for `veins`
// veins are made before the bytes come when the command's reply told their number
// (compact-veins.js). Answers the page with one message carrying that `read`: {compact:
// record, at, headers, last, wire, build, bytes} (the record's arrays handed over; at,
// headers, last and wire as the reader tells them, answer-stream.js; build: the time spent
// building, in ms; bytes: the answer's length), or the reader's {status, why} or {error},
// or {error, whole: true} for a malformed answer.
//
// Until the first answer is asked for, it reads a made-up one (veins-practice.js), so that
// the first real one is read by code the engine has compiled already.

import { CompactVeinsReader, ELSEWHERE, mostVeins } from './compact-veins.js';
import { streamAnswer } from '../answer-stream.js';
import { practiseWhileIdle } from './veins-practice.js';

// The reads under way: read → {answer, length, worldSize}.
const reads = new Map();

// A thread of this one's own, or null where it cannot start. One that breaks down is
// told to `lost` and let go; its error goes no further.
function started(make, lost) {
  let w;
  try {
    w = make();
  } catch {
    return null;
  }
  w.onerror = (ev) => {
    ev.preventDefault();
    w.terminate();
    lost(ev);
  };
  return w;
}

let reader = started(
  () => new Worker(new URL('../answer-worker.js', import.meta.url), { type: 'module' }),
  (ev) => {
    // The reads it had are lost; the next ones are read here.
    reader = null;
    for (const read of [...reads.keys()]) fromReader({ read, error: ev && ev.message ? ev.message : 'the reader stopped' });
  },
);
let maker = started(
  () => new Worker(new URL('./arrays-worker.js', import.meta.url), { type: 'module' }),
  () => {
    // The arrays still awaited are made by the reads themselves.
    maker = null;
    for (const { answer } of reads.values()) {
      for (const name of ELSEWHERE) answer?.give(name, null);
      answer?.feed();
    }
  },
);
if (reader) reader.onmessage = ({ data }) => fromReader(data);
if (maker) {
  maker.onmessage = ({ data }) => {
    const answer = reads.get(data.read)?.answer;
    if (!answer) return;
    answer.give(data.name, data.array);
    answer.feed();
  };
}

let asked = false;
practiseWhileIdle(() => !asked);

// A message of the answer's reader (answer-stream.js).
function fromReader(m) {
  const r = reads.get(m.read);
  if (!r) return;
  if ('chunks' in m) {
    for (const chunk of m.chunks) r.answer.add(new Uint8Array(chunk));
    r.answer.feed();
    return;
  }
  if ('length' in m) {
    if (m.length !== r.length) r.answer = new CompactVeinsReader({ length: m.length, worldSize: r.worldSize });
    return;
  }
  reads.delete(m.read);
  if (!('done' in m)) {
    postMessage(m);
    return;
  }
  let built;
  try {
    built = r.answer.finish();
  } catch (e) {
    postMessage({ read: m.read, error: `malformed IPC answer: ${e && e.message ? e.message : e}`, whole: true });
    return;
  }
  const { read, at, headers, last, wire } = m;
  postMessage({ read, compact: built.value, at, headers, last, wire, build: r.answer.parseMs, bytes: r.answer.length }, built.transfer);
}

onmessage = ({ data }) => {
  asked = true;
  const { read, address, worldSize, veins, length } = data;
  const r = { answer: null, length, worldSize };
  reads.set(read, r);
  // The request goes first: the arrays are made while it is on its way.
  if (reader) reader.postMessage({ read, address });
  else streamAnswer(read, address, fromReader);
  // Arrays made ahead only for as many veins as an answer of that length can hold.
  const elsewhere = maker !== null && Number.isInteger(veins) && veins > 0 && veins <= mostVeins(length);
  if (elsewhere) maker.postMessage({ read, veins });
  try {
    r.answer = new CompactVeinsReader({ worldSize, veins, length, elsewhere: elsewhere ? ELSEWHERE : [] });
  } catch {
    // Arrays for the count told could not be had: they are made once the header is in.
    r.answer = new CompactVeinsReader({ worldSize });
  }
};
