/*
 * Tests a restore box against the structures of the loaded save, and rewrites that save from a
 * list of edits. The box test and the rewrite run unlocked, on values copied out under short
 * locks, and the world is looked up again at each new lock because another call may have unloaded
 * it. The two commands meet in the overlay cache: the check fills it from world.xml, and a
 * successful apply empties it so that the next check reads the rewritten file. The run_ functions
 * wrap both for the dispatcher.
 */
#include "edit_commands.h"

#include "map_commands.h"

#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>

#include "json_writer.h"
#include "numbers.h"
#include "ore_catalog.h"
#include "text.h"
#include "world_data.h"

namespace velmora {

namespace fs = std::filesystem;
using stationeers::Err;
using stationeers::fill;

namespace validate_restore {

std::string payload_json(const Payload& p) {
    std::string out;
    stationeers::JsonWriter w(out);
    w.begin_object();
    w.key("count");
    w.u64(p.count);
    w.key("samples");
    w.begin_array();
    // The array can be shorter than count, which is the full number of structures found, so a
    // reader must not take its length for the total.
    for (const auto& s : p.samples) {
        w.begin_object();
        w.key("prefab");
        w.string(s.prefab);
        w.key("x");
        w.i64(s.x);
        w.key("y");
        w.i64(s.y);
        w.key("z");
        w.i64(s.z);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace validate_restore

namespace {

// What a rewrite of the save can have made stale; the ore catalog, the master terrain
// and the mineables do not depend on the save and stay.
void drop_stale_caches(LoadedWorld& world) {
    // The simulated veins go together with the overlay because the simulation is seeded from the
    // overlay's world_seed.
    world.overlay.reset();
    world.terrain.reset();
    world.simulated_veins.reset();
}

// True when some restore box carries an ore list, even an empty one. A box without a list takes
// every ore and needs no names resolved, so such edits are spared the catalog load and its
// possible warning.
bool needs_catalog(const std::vector<stationeers::Edit>& edits) {
    for (const auto& e : edits)
        if (auto* box = std::get_if<stationeers::Edit::RestoreOresInBox>(&e.v); box && box->allowed_ores) return true;
    return false;
}

stationeers::OreHashMap ore_hashes_for(const std::vector<stationeers::Edit>& edits,
                                       const stationeers::OreCatalogMap& catalog) {
    // Keys are positions in the whole edit list, not among the boxes: for a time edit, an
    // unfiltered box and a filtered box, the only key is 2.
    stationeers::OreHashMap map;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        auto* box = std::get_if<stationeers::Edit::RestoreOresInBox>(&edits[i].v);
        if (!box || !box->allowed_ores) continue;
        // The set holds views into the strings of edits, which must outlive it; duplicate names
        // collapse here.
        const std::unordered_set<std::string_view> names(box->allowed_ores->begin(), box->allowed_ores->end());
        // The entry is created before any name matches, so a list that is empty or holds only
        // unknown names leaves an empty set at its position rather than no entry.
        auto& hashes = map[i];
        for (const auto& [hash, def] : catalog)
            if (names.count(def.ore_type)) hashes.insert(hash);
    }
    return map;
}

}  // namespace

stationeers::Result<stationeers::Unit, std::string> cmd_validate_restore(AppState& state, std::int32_t x_min,
                                                                        std::int32_t x_max, std::int32_t z_min,
                                                                        std::int32_t z_max) {
    std::string save_path;
    {
        auto guard = state.lock_unpoisoned();
        if (!guard.world()) return Err{std::string(kNoWorldLoaded)};
        save_path = guard.world()->save_path;
    }
    std::vector<stationeers::StructurePoint> structures;
    {
        auto guard = state.lock_unpoisoned();
        auto& world = guard.world();
        if (!world) return Err{std::string(kNoWorldLoaded)};
        // A failed read stores nothing, so the next call tries the file again.
        if (!world->overlay) {
            auto overlay = stationeers::WorldOverlay::from_save_archive(fs::path(save_path));
            if (!overlay) return Err{fill("reading world.xml: {}", {overlay.error().message()})};
            world->overlay = std::move(overlay).value();
        }
        // The box test needs only the structures; they are copied so it runs unlocked.
        structures = world->overlay->structures;
    }

    validate_restore::Payload payload;
    for (const auto& s : structures) {
        // The clamped values decide the test, not the raw ones: x 10.9 becomes 10 and lies inside
        // a box that ends at 10.
        const std::int32_t x = stationeers::saturating_i32(s.x);
        const std::int32_t z = stationeers::saturating_i32(s.z);
        // An inverted box, such as x_min 10 with x_max 0, skips every structure and so counts as
        // clear.
        if (x < x_min || x > x_max || z < z_min || z > z_max) continue;
        // Counting goes on after the samples are full: seven hits give count 7 and five samples.
        ++payload.count;
        if (payload.samples.size() < validate_restore::kMaxSamples)
            payload.samples.push_back({s.prefab, x, stationeers::saturating_i32(s.y), z});
    }
    if (payload.count == 0) return stationeers::Unit{};
    return Err{"BLOCKED:" + validate_restore::payload_json(payload)};
}

stationeers::Result<stationeers::ApplySummary, std::string> cmd_apply_edits(AppState& state,
                                                                           std::vector<stationeers::Edit> edits) {
    std::string save_path;
    std::optional<fs::path> streaming_assets;
    {
        auto guard = state.lock_unpoisoned();
        if (!guard.world()) return Err{std::string(kNoWorldLoaded)};
        save_path = guard.world()->save_path;
        streaming_assets = guard.world()->streaming_assets;
    }

    stationeers::OreHashMap hashes;
    if (needs_catalog(edits)) {
        auto guard = state.lock_unpoisoned();
        if (!guard.world()) return Err{std::string(kNoWorldLoaded)};
        // The catalog is a reference into the loaded world, so the hashes are copied out of it
        // before the lock is released.
        hashes = ore_hashes_for(edits, ensure_ore_catalog(state.env(), *guard.world(), streaming_assets));
    }

    const Environment& env = state.env();
    auto applied = stationeers::apply_edits_with_ore_hashes(
        fs::path(save_path), edits, hashes, env.wall_clock,
        [&env](std::string_view message) { env.log(spdlog::level::warn, message); });
    // A failure returns before the caches are dropped, so they stay.
    if (!applied) {
        const auto& e = applied.error();
        if (e.kind == stationeers::EditError::Kind::Validation) return Err{"VALIDATION:" + e.message()};
        return Err{e.message()};
    }

    {
        auto guard = state.lock_unpoisoned();
        // The world may have been unloaded during the rewrite. Then there is nothing to drop, and
        // the summary is still returned.
        if (guard.world()) drop_stale_caches(*guard.world());
    }
    return std::move(applied).value();
}

void write_json(JsonOut& out, const stationeers::ApplySummary& s) {
    auto& w = out.w();
    w.begin_object();
    w.key("things_modified");
    w.u64(s.things_modified);
    w.key("atmospheres_modified");
    w.u64(s.atmospheres_modified);
    w.key("time_set");
    w.boolean(s.time_set);
    w.key("veins_touched");
    w.u64(s.veins_touched);
    w.key("blocks_restored");
    w.u64(s.blocks_restored);
    w.key("voxels_refilled");
    w.u64(s.voxels_refilled);
    w.key("backup_path");
    w.string(s.backup_path);
    w.end_object();
}

DispatchResult run_validate_restore_command(AppState& state, const CallArgs& args) {
    std::int32_t bounds[4];
    const char* keys[4] = {"xMin", "xMax", "zMin", "zMax"};
    for (int i = 0; i < 4; ++i) {
        // Decoding stops at the first bad key, so a call with several bad arguments reports just
        // one of them.
        auto v = decode_i32(args, keys[i]);
        if (!v) return {DispatchResult::Kind::Error, std::move(v).error()};
        bounds[i] = *v;
    }
    auto r = cmd_validate_restore(state, bounds[0], bounds[1], bounds[2], bounds[3]);
    if (!r) return {DispatchResult::Kind::Error, std::move(r).error()};
    return {DispatchResult::Kind::Ok, "null"};
}

DispatchResult run_apply_edits_command(AppState& state, const CallArgs& args) {
    auto edits = decode_edits(args, "edits");
    if (!edits) return {DispatchResult::Kind::Error, std::move(edits).error()};
    auto r = cmd_apply_edits(state, std::move(edits).value());
    if (!r) return {DispatchResult::Kind::Error, std::move(r).error()};
    JsonOut out;
    write_json(out, r.value());
    // The save has already been rewritten here, so this error means a lost answer, not a failed
    // apply.
    if (out.error()) return {DispatchResult::Kind::Error, fill("JSON error: {}", {*out.error()})};
    return {DispatchResult::Kind::Ok, out.take()};
}

}  // namespace velmora
