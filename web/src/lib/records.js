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

/**
 * parent reference id -> the things it holds directly, by slot number (the slot
 * id's leading digits, 0 without), things in the same slot in input order.
 */
export function childrenByParent(things) {
  const map = new Map();
  for (const t of things) {
    if (!isRef(t.parent_reference_id)) continue;
    let list = map.get(t.parent_reference_id);
    if (!list) map.set(t.parent_reference_id, (list = []));
    list.push(t);
  }
  for (const list of map.values()) {
    if (list.length < 2) continue;
    const keyed = list.map((t, i) => ({ t, slot: leadingInt(t.parent_slot_id), i }));
    keyed.sort((a, b) => a.slot - b.slot || a.i - b.i);
    for (let i = 0; i < keyed.length; i++) list[i] = keyed[i].t;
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
