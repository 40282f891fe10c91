/*
 * Turns a world.xml document into a WorldOverlay, either in one pass or from pieces read
 * separately and joined. The feed step walks the reader's events as a state machine, fills one
 * reused record per thing and sorts it into the output lists at the thing's end tag. Pieces are
 * absorbed in document order, because a later setting, seed or position replaces an earlier one.
 * The finish step comes last, since a battery's parent may stand after the battery or in another
 * piece; it moves the results out, so a reading is spent afterwards.
 */
#include "world_data.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "numbers.h"
#include "parallel.h"
#include "piece_reader.h"
#include "text.h"
#include "xml.h"

namespace stationeers {

std::string WorldDataError::message() const {
    switch (kind) {
        case Kind::Io: return fill("could not read world.xml: {}", {detail});
        case Kind::Xml: return fill("malformed world.xml: {}", {detail});
        case Kind::Attr: return fill("malformed world.xml attribute: {}", {detail});
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

std::string OverlayLoadError::message() const {
    // The generic lambda compiles only while every alternative of the variant has a message() of
    // its own.
    return std::visit([](const auto& e) { return e.message(); }, inner);
}

// Takes the list by value and sorts that copy, so a caller can move its own in. With distinct type
// names the order is total: A=2, C=2, B=5 comes out as B, A, C whatever order they arrived in.
ThingTypeCounts sorted_type_counts(ThingTypeCounts counts) {
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;  // byte order; a prefix sorts first
    });
    return counts;
}

namespace {

// Together with std::equal_to<>, is_transparent lets find take a string_view without building a
// std::string. Stored keys and looked-up views must hash alike, which holds because both pass
// through the string_view hash.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Adds one thing to a type→count map; a type already counted is looked up by its view.
struct TypeCounter {
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> counts;
    void add(std::string_view type) {
        // A thing without a type shares one entry with things whose type is literally "Unknown".
        auto key = type.empty() ? std::string_view("Unknown") : type;
        auto it = counts.find(key);
        // A std::string is built only for a type not met before; the count then stops at INT32_MAX
        // instead of overflowing.
        if (it == counts.end()) counts.emplace(std::string(key), 1);
        else if (it->second < INT32_MAX) ++it->second;
    }
    void merge(const TypeCounter& later) {
        for (const auto& [type, n] : later.counts) {
            auto it = counts.find(std::string_view(type));
            if (it == counts.end()) it = counts.emplace(type, 0).first;
            auto& mine = it->second;
            // The sum is taken in 64 bits and then capped: 2147483647 + 1 becomes 2147483648 and
            // is stored as 2147483647. Capping here as in add gives joined pieces the same count
            // as a single pass.
            mine = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{mine} + n, INT32_MAX));
        }
    }
    ThingTypeCounts sorted() {
        ThingTypeCounts list(counts.begin(), counts.end());
        return sorted_type_counts(std::move(list));
    }
};

struct Position {
    double x = 0, y = 0, z = 0;
};

// The thing being read. One instance is reused for successive things, so a field added here also
// needs resetting at the ThingSaveData start tag. The saved position means something only while
// has_position is true; otherwise it may still hold an earlier thing's coordinates.
struct ThingRecord {
    std::string type;
    std::string reference_id, prefab, custom_name, parent_reference_id, parent_slot_id;
    std::optional<double> power_stored;
    bool has_position = false;
    Position saved;
};

// A thing of whatever type whose PowerStored could be read. It is held back until finish, because
// a missing position is looked up through its parents, and those may not have been read yet.
struct RawBattery {
    std::string reference_id, prefab, custom_name, parent_reference_id, parent_slot_id;
    double power_stored;
    std::optional<Position> position;
};

// None means no field of a thing is open, so seed text may be taken. Other means an unlisted field
// is open: its text is dropped, and it keeps that text from being read as the seed.
enum class Field : std::uint8_t { None, Other, ReferenceId, PrefabName, CustomName, ParentReferenceId, ParentSlotId, PowerStored };

// Choosing by length first leaves at most two comparisons per name. A new field must go under the
// case for its own length: "PowerStored" has 11 letters and is tested only under case 11.
Field field_of(std::string_view name) {
    switch (name.size()) {
        case 10:
            if (name == "PrefabName") return Field::PrefabName;
            if (name == "CustomName") return Field::CustomName;
            break;
        case 11:
            if (name == "ReferenceId") return Field::ReferenceId;
            if (name == "PowerStored") return Field::PowerStored;
            break;
        case 12:
            if (name == "ParentSlotId") return Field::ParentSlotId;
            break;
        case 17:
            if (name == "ParentReferenceId") return Field::ParentReferenceId;
            break;
        default: break;
    }
    return Field::Other;
}

// Gives the record's string for a text field, or nullptr for None, Other and PowerStored, which is
// a number. Callers must test the result.
std::string* text_field(ThingRecord& r, Field f) {
    switch (f) {
        case Field::ReferenceId: return &r.reference_id;
        case Field::PrefabName: return &r.prefab;
        case Field::CustomName: return &r.custom_name;
        case Field::ParentReferenceId: return &r.parent_reference_id;
        case Field::ParentSlotId: return &r.parent_slot_id;
        default: return nullptr;
    }
}

// One forward pass over the document, or over one piece of it: the reader state, and
// what the records completed so far make.
class OverlayReading {
public:
    using Output = WorldOverlay;
    struct Key {
        bool operator==(const Key&) const = default;
    };

    Result<Unit, WorldDataError> feed(xml::Reader& reader);
    // Between records, with nothing half read, every piece starts alike.
    std::optional<Key> key() const {
        // No value is returned while something is half read, since Key carries no state with which
        // another reading could take up an open thing, field or seed.
        if (in_thing_ || in_position_ || axis_on_ || seed_on_ || field_ != Field::None) return std::nullopt;
        return Key{};
    }
    void resume(const Key&) {}
    void absorb(OverlayReading&& later);
    void absorb_all(const std::vector<OverlayReading*>& later);
    WorldOverlay finish();

private:
    WorldOverlay out_;
    bool in_thing_ = false, in_position_ = false, axis_on_ = false, seed_on_ = false;
    char axis_ = 0;
    // Depth of the open thing's own element: its fields are its direct children, and
    // coordinates the direct children of its own WorldPosition, as an edit reaches them.
    std::size_t thing_depth_ = 0;
    Field field_ = Field::None;
    ThingRecord rec_;
    // Coordinates of the WorldPosition now open; they reach the record only when that element
    // closes.
    Position work_;
    // Every positioned thing's reference id and position, in document order; only the
    // battery walk needs them, and only those of batteries' parents. Each piece's stay
    // its own run, filtered on the pool once the parents are known.
    std::vector<std::pair<std::string, Position>> positions_;
    std::vector<std::vector<std::pair<std::string, Position>>> later_positions_;
    TypeCounter types_;
    std::vector<RawBattery> raw_batteries_;
    bool seed_seen_ = false;  // a later piece's seed, even an unreadable one, replaces
    // Scratch buffer for unescaped text, kept as a member so that its storage is reused from one
    // text event to the next.
    std::string text_;
};

// Consumes events until the end of the reader's input. The parse state lives in members and the
// references below are just aliases, so what was read stays in the object for absorb and finish.
// An XML or attribute error ends the pass at once.
Result<Unit, WorldDataError> OverlayReading::feed(xml::Reader& reader) {
    WorldOverlay& out = out_;
    xml::Event ev;
    bool& in_thing = in_thing_;
    bool& in_position = in_position_;
    bool& axis_on = axis_on_;
    bool& seed_on = seed_on_;
    char& axis = axis_;
    std::size_t& thing_depth = thing_depth_;
    Field& field = field_;
    ThingRecord& rec = rec_;
    Position& work = work_;
    auto& positions = positions_;
    TypeCounter& types = types_;
    auto& raw_batteries = raw_batteries_;
    std::string& text = text_;

    auto attr_error = [](const xml::Attributes& a) {
        return Err{WorldDataError{WorldDataError::Kind::Attr, a.error()}};
    };

    for (;;) {
        if (!reader.next(ev)) return Err{WorldDataError{WorldDataError::Kind::Xml, reader.error()}};
        switch (ev.kind) {
            case xml::Kind::Eof: return Unit{};
            case xml::Kind::Start: {
                if (ev.name == "ThingSaveData") {
                    rec.type.clear();
                    rec.reference_id.clear();
                    xml::Attributes attrs(ev.body);
                    xml::Attribute a;
                    // The type is matched by local name, so a namespace prefix on the attribute
                    // does not matter. If several match, the last one wins.
                    while (attrs.next(a))
                        if (xml::local_name(a.key) == "type") assign_lossy(rec.type, a.value);
                    // next returns false both at the end of the attributes and on malformed ones,
                    // so failed() has to be asked after the loop.
                    if (attrs.failed()) return attr_error(attrs);
                    rec.prefab.clear();
                    rec.custom_name.clear();
                    rec.parent_reference_id.clear();
                    rec.parent_slot_id.clear();
                    rec.power_stored.reset();
                    rec.has_position = false;
                    in_thing = true;
                    // Taken at the start tag, where the depth already includes the thing itself. A
                    // direct child therefore starts at thing_depth + 1, and a coordinate inside
                    // WorldPosition at thing_depth + 2.
                    thing_depth = reader.depth();
                } else if (in_thing && in_position) {
                    if (reader.depth() == thing_depth + 2 && ev.name.size() == 1 &&
                        (ev.name[0] == 'x' || ev.name[0] == 'y' || ev.name[0] == 'z')) {
                        axis_on = true;
                        axis = ev.name[0];
                    } else {
                        // An element nested inside an axis also turns the axis off, so its text
                        // cannot be taken for the coordinate.
                        axis_on = false;
                    }
                } else if (in_thing && reader.depth() != thing_depth + 1) {
                    // Inside some other child of the thing: nothing there is the thing's own.
                    field = Field::None;
                } else if (in_thing && ev.name == "WorldPosition") {
                    // Starting from zeros means a position that lists only x and z gets y = 0
                    // rather than the y of the previous position.
                    work = Position{};
                    in_position = true;
                } else if (in_thing) {
                    field = field_of(ev.name);
                } else if (ev.name == "WorldSeed") {
                    seed_on = true;
                }
                break;
            }
            case xml::Kind::End: {
                if (in_thing && ev.name == "ThingSaveData") {
                    // Things without a reference id are left out, as no battery could name them as
                    // its parent.
                    if (rec.has_position && !rec.reference_id.empty())
                        positions.emplace_back(rec.reference_id, rec.saved);
                    types.add(rec.type);
                    if (rec.type == "ProgrammableChipSaveData") {
                        ++out.chip_count;
                    } else if (rec.type == "HumanSaveData" && rec.has_position) {
                        out.players.push_back(PlayerPoint{rec.reference_id, rec.custom_name, rec.prefab,
                                                          rec.saved.x, rec.saved.y, rec.saved.z});
                    }
                    // The tests from here on are independent of type and of each other: a
                    // positioned thing with prefab "StructureBattery" and a readable PowerStored
                    // goes into both the batteries and the structures.
                    if (rec.power_stored) {
                        raw_batteries.push_back(RawBattery{
                            rec.reference_id, rec.prefab, rec.custom_name, rec.parent_reference_id,
                            rec.parent_slot_id, *rec.power_stored,
                            rec.has_position ? std::optional<Position>(rec.saved) : std::nullopt});
                    }
                    if (rec.has_position && rec.prefab.starts_with("Structure")) {
                        out.structures.push_back(StructurePoint{rec.reference_id, rec.prefab, rec.saved.x,
                                                                rec.saved.y, rec.saved.z});
                    }
                    in_thing = false;
                } else if (in_position && ev.name == "WorldPosition" && reader.depth() == thing_depth) {
                    // At an end tag the depth has already dropped by one, so the thing's own
                    // WorldPosition closes at thing_depth. If a thing has several, the last one
                    // closed wins.
                    rec.has_position = true;
                    rec.saved = work;
                    in_position = false;
                    axis_on = false;
                } else if (in_position) {
                    axis_on = false;
                } else if (in_thing) {
                    field = Field::None;
                } else {
                    seed_on = false;
                }
                break;
            }
            case xml::Kind::Empty: {
                if (in_thing) {
                    // A self-closed element does not add to the depth, so a direct child is seen
                    // at thing_depth itself. An empty CustomName clears a name read earlier in the
                    // same thing, while an empty PowerStored or WorldPosition changes nothing.
                    if (reader.depth() == thing_depth)
                        if (std::string* f = text_field(rec, field_of(ev.name))) f->clear();
                    break;
                }
                // Settings are taken only from self-closed elements outside things. One without an
                // Id leaves the earlier value in place, and a repeated one replaces it.
                std::optional<std::string>* setting = nullptr;
                if (ev.name == "DifficultySetting") setting = &out.difficulty;
                else if (ev.name == "WorldSetting") setting = &out.world_setting;
                else if (ev.name == "StartCondition") setting = &out.start_condition;
                else if (ev.name == "StartLocation") setting = &out.start_location;
                if (!setting) break;
                xml::Attributes attrs(ev.body);
                xml::Attribute a;
                while (attrs.next(a))
                    if (a.key == "Id") *setting = utf8_lossy(a.value);
                if (attrs.failed()) return attr_error(attrs);
                break;
            }
            case xml::Kind::Text: {
                // Text belongs to the most recently started field until any end tag,
                // even past the end of the thing that started it.
                const bool wanted = axis_on || (field != Field::None && field != Field::Other) ||
                                    (field == Field::None && seed_on);
                if (!wanted) break;
                // Text that cannot be unescaped is treated as empty, not as an error that ends the
                // reading.
                if (!xml::unescape_into(ev.body, text)) text.clear();
                if (axis_on) {
                    // An unreadable coordinate counts as 0 and the position is still kept.
                    const double v = parse_f64(text).value_or(0.0);
                    (axis == 'x' ? work.x : axis == 'y' ? work.y : work.z) = v;
                } else if (field == Field::PowerStored) {
                    // An unreadable number leaves power_stored without a value, so the thing is
                    // not listed as a battery.
                    rec.power_stored = parse_f64(trim_unicode_space(text));
                } else if (std::string* f = text_field(rec, field)) {
                    // Swapping hands the text over without copying and leaves the field's old
                    // buffer in text for reuse. Old characters stay in it, so the next
                    // unescape_into has to replace the contents, not append to them.
                    f->swap(text);
                } else {
                    out.world_seed = parse_i32(trim_unicode_space(text));
                    seed_seen_ = true;
                }
                break;
            }
            default: break;
        }
    }
}

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
    // The source keeps its length but holds moved-from elements, so it must not be read
    // afterwards.
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Joins the reading of the stretch that directly follows this one. Lists are appended, counts are
// added, and a setting is replaced only where the later piece has one.
void OverlayReading::absorb(OverlayReading&& later) {
    WorldOverlay& a = out_;
    WorldOverlay& b = later.out_;
    append_moved(a.structures, b.structures);
    append_moved(a.players, b.players);
    append_moved(raw_batteries_, later.raw_batteries_);
    // The later piece's own run goes in before the runs it had absorbed itself, which keeps
    // later_positions_ in document order.
    if (!later.positions_.empty()) later_positions_.push_back(std::move(later.positions_));
    for (auto& run : later.later_positions_) later_positions_.push_back(std::move(run));
    types_.merge(later.types_);
    a.chip_count += b.chip_count;
    for (auto [mine, theirs] : {std::pair{&a.difficulty, &b.difficulty}, std::pair{&a.world_setting, &b.world_setting},
                                std::pair{&a.start_condition, &b.start_condition},
                                std::pair{&a.start_location, &b.start_location}})
        if (theirs->has_value()) *mine = std::move(*theirs);
    // Tested by the flag and not by has_value(), so that an unreadable later seed clears an
    // earlier good one, just as it does within a single pass.
    if (later.seed_seen_) {
        a.world_seed = b.world_seed;
        seed_seen_ = true;
    }
}

// The same as absorbing the pieces one by one; the structures, most of what the pieces
// hold, are moved on the pool, each piece's into its own stretch of the list sized once.
void OverlayReading::absorb_all(const std::vector<OverlayReading*>& later) {
    // These totals only size the lists. Each piece counts one run for its own positions plus those
    // it absorbed, which may be one too many because absorb skips an empty run.
    std::size_t players = out_.players.size(), batteries = raw_batteries_.size(), runs = later_positions_.size();
    for (const OverlayReading* r : later) {
        players += r->out_.players.size();
        batteries += r->raw_batteries_.size();
        runs += 1 + r->later_positions_.size();
    }
    out_.players.reserve(players);
    raw_batteries_.reserve(batteries);
    later_positions_.reserve(runs);
    pieces::move_lists_in(out_.structures, later,
                          [](OverlayReading& r) -> std::vector<StructurePoint>& { return r.out_.structures; });
    // The structures have to be out of the pieces before this loop, as absorb appends whatever a
    // piece's list still holds.
    for (OverlayReading* r : later) absorb(std::move(*r));
}

WorldOverlay OverlayReading::finish() {
    WorldOverlay& out = out_;
    auto& raw_batteries = raw_batteries_;
    TypeCounter& types = types_;
    if (!raw_batteries.empty()) {
        // The walk looks up only batteries' parents: their positions, a later thing of the
        // same reference id replacing an earlier one.
        std::unordered_set<std::string_view> wanted;
        for (const auto& b : raw_batteries)
            if (!b.parent_reference_id.empty()) wanted.insert(b.parent_reference_id);
        // Each run keeps only the parents' positions, on the pool; they are then taken in
        // document order, so a later one still replaces an earlier one.
        later_positions_.insert(later_positions_.begin(), std::move(positions_));
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, later_positions_.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t k = r.begin(); k != r.end(); ++k) {
                                  auto& run = later_positions_[k];
                                  // The tasks need no lock: they only read the wanted set, and
                                  // each one edits just the runs in its own range.
                                  std::erase_if(run, [&](const auto& e) { return !wanted.count(e.first); });
                              }
                          });
        std::unordered_map<std::string, Position> positions;
        for (auto& run : later_positions_)
            for (auto& [id, p] : run) positions.insert_or_assign(id, p);
        later_positions_.clear();
        // Holds batteries only, so the climb goes on past a parent without a position only if that
        // parent is itself a battery. Each id reached is some battery's parent id, which is why
        // the filtered positions are enough.
        std::unordered_map<std::string_view, std::string_view> parents;
        parents.reserve(raw_batteries.size());
        for (const auto& b : raw_batteries) parents.insert_or_assign(b.reference_id, b.parent_reference_id);
        // Positions first: the parent map views the records' texts, which move out below.
        std::vector<std::optional<Position>> found;
        found.reserve(raw_batteries.size());
        for (const auto& b : raw_batteries) {
            std::optional<Position> pos = b.position;
            std::string_view id = b.parent_reference_id;
            // A battery with its own position skips the loop. Otherwise at most eight ids are
            // looked up, which also ends a cycle: if batteries 1 and 2 name each other as parent
            // and neither has a position, the search for 1 tries 2, 1, 2, 1 and stops at the
            // eighth miss.
            for (int steps = 0; !pos && !id.empty();) {
                if (auto it = positions.find(std::string(id)); it != positions.end()) {
                    pos = it->second;
                    break;
                }
                if (++steps >= 8) break;
                auto p = parents.find(id);
                if (p == parents.end()) break;
                id = p->second;
            }
            found.push_back(pos);
        }
        // Dropped before the strings it views are moved away below.
        parents.clear();
        out.batteries.reserve(raw_batteries.size());
        for (std::size_t i = 0; i < raw_batteries.size(); ++i) {
            auto& b = raw_batteries[i];
            BatteryPoint bp{std::move(b.reference_id), std::move(b.prefab), std::move(b.custom_name),
                            std::move(b.parent_reference_id), std::move(b.parent_slot_id), b.power_stored,
                            {}, {}, {}};
            // A battery with no position found is still listed, with x, y and z all absent.
            if (found[i]) {
                bp.x = found[i]->x;
                bp.y = found[i]->y;
                bp.z = found[i]->z;
            }
            out.batteries.push_back(std::move(bp));
        }
    }
    out.thing_type_counts = types.sorted();
    // out is a reference to a member, so without std::move the whole overlay would be copied.
    return std::move(out);
}

Result<WorldOverlay, WorldDataError> read_overlay(xml::Reader& reader) {
    OverlayReading reading;
    auto fed = reading.feed(reader);
    if (!fed) return Err{std::move(fed).error()};
    return reading.finish();
}

}  // namespace

Result<WorldOverlay, WorldDataError> WorldOverlay::from_bytes(std::string_view doc) {
    xml::Reader reader(doc, xml::Options{.trim_text = true});
    return read_overlay(reader);
}

Result<WorldOverlay, OverlayLoadError> WorldOverlay::from_save_archive(const std::filesystem::path& save) {
    // The lambda supplies the plain one-pass reading of the same document.
    return pieces::read_save_in_pieces<OverlayReading>(save, [](xml::Reader& reader) { return read_overlay(reader); });
}

namespace detail {

Result<WorldOverlay, WorldDataError> overlay_in_pieces(std::string_view doc, std::size_t piece_bytes, bool* joined) {
    pieces::ViewSource src(doc);
    // Uses the same trim_text option as from_bytes, so that both ways see the same text.
    auto overlay = pieces::read_in_pieces<OverlayReading>(src, xml::Options{.trim_text = true}, piece_bytes);
    if (joined) *joined = overlay.has_value();
    if (overlay) return std::move(*overlay);
    // When the pieces give no overlay, the whole document is read again from the start. A
    // malformed document therefore gets its error from this single pass.
    return WorldOverlay::from_bytes(doc);
}

}  // namespace detail

}  // namespace stationeers
