// The map commands: the terrain snapshot (which caches the world's pristine terrain), the
// save's own ore veins, the predicted veins, and the battery map. Each gives its record
// or the error text the page shows; the lock is released before the dispatcher writes
// the record as JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "map_records.h"
#include "ore_catalog.h"
#include "result.h"

namespace velmora {

inline constexpr std::string_view kNoWorldCallLoadFirst = "no world loaded — call cmd_load_world first";
inline constexpr std::string_view kWorldUnloadedMidCall = "world unloaded mid-call";
inline constexpr std::string_view kNoInstallForWorld = "no Stationeers install discovered for this world";
inline constexpr std::string_view kTerrainMapNotLoaded =
    "terrain map not loaded — open the terrain map first so the master cluster is available";
inline constexpr std::string_view kNoInstallForSimulation =
    "no Stationeers install discovered — simulation needs mineables.xml";

// The world size the snapshot always builds the master cluster with, and its cell edge.
inline constexpr std::uint32_t kSnapshotWorldSize = 4096;
inline constexpr std::uint32_t kSnapshotCellMeters = 8;

stationeers::Result<TerrainSnapshot, std::string> cmd_get_terrain_snapshot(AppState& state);
stationeers::Result<WorldOverlayDto, std::string> cmd_get_world_overlay(AppState& state);
// Asked for the compact form, the record carries the prediction's patterns instead of its
// JSON text (or the text all the same, when the compact form cannot carry the prediction).
stationeers::Result<SimulatedVeinsDto, std::string> cmd_get_simulated_veins(AppState& state,
                                                                             AnswerForm form = AnswerForm::Json);
stationeers::Result<BatteryOverlayDto, std::string> cmd_get_battery_overlay(AppState& state);

// The world's ore catalog, filled once per loaded world: the installation's mineables.xml
// over the built-in definitions, or the built-in ones alone (with a warning when the
// installation's file cannot be read). Call with the state lock held.
const stationeers::OreCatalogMap& ensure_ore_catalog(const Environment& env, LoadedWorld& world,
                                                     const std::optional<std::filesystem::path>& streaming_assets);

}  // namespace velmora
