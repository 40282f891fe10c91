// Page-wide stores: the pending edit list with its save flow, and the
// settings kept in local storage.

import { invoke, errorText, reportEdits } from './bridge.js';
import { editKey, editTab, matchesField } from './edits.js';
import { lastPathPart } from './format.js';

export const SETTINGS_KEY = 'velmora.settings.v1';
export const defaultSettings = Object.freeze({ experimentalRestoreOres: false });

export const pendingEdits = $state({
  edits: [],
  saving: false,
  lastResult: null,
  lastError: null,
});

// Edits name things by reference id and terrain by box, which only mean
// something in the save they were made on; remember which one that was.
const owner = $state({ loadedSave: null, editsSave: null });

// The window asks before a close drops pending edits: it hears of each change at once,
// in step with the commands (a $effect would tell it only after the save's command left).
function reportChange() {
  reportEdits(pendingEdits.edits.length, pendingEdits.saving);
}

/** Tells the store which save is loaded now (its path), or null. */
export function setLoadedSave(path) {
  owner.loadedSave = path ?? null;
}

/** The path of the save loaded now, or null. */
export function loadedSave() {
  return owner.loadedSave;
}

/** The save the pending edits were made on, or null when none are pending. */
export function editsSave() {
  return pendingEdits.edits.length ? owner.editsSave : null;
}

export function queueEdit(edit) {
  const key = editKey(edit);
  const list = pendingEdits.edits;
  const at = list.findIndex((e) => editKey(e) === key);
  if (list.length === 0) owner.editsSave = owner.loadedSave;
  const next = list.slice();
  if (at >= 0) next[at] = edit;
  else next.push(edit);
  pendingEdits.edits = next;
  reportChange();
  return next.length;
}

/**
 * Takes back the pending edit of a field (a FieldRef), if it has one: a field whose
 * text stands for no value must not leave an older value to be saved unseen.
 */
export function withdrawEdit(ref) {
  const list = pendingEdits.edits;
  const next = list.filter((e) => !matchesField(e, ref));
  if (next.length === list.length) return list.length;
  pendingEdits.edits = next;
  if (next.length === 0) owner.editsSave = null;
  reportChange();
  return next.length;
}

export function clearEdits() {
  pendingEdits.edits = [];
  owner.editsSave = null;
  reportChange();
}

export function pendingValue(ref, fallback) {
  const list = pendingEdits.edits;
  for (let i = list.length - 1; i >= 0; i--) {
    if (matchesField(list[i], ref)) return list[i].value;
  }
  return fallback;
}

export function isDirty(ref) {
  return pendingEdits.edits.some((e) => matchesField(e, ref));
}

export function pendingCountForTab(tab) {
  let n = 0;
  for (const e of pendingEdits.edits) if (editTab(e) === tab) n++;
  return n;
}

export function pendingCount() {
  return pendingEdits.edits.length;
}

/** Sends the whole list in one cmd_apply_edits; answers the report, or nothing. */
export async function applyPendingEdits() {
  const sent = pendingEdits.edits;
  if (sent.length === 0) return undefined;
  if (owner.editsSave !== owner.loadedSave) {
    pendingEdits.lastError =
      `Save refused: the pending edits were made on ${lastPathPart(owner.editsSave) || 'another save'}, ` +
      'which is not the loaded save.';
    return undefined;
  }
  pendingEdits.saving = true;
  pendingEdits.lastError = null;
  reportChange();
  try {
    const report = await invoke('cmd_apply_edits', { edits: $state.snapshot(sent) });
    pendingEdits.lastResult = report;
    // Edits queued while the call ran were not part of it; keep them.
    const rest = pendingEdits.edits.filter((e) => !sent.includes(e));
    pendingEdits.edits = rest;
    if (rest.length === 0) owner.editsSave = null;
    reportChange();
    return report;
  } catch (err) {
    pendingEdits.lastError = errorText(err);
    return undefined;
  } finally {
    pendingEdits.saving = false;
    reportChange();
  }
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Reads the settings; anything missing or unreadable gives the defaults. */
export function readSettings(store = storage()) {
  const settings = { ...defaultSettings };
  try {
    const text = store ? store.getItem(SETTINGS_KEY) : null;
    if (!text) return settings;
    const parsed = JSON.parse(text);
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return settings;
    return Object.assign(settings, parsed);
  } catch {
    return { ...defaultSettings };
  }
}

export function writeSettings(record, store = storage()) {
  try {
    store.setItem(SETTINGS_KEY, JSON.stringify($state.snapshot(record)));
  } catch {
    // Storage full or unavailable: the record in memory keeps the value.
  }
}

let settingsRecord = null;

/** The page's reactive settings record, read from storage on first use. */
export function loadSettings() {
  if (!settingsRecord) settingsRecord = makeSettings(readSettings());
  return settingsRecord;
}

function makeSettings(initial) {
  const record = $state(initial);
  return record;
}
