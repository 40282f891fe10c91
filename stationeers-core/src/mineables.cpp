/*
 * Turns mineables XML into vein definitions and spawn profiles. from_bytes runs the single-pass
 * parse_document over the base bytes and, when given, the world bytes, then merges the two by
 * lower-cased id; load reads the files and hands their bytes on. While parsing, one optional open
 * profile decides whether an OreVein is a definition or a reference. resolve_vein_refs later joins
 * references to definitions, which works because it folds ids with the same unicode_lower that
 * built the keys.
 */
#include "mineables.h"

#include "numbers.h"
#include "text.h"
#include "unicode_lower.h"

namespace stationeers {

std::string MineablesError::message() const {
    switch (kind) {
        case Kind::Read: return fill("could not read {}: {}", {path_display(path), detail});
        case Kind::Xml: return fill("malformed XML: {}", {detail});
        case Kind::Attr: return fill("malformed XML attribute: {}", {detail});
    }
    return {};
}

namespace mineables {

namespace {

MineablesError attr_error(std::string detail) {
    return MineablesError{MineablesError::Kind::Attr, {}, std::move(detail)};
}

// The first attribute with this key; absent when none has it or a malformed one
// comes first.
std::optional<std::string> condition_attr(std::string_view attrs, std::string_view key) {
    // The iterator's failure state is not consulted here, so a tag that breaks before the key
    // reads like one without it. Conditions thus fall back to their defaults instead of failing
    // the document.
    xml::Attributes it(attrs);
    xml::Attribute a;
    while (it.next(a))
        if (a.key == key) return utf8_lossy(a.value);
    return std::nullopt;
}

bool is_true_word(std::string_view v) {
    // The length check makes the match exact, so " true" is refused, and it keeps the indexing
    // below in bounds. Only ASCII letters are folded.
    if (v.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "true"[i]) return false;
    }
    return true;
}

}  // namespace

Result<std::optional<OreVeinDef>, MineablesError> parse_orevein_definition(const xml::Event& element) {
    auto def = read_orevein_attributes(element.body);
    if (!def) return Err{attr_error(std::move(def.error()))};
    // Success can still carry an empty optional, meaning a well-formed tag that is not a
    // definition. Callers must therefore test the Result first and the optional second.
    return std::move(*def);
}

VeinCondition parse_condition(const xml::Event& element) {
    VeinCondition c;
    const auto name = element.name;
    if (name == "Surface") {
        c.kind = ConditionKind::Surface;
        // A missing Value counts as true; a present one that is not the word true, such as "1" or
        // "yes", gives false.
        c.flag = is_true_word(condition_attr(element.body, "Value").value_or("true"));
    } else if (name == "Depth") {
        const auto depth = condition_attr(element.body, "Depth");
        // A missing depth and one that does not parse both become 0, and the condition is kept.
        c.value = depth ? parse_f32(*depth).value_or(0.0f) : 0.0f;
        const auto op = condition_attr(element.body, "Operator");
        // The operator is matched with its exact case. "less", an unknown word and a missing
        // Operator all end as DepthEqual.
        c.kind = op == "Less" ? ConditionKind::DepthLess
                 : op == "Greater" ? ConditionKind::DepthGreater
                                   : ConditionKind::DepthEqual;
    } else if (name == "Region" || name == "Difficulty") {
        c.kind = name == "Region" ? ConditionKind::Region : ConditionKind::Difficulty;
        c.text = condition_attr(element.body, "Id").value_or("");
    }
    return c;
}

Result<Document, MineablesError> parse_document(std::string_view bytes) {
    Document doc;
    // Engaged only between a Minables start tag with a non-empty Id and the next Minables end tag.
    std::optional<MinablesProfile> open;
    xml::Reader reader(bytes);
    xml::Event ev;
    for (;;) {
        // A false return means malformed input, since the normal end arrives as an Eof event. The
        // error discards what was gathered so far.
        if (!reader.next(ev)) return Err{MineablesError{MineablesError::Kind::Xml, {}, reader.error()}};
        switch (ev.kind) {
            case xml::Kind::Eof:
                // A profile whose end tag never came is dropped.
                return doc;
            case xml::Kind::Start:
                if (ev.name == "OreVein") {
                    if (open) break;  // inside a profile only self-closing references count
                    auto def = parse_orevein_definition(ev);
                    if (!def) return Err{std::move(def.error())};
                    // The first star unwraps the Result, the second the optional inside it.
                    if (*def) doc.definitions.push_back(std::move(**def));
                } else if (ev.name == "Minables") {
                    std::string id;
                    // Stays 1 when OreDensity is absent, and an unparsable value gives 1 as well.
                    float density = 1.0f;
                    xml::Attributes it(ev.body);
                    xml::Attribute a;
                    while (it.next(a)) {
                        if (a.key == "Id") id = utf8_lossy(a.value);
                        else if (a.key == "OreDensity") density = parse_f32(a.value).value_or(1.0f);
                    }
                    // next returns false both at the end of the tag and at a malformed attribute,
                    // so only this check after the loop tells them apart.
                    if (it.failed()) return Err{attr_error(it.error())};
                    if (!id.empty()) {
                        // Starts from a fresh profile. If another one was still open, its
                        // references and conditions are discarded and it never reaches the list.
                        open.emplace();
                        open->id = std::move(id);
                        open->ore_density = density;
                    }
                }
                break;
            case xml::Kind::End:
                if (ev.name == "Minables" && open) {
                    doc.profiles.push_back(std::move(*open));
                    // Moving from the optional leaves it engaged. Without the reset, later OreVein
                    // elements would still be taken as references of the finished profile.
                    open.reset();
                }
                break;
            // A self-closing Minables matches no branch here, so it neither adds a profile nor
            // disturbs an open one.
            case xml::Kind::Empty:
                if (ev.name == "OreVein") {
                    if (!open) {
                        auto def = parse_orevein_definition(ev);
                        if (!def) return Err{std::move(def.error())};
                        if (*def) doc.definitions.push_back(std::move(**def));
                    } else {
                        xml::Attributes it(ev.body);
                        xml::Attribute a;
                        // Repeated references are kept as written, and an element without an Id
                        // adds none.
                        while (it.next(a))
                            if (a.key == "Id") open->vein_refs.push_back(utf8_lossy(a.value));
                        if (it.failed()) return Err{attr_error(it.error())};
                    }
                } else if (open && (ev.name == "Surface" || ev.name == "Depth" || ev.name == "Region" ||
                                    ev.name == "Difficulty")) {
                    open->conditions.push_back(parse_condition(ev));
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace mineables

namespace {

// A world name must name one folder inside Worlds; anything else (separators,
// dot names, NUL) could point the read outside the installation.
bool is_plain_world_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<MineablesData, MineablesError> MineablesData::from_bytes(std::string_view base,
                                                                std::optional<std::string_view> world) {
    auto b = mineables::parse_document(base);
    if (!b) return Err{std::move(b.error())};

    MineablesData data;
    for (auto& d : b->definitions) {
        // The key must be computed before d is moved from. With insert_or_assign the last
        // definition of an id wins.
        auto key = unicode_lower(d.id);
        data.definitions.insert_or_assign(std::move(key), std::move(d));
    }

    // Base profiles by lower-cased id; a later profile replaces an earlier one but keeps
    // its place, so the list order never depends on hashing.
    std::vector<MinablesProfile> base_profiles;
    std::unordered_map<std::string, std::size_t> base_index;
    for (auto& p : b->profiles) {
        // The size is taken before the push, so a fresh entry maps to the slot about to be filled.
        // For Zeta, Alpha, ZETA the index holds 0 and 1, and the third profile overwrites slot 0.
        auto [it, fresh] = base_index.try_emplace(unicode_lower(p.id), base_profiles.size());
        if (fresh) base_profiles.push_back(std::move(p));
        else base_profiles[it->second] = std::move(p);
    }

    if (!world) {
        data.profiles = std::move(base_profiles);
        return data;
    }

    // The world's own definitions are read only so that a malformed one fails the load.
    auto w = mineables::parse_document(*world);
    if (!w) return Err{std::move(w.error())};
    data.profiles.reserve(w->profiles.size());
    for (auto& wp : w->profiles) {
        auto it = base_index.find(unicode_lower(wp.id));
        // A world profile unknown to the base is taken over unchanged.
        if (it == base_index.end()) {
            data.profiles.push_back(std::move(wp));
            continue;
        }
        // The base profile is copied from, never moved from, because several world profiles may
        // match the same one, for example "deep" and "DEEP".
        const MinablesProfile& bp = base_profiles[it->second];
        MinablesProfile merged;
        merged.id = std::move(wp.id);
        // The three fields merge differently: world references replace the base list unless there
        // are none, conditions are the base's followed by the world's, and the density is the
        // world's even when that is just the default 1.
        merged.vein_refs = wp.vein_refs.empty() ? bp.vein_refs : std::move(wp.vein_refs);
        merged.conditions = bp.conditions;
        merged.conditions.insert(merged.conditions.end(), std::make_move_iterator(wp.conditions.begin()),
                                 std::make_move_iterator(wp.conditions.end()));
        merged.ore_density = wp.ore_density;
        data.profiles.push_back(std::move(merged));
    }
    return data;
}

Result<MineablesData, MineablesError> MineablesData::load(const std::filesystem::path& streaming_assets,
                                                          const std::optional<std::string>& world) {
    const auto base_path = streaming_assets / "Data" / "mineables.xml";
    auto base = read_file_bytes(base_path);
    // The base file is mandatory, while an unreadable world file below simply leaves the world
    // absent.
    if (!base) return Err{MineablesError{MineablesError::Kind::Read, base_path, io_error_text(base.error())}};
    std::optional<std::string> world_bytes;
    if (world && is_plain_world_name(*world)) {
        auto w = read_file_bytes(streaming_assets / "Worlds" / *world / (*world + ".xml"));
        if (w) world_bytes = std::move(*w);
    }
    std::optional<std::string_view> world_view;
    // The view points into world_bytes, which must stay alive until from_bytes has returned.
    if (world_bytes) world_view = *world_bytes;
    return from_bytes(*base, world_view);
}

std::vector<OreVeinDef> MineablesData::resolve_vein_refs(const MinablesProfile& profile) const {
    std::vector<OreVeinDef> out;
    // An upper bound: unknown references add nothing, while a repeated reference adds its
    // definition again.
    out.reserve(profile.vein_refs.size());
    for (const auto& ref : profile.vein_refs)
        if (auto it = definitions.find(unicode_lower(ref)); it != definitions.end()) out.push_back(it->second);
    return out;
}

}  // namespace stationeers
