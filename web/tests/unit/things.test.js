import { describe, it, expect } from 'vitest';
import {
  indexThings,
  sortOrder,
  tableFilter,
  headerClick,
  treeRoots,
  treeSearch,
  treeRows,
  treeRowAt,
  containerCount,
  counterText,
  selectedParent,
  selectedContents,
  parentCell,
  setPosition,
  thingColumns,
} from '../../src/views/things/things.js';
import { formatPosition } from '../../src/lib/format.js';
import { leadingInt, leadingDecimal } from '../../src/lib/table.js';

let seq = 0;
function thing(ref, over = {}) {
  return {
    reference_id: ref,
    prefab: 'ItemKitWall',
    custom_name: '',
    xsi_type: 'DynamicThingSaveData',
    quantity: '',
    parent_reference_id: '0',
    parent_slot_id: '',
    position: null,
    power_stored: null,
    health_current: null,
    pipe_network_id: '',
    seq: seq++,
    ...over,
  };
}
const refs = (list) => list.map((t) => t.reference_id);
// The view's lists hold positions in the list of things.
const at = (index, list) => list.map((i) => index.things[i].reference_id);
const treeRootsShown = (index, roots, needle) => treeSearch()(index, roots, needle);
// The tree's rows as drawn.
function drawn(index, roots, isOpen) {
  const rows = treeRows(index, roots, isOpen);
  return Array.from({ length: rows.length }, (_, k) => treeRowAt(index, rows, k, isOpen));
}

describe('things: table', () => {
  const things = [
    thing('10', { prefab: 'StructureFrame', xsi_type: 'StructureSaveData', quantity: '2.5' }),
    thing('9', { prefab: 'ItemIronIngot', xsi_type: 'StackableSaveData', quantity: '40', custom_name: 'Spare iron' }),
    thing('x7', { prefab: 'ItemBatteryCell', xsi_type: '', parent_reference_id: '10' }),
    thing('100', { prefab: 'itemcable', quantity: '3e1', parent_reference_id: '9' }),
    thing('42', { prefab: 'ItemBatteryCell', quantity: 'abc' }),
  ];
  const index = indexThings(things);

  it('reads reference ids and parents by leading digits, quantities by leading decimal', () => {
    const ints = [['10', 10], ['9', 9], ['x7', 0], ['12ab', 12], ['', 0], ['-5', 0]];
    for (const [t, n] of ints) expect(leadingInt(t), t).toBe(n);
    const decs = [['2.5', 2.5], ['40', 40], ['3e1', 30], ['abc', 0], ['-1.5kg', -1.5], ['.5', 0.5], ['', 0]];
    for (const [t, n] of decs) expect(leadingDecimal(t), t).toBe(n);
  });

  it('sorts by each column, numbers by value and texts by the locale, ties in save order', () => {
    const by = (key, descending = false) => at(index, sortOrder(index, { key, descending }));
    expect(by('ref')).toEqual(['x7', '9', '10', '42', '100']);
    expect(by('ref', true)).toEqual(['100', '42', '10', '9', 'x7']);
    // Locale order ignores case at first: itemcable sits between the Item* prefabs.
    expect(by('prefab')).toEqual(['x7', '42', '100', '9', '10']);
    expect(by('qty')).toEqual(['x7', '42', '10', '100', '9']);
    expect(by('parent')).toEqual(['10', '9', '42', '100', 'x7']);
    expect(by('type')).toEqual(['100', '42', '9', '10', 'x7']);
    expect(by('name', true)).toEqual(['9', '10', 'x7', '100', '42']);
  });

  it('flips a column clicked again and starts any other ascending', () => {
    expect(headerClick({ key: 'prefab', descending: false }, 'prefab')).toEqual({ key: 'prefab', descending: true });
    expect(headerClick({ key: 'prefab', descending: true }, 'qty')).toEqual({ key: 'qty', descending: false });
  });

  it('filters by type ("Unknown" for none) and by prefab, name or reference id', () => {
    const order = sortOrder(index, { key: 'prefab', descending: false });
    const rows = (type, needle) => at(index, tableFilter()(index, order, type, needle));
    expect(rows('Unknown', '')).toEqual(['x7']);
    expect(rows('All', 'battery')).toEqual(['x7', '42']);
    expect(rows('All', 'spare')).toEqual(['9']);
    // The reference id is matched as it is, not lower-cased.
    expect(rows('All', '10')).toEqual(['100', '10']);
    expect(rows('StackableSaveData', 'battery')).toEqual([]);
    // Texts are not matched across their boundary.
    expect(rows('All', 'cellx7')).toEqual([]);
    expect(counterText('table', 2, 5, 0, 0)).toBe('2 of 5');
    expect(parentCell(things[0])).toBe('');
    expect(parentCell(things[2])).toBe('10');
  });

  it('gives the same rows when a search grows letter by letter as when typed at once', () => {
    const order = sortOrder(index, { key: 'ref', descending: false });
    const typing = tableFilter();
    for (const [type, needle] of [
      ['All', ''],
      ['All', 'i'],
      ['All', 'it'],
      ['All', 'ite'],
      ['All', 'itemb'],
      ['All', 'item'],
      ['DynamicThingSaveData', 'item'],
      ['DynamicThingSaveData', ''],
      ['All', '1'],
      ['All', '10'],
    ]) {
      expect(typing(index, order, type, needle), `${type} ${needle}`).toEqual(tableFilter()(index, order, type, needle));
    }
  });
});

describe('things: tree', () => {
  // 1 holds 2 (slot 10) and 3 (slot 2); 3 holds 4 (empty slot); 5 is loose; 6's parent is missing.
  const things = [
    thing('5', { prefab: 'ItemWrench' }),
    thing('1', { prefab: 'StructureStorageLocker', custom_name: 'Stores' }),
    thing('2', { prefab: 'ItemIronIngot', parent_reference_id: '1', parent_slot_id: '10' }),
    thing('3', { prefab: 'ItemBackpack', parent_reference_id: '1', parent_slot_id: '2' }),
    thing('4', { prefab: 'ItemDeepCell', parent_reference_id: '3', parent_slot_id: '' }),
    thing('6', { prefab: 'ItemOrphan', parent_reference_id: '77' }),
    thing('8', { prefab: 'aardvark' }),
  ];
  const index = indexThings(things);
  const roots = treeRoots(index);

  it('puts containers first, then prefabs in code-unit order, then reference ids', () => {
    // Prefabs compare lower-cased, so "aardvark" comes before "itemwrench".
    expect(at(index, roots)).toEqual(['1', '8', '5']);
    const a = indexThings([thing('20', { prefab: 'B' }), thing('3', { prefab: 'b' }), thing('100', { prefab: 'a' })]);
    expect(at(a, treeRoots(a))).toEqual(['100', '3', '20']);
  });

  it('lists contents by slot number, an empty slot as 0', () => {
    expect(refs(selectedContents(index, things[1]))).toEqual(['3', '2']);
    expect(selectedContents(index, things[0])).toEqual([]);
  });

  it('counts containers by parent id, missing parents included', () => {
    expect(containerCount(index)).toBe(3);
    expect(counterText('tree', 0, 7, roots.length, containerCount(index))).toBe('3 top-level · 3 containers');
    expect(counterText('table', 0, 0, 0, 0)).toBe('0 of 0');
    expect(counterText('tree', 0, 0, 0, 0)).toBe('0 top-level · 0 containers');
  });

  it('keeps a root whose deep content matches and shows every block open', () => {
    const kept = treeRootsShown(index, roots, 'deepcell');
    expect(at(index, kept)).toEqual(['1']);
    const rows = drawn(index, kept, () => true);
    expect(rows.map((r) => [things[r.i].reference_id, r.depth, r.container, r.open, r.count])).toEqual([
      ['1', 0, true, true, 2],
      ['3', 1, true, true, 1],
      ['4', 2, false, false, 0],
      ['2', 1, false, false, 0],
    ]);
    // An orphan is in no one's subtree.
    expect(treeRootsShown(index, roots, 'orphan')).toEqual([]);
  });

  it('keeps the same roots when a search grows letter by letter as when typed at once', () => {
    const typing = treeSearch();
    for (const needle of ['', 'i', 'it', 'item', 'itemd', 'item', 'st', 'stores', 'zzz', '']) {
      expect(typing(index, roots, needle), needle).toEqual(treeSearch()(index, roots, needle));
    }
  });

  it('lists closed blocks without their contents', () => {
    const rows = drawn(index, roots, () => false);
    expect(rows.map((r) => things[r.i].reference_id)).toEqual(['1', '8', '5']);
    // One block opened by hand.
    const one = drawn(index, roots, (i) => things[i].reference_id === '1');
    expect(one.map((r) => things[r.i].reference_id)).toEqual(['1', '3', '2', '8', '5']);
  });

  it('shows the parent of a thing: found, the world, or unresolved', () => {
    expect(selectedParent(index, things[2])).toEqual({ kind: 'found', thing: things[1] });
    expect(selectedParent(index, things[0])).toEqual({ kind: 'world' });
    expect(selectedParent(index, things[5])).toEqual({ kind: 'unresolved', id: '77' });
  });

  it('ends parent loops and shows a looped thing at most once', () => {
    // Reference ids repeat: a root 50 holds 51, and a second thing 50 sits inside 51.
    const loop = [
      thing('50', { prefab: 'Root' }),
      thing('51', { prefab: 'Bag', parent_reference_id: '50' }),
      thing('50', { prefab: 'Twin', parent_reference_id: '51' }),
      // Two things that hold each other and have no root at all.
      thing('60', { parent_reference_id: '61' }),
      thing('61', { parent_reference_id: '60' }),
    ];
    const li = indexThings(loop);
    const lr = treeRoots(li);
    expect(at(li, lr)).toEqual(['50']);
    expect(treeRootsShown(li, lr, 'nothing matches')).toEqual([]);
    expect(at(li, treeRootsShown(li, lr, 'twin'))).toEqual(['50']);
    const rows = drawn(li, lr, () => true);
    expect(rows.map((r) => loop[r.i].prefab)).toEqual(['Root', 'Bag', 'Twin']);
    expect(new Set(rows.map((r) => r.i)).size).toBe(rows.length);
    // The table still lists all of them.
    expect(tableFilter()(li, sortOrder(li, { key: 'ref', descending: false }), 'All', '').length).toBe(5);
  });

  it('builds position edits with their keys in order', () => {
    expect(Object.keys(setPosition('7', 'y', '1.5'))).toEqual(['kind', 'reference_id', 'container', 'leaf', 'value']);
    expect(setPosition('7', 'y', '1.5')).toEqual({
      kind: 'SetThingNestedText',
      reference_id: '7',
      container: 'WorldPosition',
      leaf: 'y',
      value: '1.5',
    });
  });
});

describe('the table columns over a list of things', () => {
  it('are the same for the same list, so its measured widths are kept between visits', () => {
    const list = [thing('1'), thing('2')];
    expect(thingColumns(list)).toBe(thingColumns(list));
    expect(thingColumns([...list])).not.toBe(thingColumns(list));
  });

  it("give each position's texts, and a position's length as formatPosition writes it", () => {
    const positions = [null, { x: 0, y: -0.04, z: 9.96 }, [-1234.56, 99.95, 0.05], { x: '12.5', y: '-7', z: '1e3' }];
    const list = positions.map((p, i) => thing(String(10 + i), { position: p, prefab: `P${i}`, quantity: i ? '3' : '' }));
    const cols = Object.fromEntries(thingColumns(list).map((c) => [c.key, c]));
    expect(list.map((_, i) => cols.ref.text(i))).toEqual(['10', '11', '12', '13']);
    expect(cols.prefab.text(2)).toBe('P2');
    expect(cols.qty.text(0)).toBe('');
    list.forEach((t, i) => {
      const text = formatPosition(t.position);
      expect(cols.position.text(i)).toBe(text);
      expect(cols.position.length(i)).toBe(t.position === null ? -1 : text.length);
    });
  });
});
