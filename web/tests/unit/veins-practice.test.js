import { describe, it, expect } from 'vitest';
import { practiceAnswer } from '../../src/lib/veins/veins-practice.js';
import { compactVeinsValue, readCompactVeins } from '../../src/lib/veins/compact-veins.js';
import { veinCells } from '../../src/lib/veins/vein-cells.js';
import { layoutOf } from './compact-bytes.js';

describe("the builder's practice answer", () => {
  it('is a whole answer of the compact form, whose cells are its veins', () => {
    const { bytes, n, worldSize } = practiceAnswer({ runs: 600, patterns: 200 });
    const raw = readCompactVeins(bytes);
    expect(raw.n).toBe(n);
    expect(n).toBe(600 * 12);
    const { value } = compactVeinsValue(bytes, { worldSize });
    expect(value.veins.length).toBe(n);
    expect(value.veins.cells).toEqual(veinCells(Float32Array.from(raw.x), Float32Array.from(raw.z), worldSize));
    // Pattern numbers past a byte, and runs over a cell's edge: the paths a world's
    // answer takes.
    expect(layoutOf(bytes).patterns).toBeGreaterThan(128);
    let straddling = 0;
    for (let r = 0; r < 600; r++) {
      const of = new Set();
      for (let i = 12 * r; i < 12 * (r + 1); i++) of.add(`${Math.floor((raw.x[i] + worldSize / 2) / 64)},${Math.floor((raw.z[i] + worldSize / 2) / 64)}`);
      if (of.size > 1) straddling++;
    }
    expect(straddling).toBeGreaterThan(0);
  });
});
