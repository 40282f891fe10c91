/*
 * Reads a world document in one pass into a WorldDetail: things, humans, chips, atmospheres,
 * rooms, the planetary gas mix and type counts. DetailReader::feed() passes XML events to handlers
 * that keep track of the open section and record, collect texts in a scratch record, and store or
 * hand out that record when its end tag arrives. A document may also be read in pieces: key()
 * tells where a cut is possible, resume() starts another reader there, and absorb_all() joins the
 * readers in document order before finish() sorts and returns the result. DetailReading offers the
 * same steps to callers that want each thing passed to a sink and not kept.
 */
#include "world_detail.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "numbers.h"
#include "piece_reader.h"
#include "save_archive.h"
#include "text.h"
#include "xml.h"

namespace stationeers {

namespace {

// Whole-name comparison against a literal, with the length known at compile time so
// the byte comparison is inlined; the readers compare every tag name several times.
template <std::size_t N>
inline bool is(std::string_view name, const char (&lit)[N]) {
    // N counts the literal's closing zero byte, hence N - 1. The sizes are compared first, so
    // memcmp never reads past the end of a shorter name.
    return name.size() == N - 1 && std::memcmp(name.data(), lit, N - 1) == 0;
}

// The part of the document being read. It decides what an element name means: a ReferenceId under
// AllThings belongs to a thing, one under Atmospheres to an atmosphere.
enum class Section : std::uint8_t { None, AllThings, Atmospheres, PlanetaryAtmosphere, Rooms };

// Every element name a text can be stored under, in any of the three tables. The
// name is classified once per element, on its first text.
enum class Field : std::uint8_t {
    // Means that the name has not been looked up yet, while Other means that it was looked up and
    // not found. Keeping the two apart saves a second lookup for unknown names.
    Unclassified,
    Other,
    ReferenceId,
    PrefabName,
    CustomName,
    ParentReferenceId,
    ParentSlotId,
    Quantity,
    PipeNetworkId,
    OwnerSteamId,
    State,
    SourceCode,
    PowerStored,
    HealthCurrent,
    Oxygenation,
    Mood,
    Hygiene,
    FoodQuality,
    Nutrition,
    Hydration,
    DaysLived,
    Currency,
    Brute,
    Burn,
    Oxygen,
    Starvation,
    Toxic,
    Radiation,
    Stun,
    Decay,
    NetworkReferenceId,
    ThingReferenceId,
    Volume,
    Energy,
    AutoVent,
    PressureLock,
    AtmosphereType,
    Direction,
    CleanBurnRate,
    MothershipReferenceId,
};

struct NamedField {
    std::string_view name;
    Field field;
};

// Grouped by name length, which the lookup relies on.
constexpr NamedField kFieldNames[] = {
    {"Mood", Field::Mood},
    {"Burn", Field::Burn},
    {"Stun", Field::Stun},
    {"State", Field::State},
    {"Brute", Field::Brute},
    {"Toxic", Field::Toxic},
    {"Decay", Field::Decay},
    {"Oxygen", Field::Oxygen},
    {"Volume", Field::Volume},
    {"Energy", Field::Energy},
    {"Hygiene", Field::Hygiene},
    {"Quantity", Field::Quantity},
    {"Currency", Field::Currency},
    {"AutoVent", Field::AutoVent},
    {"Nutrition", Field::Nutrition},
    {"Hydration", Field::Hydration},
    {"DaysLived", Field::DaysLived},
    {"Radiation", Field::Radiation},
    {"Direction", Field::Direction},
    {"PrefabName", Field::PrefabName},
    {"CustomName", Field::CustomName},
    {"SourceCode", Field::SourceCode},
    {"Starvation", Field::Starvation},
    {"ReferenceId", Field::ReferenceId},
    {"PowerStored", Field::PowerStored},
    {"Oxygenation", Field::Oxygenation},
    {"FoodQuality", Field::FoodQuality},
    {"ParentSlotId", Field::ParentSlotId},
    {"OwnerSteamId", Field::OwnerSteamId},
    {"PressureLock", Field::PressureLock},
    {"CleanBurnRate", Field::CleanBurnRate},
    {"PipeNetworkId", Field::PipeNetworkId},
    {"HealthCurrent", Field::HealthCurrent},
    {"AtmosphereType", Field::AtmosphereType},
    {"ThingReferenceId", Field::ThingReferenceId},
    {"ParentReferenceId", Field::ParentReferenceId},
    {"NetworkReferenceId", Field::NetworkReferenceId},
    {"MothershipReferenceId", Field::MothershipReferenceId},
};

// Computed from the table, so that adding a longer name also widens the index in classify(). At
// present it is 21, from MothershipReferenceId.
constexpr std::size_t kLongestFieldName = [] {
    std::size_t n = 0;
    for (const auto& f : kFieldNames) n = std::max(n, f.name.size());
    return n;
}();

// Looks at each place where the length changes from one entry to the next and fails if the earlier
// length turns up again further on. Lengths 4, 5, 4 would fail; their order does not matter
// otherwise.
constexpr bool grouped_by_length() {
    for (std::size_t i = 1; i < std::size(kFieldNames); ++i)
        for (std::size_t j = i + 1; j < std::size(kFieldNames); ++j)
            if (kFieldNames[j].name.size() == kFieldNames[i - 1].name.size() &&
                kFieldNames[i].name.size() != kFieldNames[i - 1].name.size())
                return false;
    return true;
}
static_assert(grouped_by_length(), "a name stands apart from the others of its length");

// Most element names of a save are in none of the tables; the length alone turns
// nearly all of them away before any bytes are compared.
Field classify(std::string_view name) {
    // Built at compile time: for each length, the first table entry and how many follow. Length 4
    // gives first 0 and count 3 (Mood, Burn, Stun), length 5 gives first 3 and count 4.
    static constexpr auto kByLength = [] {
        struct Range {
            std::uint8_t first = 0, count = 0;
        };
        std::array<Range, kLongestFieldName + 1> by_len{};
        for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
            auto& r = by_len[kFieldNames[i].name.size()];
            if (r.count == 0) r.first = static_cast<std::uint8_t>(i);
            ++r.count;
        }
        return by_len;
    }();
    // Must come before the index is used, since a name may be of any length and the array ends at
    // the longest known one.
    if (name.size() >= kByLength.size()) return Field::Other;
    // A length that no known name has, such as 15, gives a count of 0 and the loop does not run.
    // "Slot" is compared with the three names of length 4 and then ends up as Other.
    const auto r = kByLength[name.size()];
    for (std::size_t i = r.first, end = std::size_t{r.first} + r.count; i < end; ++i) {
        if (std::memcmp(kFieldNames[i].name.data(), name.data(), name.size()) == 0) return kFieldNames[i].field;
    }
    return Field::Other;
}

// The text of an event as the readers see it: references resolved, and empty when it
// is not UTF-8 or holds a reference that cannot be resolved. Plain ASCII without '&'
// (nearly every text of a save) is returned as the view itself.
std::string_view decode_text(std::string_view raw, std::string& scratch) {
    // The result is a view either into the document or into scratch, so it holds just until
    // scratch is used again. Callers have to copy or parse it at once.
    bool plain = true;
    for (char c : raw) {
        if (c == '&' || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) return raw;
    // After a failure scratch may hold part of the text. Clearing it makes the field read as empty
    // and not as a torn value.
    if (!xml::unescape_into(raw, scratch)) scratch.clear();
    return scratch;
}

// Gives nothing for text that is no number, which lets the caller tell a missing or unreadable
// value from a real 0.
std::optional<double> trimmed_f64(std::string_view text) { return parse_f64(trim_unicode_space(text)); }

double trimmed_f64_or_zero(std::string_view text) { return trimmed_f64(text).value_or(0.0); }

std::int32_t trimmed_i32_or_zero(std::string_view text) {
    return parse_i32(trim_unicode_space(text)).value_or(0);
}

// Counts stay within int32; a document large enough to pass that is held at the top.
void bump(std::int32_t& count) {
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
}

// Counts line feeds plus one, so "a\nb" has 2 lines, "a\n" has 2 as well, and an empty source has
// 0. The cap is applied before the one is added, which keeps the sum within int32.
std::int32_t line_count_of(std::string_view source) {
    if (source.empty()) return 0;
    const auto feeds = static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n'));
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(feeds, kMax - 1) + 1);
}

// The thing record being read.
struct ThingScratch {
    // Optional because absence means something for these three: a thing without PowerStored is not
    // the same as one with a charge of 0. The plain numbers further down fall back to 0.
    std::optional<double> power_stored;
    std::optional<double> health_current;
    std::optional<DetailPosition> position;
    std::string type;
    std::string reference_id, prefab, custom_name, parent_reference_id, parent_slot_id;
    std::string quantity, pipe_network_id, owner_steam_id, state, source_code;
    double oxygenation = 0, mood = 0, hygiene = 0, food_quality = 0, nutrition = 0, hydration = 0;
    HumanDamage damage;
    std::int32_t days_lived = 0, currency = 0;

    // Back to fresh, keeping the strings' buffers.
    void reset() {
        power_stored.reset();
        health_current.reset();
        position.reset();
        for (std::string* s : {&type, &reference_id, &prefab, &custom_name, &parent_reference_id,
                               &parent_slot_id, &quantity, &pipe_network_id, &owner_steam_id, &state,
                               &source_code})
            s->clear();
        oxygenation = mood = hygiene = food_quality = nutrition = hydration = 0;
        damage = HumanDamage{};
        days_lived = currency = 0;
    }
};

// Together with std::equal_to<> the is_transparent mark lets the map be searched with a
// string_view, without building a std::string for each thing read.
struct TypeKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using CountMap = std::unordered_map<std::string, std::int32_t, TypeKeyHash, std::equal_to<>>;

// A string is built just for a key seen for the first time. It starts at 0 and the bump below
// makes it 1.
void count_key(CountMap& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), 0).first;
    bump(it->second);
}

// Appends (tag name, Value) for one element inside a gas mix. The attributes are read
// only up to "Value", so a fault after it goes unnoticed.
bool push_gas_from_attrs(GasList& gases, const xml::Event& ev, std::string& error) {
    // The mix's own volume sits among its gases but is none.
    if (is(ev.name, "GlobalGasMix") || is(ev.name, "Volume")) return true;
    // A tag such as <Oxygen Value="12.5"/> gives the pair ("Oxygen", 12.5). An unreadable value is
    // listed as 0, and an element with no Value adds nothing and is no error.
    xml::Attributes attrs(ev.body);
    xml::Attribute a;
    while (attrs.next(a)) {
        if (a.key == "Value") {
            const double v = parse_f64(utf8_lossy(a.value)).value_or(0.0);
            gases.emplace_back(utf8_lossy(ev.name), v);
            return true;
        }
    }
    if (attrs.failed()) {
        error = attrs.error();
        return false;
    }
    return true;
}

// State machine over the XML events of one document or one piece of it. The flags say which record
// and container are open, and the stored depths tell a record's own children from what lies
// deeper.
class DetailReader {
public:
    using Output = WorldDetail;
    // All that has to be known to start reading at a cut. It can be this small because key()
    // refuses a cut while any record, container or field is open.
    struct Key {
        Section section;
        bool operator==(const Key&) const = default;
    };

    // With a sink, each thing goes to it as its record ends, in place of being kept.
    explicit DetailReader(ThingSink* sink = nullptr) : sink_(sink) {}
    // Copying is ruled out because axis_ may point into this object's own pos_ and field_name_
    // into its own field_copy_. A copy would go on using the members of the first object.
    DetailReader(const DetailReader&) = delete;
    DetailReader& operator=(const DetailReader&) = delete;

    Result<WorldDetail, WorldDataError> run(xml::Reader& reader);
    // Every event up to the end of the input, for one piece of the document or all of it.
    Result<Unit, WorldDataError> feed(xml::Reader& reader);
    // Between records with nothing half read, a piece is read from the section alone.
    std::optional<Key> key() const {
        // Each flag stands for something half read that a reader starting after the cut could not
        // know about. A new flag for an open element has to be added to this condition.
        if (in_thing_ || in_damage_ || in_world_position_ || in_atmosphere_ || in_atmosphere_position_ || in_room_ ||
            in_grid_ || in_gas_mix_ || axis_ != nullptr || has_field_)
            return std::nullopt;
        return Key{section_};
    }
    // Sets the section and nothing else, so it is meant for a fresh reader whose flags are all
    // still clear.
    void resume(const Key& key) { section_ = key.section; }
    void absorb(DetailReader&& later);
    void absorb_all(const std::vector<DetailReader*>& later);
    WorldDetail finish();

private:
    // `depth` counts the open elements with the event's own element included; `reader`
    // names the elements it lies in.
    bool on_start(const xml::Event& ev, std::size_t depth, const xml::Reader& reader);
    void on_end(std::string_view name, std::size_t depth);
    bool on_empty(const xml::Event& ev, std::size_t depth);
    void on_text(std::string_view raw);

    // Marks the element whose text comes next. The lookup of its name is put off until text
    // arrives, so elements without text cost no lookup.
    void set_field(std::string_view name) {
        if (whole_) {
            field_name_ = name;
        } else {
            field_copy_.assign(name);
            field_name_ = field_copy_;
        }
        has_field_ = true;
        field_ = Field::Unclassified;
    }
    // Text that follows is ignored until another field starts. It is also called when a child
    // opens inside a field, so text after that child no longer reaches the field.
    void clear_field() {
        has_field_ = false;
        field_ = Field::Unclassified;
    }
    Field field() {
        if (field_ == Field::Unclassified) field_ = classify(field_name_);
        return field_;
    }
    // Starts from null, so text inside an element that is not x, y or z is not written to the
    // coordinate read before it.
    void set_axis(std::string_view name) {
        axis_ = nullptr;
        if (name.size() != 1) return;
        if (name[0] == 'x') axis_ = &pos_.x;
        else if (name[0] == 'y') axis_ = &pos_.y;
        else if (name[0] == 'z') axis_ = &pos_.z;
    }
    // All callers share one buffer, so each result must be used up before the next call.
    std::string_view decoded(std::string_view raw) { return decode_text(raw, text_buf_); }

    void thing_text(std::string_view raw);
    void damage_text(std::string_view raw);
    void atmosphere_text(std::string_view raw);
    void finish_thing();

    Section section_ = Section::None;
    bool in_thing_ = false, in_damage_ = false, in_world_position_ = false;
    bool in_atmosphere_ = false, in_atmosphere_position_ = false;
    bool in_room_ = false, in_grid_ = false, in_gas_mix_ = false;
    // Depth of the open record's own element. A record's fields are its direct
    // children, plus the coordinates and damage values directly inside its position
    // and damage containers: the elements an edit can reach.
    std::size_t thing_depth_ = 0, atmosphere_depth_ = 0;
    // Points into pos_ while a coordinate is open. on_text() checks it before the field, so a
    // coordinate's text is never taken for a field's.
    double* axis_ = nullptr;  // the accumulator the current coordinate names, if any
    // Used by things and atmospheres in turn. It is cleared when a position element starts and
    // copied into the record when that element ends.
    DetailPosition pos_;
    bool has_field_ = false;
    // The current field's name: a view into the document held whole, else into a copy
    // (a streamed document moves on).
    std::string_view field_name_;
    std::string field_copy_;
    bool whole_ = false;
    Field field_ = Field::Unclassified;

    ThingScratch scratch_;
    // Not owned, and must outlive the reader. When it is set, out_.things stays empty, while
    // humans, chips and the type counts are still collected here.
    ThingSink* const sink_;
    Atmosphere atmosphere_;
    std::string room_id_;
    // Number of Grid elements by room id. Rooms that share an id add up, and a room without a
    // counted grid does not appear at all.
    std::unordered_map<std::string, std::int32_t> rooms_;
    GasList planetary_;
    CountMap counts_;
    bool things_in_older_layout_ = false;
    WorldDetail out_;
    std::string text_buf_;
    // Holds the text of an attribute fault. The handlers return false after setting it and feed()
    // wraps it in an error.
    std::string error_;
};

bool DetailReader::on_start(const xml::Event& ev, std::size_t depth, const xml::Reader& reader) {
    const std::string_view name = ev.name;
    // A thing record straight inside <WorldData><Things>: the layout of older game
    // versions, which no <AllThings> can stand around and which is not read. Marked by
    // its place alone, which the piece reader carries across its cuts: no state of its own.
    if (depth == 3 && is(name, "ThingSaveData") && is(reader.open_name(1), "Things") &&
        is(reader.open_name(0), "WorldData"))
        things_in_older_layout_ = true;
    // The section is switched before the branches below run, by name and at any depth. The
    // section's own tag then passes through its branch without effect, since no record is open
    // yet.
    if (is(name, "AllThings")) section_ = Section::AllThings;
    else if (is(name, "Atmospheres")) section_ = Section::Atmospheres;
    else if (is(name, "PlanetaryAtmosphere")) section_ = Section::PlanetaryAtmosphere;
    else if (is(name, "Rooms")) section_ = Section::Rooms;

    switch (section_) {
        case Section::AllThings:
            if (is(name, "ThingSaveData")) {
                scratch_.reset();
                xml::Attributes attrs(ev.body);
                xml::Attribute a;
                // Runs through all attributes and does not stop at the type, so a fault anywhere
                // in the tag ends the reading with an error. The type is matched without its
                // prefix.
                while (attrs.next(a)) {
                    if (xml::local_name(a.key) == "type") assign_lossy(scratch_.type, a.value);
                }
                if (attrs.failed()) {
                    error_ = attrs.error();
                    return false;
                }
                in_thing_ = true;
                // Depth 4 for a thing, for example, makes its fields depth 5 and the coordinates
                // inside its WorldPosition depth 6.
                thing_depth_ = depth;
            } else if (!in_thing_) {
            } else if (depth == thing_depth_ + 1) {
                if (is(name, "WorldPosition")) {
                    // Starts afresh, so a position that leaves out a coordinate does not take it
                    // from the position read before.
                    pos_ = {};
                    in_world_position_ = true;
                } else if (is(name, "DamageState")) {
                    in_damage_ = true;
                } else {
                    set_field(name);
                }
            } else if (in_world_position_) {
                // Just the direct children of the position name a coordinate. For anything deeper
                // the axis is dropped, so the text inside it cannot overwrite x, y or z.
                if (depth == thing_depth_ + 2) set_axis(name);
                else axis_ = nullptr;
            } else if (in_damage_ && depth == thing_depth_ + 2) {
                set_field(name);
            } else {
                // Reached for elements nested in other children, such as an item in a slot.
                // Without this their texts would be stored under the field last opened.
                clear_field();
            }
            break;
        case Section::Atmospheres:
            if (is(name, "AtmosphereSaveData")) {
                // Atmospheres are built directly in their final type, so a new record has to begin
                // with an empty one or it would keep gases and ids left from before.
                atmosphere_ = Atmosphere{};
                in_atmosphere_ = true;
                atmosphere_depth_ = depth;
            } else if (!in_atmosphere_) {
            } else if (depth == atmosphere_depth_ + 1) {
                if (is(name, "Position")) {
                    pos_ = {};
                    in_atmosphere_position_ = true;
                } else {
                    set_field(name);
                }
            } else if (in_atmosphere_position_) {
                if (depth == atmosphere_depth_ + 2) set_axis(name);
                else axis_ = nullptr;
            } else {
                clear_field();
            }
            break;
        case Section::PlanetaryAtmosphere:
            if (is(name, "GlobalGasMix")) {
                in_gas_mix_ = true;
            } else if (in_gas_mix_) {
                // Planetary gases carry their amount in an attribute, so they are complete at the
                // start tag. The self-closing form arrives through on_empty() and goes to the same
                // function.
                return push_gas_from_attrs(planetary_, ev, error_);
            }
            break;
        case Section::Rooms:
            if (is(name, "Room")) {
                // Cleared for each room, so a room without an id cannot add its grids to the room
                // before it.
                room_id_.clear();
                in_room_ = true;
            } else if (!in_room_) {
            } else if (is(name, "Grid")) {
                // While a grid is open its children are passed over, so they set no field.
                in_grid_ = true;
            } else if (in_grid_) {
            } else {
                set_field(name);
            }
            break;
        case Section::None:
            break;
    }
    return true;
}

void DetailReader::on_end(std::string_view name, std::size_t depth) {
    if (is(name, "GlobalGasMix")) in_gas_mix_ = false;
    if (is(name, "AllThings") || is(name, "Atmospheres") || is(name, "PlanetaryAtmosphere") || is(name, "Rooms")) {
        // Closing a section ends it at once, whatever its name stood in, and the return skips the
        // record branches, which must not see the section's own end tag.
        section_ = Section::None;
        clear_field();
        return;
    }
    switch (section_) {
        case Section::AllThings:
            // The depth check matters: an element of the same name deeper inside the thing must
            // not end the damage container, or the values after it would be read as fields of the
            // thing.
            if (is(name, "DamageState") && depth == thing_depth_ + 1) {
                in_damage_ = false;
            } else if (in_thing_ && is(name, "ThingSaveData")) {
                finish_thing();
                in_thing_ = false;
            } else if (in_world_position_ && depth == thing_depth_ + 1 && is(name, "WorldPosition")) {
                // Stored at the end tag, so of several positions in one thing the last one wins,
                // with all three coordinates replaced together.
                scratch_.position = pos_;
                in_world_position_ = false;
                axis_ = nullptr;
            } else if (in_world_position_) {
                axis_ = nullptr;
            } else {
                clear_field();
            }
            break;
        case Section::Atmospheres:
            if (in_atmosphere_position_ && depth == atmosphere_depth_ + 1 && is(name, "Position")) {
                atmosphere_.position = pos_;
                in_atmosphere_position_ = false;
                axis_ = nullptr;
            } else if (in_atmosphere_ && is(name, "AtmosphereSaveData")) {
                // The record is moved into the list and replaced by a new one, because a
                // moved-from object keeps no promised content.
                out_.atmospheres.push_back(std::move(atmosphere_));
                atmosphere_ = Atmosphere{};
                in_atmosphere_ = false;
            } else if (in_atmosphere_position_) {
                axis_ = nullptr;
            } else {
                clear_field();
            }
            break;
        case Section::Rooms:
            if (in_room_ && is(name, "Room")) {
                in_room_ = false;
            } else if (in_grid_ && is(name, "Grid")) {
                // Grids are counted at their end tag under the id known by then. RoomId 7 followed
                // by two grids gives the entry ("7", 2), while grids standing before the RoomId
                // are not counted.
                if (!room_id_.empty()) {
                    auto it = rooms_.find(room_id_);
                    if (it == rooms_.end()) it = rooms_.emplace(room_id_, 0).first;
                    bump(it->second);
                }
                in_grid_ = false;
            } else if (in_grid_) {
            } else {
                clear_field();
            }
            break;
        case Section::None:
        case Section::PlanetaryAtmosphere:
            clear_field();
            break;
    }
}

bool DetailReader::on_empty(const xml::Event& ev, std::size_t depth) {
    if (section_ == Section::PlanetaryAtmosphere && in_gas_mix_) {
        if (!push_gas_from_attrs(planetary_, ev, error_)) return false;
    }
    // A self-closed field has no text event, so it is handled here. It clears what an earlier
    // element of the same name left: <ReferenceId>9</ReferenceId><ReferenceId/> ends with an empty
    // id.
    if (in_thing_ && depth == thing_depth_ + 1) {
        const std::string_view name = ev.name;
        std::string* target = nullptr;
        switch (classify(name)) {
            case Field::ReferenceId: target = &scratch_.reference_id; break;
            case Field::PrefabName: target = &scratch_.prefab; break;
            case Field::CustomName: target = &scratch_.custom_name; break;
            case Field::ParentReferenceId: target = &scratch_.parent_reference_id; break;
            case Field::ParentSlotId: target = &scratch_.parent_slot_id; break;
            case Field::Quantity: target = &scratch_.quantity; break;
            case Field::PipeNetworkId: target = &scratch_.pipe_network_id; break;
            case Field::SourceCode: target = &scratch_.source_code; break;
            default: break;
        }
        if (target) target->clear();
    }
    return true;
}

void DetailReader::on_text(std::string_view raw) {
    if (axis_) {
        // Coordinates are read as they stand: only the parser's own trimming applies.
        *axis_ = parse_f64(decoded(raw)).value_or(0.0);
        return;
    }
    if (!has_field_) return;
    if (section_ == Section::AllThings && in_thing_) {
        // The container picks the target, since some names occur in both: Hydration inside
        // DamageState is a damage value, directly under the thing it is a vital sign.
        if (in_damage_) damage_text(raw);
        else thing_text(raw);
    } else if (section_ == Section::Atmospheres && in_atmosphere_) {
        atmosphere_text(raw);
    } else if (section_ == Section::Rooms) {
        // Compares the name directly, as RoomId is the one room field read and has no entry in the
        // field table.
        if (in_room_ && !in_grid_ && is(field_name_, "RoomId")) room_id_.assign(decoded(raw));
    }
}

void DetailReader::thing_text(std::string_view raw) {
    ThingScratch& s = scratch_;
    switch (field()) {
        case Field::ReferenceId: s.reference_id.assign(decoded(raw)); break;
        case Field::PrefabName: s.prefab.assign(decoded(raw)); break;
        case Field::CustomName: s.custom_name.assign(decoded(raw)); break;
        case Field::ParentReferenceId: s.parent_reference_id.assign(decoded(raw)); break;
        case Field::ParentSlotId: s.parent_slot_id.assign(decoded(raw)); break;
        case Field::Quantity: s.quantity.assign(decoded(raw)); break;
        case Field::PipeNetworkId: s.pipe_network_id.assign(decoded(raw)); break;
        case Field::OwnerSteamId: s.owner_steam_id.assign(decoded(raw)); break;
        case Field::State: s.state.assign(decoded(raw)); break;
        case Field::SourceCode: s.source_code.assign(decoded(raw)); break;
        // A later unreadable value replaces an earlier good one with nothing, where the text
        // fields would simply take over the new text.
        case Field::PowerStored: s.power_stored = trimmed_f64(decoded(raw)); break;
        case Field::HealthCurrent: s.health_current = trimmed_f64(decoded(raw)); break;
        case Field::Oxygenation: s.oxygenation = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::Mood: s.mood = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::Hygiene: s.hygiene = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::FoodQuality: s.food_quality = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::Nutrition: s.nutrition = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::Hydration: s.hydration = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::DaysLived: s.days_lived = trimmed_i32_or_zero(decoded(raw)); break;
        case Field::Currency: s.currency = trimmed_i32_or_zero(decoded(raw)); break;
        default: break;
    }
}

void DetailReader::damage_text(std::string_view raw) {
    HumanDamage& d = scratch_.damage;
    double* target = nullptr;
    switch (field()) {
        case Field::Brute: target = &d.brute; break;
        case Field::Burn: target = &d.burn; break;
        case Field::Oxygen: target = &d.oxygen; break;
        case Field::Hydration: target = &d.hydration; break;
        case Field::Starvation: target = &d.starvation; break;
        case Field::Toxic: target = &d.toxic; break;
        case Field::Radiation: target = &d.radiation; break;
        case Field::Stun: target = &d.stun; break;
        case Field::Decay: target = &d.decay; break;
        default: return;
    }
    *target = trimmed_f64_or_zero(decoded(raw));
}

void DetailReader::atmosphere_text(std::string_view raw) {
    // Oxygen and Toxic have Field values of their own for the damage record, yet here they fall
    // through to the default branch and are listed as gases, under the element's name and not its
    // Field.
    Atmosphere& a = atmosphere_;
    switch (field()) {
        case Field::ReferenceId: a.reference_id.assign(decoded(raw)); break;
        case Field::NetworkReferenceId: a.network_reference_id.assign(decoded(raw)); break;
        case Field::ThingReferenceId: a.thing_reference_id.assign(decoded(raw)); break;
        case Field::Volume: a.volume = trimmed_f64_or_zero(decoded(raw)); break;
        case Field::Energy: a.energy = trimmed_f64_or_zero(decoded(raw)); break;
        // Settings of the atmosphere and links to other records that stand among the
        // gases in the game's records; a mothership's reference id would otherwise pass
        // for thousands of moles.
        case Field::AutoVent:
        case Field::PressureLock:
        case Field::AtmosphereType:
        case Field::Direction:
        case Field::CleanBurnRate:
        case Field::MothershipReferenceId: break;
        default: {
            // Any other element names a gas; zero amounts are not worth listing.
            const auto v = trimmed_f64(decoded(raw));
            // Text that is no number is left out like a zero, and so is -0.0, which compares equal
            // to 0.0.
            if (v && !(*v == 0.0)) a.gases.emplace_back(utf8_lossy(field_name_), *v);
            break;
        }
    }
}

void DetailReader::finish_thing() {
    ThingScratch& s = scratch_;
    count_key(counts_, s.type.empty() ? std::string_view("Unknown") : std::string_view(s.type));

    // Both flags are settled before the type's text is moved into the Thing below. Testing the
    // type after that move would not be reliable.
    const bool human = s.type == "HumanSaveData";
    const bool chip = !human && s.type == "ProgrammableChipSaveData";

    if (sink_) {
        // Has to come before the human and chip branches, which move the same strings out of the
        // scratch record.
        sink_->take(ThingFields{s.reference_id, s.prefab, s.custom_name, s.type, s.quantity, s.parent_reference_id,
                                s.parent_slot_id, s.position, s.power_stored, s.health_current, s.pipe_network_id});
    } else {
        Thing t;
        t.quantity = std::move(s.quantity);
        t.parent_reference_id = std::move(s.parent_reference_id);
        t.parent_slot_id = std::move(s.parent_slot_id);
        t.position = s.position;
        t.power_stored = s.power_stored;
        t.health_current = s.health_current;
        t.pipe_network_id = std::move(s.pipe_network_id);
        t.xsi_type = std::move(s.type);
        // The scratch is replaced at the next record start, so its texts can be handed on.
        if (human || chip) {
            // Copied and not moved, because the human or chip entry made below from the same
            // record still needs these three texts.
            t.reference_id = s.reference_id;
            t.prefab = s.prefab;
            t.custom_name = s.custom_name;
        } else {
            t.reference_id = std::move(s.reference_id);
            t.prefab = std::move(s.prefab);
            t.custom_name = std::move(s.custom_name);
        }
        out_.things.push_back(std::move(t));
    }

    if (human) {
        Human h;
        h.reference_id = std::move(s.reference_id);
        h.prefab = std::move(s.prefab);
        h.custom_name = std::move(s.custom_name);
        h.owner_steam_id = std::move(s.owner_steam_id);
        h.state = std::move(s.state);
        h.health_current = s.health_current.value_or(0.0);
        h.oxygenation = s.oxygenation;
        h.mood = s.mood;
        h.hygiene = s.hygiene;
        h.food_quality = s.food_quality;
        h.nutrition = s.nutrition;
        h.hydration = s.hydration;
        h.days_lived = s.days_lived;
        h.currency = s.currency;
        h.damage = s.damage;
        out_.humans.push_back(std::move(h));
    } else if (chip) {
        Chip c;
        c.reference_id = std::move(s.reference_id);
        c.prefab = std::move(s.prefab);
        c.custom_name = std::move(s.custom_name);
        // The lines must be counted before the next statement moves the source text away.
        c.line_count = line_count_of(s.source_code);
        c.source_code = std::move(s.source_code);
        out_.chips.push_back(std::move(c));
    }
}

WorldDetail DetailReader::finish() {
    // The hash map has no fixed order, so the counts go through sorted_type_counts() to make the
    // result the same on each run.
    ThingTypeCounts counts;
    counts.reserve(counts_.size());
    for (auto& [type, n] : counts_) counts.emplace_back(type, n);
    out_.thing_type_counts = sorted_type_counts(std::move(counts));

    out_.rooms.reserve(rooms_.size());
    for (auto& [id, n] : rooms_) out_.rooms.push_back(RoomSummary{id, n});
    std::stable_sort(out_.rooms.begin(), out_.rooms.end(), room_order);

    // With no gases read the planetary mix stays unset.
    if (!planetary_.empty()) out_.planetary = PlanetaryGasMix{std::move(planetary_)};
    out_.things_in_older_layout = things_in_older_layout_;
    // Moves the result out, so a reader is finished once and not used afterwards.
    return std::move(out_);
}

Result<WorldDetail, WorldDataError> DetailReader::run(xml::Reader& reader) {
    auto fed = feed(reader);
    if (!fed) return Err{std::move(fed).error()};
    return finish();
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Counts add up as one pass would have counted them, held at the int32 top.
void add_count(std::int32_t& to, std::int32_t n) {
    to = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{to} + n, std::numeric_limits<std::int32_t>::max()));
}

// Expects the piece that follows this one in the document, since lists are appended in the order
// of the calls. Sections and open records are not joined: pieces are cut where key() found nothing
// open.
void DetailReader::absorb(DetailReader&& later) {
    append(out_.humans, std::move(later.out_.humans));
    append(out_.chips, std::move(later.out_.chips));
    append(out_.atmospheres, std::move(later.out_.atmospheres));
    append(out_.things, std::move(later.out_.things));
    for (auto& [type, n] : later.counts_) {
        auto it = counts_.find(type);
        if (it == counts_.end()) it = counts_.emplace(type, 0).first;
        add_count(it->second, n);
    }
    // A new id starts at 0 through operator[], so a room whose grids lie on both sides of a cut
    // ends with their sum.
    for (auto& [id, n] : later.rooms_) add_count(rooms_[id], n);
    append(planetary_, std::move(later.planetary_));
    things_in_older_layout_ = things_in_older_layout_ || later.things_in_older_layout_;
}

// The same as absorbing the pieces one by one. The things, nearly all of the bytes, are
// moved on the pool, each piece's into its own stretch of the list sized once.
void DetailReader::absorb_all(const std::vector<DetailReader*>& later) {
    // Adds up the final sizes first, so that the three lists are allocated once and not again and
    // again while the pieces are appended.
    std::size_t humans = out_.humans.size(), chips = out_.chips.size(), atmospheres = out_.atmospheres.size();
    for (const DetailReader* r : later) {
        humans += r->out_.humans.size();
        chips += r->out_.chips.size();
        atmospheres += r->out_.atmospheres.size();
    }
    out_.humans.reserve(humans);
    out_.chips.reserve(chips);
    out_.atmospheres.reserve(atmospheres);
    pieces::move_lists_in(out_.things, later, [](DetailReader& r) -> std::vector<Thing>& { return r.out_.things; });
    // Goes through the pieces in document order. This also brings in the counts, rooms, planetary
    // gases and layout mark, which the bulk move of the things leaves out.
    for (DetailReader* r : later) absorb(std::move(*r));
}

Result<Unit, WorldDataError> DetailReader::feed(xml::Reader& reader) {
    // Asked anew on each call, because it decides whether field names may stay views into the
    // document or must be copied.
    whole_ = reader.whole();
    xml::Event ev;
    for (;;) {
        // Malformed XML ends the reading here. What was collected so far stays in the reader but
        // is not returned.
        if (!reader.next(ev)) return Err{WorldDataError{WorldDataError::Kind::Xml, reader.error()}};
        switch (ev.kind) {
            case xml::Kind::Start:
                if (!on_start(ev, reader.depth(), reader))
                    return Err{WorldDataError{WorldDataError::Kind::Attr, error_}};
                break;
            case xml::Kind::End:
                // The reader has already left the element when its end is reported, so 1 is added
                // to get the depth that on_start() saw for the same element. Without it the depth
                // comparisons would not match.
                on_end(ev.name, reader.depth() + 1);
                break;
            case xml::Kind::Empty:
                // A self-closed element is never opened in the reader, so its own level is added
                // here too.
                if (!on_empty(ev, reader.depth() + 1)) return Err{WorldDataError{WorldDataError::Kind::Attr, error_}};
                break;
            case xml::Kind::Text:
                on_text(ev.body);
                break;
            case xml::Kind::Eof:
                return Unit{};
            default:
                break;  // CDATA, comments, declarations and the like carry nothing read here
        }
    }
}

// Ids that are no int64 get the largest key and sort behind the numbered rooms.
std::int64_t room_key(std::string_view id) {
    return parse_i64(id).value_or(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// Numeric first, so "9" comes before "10". Equal keys fall back to the text: "07" stands before
// "7", and ids that are not numbers are ordered among themselves.
bool room_order(const RoomSummary& a, const RoomSummary& b) {
    const auto ka = room_key(a.room_id);
    const auto kb = room_key(b.room_id);
    if (ka != kb) return ka < kb;
    return a.room_id < b.room_id;
}

// Reads the whole document in one pass with a fresh reader. The first XML or attribute fault gives
// an error and no partial result.
Result<WorldDetail, WorldDataError> WorldDetail::from_bytes(std::string_view xml) {
    xml::Reader reader(xml, xml::Options{.trim_text = true});
    DetailReader detail;
    return detail.run(reader);
}

Result<WorldDetail, OverlayLoadError> WorldDetail::from_save_archive(const std::filesystem::path& save) {
    return pieces::read_save_in_pieces<DetailReader>(save, [](xml::Reader& reader) {
        // Made anew on each call, so a reading begun this way carries over nothing from an earlier
        // one.
        DetailReader reading;
        return reading.run(reader);
    });
}

namespace detail {

// Tries the reading in pieces first and falls back to one plain pass when that gives no result, so
// an error reported here comes from the plain pass. If joined is given, it tells which way was
// taken.
Result<WorldDetail, WorldDataError> detail_in_pieces(std::string_view doc, std::size_t piece_bytes, bool* joined) {
    pieces::ViewSource src(doc);
    auto detail = pieces::read_in_pieces<DetailReader>(src, xml::Options{.trim_text = true}, piece_bytes);
    if (joined) *joined = detail.has_value();
    if (detail) return std::move(*detail);
    return WorldDetail::from_bytes(doc);
}

}  // namespace detail

// Gives the reader, whose type is local to this source file, a name that the class can hold behind
// a pointer. It adds nothing and inherits the constructor that takes a sink.
class DetailReading::Impl : public DetailReader {
public:
    using DetailReader::DetailReader;
};

// Keeps the sink's address, so the sink must live as long as readings are fed.
DetailReading::DetailReading(ThingSink& sink) : impl_(std::make_unique<Impl>(&sink)) {}

// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
DetailReading::~DetailReading() = default;

Result<Unit, WorldDataError> DetailReading::feed(xml::Reader& reader) { return impl_->feed(reader); }

std::optional<DetailReading::Key> DetailReading::key() const {
    const auto key = impl_->key();
    if (!key) return std::nullopt;
    // The section goes out as a plain number, since its enum is not visible outside this file.
    // resume() casts it back, so a key should come from key() and not be made up.
    return Key{static_cast<std::uint8_t>(key->section)};
}

void DetailReading::resume(const Key& key) { impl_->resume(DetailReader::Key{static_cast<Section>(key.section)}); }

void DetailReading::absorb_all(const std::vector<DetailReading*>& later) {
    // Unwraps the readers and keeps their order, which has to be the order of the document. The
    // pieces are emptied by the call and are not meant to be finished themselves.
    std::vector<DetailReader*> inner;
    inner.reserve(later.size());
    for (DetailReading* r : later) inner.push_back(r->impl_.get());
    impl_->absorb_all(inner);
}

// The things went to the sink, so the list of things in the result is empty while the other parts
// are filled as usual.
WorldDetail DetailReading::finish() { return impl_->finish(); }

}  // namespace stationeers

