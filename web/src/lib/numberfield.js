// What every numeric editor of the page accepts. A number input reports text it
// cannot read (a lone "-", "1e", "1e400") as an empty value with its badInput flag
// set; handing that on would write an empty text into a numeric element of the
// save, so such text queues nothing and the field is marked until it reads again.

const NUMBER_TEXT = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/;

export const NOT_A_NUMBER = 'Not a number';

/**
 * The finite number a field's text stands for, or null when it stands for none.
 * badInput is the field's own flag for text it could not read; emptyValue is what
 * an empty field means (null: an empty field is not a number either).
 */
export function numberFieldValue(text, { badInput = false, emptyValue = null } = {}) {
  if (badInput) return null;
  const t = String(text ?? '').trim();
  if (t === '') return emptyValue;
  if (!NUMBER_TEXT.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** The shortest text that reads back as the number; empty for an absent one. */
export function numberText(n) {
  return n === null || n === undefined ? '' : String(n);
}
