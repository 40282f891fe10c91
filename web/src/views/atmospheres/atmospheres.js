// Atmospheres view logic: whom an atmosphere belongs to, its totals and
// temperature, and the table's filter and sort.

import { stableSort, matchesSearch } from '../../lib/table.js';
import { isRef, thingsById } from '../../lib/records.js';
import { formatPosition } from '../../lib/format.js';

const DASH = '\u2014';

const HEAT_CAPACITY = new Map([
  ['Oxygen', 21.1],
  ['Nitrogen', 20.6],
  ['CarbonDioxide', 28.2],
  ['Volatiles', 23.1],
  ['Chlorine', 24],
  ['Water', 72],
  ['PollutedWater', 72],
  ['NitrousOxide', 23],
  ['Steam', 72],
  ['Hydrogen', 23],
  ['Helium', 20.8],
  ['Hydrazine', 50.3],
  ['Silanol', 50],
  ['HydrochloricAcid', 50],
  ['Ozone', 39],
]);

/** Molar heat capacity of a gas by its exact name; 0 for a name not known. */
export function heatCapacity(name) {
  if (name.startsWith('Liquid')) return 56;
  return HEAT_CAPACITY.get(name) ?? 0;
}

// A null amount (not finite in the save) adds nothing.
const amount = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function totalMoles(gases) {
  let sum = 0;
  for (const [, v] of gases) sum += amount(v);
  return sum;
}

/** Energy over the gases' total heat capacity; 0 when that is not above 0. */
export function temperature(energy, gases) {
  let heat = 0;
  for (const [name, v] of gases) heat += heatCapacity(name) * amount(v);
  return heat > 0 ? amount(energy) / heat : 0;
}

/** Pipe network id -> its member things, in input order. */
export function pipeMembers(things) {
  const map = new Map();
  for (const t of things) {
    if (!isRef(t.pipe_network_id)) continue;
    let list = map.get(t.pipe_network_id);
    if (!list) map.set(t.pipe_network_id, (list = []));
    list.push(t);
  }
  return map;
}

function pipeExample(members) {
  const named = members.find((t) => t.custom_name !== '');
  if (named) return `"${named.custom_name}"`;
  if (members.length === 0) return DASH;
  const counts = new Map();
  for (const t of members) counts.set(t.prefab, (counts.get(t.prefab) ?? 0) + 1);
  // Map order is first-seen order, so on a tie the first prefab met wins.
  let best = null;
  let bestCount = 0;
  for (const [prefab, n] of counts) {
    if (n > bestCount) {
      best = prefab;
      bestCount = n;
    }
  }
  return best;
}

const wholeCoord = (v) => {
  const s = v.toFixed(0);
  return s === '-0' ? '0' : s;
};

/**
 * kind, short and detail of an atmosphere's owner. With `thingsNotRead` (a save whose
 * things stand in the older layout, which the detail reader does not read) an owner or
 * pipe members absent from the things are not read, not missing from the save.
 */
export function classifyOwner(a, byId, members, thingsNotRead = false) {
  if (isRef(a.thing_reference_id)) {
    const id = a.thing_reference_id;
    const t = byId.get(id);
    if (!t && thingsNotRead) {
      return { kind: 'Thing', short: '<thing not read>', detail: `Thing #${id} — not read (older layout)` };
    }
    const prefab = t ? t.prefab : '<missing thing>';
    const name = t ? t.custom_name : '';
    return {
      kind: 'Thing',
      short: name !== '' ? name : prefab,
      detail: name !== '' ? `Thing #${id} — ${name} (${prefab})` : `Thing #${id} — ${prefab}`,
    };
  }
  if (isRef(a.network_reference_id)) {
    const id = a.network_reference_id;
    const list = members.get(id) ?? [];
    const n = list.length;
    if (n === 0 && thingsNotRead) {
      return { kind: 'Pipe', short: `Pipe net #${id}`, detail: `Pipe network #${id} — members not read (older layout)` };
    }
    return {
      kind: 'Pipe',
      short: `Pipe net #${id}`,
      detail: `Pipe network #${id} — ${n} member${n === 1 ? '' : 's'}, e.g. ${pipeExample(list)}`,
    };
  }
  const p = a.position;
  return {
    kind: 'World',
    short: 'Outside',
    detail: p ? `World cell @ ${p.map((v) => wholeCoord(Number(v))).join(', ')}` : `World cell @ ${DASH}`,
  };
}

/** One row per atmosphere, in input order. */
export function buildRows(atmospheres, things, thingsNotRead = false) {
  const byId = thingsById(things);
  const members = pipeMembers(things);
  return atmospheres.map((a) => {
    const owner = classifyOwner(a, byId, members, thingsNotRead);
    return {
      a,
      ref: a.reference_id,
      kind: owner.kind,
      short: owner.short,
      detail: owner.detail,
      roomId: null,
      position: formatPosition(a.position),
      volume: a.volume,
      totalMoles: totalMoles(a.gases),
      tempK: temperature(a.energy, a.gases),
    };
  });
}

export function filterRows(rows, kindFilter, roomFilter, needle) {
  return rows.filter((r) => {
    if (kindFilter !== 'All' && r.kind !== kindFilter) return false;
    if (roomFilter === 'Outside' && !(r.kind === 'World' && r.roomId === null)) return false;
    if (roomFilter !== 'All' && roomFilter !== 'Outside' && r.roomId !== roomFilter) return false;
    return needle === '' || matchesSearch(needle, r.short) || r.ref.includes(needle);
  });
}

const SORT_FIELD = { ref: 'ref', kind: 'kind', belongsTo: 'short', volume: 'volume', totalMoles: 'totalMoles', tempK: 'tempK' };
const DESCENDING_FIRST = new Set(['totalMoles', 'volume', 'tempK']);

// A volume the save holds as no finite number sorts below every number.
const sortValue = (v) => (v === null || v === undefined ? -Infinity : v);

export function sortRows(rows, sort) {
  const field = SORT_FIELD[sort.key];
  return stableSort(rows, (r) => sortValue(r[field]), sort.descending);
}

export function headerClick(sort, k) {
  if (sort.key === k) return { key: k, descending: !sort.descending };
  return { key: k, descending: DESCENDING_FIRST.has(k) };
}

// The table's columns, each with its cell's text and classes (which set its font). The
// Position column takes what room is left; Belongs to is cut beyond 240 px.
export const COLUMNS = Object.freeze([
  { key: 'ref', label: 'Ref', sortable: true, cls: 'mono', text: (r) => r.ref },
  { key: 'kind', label: 'Kind', sortable: true, cls: '', text: (r) => r.kind },
  { key: 'belongsTo', label: 'Belongs to', sortable: true, cls: 'owner', text: (r) => r.short, cap: 240 },
  { key: 'position', label: 'Position', sortable: false, cls: 'mono small', text: (r) => r.position, flex: true },
  { key: 'volume', label: 'Volume (L)', sortable: true, num: true, cls: 'num mono', text: (r) => fixed(r.volume, 1) },
  { key: 'totalMoles', label: 'Total moles', sortable: true, num: true, cls: 'num mono', text: (r) => fixed(r.totalMoles, 2) },
  { key: 'tempK', label: 'Temp', sortable: true, num: true, cls: 'num mono small', text: (r) => tempCell(r.tempK) ?? DASH },
]);

/** A fixed-decimals number, or an em dash for one the save holds as no number. */
export function fixed(v, digits) {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : DASH;
}

/** The table's temperature: "{K} K ({C} °C)" with one decimal; null for no temperature. */
export function tempCell(k) {
  return k === 0 ? null : `${k.toFixed(1)} K (${(k - 273.15).toFixed(1)} °C)`;
}

/** The pane's temperature: "{K} K · {C} °C" with two decimals; null for no temperature. */
export function tempLine(k) {
  return k === 0 ? null : `${k.toFixed(2)} K · ${(k - 273.15).toFixed(2)} °C`;
}

export function roomLabel(room) {
  return `Room ${room.room_id} (${room.cell_count})`;
}

export const atmosphereField = (referenceId, child) => ({ kind: 'atmosphere', reference_id: referenceId, child });

export function setAtmosphereText(referenceId, child, value) {
  return { kind: 'SetAtmosphereText', reference_id: referenceId, child, value };
}
