// The world and save commands: discovery, loading a world, a save's metadata and detail,
// and the recipes of an installation. Each gives its record or the error text the page
// shows; writing the record is the dispatcher's job.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "recipes.h"
#include "records.h"
#include "result.h"
#include "world_detail_json.h"
#include "world_meta.h"

namespace velmora {

inline constexpr std::string_view kNoInstallForRecipes =
    "no Stationeers install found — load a save or install the game";

// The answer to loading a save of the older folder form; {} is the save folder's name.
inline constexpr std::string_view kFolderFormSave =
    "{} is a save in the folder form of older game versions (world.xml, world.bin), which Velmora cannot open.";

stationeers::DiscoveryResult cmd_discover_saves(AppState& state);

stationeers::Result<LoadedWorldSummary, std::string> cmd_load_world(AppState& state, const std::string& save_path);

stationeers::Result<stationeers::WorldMeta, std::string> cmd_read_world_meta(AppState& state,
                                                                             const std::string& save_path);

// The detail view's JSON text.
stationeers::Result<std::string, std::string> cmd_load_world_detail(AppState& state, const std::string& save_path);

stationeers::Result<std::vector<stationeers::Recipe>, std::string> cmd_load_recipes(
    AppState& state, const std::optional<std::string>& install_root);

// The installation a world is opened with: the first whose Worlds folder has the world's
// folder, else the first one; nothing when there are none.
const stationeers::StationeersInstall* choose_install(const std::vector<stationeers::StationeersInstall>& installs,
                                                     const std::string& world_name);

}  // namespace velmora
