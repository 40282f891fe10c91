// The detail view of world.xml: every thing, human, programmable chip and atmosphere,
// the rooms with their cell counts, the planetary gas mix and the per-type counts.
// Read in one forward pass, independently of the map overlay of the same document.
// The reader only reads; its JSON form is world_detail_json's. A writer that needs
// nothing of a thing but its fields takes the things as their records end, through a
// ThingSink, and no thing is kept: the detail command's JSON is written so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "world_data.h"

namespace stationeers {

namespace xml {
class Reader;
}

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
    // The world keeps thing records in the layout of older game versions, under a
    // <Things> element of the document's <WorldData> rather than under <AllThings>.
    // Those records are not read: the lists above hold none of them, and the page says so
    // rather than show a save without players.
    bool things_in_older_layout = false;

    // world.xml read out of a save, in pieces on the pool as it is inflated (again in one
    // pass where the pieces do not join); an archive fault and a document fault apart.
    static Result<WorldDetail, OverlayLoadError> from_save_archive(const std::filesystem::path& save);
    // A document in memory, in one pass: the reading every other one must agree with.
    static Result<WorldDetail, WorldDataError> from_bytes(std::string_view xml);
};

// A thing record's fields as views, valid while the call that hands them over lasts:
// what a kept Thing and the record being read have in common, so that a writer takes
// either without the record being made a Thing first.
struct ThingFields {
    std::string_view reference_id, prefab, custom_name, xsi_type, quantity, parent_reference_id, parent_slot_id;
    const std::optional<DetailPosition>& position;
    const std::optional<double>& power_stored;
    const std::optional<double>& health_current;
    std::string_view pipe_network_id;
};

// Takes each thing record as it ends, in place of the detail keeping it: the things are
// nearly all of a save, and a writer that takes them so never holds them as records.
class ThingSink {
public:
    virtual void take(const ThingFields& thing) = 0;

protected:
    ~ThingSink() = default;
};

// The reader itself, for a caller that reads world.xml in pieces (pieces::read_in_pieces)
// and takes the things from it as they are read: the detail it finishes with has every
// list but the things, which went to the sink. One reading per piece; none is copied.
class DetailReading {
public:
    using Output = WorldDetail;
    // The state a piece is read from: which section the cut lies in.
    struct Key {
        std::uint8_t section = 0;
        bool operator==(const Key&) const = default;
    };

    // The sink outlives the reading; each piece's reading has its own, so the things of
    // the pieces stay apart until the caller joins them in order.
    explicit DetailReading(ThingSink& sink);
    ~DetailReading();
    DetailReading(const DetailReading&) = delete;
    DetailReading& operator=(const DetailReading&) = delete;

    // Every event up to the end of the input, for one piece of the document or all of it.
    Result<Unit, WorldDataError> feed(xml::Reader& reader);
    // Between records with nothing half read, a piece can be read from the section alone;
    // none inside a record.
    std::optional<Key> key() const;
    // Takes up that state in a fresh reading, before its piece is fed.
    void resume(const Key& key);
    // Appends the later pieces' results, in document order, as one pass would have them.
    void absorb_all(const std::vector<DetailReading*>& later);
    // What the end of the document makes of it all: counts and rooms sorted, the mix set.
    WorldDetail finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// The detail as the save reader makes it, read in pieces of about `piece_bytes` on the
// pool, from a document in memory; `joined` tells whether the pieces joined (else it
// was read again in one pass).
Result<WorldDetail, WorldDataError> detail_in_pieces(std::string_view doc, std::size_t piece_bytes,
                                                   bool* joined = nullptr);
}  // namespace detail

}  // namespace stationeers
