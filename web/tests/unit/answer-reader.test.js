import { describe, it, expect } from 'vitest';
import { AnswerReader } from '../../src/lib/answer-reader.js';
import { mulberry32 as seededRandom } from './seeded.js';

const encoder = new TextEncoder();

// Adds `text` in chunks of the given sizes (cycled), as the bridge does, and answers
// what the reader makes of it.
function readInChunks(text, sizes, pieceBytes) {
  const bytes = encoder.encode(text);
  const reader = new AnswerReader({ pieceBytes });
  for (let at = 0, k = 0; at < bytes.length; k++) {
    const n = Math.min(sizes[k % sizes.length], bytes.length - at);
    reader.add(bytes.subarray(at, at + n));
    reader.feed();
    at += n;
  }
  return { value: reader.finish(), pieces: reader.pieces };
}

const record = (i) => ({ world_x: i * 1.5, world_y: -i, ore_name: i % 3 ? 'Iron' : 'Eisenerz ü', is_surface: i % 2 === 0, total_blocks: i * 7 });
const veins = (n, f = record) => Array.from({ length: n }, (_, i) => f(i));

// Each text must read as JSON.parse reads it, key order included. `ahead`: the records
// must have been parsed ahead of the end (true); elsewhere either way is right, as long
// as the value is.
const cases = [
  ['records then other members', JSON.stringify({ veins: veins(300), removed: [1, 2], stats: { n: 300 }, elapsed_ms: 12 }), true],
  ['records alone', JSON.stringify({ veins: veins(200) }), true],
  ['multi-byte text around every cut', JSON.stringify({ veins: veins(200, (i) => ({ name: '铁矿 Ünknown 🜨'.repeat(1 + (i % 3)) })) }), true],
  ['"},{" inside the records\' strings', JSON.stringify({ veins: veins(200, (i) => ({ s: i % 5 ? '},{' : 'a"},{"b', n: i })) }), false],
  ['records holding arrays of objects', JSON.stringify({ veins: veins(150, (i) => ({ parts: [{ a: i }, { b: [{ c: i }] }], n: i })) }), false],
  ['the records\' key again later', JSON.stringify({ veins: veins(200) }).slice(0, -1) + ',"veins":[]}', false],
  ['a __proto__ array', `{"__proto__":${JSON.stringify(veins(200))}}`, false],
  ['an empty array', '{"veins":[],"n":0}', false],
  ['the array not first', JSON.stringify({ n: 1, veins: veins(200) }), false],
  ['an array of numbers', JSON.stringify({ heights: Array.from({ length: 3000 }, (_, i) => i * 0.25) }), false],
  ['a top-level array', JSON.stringify(veins(200)), false],
  ['escaped key', `{"ve\\u0069ns":${JSON.stringify(veins(200))}}`, false],
  ['white space in the head', `{ "veins": ${JSON.stringify(veins(200))}}`, false],
  ['a bare number', '12345', false],
];

describe('AnswerReader', () => {
  it.each(cases)('%s: the same value as JSON.parse of the whole text', (_, text, ahead) => {
    const expected = JSON.stringify(JSON.parse(text));
    for (const sizes of [[1], [7, 3000, 13], [text.length]]) {
      for (const pieceBytes of [64, 1000]) {
        const { value, pieces } = readInChunks(text, sizes, pieceBytes);
        expect(JSON.stringify(value), `${sizes} / ${pieceBytes}`).toBe(expected);
        if (ahead && sizes[0] !== text.length) expect(pieces, `${sizes} / ${pieceBytes}`).toBeGreaterThan(0);
      }
    }
  });

  it('keeps the prototype of the records and of the whole value', () => {
    const text = JSON.stringify({ veins: veins(300), n: 1 });
    const { value } = readInChunks(text, [100], 256);
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
    expect(Array.isArray(value.veins)).toBe(true);
    expect(value.veins).toHaveLength(300);
  });

  it('throws JSON.parse\'s own error for a malformed text, however far the pieces got', () => {
    const good = JSON.stringify({ veins: veins(300), n: 1 });
    const rng = seededRandom(7);
    const records = good.split('},{');
    records[200] += '}x';
    for (const bad of [good.slice(0, -1), good.slice(0, 4000), good.replace('"n":1', '"n":'), records.join('},{')]) {
      let expected;
      try {
        JSON.parse(bad);
      } catch (e) {
        expected = e.message;
      }
      expect(expected).toBeDefined();
      const size = 1 + Math.floor(rng() * 500);
      expect(() => readInChunks(bad, [size], 200)).toThrow(expected);
    }
  });

  it('reads random records cut anywhere as JSON.parse does', () => {
    const rng = seededRandom(11);
    const pick = (list) => list[Math.floor(rng() * list.length)];
    const text = JSON.stringify({
      veins: Array.from({ length: 400 }, () => ({
        x: rng() * 1e4 - 5e3,
        name: pick(['Iron', '},{', '"', '\\', 'ä', '{[', ']}', '']),
        nested: rng() < 0.3 ? [{ a: pick([1, '},{', null]) }] : null,
        flag: rng() < 0.5,
      })),
      tail: { text: '},{"veins":' },
    });
    const expected = JSON.stringify(JSON.parse(text));
    for (let run = 0; run < 20; run++) {
      const sizes = Array.from({ length: 5 }, () => 1 + Math.floor(rng() * 2000));
      const { value } = readInChunks(text, sizes, 1 + Math.floor(rng() * 3000));
      expect(JSON.stringify(value)).toBe(expected);
    }
  });
});
