import { describe, it, expect } from 'vitest';
import { numberFieldValue, numberText } from '../../src/lib/numberfield.js';

describe('number fields', () => {
  it('hands on only text that reads as a finite number', () => {
    const cases = [
      ['12', {}, 12],
      ['-3.5', {}, -3.5],
      ['.5', {}, 0.5],
      ['1e3', {}, 1000],
      ['+2', {}, 2],
      [' 7 ', {}, 7],
      // What a number input reports for partial text it cannot read.
      ['', { badInput: true }, null],
      ['-', {}, null],
      ['1e', {}, null],
      ['1e400', {}, null],
      ['Infinity', {}, null],
      ['0x10', {}, null],
      ['12abc', {}, null],
      // An empty field is no number unless the editor gives it a meaning.
      ['', {}, null],
      ['', { emptyValue: 0 }, 0],
      ['5', { badInput: true }, null],
    ];
    for (const [text, opts, want] of cases) expect(numberFieldValue(text, opts), JSON.stringify([text, opts])).toBe(want);
  });

  it('writes a number as the shortest text that reads back as it', () => {
    expect(numberText(0.1 + 0.2)).toBe('0.30000000000000004');
    expect(numberText(36000)).toBe('36000');
    expect(numberText(null)).toBe('');
  });
});
