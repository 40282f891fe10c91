// The columns the Ores view's grid of simulated veins is built on, as both readers of the
// predicted veins make them: the page from the JSON's records (`veinColumns` of ores.js)
// and the builder of the compact answer (compact-veins.js), which must come to the
// very same arrays.
//
// Millions of veins share a few dozen kinds: what the view reads of a vein besides its
// position (its ore, its remaining blocks capped at 65535, its layer) is its kind's, so a
// vein keeps only its kind's number, in a byte while there are at most 256 kinds. Its
// position is kept in 16 bits while every position of its column is a whole number that
// fits them (any world's are), else as a 32-bit float as a JSON number stored in one is.
// So a vein takes 7 bytes instead of 17: on the first use of so much fresh memory its
// making costs more than filling it.

export const MAX_REMAINING = 65535;

/** Whether a position can be kept in the 16 bits a column starts with. */
export const fitsInt16 = (v) => Number.isInteger(v) && v >= -32768 && v <= 32767;

/** A column of positions as the 32-bit floats it becomes on its first value that does not fit 16 bits, its values so far kept. */
export const widened = (values) => (values instanceof Int16Array ? Float32Array.from(values) : values);

/** A column of n positions as the grid keeps them, from each one's value. */
export function positionsOf(n, valueAt) {
  let out = new Int16Array(n);
  for (let i = 0; i < n; i++) {
    const v = valueAt(i);
    if (out instanceof Int16Array && !fitsInt16(v)) out = widened(out);
    out[i] = v;
  }
  return out;
}

const widerKinds = (a) => (a instanceof Uint8Array ? Uint16Array.from(a) : Uint32Array.from(a));

/**
 * The kinds of veins and their ores, numbered as they first appear in vein order: `of`
 * answers the kind of a vein from its ore name, drops, remaining blocks and layer (an
 * ore's drops are those of its first vein), `kinds` is the column of each vein's kind,
 * written by the caller and widened here as the kinds outgrow it; `table()` gives the
 * grid's tables.
 */
export class KindTable {
  #kindOf = new Map(); // ore × remaining × layer → kind
  #oreOf = new Map(); // name → ore
  #kindOre = [];
  #kindRemaining = [];
  #kindSurface = [];
  #oreNames = [];
  #mins = [];
  #maxs = [];

  constructor(n, kinds = new Uint8Array(n)) {
    this.kinds = kinds;
  }

  of(oreName, minDrop, maxDrop, remaining, isSurface) {
    let ore = this.#oreOf.get(oreName);
    if (ore === undefined) {
      ore = this.#oreNames.length;
      this.#oreOf.set(oreName, ore);
      this.#oreNames.push(oreName);
      this.#mins.push(minDrop);
      this.#maxs.push(maxDrop);
    }
    const capped = Math.min(MAX_REMAINING, remaining);
    const surface = isSurface ? 1 : 0;
    const key = (ore * (MAX_REMAINING + 1) + capped) * 2 + surface;
    let kind = this.#kindOf.get(key);
    if (kind === undefined) {
      kind = this.#kindOre.length;
      this.#kindOf.set(key, kind);
      this.#kindOre.push(ore);
      this.#kindRemaining.push(capped);
      this.#kindSurface.push(surface);
      const limit = this.kinds instanceof Uint8Array ? 256 : this.kinds instanceof Uint16Array ? 65536 : Infinity;
      if (kind >= limit) this.kinds = widerKinds(this.kinds);
    }
    return kind;
  }

  /** {kind (the column), kindOre, kindRemaining (Uint16Array), kindSurface (Uint8Array), oreNames, oreMin, oreMax (Uint16Array)}. */
  table() {
    return {
      kind: this.kinds,
      kindOre: Uint16Array.from(this.#kindOre),
      kindRemaining: Uint16Array.from(this.#kindRemaining),
      kindSurface: Uint8Array.from(this.#kindSurface),
      oreNames: this.#oreNames,
      oreMin: Uint16Array.from(this.#mins),
      oreMax: Uint16Array.from(this.#maxs),
    };
  }
}
