// The map view of world.xml: positioned structures, players, batteries (with a
// position borrowed from an ancestor when they have none), settings, seed and counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"
#include "save_archive.h"

namespace stationeers {

struct WorldDataError {
    enum class Kind { Io, Xml, Attr };
    Kind kind;
    std::string detail;
    std::string message() const;
};

// Reading world.xml out of a save: the archive's error or the document's.
struct OverlayLoadError {
    std::variant<SaveArchiveError, WorldDataError> inner;
    std::string message() const;
};

using ThingTypeCounts = std::vector<std::pair<std::string, std::int32_t>>;

// Sorts a type→count map into the shared order: highest count first, then type text.
ThingTypeCounts sorted_type_counts(ThingTypeCounts counts);

struct StructurePoint {
    std::string reference_id;
    std::string prefab;
    double x = 0, y = 0, z = 0;
    bool is_frame() const { return prefab.find("Frame") != std::string::npos; }
};

struct PlayerPoint {
    std::string reference_id;
    std::string custom_name;
    std::string prefab;
    double x = 0, y = 0, z = 0;
};

struct BatteryPoint {
    std::string reference_id;
    std::string prefab;
    std::string custom_name;
    std::string parent_reference_id;
    std::string parent_slot_id;
    double power_stored = 0;
    // x, y and z are all present or all absent.
    std::optional<double> x, y, z;
};

struct WorldOverlay {
    std::vector<StructurePoint> structures;
    std::vector<PlayerPoint> players;
    std::vector<BatteryPoint> batteries;
    ThingTypeCounts thing_type_counts;
    std::optional<std::string> difficulty;
    std::optional<std::string> world_setting;
    std::optional<std::string> start_condition;
    std::optional<std::string> start_location;
    std::optional<std::int32_t> world_seed;
    std::uint32_t chip_count = 0;

    static Result<WorldOverlay, OverlayLoadError> from_save_archive(const std::filesystem::path& save);
    static Result<WorldOverlay, WorldDataError> from_bytes(std::string_view xml);
};

namespace detail {
// The overlay as the save reader makes it, read in pieces of about `piece_bytes` on the
// pool, from a document in memory; `joined` tells whether the pieces joined (else it
// was read again in one pass).
Result<WorldOverlay, WorldDataError> overlay_in_pieces(std::string_view doc, std::size_t piece_bytes,
                                                   bool* joined = nullptr);
}  // namespace detail

}  // namespace stationeers
