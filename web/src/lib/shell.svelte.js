// State and operations of the application shell: what has been fetched from
// the native side, and when it is fetched.

import { tick } from 'svelte';
import { invoke, invokeCompact, errorText } from './bridge.js';
import {
  pendingEdits,
  applyPendingEdits,
  clearEdits,
  pendingCount,
  setLoadedSave,
  editsSave,
} from './stores.svelte.js';
import { discardQuestion } from './edits.js';
import { checkUpdate, installAndRestart, RESTART_HINT_MS } from './update.js';

export const TABS = [
  { id: 'overview', label: 'Overview' },
  { id: 'terrain', label: 'Ores' },
  { id: 'batteries', label: 'Batteries' },
  { id: 'ingots', label: 'Ingots' },
  { id: 'players', label: 'Players' },
  { id: 'chips', label: 'Chips' },
  { id: 'atmospheres', label: 'Atmospheres' },
  { id: 'things', label: 'Things' },
  { id: 'recipes', label: 'Recipes' },
  { id: 'buildlist', label: 'Build list' },
];

export const RECIPE_TABS = ['ingots', 'recipes', 'buildlist'];
const DETAIL_TABS = ['players', 'chips', 'atmospheres', 'things'];
export const RESULT_NOTICE_MS = 6000;

export const isRecipeTab = (id) => RECIPE_TABS.includes(id);

function warn(label, err) {
  console.warn(label, err);
}

export class Shell {
  // Fetched data is replaced whole and never changed in place; raw state keeps
  // large answers (heightmaps, vein lists) out of deep reactive proxies.
  settingsOpen = $state(false);
  appVersion = $state('');
  updateState = $state('idle');
  pendingUpdate = $state(null);
  updateError = $state(null);
  // Set when an install's restart returned without ending the process.
  restartNeeded = $state(false);
  discovery = $state(null);
  selectedSave = $state(null);
  summary = $state(null);
  // Read-only data as it came: plain values, not deep proxies; the detail holds every
  // thing of the save and the recipes are walked on every keystroke.
  snapshot = $state.raw(null);
  overlay = $state.raw(null);
  simulated = $state.raw(null);
  batteryData = $state.raw(null);
  detail = $state.raw(null);
  recipes = $state.raw(null);
  currentTab = $state('overview');
  saveLoading = $state(false);
  snapshotLoading = $state(false);
  overlayLoading = $state(false);
  simulating = $state(false);
  batteryLoading = $state(false);
  detailLoading = $state(false);
  recipesLoading = $state(false);
  errorText = $state(null);
  recipeError = $state(null);
  // Why the save's vein overlay could not be loaded, for the Restore Ores panel; null
  // while it loads, once it is in, and before any try.
  overlayError = $state(null);

  // Each pick of a save starts a new generation; an answer that arrives for
  // an older one belongs to another save and is dropped.
  #generation = 0;
  // A world reload on the native side empties its terrain cache, which the
  // overlay's surface flags and the vein prediction need; the snapshot we
  // keep for drawing must then be fetched again before those two.
  #snapshotStale = false;
  #resultTimer = null;

  constructor({ ask = (q) => globalThis.confirm(q), setTimer = globalThis.setTimeout.bind(globalThis), clearTimer = globalThis.clearTimeout.bind(globalThis) } = {}) {
    this.ask = ask;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
  }

  get loaded() {
    return this.summary !== null;
  }

  tabDisabled(id) {
    if (isRecipeTab(id)) return false;
    if (!this.loaded) return true;
    if (id === 'terrain') return this.summary.has_terrain !== true;
    return false;
  }

  tabBusy(id) {
    switch (id) {
      case 'terrain':
        return this.snapshotLoading || this.overlayLoading || this.simulating;
      case 'batteries':
        return this.batteryLoading;
      case 'players':
      case 'chips':
      case 'atmospheres':
      case 'things':
        return this.detailLoading;
      case 'ingots':
      case 'recipes':
      case 'buildlist':
        return this.recipesLoading;
      default:
        return false;
    }
  }

  async start() {
    try {
      this.discovery = await invoke('cmd_discover_saves', {});
      this.fetchRecipes();
    } catch (err) {
      this.errorText = `discovery failed: ${errorText(err)}`;
    }
    try {
      const v = await invoke('plugin:app|version', {});
      this.appVersion = typeof v === 'string' ? v : '';
    } catch {
      this.appVersion = '';
    }
    this.checkForUpdates(false);
  }

  /** A check of the update feed; `manual` when the user asked for it. */
  async checkForUpdates(manual) {
    if (this.updateState === 'checking' || this.updateState === 'downloading') return;
    this.updateState = 'checking';
    this.updateError = null;
    if (manual) this.pendingUpdate = null;
    const { update, error, noFeed } = await checkUpdate();
    if (noFeed) {
      this.updateState = 'nofeed';
    } else if (error !== null) {
      this.updateState = 'error';
      this.updateError = error;
    } else if (update) {
      this.pendingUpdate = update;
      this.updateState = 'available';
    } else {
      this.updateState = manual ? 'uptodate' : 'idle';
    }
  }

  /** The install button: download, verify, install, restart. */
  async installUpdate() {
    if (!this.pendingUpdate || this.updateState === 'downloading') return;
    this.updateState = 'downloading';
    this.updateError = null;
    try {
      await installAndRestart(this.pendingUpdate);
    } catch (err) {
      this.updateState = 'error';
      this.updateError = errorText(err);
      return;
    }
    // Still here: the restart returned without ending this process.
    this.setTimer(() => {
      if (this.updateState === 'downloading') this.restartNeeded = true;
    }, RESTART_HINT_MS);
  }

  async loadSave(folder) {
    if (this.saveLoading || pendingEdits.saving) return;
    const owner = editsSave();
    if (pendingCount() > 0 && owner !== folder.primary_save) {
      if (!this.ask(discardQuestion(pendingCount()))) return;
      clearEdits();
    }
    const gen = ++this.#generation;
    this.selectedSave = folder;
    this.summary = null;
    setLoadedSave(null);
    this.snapshot = null;
    this.#snapshotStale = false;
    this.overlay = null;
    this.overlayError = null;
    this.simulated = null;
    this.batteryData = null;
    this.detail = null;
    // Fetches still running belong to the previous save; their answers are
    // dropped, so their flags must not hold back this save's fetches.
    this.snapshotLoading = false;
    this.overlayLoading = false;
    this.simulating = false;
    this.batteryLoading = false;
    this.detailLoading = false;
    if (!isRecipeTab(this.currentTab)) this.currentTab = 'overview';
    this.errorText = null;
    this.saveLoading = true;
    try {
      const summary = await invoke('cmd_load_world', { savePath: folder.primary_save });
      if (gen === this.#generation) {
        this.summary = summary;
        setLoadedSave(summary.save_path);
      }
    } catch (err) {
      if (gen === this.#generation) this.errorText = errorText(err);
    } finally {
      if (gen === this.#generation) this.saveLoading = false;
    }
  }

  async selectTab(id) {
    if (this.tabDisabled(id)) return;
    this.currentTab = id;
    if (id === 'terrain') await this.fetchOresData();
    else if (id === 'batteries') {
      await this.#fetchSnapshotForBatteries();
      await this.fetchBatteryData();
    } else if (DETAIL_TABS.includes(id)) await this.fetchDetail();
    else if (isRecipeTab(id)) await this.fetchRecipes();
  }

  async #fetchSnapshotForBatteries() {
    if (this.snapshot || !this.summary || this.summary.has_terrain !== true || this.snapshotLoading) return;
    const gen = this.#generation;
    this.snapshotLoading = true;
    try {
      const snap = await invoke('cmd_get_terrain_snapshot', {});
      if (gen === this.#generation) {
        this.snapshot = snap;
        this.#snapshotStale = false;
      }
    } catch (err) {
      if (gen === this.#generation) warn('terrain load failed:', err);
    } finally {
      if (gen === this.#generation) this.snapshotLoading = false;
    }
  }

  async fetchOresData({ refresh = false } = {}) {
    const gen = this.#generation;
    if (this.snapshotLoading) return;
    if (!this.snapshot || this.#snapshotStale) {
      this.errorText = null;
      this.snapshotLoading = true;
      let snap;
      try {
        snap = await invoke('cmd_get_terrain_snapshot', {});
      } catch (err) {
        if (gen === this.#generation) {
          this.errorText = errorText(err);
          this.snapshotLoading = false;
        }
        return;
      }
      if (gen !== this.#generation) return;
      this.snapshot = snap;
      this.#snapshotStale = false;
      this.snapshotLoading = false;
    }
    // The overlay and the predicted veins are asked for one right after the other: the
    // native side answers them in that order, and runs the prediction while the page
    // sets up the map and reads the overlay. The veins are handed on only after the
    // overlay, whichever answer comes first.
    const overlay = !this.overlay && !this.overlayLoading ? this.#fetchOverlay(gen, refresh) : null;
    const veins = !this.simulated && !this.simulating ? this.#fetchSimulated(gen, overlay) : null;
    await overlay;
    await veins;
  }

  // Both send their command before their first await, so that the requests leave in
  // the order these are called.
  async #fetchOverlay(gen, refresh) {
    this.overlayLoading = true;
    this.overlayError = null;
    try {
      const ov = await invoke('cmd_get_world_overlay', {});
      if (gen !== this.#generation) return;
      this.overlay = ov;
    } catch (err) {
      if (gen !== this.#generation) return;
      warn(refresh ? 'overlay refresh failed:' : 'overlay load failed:', err);
      this.overlayError = errorText(err);
    } finally {
      if (gen === this.#generation) this.overlayLoading = false;
    }
  }

  // `overlayFetched` is the overlay's fetch when it runs beside this one. The Ores view
  // must see the overlay alone before the veins, also when both answers land in one
  // task: it starts with the ores of the save's own veins hidden and those known only
  // from the prediction shown, and it tells them apart by which came first.
  async #fetchSimulated(gen, overlayFetched) {
    this.simulating = true;
    try {
      // The page's builder of the compact form indexes the veins by the map's cells.
      const sim = await invokeCompact('cmd_get_simulated_veins', {}, { worldSize: this.snapshot?.world_size });
      if (overlayFetched) {
        await overlayFetched;
        await tick();
      }
      if (gen !== this.#generation) return;
      this.simulated = sim;
    } catch (err) {
      if (gen !== this.#generation) return;
      warn('simulated veins load failed:', err);
    } finally {
      if (gen === this.#generation) this.simulating = false;
    }
  }

  async fetchBatteryData() {
    if (this.batteryData || this.batteryLoading || !this.summary) return;
    const gen = this.#generation;
    this.batteryLoading = true;
    try {
      const data = await invoke('cmd_get_battery_overlay', {});
      if (gen === this.#generation) this.batteryData = data;
    } catch (err) {
      if (gen === this.#generation) {
        warn('battery overlay failed:', err);
        this.errorText = errorText(err);
      }
    } finally {
      if (gen === this.#generation) this.batteryLoading = false;
    }
  }

  async fetchDetail() {
    if (this.detail || this.detailLoading || !this.summary) return;
    const gen = this.#generation;
    this.detailLoading = true;
    try {
      const detail = await invoke('cmd_load_world_detail', { savePath: this.summary.save_path });
      if (gen === this.#generation) this.detail = detail;
    } catch (err) {
      if (gen === this.#generation) {
        warn('world detail load failed:', err);
        this.errorText = errorText(err);
      }
    } finally {
      if (gen === this.#generation) this.detailLoading = false;
    }
  }

  async fetchRecipes() {
    if (this.recipes || this.recipesLoading) return;
    this.recipesLoading = true;
    let root = null;
    if (this.summary && this.summary.install_root) root = this.summary.install_root;
    else if (this.discovery && this.discovery.installs && this.discovery.installs.length) {
      root = this.discovery.installs[0].root;
    }
    try {
      this.recipes = await invoke('cmd_load_recipes', { installRoot: root });
    } catch (err) {
      warn('recipe load failed:', err);
      this.recipeError = errorText(err);
    } finally {
      this.recipesLoading = false;
    }
  }

  async refreshAfterSave() {
    if (!this.summary) return;
    const gen = this.#generation;
    try {
      const summary = await invoke('cmd_load_world', { savePath: this.summary.save_path });
      if (gen !== this.#generation) return;
      this.summary = summary;
      setLoadedSave(summary.save_path);
    } catch (err) {
      if (gen !== this.#generation) return;
      warn('summary reload failed:', err);
    }
    // The save just left a backup beside it: the sidebar's counts are read again.
    await this.#rediscover();
    if (gen !== this.#generation) return;
    this.detail = null;
    this.overlay = null;
    this.simulated = null;
    this.batteryData = null;
    if (this.snapshot) this.#snapshotStale = true;
    const tab = this.currentTab;
    if (DETAIL_TABS.includes(tab)) await this.fetchDetail();
    else if (tab === 'terrain') await this.fetchOresData({ refresh: true });
    else if (tab === 'batteries') await this.fetchBatteryData();
  }

  async #rediscover() {
    let discovery;
    try {
      discovery = await invoke('cmd_discover_saves', {});
    } catch (err) {
      warn('discovery refresh failed:', err);
      return;
    }
    this.discovery = discovery;
    // The picked folder stays picked, as its entry in the new lists.
    const picked = this.selectedSave;
    if (picked === null) return;
    const same = discovery.saves.find((s) => s.primary_save === picked.primary_save);
    if (same) this.selectedSave = same;
  }

  async saveEdits() {
    const report = await applyPendingEdits();
    if (report === undefined) return;
    await this.refreshAfterSave();
    if (this.#resultTimer !== null) this.clearTimer(this.#resultTimer);
    this.#resultTimer = this.setTimer(() => {
      this.#resultTimer = null;
      pendingEdits.lastResult = null;
    }, RESULT_NOTICE_MS);
  }

  discardEdits() {
    const n = pendingCount();
    if (n === 0) return;
    if (n > 1 && !this.ask(discardQuestion(n))) return;
    clearEdits();
  }

  clearResult() {
    pendingEdits.lastResult = null;
  }

  clearError() {
    pendingEdits.lastError = null;
  }
}
