/*
 * Answers the page's map requests from the loaded world: the terrain height map, the save's own
 * veins, the predicted veins and the batteries. Costly inputs are loaded on first use and kept in
 * the loaded world, so a later call finds what an earlier one stored. The predicted veins need the
 * master cluster, which the terrain snapshot loads, so the snapshot has to come first. The lock is
 * held throughout, except in the world overlay command, which reads the save unlocked and then
 * looks for the world again.
 */
#include "map_commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "battery_catalog.h"
#include "compact_veins.h"
#include "heightmap.h"
#include "master_cluster.h"
#include "mineables.h"
#include "regions.h"
#include "terrain_archive.h"
#include "text.h"
#include "vein_simulator.h"
#include "world_data.h"
#include "world_paths.h"

namespace velmora {

namespace fs = std::filesystem;
using stationeers::Err;
using stationeers::fill;

namespace {

// The battery command answers with this text where the other commands use kNoWorldCallLoadFirst.
constexpr std::string_view kNoWorldForBatteries = "no world loaded";

// The simulator shares ownership of its inputs; here they belong to the loaded world,
// which outlives the run because the lock is held throughout. These pointers own nothing.
template <class T>
std::shared_ptr<const T> borrowed(const T& value) {
    // The aliasing constructor pairs an empty owner with the address of value, so the pointer is
    // not null, yet releasing it deletes nothing. The value must outlive every copy.
    return std::shared_ptr<const T>(std::shared_ptr<const T>{}, &value);
}

using Position = std::array<std::int32_t, 3>;

}  // namespace

// Returns the world's ore catalog, choosing it on the first call: the built-in one without an
// installation, the installed one if it loads, else the built-in one with a warning. The result
// refers into world, so the caller must hold the state lock for as long as it uses it.
const stationeers::OreCatalogMap& ensure_ore_catalog(const Environment& env, LoadedWorld& world,
                                                     const std::optional<fs::path>& streaming_assets) {
    if (!world.ore_catalog) {
        if (!streaming_assets) {
            world.ore_catalog = stationeers::OreCatalog::fallback();
        } else if (auto loaded = stationeers::OreCatalog::load(*streaming_assets)) {
            world.ore_catalog = std::move(loaded).value();
        } else {
            env.log(spdlog::level::warn, fill("falling back to builtin ore catalog ({})", {loaded.error().message()}));
            // The fallback is stored like a loaded catalog, so the failed load is neither retried
            // nor logged again while this world keeps its cache.
            world.ore_catalog = stationeers::OreCatalog::fallback();
        }
    }
    return *world.ore_catalog;
}

// ---------------------------------------------------------------------------------------
// Terrain snapshot

stationeers::Result<TerrainSnapshot, std::string> cmd_get_terrain_snapshot(AppState& state) {
    auto guard = state.lock_unpoisoned();
    auto& world = guard.world();
    if (!world) return Err{std::string(kNoWorldCallLoadFirst)};
    if (!world->streaming_assets) return Err{std::string(kNoInstallForWorld)};

    const std::string& world_name = world->meta.world_name;
    const fs::path terrain_dir = *world->streaming_assets / "Worlds" / fs::path(world_name) / "Terrain";
    // A name that is no plain folder name could point outside the installation; such a
    // world has no terrain folder of its own.
    if (!is_plain_world_name(world_name) || !is_existing_dir(terrain_dir))
        return Err{fill("Terrain folder missing: {}", {stationeers::path_display(terrain_dir)})};

    // Only the cluster is cached; the height map and the region map are built again on every call.
    if (!world->master_cluster) {
        auto cluster = std::make_unique<stationeers::MasterCluster>(terrain_dir, kSnapshotWorldSize);
        auto loaded = cluster->load_all_present();
        // A cluster with a failed chunk is dropped whole, so the next call reads every
        // chunk again.
        if (!loaded) return Err{fill("loading master cluster: {}", {loaded.error().message()})};
        world->master_cluster = std::move(cluster);
    }
    const stationeers::MasterCluster& cluster = *world->master_cluster;

    // Heights come from the installation's terrain and not from the save, so digging in the save
    // does not show in them.
    auto heightmap = stationeers::Heightmap::build(cluster, kSnapshotCellMeters);
    if (!heightmap) return Err{fill("building heightmap: {}", {heightmap.error().message()})};

    TerrainSnapshot snap;
    snap.world_name = world_name;

    // A missing region map does not fail the snapshot. It is logged at info level and
    // deep_miner_regions stays unset.
    auto regions = stationeers::DeepMinerRegionMap::load(*world->streaming_assets, world_name);
    if (regions) {
        DeepMinerRegionsDto d;
        d.pixel_width = regions->pixel_width;
        d.pixel_height = regions->pixel_height;
        // The image bytes are viewed as characters without a copy; base64 lets them travel inside
        // a text answer.
        d.png_base64 = base64_encode(std::string_view(reinterpret_cast<const char*>(regions->png_bytes.data()),
                                                      regions->png_bytes.size()));
        d.regions.reserve(regions->regions.size());
        for (const auto& r : regions->regions) d.regions.push_back({r.id, r.display_name, r.r, r.g, r.b});
        snap.deep_miner_regions = std::move(d);
    } else {
        state.env().log(spdlog::level::info,
                        fill("no deep-miner region map for {}: {}", {world_name, regions.error().message()}));
    }

    HeightmapDto& h = snap.heightmap;
    h.world_origin_x = heightmap->origin_x;
    h.world_origin_z = heightmap->origin_z;
    h.width = heightmap->width;
    h.height = heightmap->height;
    h.cell_meters = heightmap->cell_meters;
    h.heights = std::move(heightmap->heights);
    // The range is taken from h.heights, so the move above has to come first; heightmap->heights
    // no longer holds the data.
    const auto range = height_range(h.heights);
    h.min_y = range[0];
    h.max_y = range[1];

    snap.world_size = cluster.world_size();
    return snap;
}

// ---------------------------------------------------------------------------------------
// The save's own veins

stationeers::Result<WorldOverlayDto, std::string> cmd_get_world_overlay(AppState& state) {
    std::string save_path;
    std::optional<fs::path> streaming_assets;
    {
        auto guard = state.lock_unpoisoned();
        if (!guard.world()) return Err{std::string(kNoWorldCallLoadFirst)};
        // Path and assets are copied so that the two file reads below can run without the lock.
        save_path = guard.world()->save_path;
        streaming_assets = guard.world()->streaming_assets;
    }

    // Both are read anew on every call, so the answer follows the save on disk.
    auto terrain = stationeers::TerrainArchive::from_save_archive(fs::path(save_path));
    if (!terrain) return Err{fill("reading terrain.dat: {}", {terrain.error().message()})};
    auto overlay = stationeers::WorldOverlay::from_save_archive(fs::path(save_path));
    if (!overlay) return Err{fill("reading world.xml: {}", {overlay.error().message()})};

    WorldOverlayDto dto;
    {
        auto guard = state.lock_unpoisoned();
        auto& world = guard.world();
        // The world can be unloaded during the reads, which gets an error of its own, distinct
        // from no world at the start.
        if (!world) return Err{std::string(kWorldUnloadedMidCall)};
        // The catalog lives in the world, so the DTOs that need it are built under this second
        // lock.
        const auto& catalog = ensure_ore_catalog(state.env(), *world, streaming_assets);
        // The pointer is null while the master cluster has not been loaded, so the probe has to be
        // able to work without one.
        const SurfaceProbe surface = SurfaceProbe::of(world->master_cluster.get());

        VeinSummary summary;
        dto.veins.reserve(terrain->veins.size());
        for (const auto& vein : terrain->veins) {
            VeinDto v = save_vein_dto(vein, catalog, surface);
            // The summary reads v before the next statement moves it into the answer.
            summary.add(v.ore_name, v.remaining_blocks, mean_drop_f32(v.min_drop, v.max_drop));
            dto.veins.push_back(std::move(v));
        }
        dto.vein_summary = std::move(summary).finish();
        dto.structures = structure_dtos(overlay->structures);
        dto.players = player_dtos(overlay->players);
    }
    return dto;
}

// ---------------------------------------------------------------------------------------
// Predicted veins

stationeers::Result<SimulatedVeinsDto, std::string> cmd_get_simulated_veins(AppState& state, AnswerForm form) {
    // Taken before the lock, so the reported time includes waiting for another command to finish.
    const auto start = state.env().now_monotonic();

    auto guard = state.lock_unpoisoned();
    auto& world = guard.world();
    if (!world) return Err{std::string(kNoWorldCallLoadFirst)};
    // The cluster is not loaded here; the call is refused until a terrain snapshot has filled it.
    if (!world->master_cluster) return Err{std::string(kTerrainMapNotLoaded)};
    if (!world->streaming_assets) return Err{std::string(kNoInstallForSimulation)};

    if (!world->overlay) {
        auto overlay = stationeers::WorldOverlay::from_save_archive(fs::path(world->save_path));
        if (!overlay) return Err{fill("reading world.xml: {}", {overlay.error().message()})};
        world->overlay = std::move(overlay).value();
    }
    // A save without a seed is simulated with seed 0.
    const std::int32_t seed = world->overlay->world_seed.value_or(0);

    if (!world->mineables) {
        auto mineables = stationeers::MineablesData::load(*world->streaming_assets, world->meta.world_name);
        // Unlike the ore catalog there is no built-in substitute, so a failed load ends the call.
        if (!mineables)
            return Err{fill("loading mineables.xml + {}.xml: {}", {world->meta.world_name, mineables.error().message()})};
        world->mineables = std::move(mineables).value();
    }

    if (!world->terrain) {
        auto terrain = stationeers::TerrainArchive::from_save_archive(fs::path(world->save_path));
        if (!terrain) return Err{fill("reading terrain.dat: {}", {terrain.error().message()})};
        world->terrain = std::move(terrain).value();
    }

    // The simulation runs once for each set of caches. An apply clears the overlay, the terrain
    // and this result together, so the next call simulates with the seed of the rewritten save.
    if (!world->simulated_veins) {
        const stationeers::MasterCluster& cluster = *world->master_cluster;
        const stationeers::VeinSimulator sim(borrowed(*world->mineables), borrowed(cluster), seed,
                                             cluster.world_size(), false);
        world->simulated_veins.emplace(sim.simulate_world_parallel().first);
    }
    SimulatedVeinsCache& cache = *world->simulated_veins;
    const auto& predicted = cache.veins;
    // Every vein's record (or its pattern, for the compact form) is written once and then
    // shared by every answer in that form.
    if (!cache.kinds) cache.kinds = PredictedVeinKinds::of(predicted);
    // More veins than the compact form holds, which the page refuses there, go as JSON.
    const bool compact = form == AnswerForm::Compact && predicted.size() <= PredictedVeinPatterns::kMaxVeins;
    // The patterns are built from cache.kinds, which therefore has to be filled first. Patterns
    // and text are cached separately, so callers that want different forms do not displace each
    // other's.
    if (compact && !cache.patterns) cache.patterns = PredictedVeinPatterns::of(predicted, *cache.kinds);
    if (!compact && !cache.text) cache.text = PredictedVeinsText::of(predicted);

    std::vector<Position> saved;
    saved.reserve(world->terrain->veins.size());
    // Each saved vein is represented by its position_a alone, and these positions are compared
    // anew on every call while the predictions stay cached.
    for (const auto& v : world->terrain->veins) saved.push_back({v.position_a.x, v.position_a.y, v.position_a.z});
    SimulatedVeinsDto dto = predicted_answer(predicted, cache.kinds, saved);
    if (compact) {
        dto.vein_patterns = cache.patterns;
        dto.world_size = world->master_cluster->world_size();
    } else {
        dto.vein_text = cache.text;
    }
    const auto removed = static_cast<std::uint32_t>(dto.removed.size());
    dto.world_seed = seed;
    dto.stats.candidates_rejected_by_dedup = removed;
    // Counts all predicted veins; those listed in dto.removed are not subtracted.
    dto.stats.veins_accepted = static_cast<std::uint32_t>(predicted.size());

    const auto end = state.env().now_monotonic();
    // If the clock has not advanced, elapsed_ms keeps its initial value.
    if (end > start) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
        dto.elapsed_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns / 1'000'000));
    }
    return dto;
}

// ---------------------------------------------------------------------------------------
// Battery map

stationeers::Result<BatteryOverlayDto, std::string> cmd_get_battery_overlay(AppState& state) {
    auto guard = state.lock_unpoisoned();
    auto& world = guard.world();
    if (!world) return Err{std::string(kNoWorldForBatteries)};
    // Uses the same overlay cache as the box check and the simulation, so whichever runs first
    // reads world.xml for all of them.
    if (!world->overlay) {
        auto overlay = stationeers::WorldOverlay::from_save_archive(fs::path(world->save_path));
        if (!overlay) return Err{fill("failed to read world.xml: {}", {overlay.error().message()})};
        world->overlay = std::move(overlay).value();
    }
    const stationeers::WorldOverlay& overlay = *world->overlay;

    // Unpositioned batteries take part too: they raise the capacity of their prefab.
    const std::vector<double> capacities = stationeers::capacities_for_all(overlay.batteries);

    BatteryOverlayDto dto;
    // Taking the smaller size keeps the index valid in both lists.
    const std::size_t n = std::min(overlay.batteries.size(), capacities.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& b = overlay.batteries[i];
        // Skipped batteries still use up their index, so capacities[i] keeps belonging to
        // batteries[i]. Filtering the list beforehand would lose that match.
        if (!b.x || !b.y || !b.z) continue;
        dto.batteries.push_back(BatteryDto{b.reference_id, b.prefab, b.custom_name, b.parent_reference_id,
                                           b.parent_slot_id, b.power_stored, capacities[i], b.x, b.y, b.z});
    }
    dto.structures = structure_dtos(overlay.structures);
    dto.players = player_dtos(overlay.players);
    return dto;
}

}  // namespace velmora
