import { describe, it, expect } from 'vitest';
import { effectiveChip, chipTitle, chipLines } from '../../src/views/chips/chips.js';

const chip = (id, lines = 3) => ({ reference_id: id, prefab: 'ItemIntegratedCircuit10', line_count: lines });

describe('chips', () => {
  it('keeps the selection on a chip of the list, the first when none or gone', () => {
    const chips = [chip('5'), chip('9')];
    expect(effectiveChip(chips, null)).toBe(chips[0]);
    expect(effectiveChip(chips, '9')).toBe(chips[1]);
    expect(effectiveChip(chips, '404')).toBe(chips[0]);
    expect(effectiveChip([], '9')).toBe(null);
  });

  it('names an unnamed chip by its reference and counts lines with the right plural', () => {
    expect(chipTitle('', '5')).toBe('Chip #5');
    expect(chipTitle('Airlock', '5')).toBe('Airlock');
    expect(chipLines(chip('5', 1))).toBe('ItemIntegratedCircuit10 · 1 line');
    expect(chipLines(chip('5', 0))).toBe('ItemIntegratedCircuit10 · 0 lines');
    expect(chipLines(chip('5', 12))).toBe('ItemIntegratedCircuit10 · 12 lines');
  });
});
