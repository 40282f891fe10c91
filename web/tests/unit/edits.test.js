import { describe, it, expect } from 'vitest';
import { editKey, editTab, matchesField, discardQuestion } from '../../src/lib/edits.js';

const thing = (child, id = 7) => ({ kind: 'SetThingText', reference_id: id, child, value: 'v' });

describe('editKey', () => {
  it.each([
    [thing('CustomName'), 'T:7/CustomName'],
    [{ kind: 'SetThingNestedText', reference_id: 7, container: 'WorldPosition', leaf: 'x', value: '1' }, 'T:7/WorldPosition/x'],
    [{ kind: 'SetAtmosphereText', reference_id: 3, child: 'Oxygen', value: '1' }, 'A:3/Oxygen'],
    [{ kind: 'SetWorldTime', date_time_ticks: 5, days_past: null }, 'W:DateTime'],
    [{ kind: 'SetWorldTime', date_time_ticks: 0, days_past: null }, 'W:DateTime'],
    [{ kind: 'SetWorldTime', date_time_ticks: null, days_past: 0 }, 'W:DaysPast'],
    [{ kind: 'SetWorldTime', date_time_ticks: null, days_past: null }, 'W:Empty'],
    [
      { kind: 'RestoreOresInBox', x_min: -10, x_max: 10, y_min: -2147483648, y_max: 2147483647, z_min: 0, z_max: 5, allowed_ores: null },
      'R:-10,10,-2147483648,2147483647,0,5',
    ],
  ])('%j -> %s', (edit, key) => {
    expect(editKey(edit)).toBe(key);
  });
});

describe('editTab', () => {
  it.each([
    [{ kind: 'SetWorldTime', date_time_ticks: 1, days_past: null }, 'overview'],
    [{ kind: 'RestoreOresInBox' }, 'terrain'],
    [{ kind: 'SetAtmosphereText', reference_id: 1, child: 'Volume' }, 'atmospheres'],
    [thing('HealthCurrent'), 'players'],
    [thing('DaysLived'), 'players'],
    [thing('SourceCode'), 'chips'],
    [thing('CustomName'), 'things'],
    [thing('Quantity'), 'things'],
    [{ kind: 'SetThingNestedText', reference_id: 1, container: 'WorldPosition', leaf: 'y' }, 'things'],
  ])('%j -> %s', (edit, tab) => {
    expect(editTab(edit)).toBe(tab);
  });
});

describe('matchesField', () => {
  it('matches only the same kind and every named field', () => {
    const nested = { kind: 'SetThingNestedText', reference_id: 7, container: 'WorldPosition', leaf: 'x', value: '1' };
    expect(matchesField(thing('CustomName'), { kind: 'thing', reference_id: 7, child: 'CustomName' })).toBe(true);
    expect(matchesField(thing('CustomName'), { kind: 'thing', reference_id: 8, child: 'CustomName' })).toBe(false);
    expect(matchesField(thing('CustomName'), { kind: 'atmosphere', reference_id: 7, child: 'CustomName' })).toBe(false);
    expect(matchesField(nested, { kind: 'thingNested', reference_id: 7, container: 'WorldPosition', leaf: 'x' })).toBe(true);
    expect(matchesField(nested, { kind: 'thingNested', reference_id: 7, container: 'WorldPosition', leaf: 'y' })).toBe(false);
    expect(matchesField(nested, { kind: 'thing', reference_id: 7, child: 'WorldPosition' })).toBe(false);
  });

  it('words the discard question by count', () => {
    expect(discardQuestion(1)).toBe('Discard 1 pending edit?');
    expect(discardQuestion(2)).toBe('Discard 2 pending edits?');
  });
});
