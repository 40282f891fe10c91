// Parses a large answer's JSON while its bytes are still arriving.
//
// A large answer is nearly always an object whose first member is one long array of
// records ({"veins":[{…},{…},…],…}). Its records are parsed a few megabytes at a time
// as the bytes come in, so that the parse overlaps the transfer instead of following
// it; the result is the same value JSON.parse gives for the whole text.
//
// A piece is cut only where "},{" stands, and is parsed as "[" + piece + "]". Starting
// at the first byte of a record, such a text parses only when the cut falls between two
// records of the array: a cut inside a string or inside a nested object or array leaves
// something open at the end. So whatever a piece's parse refuses means only that this
// answer is read the plain way: the whole text parsed once at the end (which also
// gives a malformed answer its usual error).

const PIECE_BYTES = 32 << 20;
const HEAD_LIMIT = 256;

const QUOTE = 0x22;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const BACKSLASH = 0x5c;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;

// The most the inflater is handed at a time. A body arrives in pieces of a few hundred
// kilobytes once the page's thread has been busy; handed those whole, WebKit's inflater
// gave out its first bytes only near the end of the transfer, and took longer over
// them. Pieces this small keep the inflated bytes flowing while the transfer goes on.
const INFLATE_PIECE = 8192;

function inSmallPieces() {
  return new TransformStream({
    transform(chunk, controller) {
      for (let at = 0; at < chunk.byteLength; at += INFLATE_PIECE) controller.enqueue(chunk.subarray(at, at + INFLATE_PIECE));
    },
  });
}

/**
 * The bytes of a kept answer's response, inflated when the window sent them gzipped
 * (X-Velmora-Encoding, with the length they inflate to in X-Velmora-Length): {body,
 * length} (0 when no length is announced), or {error} for an encoding it does not know.
 */
export function answerBody(res) {
  const encoding = res.headers.get('X-Velmora-Encoding');
  let body = res.body;
  let length = Number(res.headers.get('Content-Length'));
  if (encoding === 'gzip') {
    body = body.pipeThrough(inSmallPieces()).pipeThrough(new DecompressionStream('gzip'));
    length = Number(res.headers.get('X-Velmora-Length'));
  } else if (encoding) {
    return { error: `unknown encoding ${encoding}` };
  }
  return { body, length: Number.isSafeInteger(length) && length > 0 ? length : 0 };
}

/**
 * Copies `bytes` into `buf` after its first `length` bytes and returns the buffer that
 * holds them: `buf` itself, or one at least twice as large when it had no room, so an
 * answer arriving in many pieces is copied only a few times over.
 */
export function appendBytes(buf, length, bytes) {
  if (length + bytes.byteLength > buf.byteLength) {
    const bigger = new Uint8Array(Math.max(2 * buf.byteLength, length + bytes.byteLength));
    bigger.set(buf.subarray(0, length));
    buf = bigger;
  }
  buf.set(bytes, length);
  return buf;
}

/**
 * Reads one answer's bytes, handed in as they arrive (`add`), into one buffer of the
 * announced length (WebKit's own whole-body readers slow down more and more as a body
 * grows into hundreds of megabytes). `finish()` answers the parsed value or throws
 * JSON.parse's error.
 */
export class AnswerReader {
  #pieceBytes;
  #decoder = new TextDecoder();
  #buf;
  #length = 0;
  #state = 'head'; // 'head' until the array is found, then 'records'; 'plain' once given up
  #head = ''; // the text up to and including the array's "["
  #key = '';
  #next = 0; // where the next unparsed record begins
  #pieces = [];
  /** Time spent decoding and parsing, in ms (for the benchmarks). */
  parseMs = 0;

  /** `length`: the length announced, if any; `pieceBytes`: how much at least is parsed at a time (smaller in tests). */
  constructor({ length = 0, pieceBytes = PIECE_BYTES } = {}) {
    this.#buf = new Uint8Array(length > 0 ? length : 1 << 16);
    this.#pieceBytes = pieceBytes;
  }

  /** How many pieces were parsed ahead of the end. */
  get pieces() {
    return this.#pieces.length;
  }

  /** How many bytes came so far. */
  get length() {
    return this.#length;
  }

  /** Takes the next bytes (copied); parses the records they complete once enough have come. */
  add(bytes) {
    this.#buf = appendBytes(this.#buf, this.#length, bytes);
    this.#length += bytes.byteLength;
  }

  /** Parses what the bytes added since the last call complete, when that is enough. */
  feed() {
    const buf = this.#buf;
    const length = this.#length;
    if (this.#state === 'head') this.#findArray(buf, length);
    if (this.#state !== 'records' || length - this.#next < this.#pieceBytes) return;
    const cut = lastCut(buf, this.#next, length);
    if (cut < 0) return;
    const t0 = performance.now();
    const records = this.#parsePiece(buf, this.#next, cut);
    this.parseMs += performance.now() - t0;
    if (records === null) {
      this.#giveUp();
      return;
    }
    this.#pieces.push(records);
    this.#next = cut + 1;
  }

  finish() {
    const t0 = performance.now();
    try {
      return this.#finish(this.#buf, this.#length);
    } finally {
      this.parseMs += performance.now() - t0;
    }
  }

  #finish(buf, length) {
    if (this.#state === 'head') this.#findArray(buf, length);
    if (this.#state === 'records') {
      const value = this.#parseRest(buf, length);
      if (value !== undefined) return value;
    }
    return JSON.parse(this.#decoder.decode(buf.subarray(0, length)));
  }

  // The head must be {"key":[ with a plain key and the first record an object.
  #findArray(buf, length) {
    if (length < 2) return;
    if (buf[0] !== OPEN_OBJECT || buf[1] !== QUOTE) return this.#giveUp();
    const end = Math.min(length, HEAD_LIMIT);
    let q = 2;
    while (q < end && buf[q] !== QUOTE && buf[q] !== BACKSLASH) q++;
    if (q + 3 >= end) {
      if (length >= HEAD_LIMIT) this.#giveUp();
      return;
    }
    if (buf[q] !== QUOTE || buf[q + 1] !== COLON || buf[q + 2] !== OPEN_ARRAY || buf[q + 3] !== OPEN_OBJECT) {
      return this.#giveUp();
    }
    this.#key = this.#decoder.decode(buf.subarray(2, q));
    // Set on the parsed object, this name would change its prototype instead.
    if (this.#key === '__proto__') return this.#giveUp();
    this.#head = this.#decoder.decode(buf.subarray(0, q + 3));
    this.#next = q + 3;
    this.#state = 'records';
  }

  // The records between `from` and `cut` (the comma of a "},{"), or null when that
  // text is not a list of whole values. The bytes either side stand in for the
  // brackets for the moment of the decode, so nothing is copied twice.
  #parsePiece(buf, from, cut) {
    const before = buf[from - 1];
    const after = buf[cut];
    buf[from - 1] = OPEN_ARRAY;
    buf[cut] = CLOSE_ARRAY;
    const text = this.#decoder.decode(buf.subarray(from - 1, cut + 1));
    buf[from - 1] = before;
    buf[cut] = after;
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  }

  // The whole value: the head and what is left after the pieces, with the pieces' records
  // put in front of the array's last ones. Undefined when that cannot stand for the
  // whole text (then the whole text is parsed).
  #parseRest(buf, length) {
    const rest = this.#decoder.decode(buf.subarray(this.#next, length));
    // A second member of the same name would make the whole text's value differ.
    if (rest.includes(`"${this.#key}"`)) return undefined;
    let value;
    try {
      value = JSON.parse(this.#head + rest);
    } catch {
      return undefined;
    }
    const last = value[this.#key];
    if (!Array.isArray(last)) return undefined;
    if (this.#pieces.length > 0) value[this.#key] = [].concat(...this.#pieces, last);
    return value;
  }

  #giveUp() {
    this.#state = 'plain';
    this.#pieces = [];
  }
}

// The comma of the last "},{" that lies wholly between `from` and `length`; −1 for none.
function lastCut(buf, from, length) {
  let i = length - 2;
  while (i > from) {
    i = buf.lastIndexOf(COMMA, i);
    if (i <= from) return -1;
    if (buf[i - 1] === CLOSE_OBJECT && buf[i + 1] === OPEN_OBJECT) return i;
    i--;
  }
  return -1;
}
