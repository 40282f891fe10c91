// Players view logic: the vital rows, their shown values, bars and queued texts,
// the heal list, the inventory's slot names.

import { setThingText } from '../../lib/edits.js';

export const VITAL_ROWS = Object.freeze([
  { label: 'Damage (total)', child: 'HealthCurrent', scale: 100, invert: true, baseline: 'health_current' },
  { label: 'Oxygenation', child: 'Oxygenation', scale: 1, invert: false, baseline: 'oxygenation' },
  { label: 'Nutrition', child: 'Nutrition', scale: 100, invert: false, baseline: 'nutrition' },
  { label: 'Hydration', child: 'Hydration', scale: 100, invert: false, baseline: 'hydration' },
  { label: 'Mood', child: 'Mood', scale: 1, invert: false, baseline: 'mood' },
  { label: 'Hygiene', child: 'Hygiene', scale: 1, invert: false, baseline: 'hygiene' },
  { label: 'Food quality', child: 'FoodQuality', scale: 1, invert: false, baseline: 'food_quality' },
]);

export const DAMAGE_ROWS = Object.freeze([
  ['Brute', 'brute'],
  ['Burn', 'burn'],
  ['Oxygen', 'oxygen'],
  ['Hydration', 'hydration'],
  ['Starvation', 'starvation'],
  ['Toxic', 'toxic'],
  ['Radiation', 'radiation'],
  ['Stun', 'stun'],
  ['Decay', 'decay'],
]);

const SLOT_NAMES = ['Hand (left)', 'Hand (right)', 'Helmet', 'Suit', 'Back', 'Brain', 'Uniform', 'Lungs', 'Belt', 'Glasses'];

export function slotName(n) {
  return n >= 0 && n < SLOT_NAMES.length && Number.isInteger(n) ? SLOT_NAMES[n] : `Slot ${n}`;
}

const HEAL = [
  ['HealthCurrent', '0'],
  ['Oxygenation', '1'],
  ['Nutrition', '100'],
  ['Hydration', '100'],
  ['Mood', '1'],
  ['Hygiene', '1'],
  ['FoodQuality', '0.5'],
  ['State', 'Alive'],
];

/** The eight edits of "Heal & refill", in the order they are queued. */
export function healEdits(referenceId) {
  return HEAL.map(([child, value]) => setThingText(referenceId, child, value));
}

/** The baseline as the field's fallback text; a null baseline gives an empty text. */
export function baselineText(v) {
  return v === null || v === undefined ? '' : String(v);
}

/**
 * The value a vital shows: the pending text read as a number when it is one,
 * else the record's baseline (which may be null).
 */
export function shownVital(pendingText, baseline) {
  const n = Number.parseFloat(pendingText);
  if (Number.isFinite(n)) return n;
  return baseline === undefined ? null : baseline;
}

const clamp01 = (x) => (x < 0 ? 0 : x > 1 ? 1 : x);

/** The bar of a vital row: its fill in percent (one decimal) and its colour class. */
export function vitalBar(row, shown) {
  const v = shown === null || shown === undefined || !Number.isFinite(shown) ? 0 : shown;
  const fraction = clamp01(v / row.scale);
  const fill = row.invert ? 1 - fraction : fraction;
  const ratio = clamp01((row.invert ? row.scale - v : v) / row.scale);
  const tone = ratio > 0.66 ? 'good' : ratio > 0.33 ? 'warn' : 'bad';
  return { width: `${(fill * 100).toFixed(1)}%`, tone };
}

/** The text a vital edit queues for the number entered. */
export function vitalValueText(n) {
  if (!Number.isFinite(n)) return '0';
  if (Number.isInteger(n)) return BigInt(n).toString();
  return String(Number(n.toPrecision(6)));
}

/** "(1 item)", "(3 items)". */
export function itemCountText(n) {
  return `(${n} item${n === 1 ? '' : 's'})`;
}
