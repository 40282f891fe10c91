// Chips view logic: which chip is selected, how a chip is named and counted.

/**
 * The chip the detail shows: the selected one while it is in the list, else the
 * first chip; none for an empty list.
 */
export function effectiveChip(chips, selectedId) {
  if (chips.length === 0) return null;
  if (selectedId !== null && selectedId !== undefined) {
    const hit = chips.find((c) => c.reference_id === selectedId);
    if (hit) return hit;
  }
  return chips[0];
}

/** The name a chip is listed by: its (pending) name, else "Chip #{ref}". */
export function chipTitle(name, referenceId) {
  return name !== '' ? name : `Chip #${referenceId}`;
}

/** "{prefab} · {n} line{s}". */
export function chipLines(chip) {
  const n = chip.line_count;
  return `${chip.prefab} · ${n} line${n === 1 ? '' : 's'}`;
}
