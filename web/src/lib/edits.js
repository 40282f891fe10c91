// Pure helpers over Edit objects: identity, tab ownership and field matching.

export const vitalFields = [
  'Hydration',
  'Nutrition',
  'Mood',
  'Hygiene',
  'Oxygenation',
  'FoodQuality',
  'HealthCurrent',
  'State',
  'Currency',
  'DaysLived',
];

/** Two edits with the same key target the same field and replace each other. */
export function editKey(edit) {
  switch (edit.kind) {
    case 'SetThingText':
      return `T:${edit.reference_id}/${edit.child}`;
    case 'SetThingNestedText':
      return `T:${edit.reference_id}/${edit.container}/${edit.leaf}`;
    case 'SetAtmosphereText':
      return `A:${edit.reference_id}/${edit.child}`;
    case 'SetWorldTime':
      if (edit.date_time_ticks !== null && edit.date_time_ticks !== undefined) return 'W:DateTime';
      if (edit.days_past !== null && edit.days_past !== undefined) return 'W:DaysPast';
      return 'W:Empty';
    case 'RestoreOresInBox':
      return `R:${[edit.x_min, edit.x_max, edit.y_min, edit.y_max, edit.z_min, edit.z_max].join(',')}`;
    default:
      return `?:${edit.kind}`;
  }
}

/** The tab whose badge counts this edit; decided by the field name alone. */
export function editTab(edit) {
  switch (edit.kind) {
    case 'SetWorldTime':
      return 'overview';
    case 'RestoreOresInBox':
      return 'terrain';
    case 'SetAtmosphereText':
      return 'atmospheres';
    case 'SetThingText':
      if (vitalFields.includes(edit.child)) return 'players';
      if (edit.child === 'SourceCode') return 'chips';
      return 'things';
    case 'SetThingNestedText':
      return 'things';
    default:
      return null;
  }
}

export function matchesField(edit, ref) {
  switch (ref.kind) {
    case 'thing':
      return (
        edit.kind === 'SetThingText' &&
        edit.reference_id === ref.reference_id &&
        edit.child === ref.child
      );
    case 'thingNested':
      return (
        edit.kind === 'SetThingNestedText' &&
        edit.reference_id === ref.reference_id &&
        edit.container === ref.container &&
        edit.leaf === ref.leaf
      );
    case 'atmosphere':
      return (
        edit.kind === 'SetAtmosphereText' &&
        edit.reference_id === ref.reference_id &&
        edit.child === ref.child
      );
    default:
      return false;
  }
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

export function discardQuestion(n) {
  return `Discard ${plural(n, 'pending edit')}?`;
}

/** The field reference of a thing's child element, and the edit that sets its text. */
export const thingField = (referenceId, child) => ({ kind: 'thing', reference_id: referenceId, child });

export function setThingText(referenceId, child, value) {
  return { kind: 'SetThingText', reference_id: referenceId, child, value };
}
