/*
 * Turns discovery results, recipes and the summary of a loaded world into JSON, and maps a
 * difficulty to its mining yield. Each write_json overload appends one complete value to the
 * JsonOut it is given, so that records nest and lists reuse the overload for one element. Paths go
 * through JsonOut, which checks their bytes and remembers the first failure, while other values go
 * straight to its writer. A caller has to look at error() after writing, since a failure does not
 * stop the output.
 */
#include "records.h"

#include <utility>

#include "text.h"

namespace velmora {

namespace fs = std::filesystem;
using stationeers::JsonWriter;

// Writes the path's bytes as they are, without normalising them. A path that is not UTF-8 becomes
// null, so the key already written still gets a value and the structure stays whole.
void JsonOut::path(const fs::path& p) {
    const std::string& bytes = p.native();
    if (!stationeers::is_valid_utf8(bytes)) {
        // A later bad path leaves the first message in place.
        if (!error_) error_ = std::string(kPathNotUtf8);
        w_.null();
        return;
    }
    w_.string(bytes);
}

// An absent path is a plain null and sets no error, unlike a path whose bytes are bad.
void JsonOut::optional_path(const std::optional<fs::path>& p) {
    if (p) path(*p);
    else w_.null();
}

void JsonOut::optional_string(const std::optional<std::string>& s) {
    if (s) w_.string(*s);
    else w_.null();
}

float mining_yield_for(const std::optional<std::string>& difficulty) {
    // A world whose difficulty is not known counts as an ordinary one.
    if (!difficulty) return 1.0f;
    if (*difficulty == "Easy") return 2.0f;
    if (*difficulty == "Creative") return 5.0f;
    return 1.0f;
}

// Both arrays are written even when empty, so a reader finds the same two keys each time.
void write_json(JsonOut& out, const stationeers::DiscoveryResult& r) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("installs");
    w.begin_array();
    for (const auto& inst : r.installs) {
        w.begin_object();
        w.key("root"); out.path(inst.root);
        w.key("streaming_assets"); out.path(inst.streaming_assets);
        w.key("origin"); w.string(stationeers::origin_name(inst.origin));
        w.end_object();
    }
    w.end_array();
    w.key("saves");
    w.begin_array();
    for (const auto& s : r.saves) {
        w.begin_object();
        w.key("name"); w.string(s.name);
        w.key("folder"); out.path(s.folder);
        w.key("primary_save"); out.path(s.primary_save);
        w.key("autosave_dir"); out.optional_path(s.autosave_dir);
        w.key("backups");
        w.begin_array();
        for (const auto& b : s.backups) out.path(b);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

void write_json(JsonOut& out, const stationeers::Recipe& r) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("id"); w.u64(r.id);
    w.key("fabricator"); w.string(r.fabricator);
    w.key("output"); w.string(r.output);
    w.key("ingredients");
    w.begin_array();
    for (const auto& ing : r.ingredients) {
        w.begin_object();
        w.key("name"); w.string(ing.name);
        w.key("quantity"); w.f64(ing.quantity);
        w.end_object();
    }
    w.end_array();
    w.key("time");
    // An unset time or energy keeps its key with null, which tells it apart from a real 0.
    if (r.time) w.f64(*r.time);
    else w.null();
    w.key("energy");
    if (r.energy) w.f64(*r.energy);
    else w.null();
    w.key("conditions");
    w.begin_array();
    for (const auto& c : r.conditions) w.string(c);
    w.end_array();
    w.key("produces_kit"); w.boolean(r.produces_kit);
    w.end_object();
}

void write_json(JsonOut& out, const std::vector<stationeers::Recipe>& recipes) {
    out.w().begin_array();
    for (const auto& r : recipes) write_json(out, r);
    out.w().end_array();
}

// Of this record's fields only install_root can set the error, as the others do not pass through
// path().
void write_json(JsonOut& out, const LoadedWorldSummary& s) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("meta"); s.meta.write_json(w);
    w.key("has_terrain"); w.boolean(s.has_terrain);
    // This is a string and not a path in the record, so it goes to the writer directly.
    w.key("save_path"); w.string(s.save_path);
    w.key("install_root"); out.optional_path(s.install_root);
    w.key("difficulty"); out.optional_string(s.difficulty);
    w.key("mining_yield"); w.f32(s.mining_yield);
    w.key("world_setting"); out.optional_string(s.world_setting);
    w.key("start_condition"); out.optional_string(s.start_condition);
    w.key("start_location"); out.optional_string(s.start_location);
    w.key("human_count"); w.i64(s.human_count);
    w.key("chip_count"); w.i64(s.chip_count);
    // No key comes before this call because it writes both the `thing_type_counts` key and its
    // array of pairs.
    stationeers::write_thing_type_counts(w, s.thing_type_counts);
    w.end_object();
}

}  // namespace velmora
