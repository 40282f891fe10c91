// The only module that talks to the native side. Every command and plug-in
// call goes through `invoke`; progress callbacks come back through `Channel`.
//
// Wire format: the request is the text {"cmd":…,"args":…}. Inside the
// application window it is posted to window.webkit.messageHandlers.velmora,
// whose reply is the envelope text; in a plain browser it is POSTed to the
// same-origin path /__ipc and the response body is the envelope. The envelope
// is {"ok":true,"value":…} or {"ok":false,"error":"…"}. Channel items arrive
// through window.__velmoraDeliver(channelId, index, item), item being
// {"message":…} or {"end":true}; in a plain browser the server pushes them as
// server-sent events on /__ipc/events, each event's data being
// {"channel":id,"index":n,"item":{…}}.
//
// A large answer does not travel in the envelope: the native side keeps it and
// replies {"ok":true,"address":"…"}, and the answer's JSON is read once from that
// address (velmora://localhost/__ipc/answer/{id} in the window, gzipped; the
// same-origin /__ipc/answer/{id} in a plain browser). Answers still settle in the
// order their replies arrived.
//
// A command with a compact form of its answer (the predicted veins) is asked for it
// with "form":"compact" beside "cmd" and "args" by `invokeCompact`, in the window only:
// the answer is then always kept, the reply is {"ok":true,"address":"…","form":"compact",
// "length":…,"items":…}, and a builder thread (veins-worker.js), told the address, the
// length and the number of veins at once, reads it on threads of its own and builds the
// page's typed arrays straight from its bytes (compact-veins.js). A reply without "form"
// is JSON, as from `invoke`.

import { AnswerReader, answerBody } from './answer-reader.js';
import { CompactVeinsReader } from './veins/compact-veins.js';
import { probe } from '../map/probe.js';

const CHANNEL_PREFIX = '__CHANNEL__:';
const IPC_PATH = '/__ipc';
const EVENTS_PATH = '/__ipc/events';

const channels = new Map();
let nextChannelId = 1;

function nativeHandler() {
  const w = globalThis.window;
  return w && w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.velmora
    ? w.webkit.messageHandlers.velmora
    : null;
}

/**
 * Tells the window how many edits are pending and whether a save is being written, so
 * that closing it asks before they are lost. Sent as `{"pending":n,"saving":b}` to
 * window.webkit.messageHandlers.velmoraEdits, which never answers; nothing is sent outside
 * the window. Call it at once on every change, before a save's command is sent: the
 * window takes the reports and the commands in the order they were posted.
 */
export function reportEdits(pending, saving) {
  const handler = globalThis.window?.webkit?.messageHandlers?.velmoraEdits;
  if (!handler) return;
  try {
    handler.postMessage(JSON.stringify({ pending, saving }));
  } catch {
    // A window that cannot take it asks as if nothing had changed.
  }
}

/** Whether the page is shown by the application's window (and not a plain browser). */
export function inWindow() {
  return nativeHandler() !== null;
}

/** Turns anything a rejection can carry into the text the page shows. */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err === null || err === undefined) return String(err);
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

/** The envelope taken apart: {value} for an answer, {address} for a kept one. */
function readEnvelope(raw) {
  let env = raw;
  if (typeof raw === 'string') {
    try {
      env = JSON.parse(raw);
    } catch {
      throw `malformed IPC reply: ${raw}`;
    }
  }
  if (env === null || typeof env !== 'object' || typeof env.ok !== 'boolean') {
    throw `malformed IPC reply: ${typeof raw === 'string' ? raw : errorText(raw)}`;
  }
  if (!env.ok) throw errorText(env.error);
  if (typeof env.address === 'string') {
    if (env.form !== 'compact') return { address: env.address, compact: false };
    // A compact answer's reply tells its length and how many records it holds, which its
    // builder makes room for while the bytes are on their way.
    return { address: env.address, compact: true, length: env.length, items: env.items };
  }
  return { value: env.value === undefined ? null : env.value };
}

// The reader of an answer's bytes: a compact answer's or the JSON's. Both take the bytes
// as they come (add, then feed) and answer the value at the end (finish). `build`: what
// the caller of `invokeCompact` told of the answer's use ({worldSize}).
function answerReader(compact, length, build) {
  return compact ? new CompactVeinsReader({ length, worldSize: build?.worldSize }) : new AnswerReader({ length });
}

// What a reader's `finish` gives, as the value the call resolves with.
function finished(answer) {
  const done = answer.finish();
  return answer instanceof CompactVeinsReader ? done.value : done;
}

// The body's value, read piece by piece while later chunks still arrive. A failure to
// read the bytes is thrown as {unread: reason}; the reader's own error as it is.
async function bodyValue(res, compact, build, cmd) {
  const { body, length, error } = answerBody(res);
  if (error) throw { unread: error };
  if (!body) {
    let data;
    try {
      data = compact ? new Uint8Array(await res.arrayBuffer()) : await res.text();
    } catch (e) {
      throw { unread: errorText(e) };
    }
    if (!compact) return JSON.parse(data);
    const answer = answerReader(true, data.byteLength, build);
    answer.add(data);
    const value = finished(answer);
    probe('kept-answer', { cmd, bytes: answer.length, parse: answer.parseMs });
    return value;
  }
  const answer = answerReader(compact, length, build);
  try {
    const reader = body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      answer.add(value);
      answer.feed();
    }
  } catch (e) {
    throw { unread: errorText(e) };
  }
  const value = finished(answer);
  probe('kept-answer', { cmd, bytes: answer.length, parse: answer.parseMs });
  return value;
}

// For the benchmarks, once a kept answer is in: {cmd, bytes (its length), parse (this
// thread's time decoding and parsing it, ms)}, and when a reader thread read it, wire
// (the length sent), start (when its request was made, on this thread's clock), headers
// and last (when its headers and last byte came, ms after that), and build (the
// builder's time, ms). Recorded in the probe under "kept-answer".
function readerStages(data, parseMs) {
  return { bytes: data.bytes, parse: parseMs, wire: data.wire, start: data.at - performance.timeOrigin, headers: data.headers, last: data.last };
}

/** Reads a kept answer: its bytes are the command's JSON value, or its compact form. */
function readKeptAnswer(kept, build, cmd) {
  const { address, compact } = kept;
  const builder = compact ? veinsWorker() : null;
  if (builder) return buildInWorker(builder, kept, build, cmd);
  const worker = answerWorker();
  return worker ? readInWorker(worker, address, compact, build, cmd) : readHere(address, compact, build, cmd);
}

/** The kept answer read on this thread. */
async function readHere(address, compact, build, cmd) {
  let res;
  try {
    res = await fetch(address, { cache: 'no-store' });
  } catch (e) {
    throw `IPC answer could not be read: ${errorText(e)}`;
  }
  if (!res.ok) {
    let why = '';
    try {
      why = await res.text();
    } catch {
      // the status alone says enough
    }
    throw `IPC answer could not be read: ${res.status}${why ? ` ${why}` : ''}`;
  }
  try {
    return await bodyValue(res, compact, build, cmd);
  } catch (e) {
    if (e && typeof e === 'object' && 'unread' in e) throw `IPC answer could not be read: ${e.unread}`;
    throw `malformed IPC answer: ${errorText(e)}`;
  }
}

let nextRead = 1;
const reads = new Map();

// A worker made when first asked for and kept for the next asks; null where it cannot
// start (and from then on). One that breaks down is let go, `broken` told why, and the
// next ask makes a new one.
function keptWorker(make, broken) {
  let w = null;
  let failed = false;
  return () => {
    if (w || failed) return w;
    try {
      w = make();
    } catch {
      failed = true;
      return null;
    }
    w.onmessage = ({ data }) => reads.get(data.read)?.(data);
    w.onerror = (ev) => {
      const dead = w;
      w = null;
      dead.terminate();
      broken(ev);
    };
    return w;
  };
}

// A reader or builder that failed to start or broke down: the reads waiting on it are lost.
function readsLost(ev, stopped) {
  const why = `IPC answer could not be read: ${ev && ev.message ? ev.message : stopped}`;
  for (const take of reads.values()) take({ error: why, whole: true });
  reads.clear();
}

// The reader thread (answer-worker.js), made on the first kept answer and kept for the
// next ones; null where the page has no workers (then answers are read here).
const answerWorker = keptWorker(
  () => new Worker(new URL('./answer-worker.js', import.meta.url), { type: 'module' }),
  (ev) => readsLost(ev, 'the reader stopped'),
);

// The thread that builds compact answers (veins-worker.js), made when the first of them
// is asked for; null where it cannot start (then they are read like the others).
const veinsWorker = keptWorker(
  () => new Worker(new URL('./veins/veins-worker.js', import.meta.url), { type: 'module' }),
  (ev) => readsLost(ev, 'the builder stopped'),
);

// A compact answer: the builder's thread reads and builds it, and answers here with the
// record, its arrays handed over.
function buildInWorker(b, { address, length, items }, build, cmd) {
  return new Promise((resolve, reject) => {
    const id = nextRead++;
    reads.set(id, (data) => {
      reads.delete(id);
      if ('compact' in data) {
        resolve(data.compact);
        probe('kept-answer', { cmd, ...readerStages(data, 0), build: data.build });
      } else if ('status' in data) reject(`IPC answer could not be read: ${data.status}${data.why ? ` ${data.why}` : ''}`);
      else reject(data.whole ? data.error : `IPC answer could not be read: ${data.error}`);
    });
    b.postMessage({ read: id, address, worldSize: build?.worldSize, veins: items, length });
  });
}

function readInWorker(w, address, compact, build, cmd) {
  return new Promise((resolve, reject) => {
    const id = nextRead++;
    let answer = answerReader(compact, 0, build);
    reads.set(id, (data) => {
      if ('chunks' in data) {
        for (const chunk of data.chunks) answer.add(new Uint8Array(chunk));
        answer.feed();
        return;
      }
      if ('length' in data) {
        answer = answerReader(compact, data.length, build);
        return;
      }
      reads.delete(id);
      if ('status' in data) reject(`IPC answer could not be read: ${data.status}${data.why ? ` ${data.why}` : ''}`);
      else if ('error' in data) reject(data.whole ? data.error : `IPC answer could not be read: ${data.error}`);
      else {
        try {
          resolve(finished(answer));
          probe('kept-answer', { cmd, ...readerStages({ ...data, bytes: answer.length }, answer.parseMs) });
        } catch (e) {
          reject(`malformed IPC answer: ${errorText(e)}`);
        }
      }
    });
    w.postMessage({ read: id, address });
  });
}

// Answers settle in the order their replies arrived: while a kept answer is
// still being read, later answers wait behind it. With none being read, an
// answer settles at once.
let waiting = 0;
let lastSettled = Promise.resolve();

/** What a reply brings: {value}, {address} of a kept answer, or {error}. */
function outcomeOf(raw) {
  try {
    return readEnvelope(raw);
  } catch (e) {
    return { error: e };
  }
}

function settle(outcome, build, cmd) {
  if (waiting === 0 && outcome.address === undefined) {
    if ('error' in outcome) throw outcome.error;
    return outcome.value;
  }
  let own;
  if (outcome.address !== undefined) own = readKeptAnswer(outcome, build, cmd);
  else if ('error' in outcome) own = Promise.reject(outcome.error);
  else own = Promise.resolve(outcome.value);
  // Settled in turn below; until then a rejection is not left unhandled.
  own.catch(() => {});
  const inTurn = lastSettled.then(() => own);
  waiting++;
  const done = () => {
    waiting--;
  };
  lastSettled = inTurn.then(done, done);
  return inTurn;
}

// Events of the browser fallback; opened when the first channel is used so
// that a page which never needs callbacks keeps no stream open.
let eventSource = null;
let eventSourceReady = null;

function ensureEventStream() {
  if (eventSourceReady) return eventSourceReady;
  const ES = globalThis.EventSource;
  if (typeof ES !== 'function') return Promise.resolve();
  eventSource = new ES(EVENTS_PATH);
  eventSource.onmessage = (ev) => {
    let data;
    try {
      data = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (data && typeof data === 'object') deliver(data.channel, data.index, data.item);
  };
  eventSourceReady = new Promise((resolve) => {
    const done = () => resolve();
    eventSource.addEventListener('open', done, { once: true });
    // A stream that cannot open must not hang the call that needs it.
    eventSource.addEventListener('error', done, { once: true });
  });
  return eventSourceReady;
}

/**
 * Calls a command by name. Resolves with the command's JSON value (null
 * included); rejects with the plain error text, always a string.
 */
export function invoke(cmd, args = {}) {
  return call(cmd, args, false);
}

/**
 * Calls a command whose answer has a compact form (`cmd_get_simulated_veins`). In the
 * window, where large answers come through the native side's fast path, the answer
 * comes in that form and resolves with the record the page keeps of it (see
 * compact-veins.js: its veins as typed arrays); elsewhere, and from a native side that
 * answers JSON all the same, with the JSON value, as `invoke` does. A browser
 * scenario or benchmark asks for the compact form over the test bridge too by setting
 * globalThis.__velmoraCompactAnswers to true. `build` tells the builder what it may do
 * ahead for the view: {worldSize}, the size of the world the veins are indexed for (see
 * compact-veins.js); it is not part of the call.
 */
export function invokeCompact(cmd, args = {}, build = {}) {
  const compact = nativeHandler() !== null || globalThis.__velmoraCompactAnswers === true;
  if (compact) startReaders();
  return call(cmd, args, compact, build);
}

// The threads that read and build compact answers. The window starts them with the page:
// started with the command, they loaded while the page's thread was busy setting up the
// map, and the builder was ready only about when the reply came.
function startReaders() {
  answerWorker();
  veinsWorker();
}
if (inWindow()) startReaders();

async function call(cmd, args, compact, build) {
  let usesChannel = false;
  let text;
  try {
    // The replacer sees values after toJSON; the holder still has the channel.
    const request = compact ? { cmd, args: args ?? {}, form: 'compact' } : { cmd, args: args ?? {} };
    text = JSON.stringify(request, function (key, value) {
      if (this[key] instanceof Channel) usesChannel = true;
      return value;
    });
  } catch (e) {
    throw `could not encode arguments of ${cmd}: ${errorText(e)}`;
  }
  const handler = nativeHandler();
  if (handler) {
    let outcome;
    try {
      outcome = outcomeOf(await handler.postMessage(text));
    } catch (e) {
      outcome = { error: errorText(e) };
    }
    return settle(outcome, build, cmd);
  }

  if (usesChannel) await ensureEventStream();
  let outcome;
  try {
    const res = await fetch(IPC_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
    });
    outcome = outcomeOf(await res.text());
  } catch (e) {
    outcome = { error: `IPC request failed: ${errorText(e)}` };
  }
  return settle(outcome, build, cmd);
}

/**
 * An ordered callback channel. Passed in a command's arguments it is written
 * as "__CHANNEL__:{id}"; the native side then sends numbered items, which are
 * handed to `onmessage` strictly in index order.
 */
export class Channel {
  #id;
  #next = 0;
  #held = new Map();
  #closed = false;

  constructor(onmessage) {
    this.#id = nextChannelId++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
    channels.set(this.#id, this);
  }

  get id() {
    return this.#id;
  }

  get closed() {
    return this.#closed;
  }

  toJSON() {
    return `${CHANNEL_PREFIX}${this.#id}`;
  }

  /** Takes one numbered item; items ahead of their turn wait for the gap to fill. */
  _receive(index, item) {
    if (this.#closed || !Number.isInteger(index) || index < this.#next) return;
    if (this.#held.has(index)) return;
    this.#held.set(index, item);
    while (!this.#closed && this.#held.has(this.#next)) {
      const it = this.#held.get(this.#next);
      this.#held.delete(this.#next);
      this.#next++;
      if (it && typeof it === 'object' && it.end === true) {
        this.close();
      } else {
        try {
          this.onmessage(it && typeof it === 'object' ? it.message : undefined);
        } catch (e) {
          console.error('channel handler failed:', e);
        }
      }
    }
  }

  close() {
    this.#closed = true;
    this.#held.clear();
    channels.delete(this.#id);
  }
}

function deliver(channelId, index, item) {
  const id = typeof channelId === 'string' ? Number(channelId) : channelId;
  const ch = channels.get(id);
  if (ch) ch._receive(typeof index === 'string' ? Number(index) : index, item);
}

if (globalThis.window) {
  globalThis.window.__velmoraDeliver = deliver;
}

export { deliver as __deliver };
