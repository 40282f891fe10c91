// Applying a list of edits to a save, the top of the edit engine: it matches the text and
// time edits to slots of the XML rewrite (xml_rewrite.h), checks the new texts and the
// restore boxes, rewrites world.xml and world_meta.xml, refills mined ore in terrain.dat,
// and replaces the changed members in one archive rewrite behind a backup
// (save_archive.h). Every member is read from one opening of the save and every new one
// is made before the save is touched, so a failure leaves it as it was; and an edit that
// found nothing to change fails the whole list rather than be lost while the save
// reports success. The requests themselves are decoded by edit_requests.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive_rewrite.h"
#include "edit_requests.h"
#include "result.h"
#include "xml_rewrite.h"

namespace stationeers {

// What one apply changed, for the page to show; the counts stick at their maximum.
struct ApplySummary {
    std::uint32_t things_modified = 0;
    std::uint32_t atmospheres_modified = 0;
    bool time_set = false;
    std::uint32_t veins_touched = 0;
    std::uint32_t blocks_restored = 0;
    std::uint32_t voxels_refilled = 0;
    std::string backup_path;  // empty when the archive was not rewritten
};

// Edit index (position in the list, counting every kind) → the ore hashes its box may
// refill. The caller turns the ore names into hashes: the ore catalog belongs to the
// game data, which the save's editing never calls.
using OreHashMap = std::unordered_map<std::size_t, std::unordered_set<std::int32_t>>;

// Applies the whole list to the save in one archive rewrite, or fails having written
// nothing (apart from what a failing archive rewrite leaves behind). `warn` hears of
// trouble that did not stop the rewrite.
Result<ApplySummary, EditError> apply_edits_with_ore_hashes(const std::filesystem::path& save,
                                                            const std::vector<Edit>& edits,
                                                            const OreHashMap& ore_hashes,
                                                            const Clock& clock = {}, const Warn& warn = {});

}  // namespace stationeers
