// The two commands that guard and perform every change to a save: the restore-box check
// the page runs before it queues a box, and the apply of the page's whole edit list.
// Both hold the state lock only to copy paths and to read or fill caches; the rewrite of
// the save runs without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "args.h"
#include "dispatcher.h"
#include "edits.h"
#include "records.h"
#include "result.h"

namespace velmora {

inline constexpr std::string_view kNoWorldLoaded = "no world loaded";

namespace validate_restore {

// One structure inside a blocked box, at its clamped position.
struct Sample {
    std::string prefab;
    std::int32_t x = 0, y = 0, z = 0;
};

// The refusal of a blocked box: how many structures lie inside, and the first few.
struct Payload {
    std::uint64_t count = 0;
    std::vector<Sample> samples;
};

inline constexpr std::size_t kMaxSamples = 5;

// The compact JSON the "BLOCKED:" refusal carries.
std::string payload_json(const Payload& p);

}  // namespace validate_restore

// Nothing when no structure of the loaded save lies inside the box (bounds inclusive, on
// x and z only); else "BLOCKED:" and the payload, or another refusal text.
stationeers::Result<stationeers::Unit, std::string> cmd_validate_restore(AppState& state, std::int32_t x_min,
                                                                        std::int32_t x_max, std::int32_t z_min,
                                                                        std::int32_t z_max);

// Applies the list to the loaded save and drops the caches the rewrite made stale.
stationeers::Result<stationeers::ApplySummary, std::string> cmd_apply_edits(AppState& state,
                                                                           std::vector<stationeers::Edit> edits);

void write_json(JsonOut& out, const stationeers::ApplySummary& s);

// The two commands as the dispatcher runs them: arguments decoded in order, the answer
// written as JSON ("null" when the box is clear).
DispatchResult run_validate_restore_command(AppState& state, const CallArgs& args);
DispatchResult run_apply_edits_command(AppState& state, const CallArgs& args);

}  // namespace velmora
