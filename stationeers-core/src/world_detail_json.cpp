/*
 * Turns the detail of a world into one JSON text, by one of two paths that end in the same
 * function. A finished WorldDetail is written list by list, with long lists of things and
 * atmospheres split into runs that are written in parallel and joined in order. When world.xml is
 * read directly, DetailJsonReading hands itself to a DetailReading as its sink, so each thing
 * becomes text as its record ends and the other lists arrive with finish(). Such a reading is fed
 * first, then absorbs the readings of later pieces in document order, and is finished last. Both
 * paths compose a thing with append_thing, which keeps their output alike.
 */
#include "world_detail_json.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "parallel.h"
#include "piece_reader.h"
#include "xml.h"

namespace stationeers {

namespace {

// An absent value becomes null, so a reader can tell it from a measured 0.
void append_f64(std::string& s, const std::optional<double>& v) {
    using namespace std::string_view_literals;
    if (v) append_json_f64(s, *v);
    else s += "null"sv;
}

// Things are nearly all of a large answer, so each is composed from fixed fragments in
// one text: the same bytes as key-by-key writing, at a fraction of the bookkeeping.
void append_thing(std::string& s, const ThingFields& t) {
    using namespace std::string_view_literals;
    // The keys are fixed text that needs no escaping; the values go through append_json_string.
    // Each fragment after the first starts with the comma that closes the field before it, so a
    // new field must bring its own.
    s += R"({"reference_id":)"sv;
    append_json_string(s, t.reference_id);
    s += R"(,"prefab":)"sv;
    append_json_string(s, t.prefab);
    s += R"(,"custom_name":)"sv;
    append_json_string(s, t.custom_name);
    s += R"(,"xsi_type":)"sv;
    append_json_string(s, t.xsi_type);
    s += R"(,"quantity":)"sv;
    append_json_string(s, t.quantity);
    s += R"(,"parent_reference_id":)"sv;
    append_json_string(s, t.parent_reference_id);
    s += R"(,"parent_slot_id":)"sv;
    append_json_string(s, t.parent_slot_id);
    s += R"(,"position":)"sv;
    // The same shape as write_position gives: [x,y,z] or null, never an array with gaps.
    if (t.position) {
        s += '[';
        append_json_f64(s, t.position->x);
        s += ',';
        append_json_f64(s, t.position->y);
        s += ',';
        append_json_f64(s, t.position->z);
        s += ']';
    } else {
        s += "null"sv;
    }
    s += R"(,"power_stored":)"sv;
    append_f64(s, t.power_stored);
    s += R"(,"health_current":)"sv;
    append_f64(s, t.health_current);
    s += R"(,"pipe_network_id":)"sv;
    append_json_string(s, t.pipe_network_id);
    s += '}';
}

// The buffer belongs to the thread, since runs call this on several threads at once, and clearing
// it between things lets its memory be used again. The next call on the same thread overwrites the
// text, so no view of it may be kept.
void write_kept_thing(JsonWriter& w, const Thing& t) {
    thread_local std::string text;
    text.clear();
    append_thing(text, ThingFields{t.reference_id, t.prefab, t.custom_name, t.xsi_type, t.quantity,
                                   t.parent_reference_id, t.parent_slot_id, t.position, t.power_stored,
                                   t.health_current, t.pipe_network_id});
    w.raw(text);
}

// Each gas is a pair such as ["Oxygen",1.5] in an outer array, not a key of an object, because a
// name may occur twice and the document's order has to survive. An empty list gives [].
void write_gases(JsonWriter& w, const GasList& gases) {
    w.begin_array();
    for (const auto& [name, amount] : gases) {
        w.begin_array();
        w.string(name);
        w.f64(amount);
        w.end_array();
    }
    w.end_array();
}

void write_position(JsonWriter& w, const std::optional<DetailPosition>& p) {
    if (!p) {
        w.null();
        return;
    }
    w.begin_array();
    w.f64(p->x);
    w.f64(p->y);
    w.f64(p->z);
    w.end_array();
}

// The numbers here have no absent state: a field left at its default is written as 0, not null.
// The key hydration appears twice, once for the human and once inside the nested damage object,
// and the two are different values.
void write_human(JsonWriter& w, const Human& h) {
    w.begin_object();
    w.key("reference_id"); w.string(h.reference_id);
    w.key("prefab"); w.string(h.prefab);
    w.key("custom_name"); w.string(h.custom_name);
    w.key("owner_steam_id"); w.string(h.owner_steam_id);
    w.key("state"); w.string(h.state);
    w.key("health_current"); w.f64(h.health_current);
    w.key("oxygenation"); w.f64(h.oxygenation);
    w.key("mood"); w.f64(h.mood);
    w.key("hygiene"); w.f64(h.hygiene);
    w.key("food_quality"); w.f64(h.food_quality);
    w.key("nutrition"); w.f64(h.nutrition);
    w.key("hydration"); w.f64(h.hydration);
    w.key("days_lived"); w.i64(h.days_lived);
    w.key("currency"); w.i64(h.currency);
    w.key("damage");
    w.begin_object();
    w.key("brute"); w.f64(h.damage.brute);
    w.key("burn"); w.f64(h.damage.burn);
    w.key("oxygen"); w.f64(h.damage.oxygen);
    w.key("hydration"); w.f64(h.damage.hydration);
    w.key("starvation"); w.f64(h.damage.starvation);
    w.key("toxic"); w.f64(h.damage.toxic);
    w.key("radiation"); w.f64(h.damage.radiation);
    w.key("stun"); w.f64(h.damage.stun);
    w.key("decay"); w.f64(h.damage.decay);
    w.end_object();
    w.end_object();
}

// The line count is written as the record holds it, not counted again from the source.
void write_chip(JsonWriter& w, const Chip& c) {
    w.begin_object();
    w.key("reference_id"); w.string(c.reference_id);
    w.key("prefab"); w.string(c.prefab);
    w.key("custom_name"); w.string(c.custom_name);
    w.key("source_code"); w.string(c.source_code);
    w.key("line_count"); w.i64(c.line_count);
    w.end_object();
}

// Called from several threads when the list is long, so it may touch nothing but its own writer
// and the atmosphere passed in.
void write_atmosphere(JsonWriter& w, const Atmosphere& a) {
    w.begin_object();
    w.key("reference_id"); w.string(a.reference_id);
    w.key("volume"); w.f64(a.volume);
    w.key("energy"); w.f64(a.energy);
    w.key("position"); write_position(w, a.position);
    w.key("network_reference_id"); w.string(a.network_reference_id);
    w.key("thing_reference_id"); w.string(a.thing_reference_id);
    w.key("gases"); write_gases(w, a.gases);
    w.end_object();
}

// No mix at all gives null, while a mix without gases gives an object with an empty gases array.
void write_planetary(JsonWriter& w, const std::optional<PlanetaryGasMix>& p) {
    if (!p) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("gases"); write_gases(w, p->gases);
    w.end_object();
}

void write_room(JsonWriter& w, const RoomSummary& r) {
    w.begin_object();
    w.key("room_id"); w.string(r.room_id);
    w.key("cell_count"); w.i64(r.cell_count);
    w.end_object();
}

// The elements of a long list, written as the array `w` has just begun would hold them.
// Runs of `run` elements are written on the pool, each as a JSON array of its own, and
// their insides joined in order: a run's text depends on its elements alone, so the
// bytes are those of writing them one after the other.
template <class T, class Write>
void write_elements(JsonWriter& w, const std::vector<T>& items, std::size_t run, Write&& write_one) {
    // A run of 0 would never advance through the list, so it counts as 1.
    run = std::max<std::size_t>(run, 1);
    // A list that fits in one run gains nothing from the pool and goes straight to the writer.
    // Past this point no block is empty.
    if (items.size() <= run) {
        for (const T& item : items) write_one(w, item);
        return;
    }
    std::vector<std::string> texts(parallel::block_count(items.size(), run));
    // With a grain of 1 and the simple partitioner each task gets a single block. A task writes
    // only to texts[b] of its own block, so no lock is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, texts.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t b = r.begin(); b != r.end(); ++b) {
                              // With 5000 items and runs of 2048, block 2 begins at 4096 and ends
                              // at min(5000, 6144) = 5000, so the last run is just shorter.
                              const std::size_t begin = b * run, end = std::min(items.size(), begin + run);
                              std::string& text = texts[b];
                              // A guess at 320 bytes an element; a longer text simply grows.
                              text.reserve((end - begin) * 320);
                              JsonWriter rw(text);
                              rw.begin_array();
                              for (std::size_t i = begin; i < end; ++i) write_one(rw, items[i]);
                              rw.end_array();
                          }
                      },
                      tbb::simple_partitioner{});
    // Starts from what the buffer already holds, because reserve takes the whole capacity and not
    // the amount to add.
    std::size_t total = w.buffer().size();
    for (const auto& text : texts) total += text.size();
    w.buffer().reserve(total);
    // Cuts off the run's own '[' and ']', so "[a,b]" is handed over as "a,b". No comma is added
    // here between runs; that is left to the writer, as for single elements.
    for (const auto& text : texts) w.raw(std::string_view(text).substr(1, text.size() - 2));
}

// The detail's JSON text; the things' objects, when given, as already written (the
// insides of arrays, in order) in place of the detail's own things.
std::string write_detail_json(const WorldDetail& d, std::size_t run, const std::vector<std::string_view>* things_text) {
    std::string out;
    // Roughly what the lists take once written; saves regrowing a large buffer.
    std::size_t written = 0;
    // The extra byte for each text is for the comma that may join it to its neighbour.
    if (things_text)
        for (std::string_view text : *things_text) written += text.size() + 1;
    out.reserve(256 + written + d.things.size() * 280 + d.atmospheres.size() * 400 + d.humans.size() * 600);
    JsonWriter w(out);
    w.begin_object();

    w.key("humans");
    w.begin_array();
    for (const Human& h : d.humans) write_human(w, h);
    w.end_array();

    w.key("chips");
    w.begin_array();
    for (const Chip& c : d.chips) write_chip(w, c);
    w.end_array();

    w.key("atmospheres");
    w.begin_array();
    write_elements(w, d.atmospheres, run, write_atmosphere);
    w.end_array();

    w.key("things");
    w.begin_array();
    // The pointer makes the choice, not the length of the list: a given but empty list still
    // writes an empty array and does not fall back to d.things.
    if (things_text) {
        // Each text may hold many objects yet goes in as one raw piece. An empty one is skipped,
        // as it would stand as an element without content between commas.
        for (std::string_view text : *things_text)
            if (!text.empty()) w.raw(text);
    } else {
        write_elements(w, d.things, run, write_kept_thing);
    }
    w.end_array();

    w.key("planetary");
    write_planetary(w, d.planetary);

    w.key("rooms");
    w.begin_array();
    for (const RoomSummary& r : d.rooms) write_room(w, r);
    w.end_array();

    // No key is set before this call, unlike for the lists above; the function brings its own.
    write_thing_type_counts(w, d.thing_type_counts);
    w.key("things_in_older_layout");
    w.boolean(d.things_in_older_layout);
    w.end_object();
    return out;
}

// The command's reading: the detail's JSON text, each thing written as its record ends
// by the piece that reads it, the pieces' texts joined in order; no thing is kept.
class DetailJsonReading final : public ThingSink {
public:
    using Output = std::string;
    using Key = DetailReading::Key;

    // The inner reading holds a reference to this very object as its sink, so the object must stay
    // at its address; deleting the copies also rules out moves.
    DetailJsonReading() = default;
    DetailJsonReading(const DetailJsonReading&) = delete;
    DetailJsonReading& operator=(const DetailJsonReading&) = delete;

    // While this runs, the inner reading calls take() for each thing record that ends.
    Result<Unit, WorldDataError> feed(xml::Reader& reader) { return r_.feed(reader); }
    std::optional<Key> key() const { return r_.key(); }
    void resume(const Key& key) { r_.resume(key); }
    // Leaves the later readings emptied of their texts, so they must not be finished afterwards.
    void absorb_all(const std::vector<DetailJsonReading*>& later) {
        std::vector<DetailReading*> inner;
        inner.reserve(later.size());
        for (DetailJsonReading* l : later) inner.push_back(&l->r_);
        r_.absorb_all(inner);
        std::size_t texts = later_things_json_.size();
        for (const DetailJsonReading* l : later) texts += 1 + l->later_things_json_.size();
        later_things_json_.reserve(texts);
        for (DetailJsonReading* l : later) {
            // A piece's own text comes before those it had absorbed, which keeps document order.
            // If the later readings are B, which had absorbed C, and then D, the list grows by B,
            // C, D. A piece that met no thing has an empty text and adds nothing.
            if (!l->things_json_.empty()) later_things_json_.push_back(std::move(l->things_json_));
            for (auto& text : l->later_things_json_) later_things_json_.push_back(std::move(text));
        }
    }
    // The views point into this object's strings, which must stay unchanged until the JSON is
    // written. The run of 2048 matters only for the atmospheres here, since the things are already
    // text.
    std::string finish() {
        std::vector<std::string_view> things;
        things.reserve(1 + later_things_json_.size());
        // Each text is an array not yet closed: its inside follows the '['.
        if (!things_json_.empty()) things.push_back(std::string_view(things_json_).substr(1));
        for (const auto& text : later_things_json_)
            if (!text.empty()) things.push_back(std::string_view(text).substr(1));
        const WorldDetail d = r_.finish();
        return write_detail_json(d, 2048, &things);
    }

    // The whole document in one pass, with nothing absorbed. On a fault the error is returned and
    // the text gathered so far is dropped.
    Result<std::string, WorldDataError> run(xml::Reader& reader) {
        auto fed = feed(reader);
        if (!fed) return Err{std::move(fed).error()};
        return finish();
    }

    // The first thing opens the array and each later one is preceded by a comma, so two things
    // leave [{...},{...} without the closing bracket. The fields become text within the call, as
    // their views end with it.
    void take(const ThingFields& t) override {
        things_json_ += things_json_.empty() ? '[' : ',';
        append_thing(things_json_, t);
    }

private:
    // The things written so far, as a JSON array not yet closed; then those of the
    // pieces absorbed, in order.
    std::string things_json_;
    // Declared before the inner reading, as is the text above, so both exist for as long as that
    // reading can reach this sink.
    std::vector<std::string> later_things_json_;
    DetailReading r_{*this};
};

}  // namespace

std::string world_detail_json(const WorldDetail& d) { return write_detail_json(d, 2048, nullptr); }

// The lambda is the one-pass reading and starts a reading of its own, so it takes over nothing
// from the pieces.
Result<std::string, OverlayLoadError> world_detail_json_from_save_archive(const std::filesystem::path& save) {
    return pieces::read_save_in_pieces<DetailJsonReading>(save, [](xml::Reader& reader) {
        DetailJsonReading reading;
        return reading.run(reader);
    });
}

namespace detail {

// The run length changes how the work is split, not the resulting text.
std::string world_detail_json_in_runs(const WorldDetail& d, std::size_t run) {
    return write_detail_json(d, run, nullptr);
}

Result<std::string, WorldDataError> detail_json_in_pieces(std::string_view doc, std::size_t piece_bytes,
                                                          bool* joined) {
    pieces::ViewSource src(doc);
    // Empty when the pieces did not yield a result, so an error returned from this function always
    // comes from the single pass below.
    auto json = pieces::read_in_pieces<DetailJsonReading>(src, xml::Options{.trim_text = true}, piece_bytes);
    if (joined) *joined = json.has_value();
    if (json) return std::move(*json);
    // The fallback uses the same trimming as the pieces, so both ways read the same text from the
    // document.
    xml::Reader reader(doc, xml::Options{.trim_text = true});
    DetailJsonReading reading;
    return reading.run(reader);
}

}  // namespace detail

}  // namespace stationeers
