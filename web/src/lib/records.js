// Lookups over the world detail's thing records shared by the views that show
// things and what holds them.

import { leadingInt } from './table.js';

/** True for a reference that names something: neither empty nor "0". */
export function isRef(id) {
  return id !== null && id !== undefined && id !== '' && id !== '0';
}

/** reference id -> thing; a later thing with the same id replaces an earlier one. */
export function thingsById(things) {
  const map = new Map();
  for (const t of things) if (t.reference_id !== '') map.set(t.reference_id, t);
  return map;
}

/** For childrenByParent: lists of positions in the list of things. */
export const INDEX = (_, i) => i;

/**
 * parent reference id -> the things it holds directly, by slot number (the slot
 * id's leading digits, 0 without), things in the same slot in input order. With
 * `as`, each list holds as(thing, its index in things) instead of the thing.
 */
export function childrenByParent(things, as = null) {
  const groups = new Map();
  for (let i = 0; i < things.length; i++) {
    const parent = things[i].parent_reference_id;
    if (!isRef(parent)) continue;
    let list = groups.get(parent);
    if (!list) groups.set(parent, (list = []));
    list.push(i);
  }
  const map = new Map();
  const slot = new Float64Array(things.length);
  for (const [parent, list] of groups) {
    if (list.length > 1) {
      for (const i of list) slot[i] = leadingInt(things[i].parent_slot_id);
      list.sort((a, b) => slot[a] - slot[b] || a - b);
    }
    map.set(parent, as === INDEX ? list : list.map((i) => (as ? as(things[i], i) : things[i])));
  }
  return map;
}

/** A thing's label: its custom name, else its prefab. */
export function thingLabel(t) {
  return t.custom_name !== '' ? t.custom_name : t.prefab;
}

/** True when a quantity is worth showing: neither empty nor "0". */
export function showsQuantity(q) {
  return q !== null && q !== undefined && q !== '' && q !== '0';
}
