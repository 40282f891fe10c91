// The detail view of world.xml: every thing, human, programmable chip and atmosphere,
// the rooms with their cell counts, the planetary gas mix and the per-type counts.
// Read in one forward pass, independently of the map overlay of the same document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "world_data.h"

namespace stationeers {

// A position in world coordinates, as written in the document.
struct DetailPosition {
    double x = 0, y = 0, z = 0;
    bool operator==(const DetailPosition&) const = default;
};

// (gas name, amount) in document order; a name may occur twice.
using GasList = std::vector<std::pair<std::string, double>>;

struct Thing {
    std::string reference_id;
    std::string prefab;
    std::string custom_name;
    std::string xsi_type;  // raw type attribute; empty when the record has none
    std::string quantity;  // kept as text
    std::string parent_reference_id;
    std::string parent_slot_id;
    std::optional<DetailPosition> position;
    std::optional<double> power_stored;
    std::optional<double> health_current;
    std::string pipe_network_id;
};

struct HumanDamage {
    double brute = 0;
    double burn = 0;
    double oxygen = 0;
    double hydration = 0;
    double starvation = 0;
    double toxic = 0;
    double radiation = 0;
    double stun = 0;
    double decay = 0;
};

struct Human {
    std::string reference_id;
    std::string prefab;
    std::string custom_name;
    std::string owner_steam_id;
    std::string state;
    double health_current = 0;
    double oxygenation = 0;
    double mood = 0;
    double hygiene = 0;
    double food_quality = 0;
    double nutrition = 0;
    double hydration = 0;
    std::int32_t days_lived = 0;
    std::int32_t currency = 0;
    HumanDamage damage;
};

struct Chip {
    std::string reference_id;
    std::string prefab;
    std::string custom_name;
    std::string source_code;
    // 0 for an empty source, else the number of line feeds plus one.
    std::int32_t line_count = 0;
};

struct Atmosphere {
    std::string reference_id;
    double volume = 0;
    double energy = 0;
    std::optional<DetailPosition> position;
    std::string network_reference_id;
    std::string thing_reference_id;
    GasList gases;
};

struct RoomSummary {
    std::string room_id;
    std::int32_t cell_count = 0;
};

struct PlanetaryGasMix {
    GasList gases;
};

// Rooms sort by their id read as a signed 64-bit integer, ids that are no such
// integer last, ties broken by the id's bytes.
bool room_order(const RoomSummary& a, const RoomSummary& b);

struct WorldDetail {
    std::vector<Human> humans;
    std::vector<Chip> chips;
    std::vector<Atmosphere> atmospheres;
    std::vector<Thing> things;  // humans and chips included
    std::optional<PlanetaryGasMix> planetary;
    std::vector<RoomSummary> rooms;
    ThingTypeCounts thing_type_counts;

    static Result<WorldDetail, OverlayLoadError> from_save_archive(const std::filesystem::path& save);
    static Result<WorldDetail, WorldDataError> from_bytes(std::string_view xml);
};

// The compact JSON text the page receives for the detail view.
std::string world_detail_json(const WorldDetail& detail);

// That text for world.xml read out of a save: what the detail command answers. The same
// bytes as world_detail_json of from_save_archive, each thing written as it is read
// rather than kept.
Result<std::string, OverlayLoadError> world_detail_json_from_save_archive(const std::filesystem::path& save);

namespace detail {
// The detail as the save reader makes it, read in pieces of about `piece_bytes` on the
// pool, from a document in memory; `joined` tells whether the pieces joined (else it
// was read again in one pass).
Result<WorldDetail, WorldDataError> detail_in_pieces(std::string_view doc, std::size_t piece_bytes,
                                                   bool* joined = nullptr);
// The JSON text, its long lists written in runs of `run` elements on the pool.
std::string world_detail_json_in_runs(const WorldDetail& detail, std::size_t run);
// The command's JSON text as the save reader makes it, from a document in memory read
// in pieces of about `piece_bytes` (or again in one pass, when they do not join).
Result<std::string, WorldDataError> detail_json_in_pieces(std::string_view doc, std::size_t piece_bytes,
                                                          bool* joined = nullptr);
}  // namespace detail

}  // namespace stationeers
