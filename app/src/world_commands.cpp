/*
 * Carries out the commands that discover saves, load a world, read parts of a save and load
 * recipes. Loading a world reads the save, matches it to an install, builds a summary for the
 * answer and stores the world in the shared state, where the recipe command later finds its
 * install. Reading the metadata or the detail uses only the given path and leaves the state alone.
 * Failures come back as message strings.
 */
#include "world_commands.h"

#include <limits>
#include <utility>

#include "text.h"
#include "world_paths.h"

namespace velmora {

namespace fs = std::filesystem;
using stationeers::Err;

namespace {

// Holds a count at the largest 32-bit signed value instead of letting it wrap: 3000000000 becomes
// 2147483647.
std::int32_t count_as_i32(std::uint64_t n) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(n > max ? max : n);
}

}  // namespace

stationeers::DiscoveryResult cmd_discover_saves(AppState& state) { return discover(state.env()); }

// Returns the first install that has a folder for this world, or the first install of all when
// none has or the name is not plain. Null means the list is empty. The pointer is into `installs`,
// which must outlive its use.
const stationeers::StationeersInstall* choose_install(const std::vector<stationeers::StationeersInstall>& installs,
                                                     const std::string& world_name) {
    if (installs.empty()) return nullptr;
    for (const auto& inst : installs) {
        const auto folder = world_folder(inst.streaming_assets, world_name);
        if (folder && is_existing_dir(*folder)) return &inst;
    }
    return &installs.front();
}

// Only unreadable metadata makes this fail, and it does so before the state is touched, so the
// previously loaded world stays.
stationeers::Result<LoadedWorldSummary, std::string> cmd_load_world(AppState& state, const std::string& save_path) {
    const fs::path save(save_path);
    auto meta = stationeers::WorldMeta::from_save_archive(save);
    if (!meta) {
        // The folder form has no archive to open; saying so beats "No such file or directory".
        if (meta.error().kind == stationeers::WorldMetaError::Kind::Open) {
            if (auto name = folder_form_save_name(save)) return Err{stationeers::fill(kFolderFormSave, {*name})};
        }
        return Err{meta.error().message()};
    }

    // Kept in a local because `install` points into it until the world has been filled below.
    const auto installs = discover_installs(state.env());
    const auto* install = choose_install(installs, meta->world_name);

    LoadedWorldSummary summary;
    if (install) {
        summary.install_root = install->root;
        const auto folder = world_folder(install->streaming_assets, meta->world_name);
        // An install taken only as the fallback has no folder for this world, so this comes out
        // false.
        summary.has_terrain = folder && is_existing_dir(*folder / "Terrain");
    }

    // The summary does without world.xml when it cannot be read; the commands that
    // need the overlay read it again and report the failure then.
    auto overlay = stationeers::WorldOverlay::from_save_archive(save);
    if (overlay) {
        const auto& o = *overlay;
        summary.difficulty = o.difficulty;
        summary.world_setting = o.world_setting;
        summary.start_condition = o.start_condition;
        summary.start_location = o.start_location;
        summary.human_count = count_as_i32(o.players.size());
        summary.chip_count = count_as_i32(o.chip_count);
        summary.thing_type_counts = o.thing_type_counts;
    }
    // Comes after the overlay has been copied, since the difficulty is from there; without an
    // overlay it is empty and the yield is 1.
    summary.mining_yield = mining_yield_for(summary.difficulty);
    summary.save_path = save_path;
    // Copied, because the original is moved into the world below.
    summary.meta = *meta;

    LoadedWorld world;
    world.save_path = save_path;
    world.meta = std::move(meta).value();
    if (install) {
        world.install_root = install->root;
        world.streaming_assets = install->streaming_assets;
    }
    if (overlay) world.overlay = std::move(overlay).value();

    {
        // The world is built in full before the lock is taken, so reading the save does not hold
        // up others that need the state.
        auto guard = state.lock_unpoisoned();
        // The previous world and its caches go here, whole.
        guard.world() = std::move(world);
    }
    return summary;
}

stationeers::Result<stationeers::WorldMeta, std::string> cmd_read_world_meta(AppState&, const std::string& save_path) {
    auto meta = stationeers::WorldMeta::from_save_archive(fs::path(save_path));
    if (!meta) return Err{meta.error().message()};
    return std::move(meta).value();
}

stationeers::Result<std::string, std::string> cmd_load_world_detail(AppState&, const std::string& save_path) {
    auto detail = stationeers::world_detail_json_from_save_archive(fs::path(save_path));
    if (!detail) return Err{detail.error().message()};
    return std::move(detail).value();
}

// Tries the install the caller named, then the loaded world's root and its streaming assets, then
// the first install discovered. The first one that resolves decides: the result of load_all is
// returned as it is, and later candidates are not tried.
stationeers::Result<std::vector<stationeers::Recipe>, std::string> cmd_load_recipes(
    AppState& state, const std::optional<std::string>& install_root) {
    std::vector<fs::path> candidates;
    // An empty string counts as no install given.
    if (install_root && !install_root->empty()) candidates.emplace_back(*install_root);
    {
        // A poisoned lock only means the world cannot be trusted; the recipes do not need it.
        auto guard = state.lock();
        // The paths are copied out under the lock, and discovery runs after it is released.
        if (!guard.poisoned() && guard.world()) {
            const auto& world = *guard.world();
            if (world.install_root) candidates.push_back(*world.install_root);
            if (world.streaming_assets) candidates.push_back(*world.streaming_assets);
        }
    }
    const auto installs = discover_installs(state.env());
    if (!installs.empty()) candidates.push_back(installs.front().root);

    for (const auto& c : candidates) {
        if (auto root = stationeers::resolve_install_root(c)) return stationeers::load_all(*root);
    }
    return Err{std::string(kNoInstallForRecipes)};
}

}  // namespace velmora
