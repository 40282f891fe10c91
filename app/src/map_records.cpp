/*
 * Turns save-file and predicted terrain data into flat records and writes them as JSON through a
 * JsonOut. Saved and predicted veins end up in the same VeinDto shape, and VeinSummary totals them
 * by ore name. For predictions, PredictedVeinKinds and PredictedVeinsText are built from a vein
 * vector, in parallel blocks; predicted_answer then notes the indexes of veins already in the
 * save, and the writers stitch together the stretches of prepared text between them. Those
 * indexes, slot_of and the text offsets refer to one vein vector, so all must come from the same
 * vector in the same order.
 */
#include "map_records.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "parallel.h"

namespace velmora {

using stationeers::JsonWriter;

// The braced values are matched by position, so their order has to follow StructureDto's members;
// swapping two coordinates would still compile.
StructureDto StructureDto::from(const stationeers::StructurePoint& s) {
    return {s.reference_id, s.prefab, s.x, s.y, s.z, s.is_frame()};
}

PlayerDto PlayerDto::from(const stationeers::PlayerPoint& p) { return {p.reference_id, p.custom_name, p.x, p.y, p.z}; }

// Keeps the input order; an empty input gives an empty list.
std::vector<StructureDto> structure_dtos(const std::vector<stationeers::StructurePoint>& structures) {
    std::vector<StructureDto> out;
    out.reserve(structures.size());
    for (const auto& s : structures) out.push_back(StructureDto::from(s));
    return out;
}

std::vector<PlayerDto> player_dtos(const std::vector<stationeers::PlayerPoint>& players) {
    std::vector<PlayerDto> out;
    out.reserve(players.size());
    for (const auto& p : players) out.push_back(PlayerDto::from(p));
    return out;
}

// Accepts a null cluster, for which is_surface later answers false. The cluster is kept as a plain
// pointer, so it must outlive the probe.
SurfaceProbe SurfaceProbe::of(const stationeers::MasterCluster* cluster) {
    SurfaceProbe p;
    p.cluster = cluster;
    // Half the world size moves coordinates centred on zero to ones starting at zero: with a size
    // of 4096, x = -2048 becomes 0 and x = 100 becomes 2148.
    if (cluster) p.half_world = static_cast<std::int32_t>(cluster->world_size() / 2);
    return p;
}

bool SurfaceProbe::is_surface(const stationeers::VeinPosition& b) const {
    if (!cluster) return false;
    // Position B is 16-bit, so the shift cannot overflow 32 bits.
    const std::int32_t x = std::int32_t{b.x} + half_world;
    // Height is not shifted, so a negative y is rejected below along with x or z beyond the low
    // edge.
    const std::int32_t y = b.y;
    const std::int32_t z = std::int32_t{b.z} + half_world;
    // Must come before the casts to unsigned, which would turn a negative coordinate into a huge
    // one.
    if (x < 0 || y < 0 || z < 0) return false;
    auto node = cluster->locate(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                static_cast<std::uint32_t>(z), 32);
    // A chunk that cannot be read only leaves its veins unflagged.
    if (!node || !*node) return false;
    // The surface flag is the lowest bit of the node type; the other bits are ignored.
    return ((*node)->node_type() & 1) != 0;
}

namespace {

// Makes the narrowing explicit; the count has to be below 2^32 to keep its value.
std::uint32_t count_u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// Position A supplies the reported coordinates, while position B is used just for the surface
// lookup; the two are not interchangeable.
VeinDto save_vein_dto(const stationeers::TerrainVein& vein, const stationeers::OreCatalogMap& catalog,
                      const SurfaceProbe& surface) {
    VeinDto d;
    d.world_x = vein.position_a.x;
    d.world_y = vein.position_a.y;
    d.world_z = vein.position_a.z;
    if (auto it = catalog.find(vein.ore_hash); it != catalog.end()) {
        d.ore_name = it->second.ore_type;
        d.min_drop = it->second.min_drop;
        d.max_drop = it->second.max_drop;
    } else {
        // An ore hash absent from the catalog still yields a record. A drop range of 1 to 1 makes
        // the mean drop functions return 1, so the ore estimate equals the remaining block count.
        d.ore_name = stationeers::OreCatalog::name(catalog, vein.ore_hash);
        d.min_drop = 1;
        d.max_drop = 1;
    }
    d.is_surface = surface.is_surface(vein.position_b);
    d.is_touched = true;
    d.total_blocks = count_u32(vein.entries.size());
    // Entries cover the whole vein and those not present count as gone: 10 entries with 7 present
    // give a total of 10 and 7 remaining.
    std::uint32_t remaining = 0;
    for (const auto& e : vein.entries)
        if (e.present) ++remaining;
    d.remaining_blocks = remaining;
    return d;
}

// Reads through vein.def without a check, so the definition must be set. PredictedVeinKinds::of
// fills the same definition-based fields on its own, so a change to them here must be made there
// too, or the summary and the vein text will disagree.
VeinDto predicted_vein_dto(const stationeers::SimVein& vein) {
    VeinDto d;
    d.world_x = vein.position[0];
    d.world_y = vein.position[1];
    d.world_z = vein.position[2];
    d.ore_name = vein.def->ore_type;
    d.is_surface = vein.in_crust;
    d.is_touched = false;
    // An untouched vein has lost nothing, so total and remaining are both the definition's maximum
    // size.
    d.total_blocks = vein.def->max_size;
    d.remaining_blocks = vein.def->max_size;
    d.min_drop = vein.def->min_drop;
    d.max_drop = vein.def->max_drop;
    return d;
}

namespace {

// Largest drop that counts, treating max_drop as exclusive: 2 and 5 give 4. The result does not
// fall below min_drop, so 1 and 1 give 1. A max_drop of 0 is handled apart because subtracting 1
// would wrap to the largest 32-bit value.
std::uint32_t upper_drop(std::uint32_t min_drop, std::uint32_t max_drop) {
    const std::uint32_t below_max = max_drop == 0 ? 0 : max_drop - 1;
    return std::max(min_drop, below_max);
}

}  // namespace

// Adds and halves in single precision before widening, so sums beyond 2^24 may be rounded. The
// result can therefore differ from mean_drop_f64 for large drops, and the two should not be
// swapped. For 2 and 5 both give (2 + 4) / 2 = 3.
double mean_drop_f32(std::uint32_t min_drop, std::uint32_t max_drop) {
    const float sum = static_cast<float>(min_drop) + static_cast<float>(upper_drop(min_drop, max_drop));
    return static_cast<double>(sum * 0.5f);
}

double mean_drop_f64(std::uint32_t min_drop, std::uint32_t max_drop) {
    return (static_cast<double>(min_drop) + static_cast<double>(upper_drop(min_drop, max_drop))) * 0.5;
}

// Returns the index of the ore's row, adding a zeroed row on first sight. The map stores indexes
// instead of pointers, so growth of rows_ does not invalidate them; an index may be kept and
// passed to add_to until finish sorts the rows.
std::size_t VeinSummary::row(const std::string& ore_name) {
    // try_emplace stores the size before the push, which is exactly the index the new row gets;
    // for a known name it changes nothing.
    auto [it, fresh] = index_.try_emplace(ore_name, rows_.size());
    if (fresh) rows_.push_back(VeinSummaryRow{ore_name, 0, 0, 0.0});
    return it->second;
}

// The index must come from row() on this same summary; it is not range-checked. With 50 blocks
// left and a mean drop of 3, the estimate grows by 150.
void VeinSummary::add_to(std::size_t index, std::uint32_t remaining_blocks, double mean_drop) {
    VeinSummaryRow& row = rows_[index];
    row.vein_count += 1;  // unsigned: wraps
    row.remaining_blocks += remaining_blocks;
    row.estimated_ore += static_cast<double>(remaining_blocks) * mean_drop;
}

// Callable just on an rvalue, as it gives the rows away. Rows go from largest to smallest
// estimate, and the stable sort keeps ores with equal estimates in the order they were first
// added.
std::vector<VeinSummaryRow> VeinSummary::finish() && {
    std::stable_sort(rows_.begin(), rows_.end(), [](const VeinSummaryRow& a, const VeinSummaryRow& b) {
        return a.estimated_ore > b.estimated_ore;
    });
    // Sorting has moved the rows, so the stored indexes no longer point at the right ones.
    index_.clear();
    return std::move(rows_);
}

// Returns the lowest and highest height, skipping cells that hold the smallest 32-bit value, which
// marks missing data. Without the skip, one such cell would become the minimum. For 5, missing, -3
// the result is {-3, 5}.
std::array<std::int32_t, 2> height_range(const std::vector<std::int32_t>& heights) {
    constexpr std::int32_t kNoData = std::numeric_limits<std::int32_t>::min();
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = kNoData;
    for (std::int32_t h : heights) {
        if (h == kNoData) continue;
        lo = std::min(lo, h);
        hi = std::max(hi, h);
    }
    // lo still at its starting value means no height lowered it, as with an empty or all-missing
    // list; {0, 0} is returned instead of the inverted limits.
    if (lo == std::numeric_limits<std::int32_t>::max()) return {0, 0};
    return {lo, hi};
}

// Encodes 3 bytes as 4 characters and pads the last group with '='. "Man" becomes "TWFu", "Ma"
// becomes "TWE=" and "M" becomes "TQ=="; empty input gives an empty string.
std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups, the exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char because plain char may be signed; a byte of 0x80 or more would
    // otherwise sign-extend and spoil the neighbouring bits.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // The loop leaves 0, 1 or 2 bytes; with 0 neither branch runs and no padding is added.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// JSON

namespace {

// Writes one array member into an object the caller has already opened. The element type picks the
// write_json overload, and separators between items are left to JsonWriter.
template <class T>
void write_list(JsonOut& out, std::string_view key, const std::vector<T>& items) {
    JsonWriter& w = out.w();
    w.key(key);
    w.begin_array();
    for (const auto& item : items) write_json(out, item);
    w.end_array();
}

}  // namespace

void write_json(JsonOut& out, const StructureDto& s) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("reference_id"); w.string(s.reference_id);
    w.key("prefab"); w.string(s.prefab);
    w.key("x"); w.f64(s.x);
    w.key("y"); w.f64(s.y);
    w.key("z"); w.f64(s.z);
    w.key("is_frame"); w.boolean(s.is_frame);
    w.end_object();
}

void write_json(JsonOut& out, const PlayerDto& p) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("reference_id"); w.string(p.reference_id);
    w.key("custom_name"); w.string(p.custom_name);
    w.key("x"); w.f64(p.x);
    w.key("y"); w.f64(p.y);
    w.key("z"); w.f64(p.z);
    w.end_object();
}

namespace {

// A predicted answer holds millions of veins, so each is composed from fixed fragments in
// one text: the same bytes as key-by-key writing, at a fraction of the bookkeeping.
void append_vein(std::string& s, const VeinDto& v) {
    using namespace std::string_view_literals;
    // Field names and their order are part of the fixed text here. The ore name goes through
    // append_json_string because it may need escaping. No separator is added around the object:
    // callers place commas by their own rules. It touches nothing but its arguments, so blocks can
    // be filled on several threads.
    s += R"({"world_x":)"sv;
    stationeers::append_json_int(s, v.world_x);
    s += R"(,"world_y":)"sv;
    stationeers::append_json_int(s, v.world_y);
    s += R"(,"world_z":)"sv;
    stationeers::append_json_int(s, v.world_z);
    s += R"(,"ore_name":)"sv;
    stationeers::append_json_string(s, v.ore_name);
    s += v.is_surface ? R"(,"is_surface":true)"sv : R"(,"is_surface":false)"sv;
    s += v.is_touched ? R"(,"is_touched":true)"sv : R"(,"is_touched":false)"sv;
    s += R"(,"total_blocks":)"sv;
    stationeers::append_json_int(s, v.total_blocks);
    s += R"(,"remaining_blocks":)"sv;
    stationeers::append_json_int(s, v.remaining_blocks);
    s += R"(,"min_drop":)"sv;
    stationeers::append_json_int(s, v.min_drop);
    s += R"(,"max_drop":)"sv;
    stationeers::append_json_int(s, v.max_drop);
    s += '}';
}

}  // namespace

void write_json(JsonOut& out, const VeinDto& v) {
    // Kept between calls so its capacity is reused and a vein seldom needs an allocation; one copy
    // per thread avoids sharing.
    thread_local std::string s;
    s.clear();
    append_vein(s, v);
    out.w().raw(s);
}

namespace {

// The "veins" member of a large answer: blocks of veins are written at once on the pool,
// each into a text of its own, and joined in order into an output reserved for exactly
// their size, so the answer is never copied while it grows. The bytes are those of
// writing the veins one by one.
void write_vein_list(JsonOut& out, const std::vector<VeinDto>& veins) {
    constexpr std::size_t kBlock = 1u << 14;
    JsonWriter& w = out.w();
    w.key("veins");
    w.begin_array();
    // A list that fits in one block gains nothing from splitting, so it takes the plain route
    // through the writer.
    if (veins.size() <= kBlock) {
        for (const auto& v : veins) write_json(out, v);
        w.end_array();
        return;
    }
    std::vector<std::string> blocks(stationeers::parallel::block_count(veins.size(), kBlock));
    // Each task writes just to its own string, so no lock is needed. Block b starts at b * kBlock:
    // with 40000 veins, block 2 covers indexes 32768 up to 40000.
    tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
        std::string& text = blocks[b];
        const std::size_t begin = b * kBlock, end = std::min(veins.size(), begin + kBlock);
        // An estimate per vein; longer text merely makes the string grow.
        text.reserve((end - begin) * 180);
        for (std::size_t i = begin; i < end; ++i) {
            // The comma depends on the overall index, not the position in the block. Later blocks
            // thus begin with a comma and can be joined without adding anything between them.
            if (i > 0) text += ',';
            append_vein(text, veins[i]);
        }
    });
    std::size_t total = 0;
    for (const auto& text : blocks) total += text.size();
    std::string& buf = w.buffer();
    // The extra 4096 bytes leave room for the members that follow the veins, so they are less
    // likely to force a copy of the large buffer.
    buf.reserve(buf.size() + total + 4096);
    for (auto& text : blocks) {
        buf.append(text);
        // Swapping with an empty string frees the block's memory at once, which clear() need not
        // do; otherwise all blocks would stay allocated beside the joined copy.
        std::string().swap(text);
    }
    w.end_array();
}

}  // namespace

void write_json(JsonOut& out, const VeinSummaryRow& r) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("ore_name"); w.string(r.ore_name);
    w.key("vein_count"); w.u64(r.vein_count);
    w.key("remaining_blocks"); w.u64(r.remaining_blocks);
    w.key("estimated_ore"); w.f64(r.estimated_ore);
    w.end_object();
}

void write_json(JsonOut& out, const BatteryDto& b) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("reference_id"); w.string(b.reference_id);
    w.key("prefab"); w.string(b.prefab);
    w.key("custom_name"); w.string(b.custom_name);
    w.key("parent_reference_id"); w.string(b.parent_reference_id);
    w.key("parent_slot_id"); w.string(b.parent_slot_id);
    w.key("power_stored"); w.f64(b.power_stored);
    w.key("capacity"); w.f64(b.capacity);
    w.key("x"); w.f64(b.x);
    w.key("y"); w.f64(b.y);
    w.key("z"); w.f64(b.z);
    w.end_object();
}

void write_json(JsonOut& out, const BatteryOverlayDto& o) {
    out.w().begin_object();
    write_list(out, "batteries", o.batteries);
    write_list(out, "structures", o.structures);
    write_list(out, "players", o.players);
    out.w().end_object();
}

namespace {

// Room for the veins up front, so the large answers are not copied while they grow.
void reserve_for_veins(JsonOut& out, std::size_t veins) {
    // 176 bytes per vein is an estimate, so a low guess costs a reallocation but does not affect
    // the output.
    std::string& buf = out.w().buffer();
    buf.reserve(buf.size() + veins * 176 + 4096);
}

}  // namespace

void write_json(JsonOut& out, const WorldOverlayDto& o) {
    reserve_for_veins(out, o.veins.size());
    out.w().begin_object();
    write_list(out, "veins", o.veins);
    write_list(out, "structures", o.structures);
    write_list(out, "players", o.players);
    write_list(out, "vein_summary", o.vein_summary);
    out.w().end_object();
}

namespace {

// Calls run(first, last) for each stretch of kept veins, stretches split at block ends.
template <class Run>
void for_each_kept_run(const PredictedVeinsText& text, const std::vector<std::size_t>& removed, Run&& run) {
    // removed must be ascending, free of duplicates and within the text. In a 10-vein text inside
    // one block, removing 3 and 4 gives the runs [0, 3) and [5, 10); the empty stretch between
    // neighbouring removals makes no call.
    std::size_t at = 0;
    auto emit = [&](std::size_t begin, std::size_t end) {
        while (begin < end) {
            // The next multiple of kBlock above begin. Blocks are separate strings, so a run
            // crossing that border could not be returned as one view.
            const std::size_t block_end = std::min(end, (begin / PredictedVeinsText::kBlock + 1) * PredictedVeinsText::kBlock);
            run(begin, block_end);
            begin = block_end;
        }
    };
    for (std::size_t r : removed) {
        emit(at, r);
        at = r + 1;
    }
    // Covers what follows the last removed vein, or the whole text when nothing was removed.
    emit(at, text.size());
}

}  // namespace

// Writes the members after "veins" and closes the enclosing object. The caller must have opened
// that object and finished the veins array, and must not close the object again. Both ways of
// answering share it so that their tails stay identical.
void write_simulated_rest(JsonOut& out, const SimulatedVeinsDto& s) {
    JsonWriter& w = out.w();
    write_list(out, "vein_summary", s.vein_summary);
    w.key("world_seed"); w.i64(s.world_seed);
    w.key("stats");
    w.begin_object();
    w.key("clusters_scanned"); w.u64(s.stats.clusters_scanned);
    w.key("clusters_accepted"); w.u64(s.stats.clusters_accepted);
    w.key("candidates_generated"); w.u64(s.stats.candidates_generated);
    w.key("candidates_rejected_by_density"); w.u64(s.stats.candidates_rejected_by_density);
    w.key("candidates_rejected_by_dedup"); w.u64(s.stats.candidates_rejected_by_dedup);
    w.key("veins_accepted"); w.u64(s.stats.veins_accepted);
    w.end_object();
    w.key("elapsed_ms"); w.u64(s.elapsed_ms);
    w.end_object();
}

// Returns veins first up to but excluding last as one comma-joined piece. The range must be
// non-empty and lie within one block, as for_each_kept_run provides. The view points into this
// object's text and is valid no longer than that text.
std::string_view PredictedVeinsText::run(std::size_t first, std::size_t last) const {
    const std::string& block = blocks[first / kBlock];
    // Offsets in starts are relative to their own block. Inside a block the run stops one
    // character before the next vein, dropping its comma: if vein 0 is 150 characters long, vein 1
    // starts at 151 and run(0, 1) ends at 150. At a block end there is no such comma, and
    // starts[last] would belong to another block or not exist.
    const std::size_t end = last % kBlock == 0 || last == size() ? block.size() : starts[last] - 1;
    return std::string_view(block).substr(starts[first], end - starts[first]);
}

// Gives veins a small slot number for their definition, so that later work looks up shared values
// by index. Blocks are numbered locally in parallel, the local lists are merged in block order,
// and a second pass translates the numbers. The slot order therefore does not depend on thread
// scheduling.
std::shared_ptr<const PredictedVeinKinds> PredictedVeinKinds::of(const std::vector<stationeers::SimVein>& veins) {
    auto kinds = std::make_shared<PredictedVeinKinds>();
    const std::size_t n = veins.size();
    const std::size_t block_count = stationeers::parallel::block_count(n, PredictedVeinsText::kBlock);
    kinds->slot_of.resize(n);
    // The definitions in the order they first appear, per block and then joined: a vein
    // holds a shared definition, so equal definitions are one pointer.
    std::vector<std::vector<const stationeers::OreVeinDef*>> seen(block_count);
    tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
        const std::size_t begin = b * PredictedVeinsText::kBlock, end = std::min(n, begin + PredictedVeinsText::kBlock);
        std::vector<const stationeers::OreVeinDef*>& defs = seen[b];
        std::size_t last = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const stationeers::OreVeinDef* def = &*veins[i].def;
            // Tries the previous vein's definition first, which avoids the search while
            // consecutive veins share one. The empty check guards defs[last] on the first vein.
            if (defs.empty() || defs[last] != def) {
                last = static_cast<std::size_t>(std::find(defs.begin(), defs.end(), def) - defs.begin());
                if (last == defs.size()) defs.push_back(def);
            }
            // Holds a block-local number until the last pass below replaces it.
            kinds->slot_of[i] = static_cast<std::uint32_t>(last);
        }
    });
    std::vector<std::size_t> first_of;  // a vein of each slot's definition
    std::vector<const stationeers::OreVeinDef*> all;
    std::vector<std::vector<std::uint32_t>> global(block_count);
    for (std::size_t b = 0; b < block_count; ++b) {
        for (const auto* def : seen[b]) {
            const auto at = std::find(all.begin(), all.end(), def);
            // Taken before the push, since adding to all may invalidate the iterator. For a new
            // definition the distance equals the current size, the index it is about to get. If
            // the blocks saw {A, B} and {B, C}, all becomes {A, B, C} and the second block maps 0
            // to 1 and 1 to 2.
            global[b].push_back(static_cast<std::uint32_t>(at - all.begin()));
            if (at == all.end()) all.push_back(def);
        }
    }
    for (const auto* def : all) {
        // As predicted_vein_dto takes them.
        VeinDto record;
        record.ore_name = def->ore_type;
        record.is_touched = false;
        record.total_blocks = def->max_size;
        record.remaining_blocks = def->max_size;
        record.min_drop = def->min_drop;
        record.max_drop = def->max_drop;
        // Position and the surface flag differ from vein to vein, so the slot's record leaves them
        // unset.
        kinds->slots.push_back({std::move(record), mean_drop_f64(def->min_drop, def->max_drop)});
    }
    tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
        const std::size_t begin = b * PredictedVeinsText::kBlock, end = std::min(n, begin + PredictedVeinsText::kBlock);
        for (std::size_t i = begin; i < end; ++i) kinds->slot_of[i] = global[b][kinds->slot_of[i]];
    });
    return kinds;
}

// Composes the JSON of all veins once, in blocks, with the offset at which each vein starts.
// Answers can then leave veins out by choosing ranges, without formatting anything again.
std::shared_ptr<const PredictedVeinsText> PredictedVeinsText::of(const std::vector<stationeers::SimVein>& veins) {
    auto text = std::make_shared<PredictedVeinsText>();
    const std::size_t n = veins.size();
    const std::size_t block_count = stationeers::parallel::block_count(n, kBlock);
    text->blocks.resize(block_count);
    text->starts.resize(n);
    tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
        std::string& out = text->blocks[b];
        const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
        out.reserve((end - begin) * 180);
        for (std::size_t i = begin; i < end; ++i) {
            // Unlike write_vein_list, a block does not start with a comma: which run comes first
            // is known just when an answer is put together, so the separator between runs is added
            // there.
            if (i > begin) out += ',';
            // Recorded after the comma, so the offset points at the vein's opening brace.
            text->starts[i] = static_cast<std::uint32_t>(out.size());
            append_vein(out, predicted_vein_dto(veins[i]));
        }
    });
    return text;
}

// Uses the prepared text minus the removed veins when there is one, and otherwise formats s.veins.
// In the first case s.veins is not read.
void write_json(JsonOut& out, const SimulatedVeinsDto& s) {
    JsonWriter& w = out.w();
    w.begin_object();
    if (s.vein_text) {
        w.key("veins");
        w.begin_array();
        std::string& buf = w.buffer();
        std::size_t total = 0;
        // A measuring pass over the same runs, with one extra character per run for its comma, so
        // the buffer can be reserved before the text is copied.
        for_each_kept_run(*s.vein_text, s.removed, [&](std::size_t a, std::size_t b) { total += s.vein_text->run(a, b).size() + 1; });
        buf.reserve(buf.size() + total + 4096);
        bool first = true;
        for_each_kept_run(*s.vein_text, s.removed, [&](std::size_t a, std::size_t b) {
            // Runs are appended straight to the buffer, bypassing the writer, so the comma between
            // them has to be added by hand.
            if (!first) buf += ',';
            first = false;
            buf.append(s.vein_text->run(a, b));
        });
        w.end_array();
    } else {
        write_vein_list(out, s.veins);
    }
    write_simulated_rest(out, s);
}

namespace {

using Position = std::array<std::int32_t, 3>;

// The positions A of the save's veins, asked about once per predicted vein: millions of
// questions, nearly all answered no by one bit of a filter before the sorted list is
// searched.
class SavedPositions {
public:
    // Fills the filter and the sorted list from the same positions. The sort is required by the
    // binary search in contains; duplicates do no harm, and an empty list leaves the filter clear
    // so that every question is answered no.
    explicit SavedPositions(const std::vector<Position>& veins) {
        sorted_.reserve(veins.size());
        for (const Position& p : veins) {
            sorted_.push_back(p);
            const std::uint32_t h = hash(p);
            // The hash selects one of 65536 bits: the upper 10 bits choose the word and the lower
            // 6 the bit, so a hash of 130 sets bit 2 of word 2.
            filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
        std::sort(sorted_.begin(), sorted_.end());
    }

    bool contains(const Position& p) const {
        const std::uint32_t h = hash(p);
        // A clear bit proves the position is absent. A set bit may come from another position with
        // the same hash, so it still has to be confirmed in the list.
        if ((filter_[h >> 6] >> (h & 63) & 1) == 0) return false;
        return std::binary_search(sorted_.begin(), sorted_.end(), p);
    }

private:
    static constexpr unsigned kBits = 16;
    static std::uint32_t hash(const Position& p) {
        // Casting to unsigned 32 bits first keeps a negative coordinate from filling the upper
        // half of the 64-bit value with ones.
        std::uint64_t h = static_cast<std::uint32_t>(p[0]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(p[1]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(p[2]);
        h *= 0x9E3779B97F4A7C15ull;
        // Takes the top 16 bits, where the multiplications have mixed in the most input bits; the
        // result always fits the filter.
        return static_cast<std::uint32_t>(h >> (64 - kBits));
    }

    std::vector<Position> sorted_;
    std::array<std::uint64_t, (std::size_t{1} << kBits) / 64> filter_{};
};

}  // namespace

// Drops predicted veins whose position matches a saved one and totals the rest by ore. kinds must
// be non-null and built from this same predicted vector. The vein text, seed, stats and elapsed
// time are not set here.
SimulatedVeinsDto predicted_answer(const std::vector<stationeers::SimVein>& predicted,
                                   std::shared_ptr<const PredictedVeinKinds> kinds,
                                   const std::vector<std::array<std::int32_t, 3>>& saved_positions) {
    const SavedPositions saved(saved_positions);
    SimulatedVeinsDto dto;
    VeinSummary summary;
    // Each definition's row is looked up once, on its first kept vein.
    std::vector<std::size_t> row_of(kinds->slots.size(), SIZE_MAX);
    for (std::size_t i = 0; i < predicted.size(); ++i) {
        if (saved.contains(predicted[i].position)) {
            // Indexes are added in increasing order without repeats, which for_each_kept_run
            // relies on.
            dto.removed.push_back(i);
            continue;
        }
        const std::uint32_t slot = kinds->slot_of[i];
        const PredictedVeinKinds::Slot& s = kinds->slots[slot];
        // Waiting for the first kept vein means an ore whose veins were all removed gets no row.
        // Separate definitions with the same ore name receive the same row, because row() goes by
        // name.
        if (row_of[slot] == SIZE_MAX) row_of[slot] = summary.row(s.record.ore_name);
        summary.add_to(row_of[slot], s.record.remaining_blocks, s.mean_drop);
    }
    dto.vein_summary = std::move(summary).finish();
    // Moved after the loop, which still reads slots through the pointer.
    dto.vein_kinds = std::move(kinds);
    return dto;
}

// Avoids copying the prepared vein text into the answer: the result holds the surrounding JSON
// plus views of the kept runs. Without prepared text it falls back to one complete string.
DispatchResult simulated_veins_answer(const SimulatedVeinsDto& s) {
    if (!s.vein_text) {
        JsonOut out;
        write_json(out, s);
        return {DispatchResult::Kind::Ok, out.take()};
    }
    DispatchResult r{DispatchResult::Kind::Ok, {}};
    JsonOut out;
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("veins");
    w.begin_array();
    std::string& buf = w.buffer();
    bool first = true;
    for_each_kept_run(*s.vein_text, s.removed, [&](std::size_t a, std::size_t b) {
        if (!first) buf += ',';
        first = false;
        // The offset is the length of the surrounding text so far, with commas kept in that text.
        // If it holds {"veins":[ then the first part is at 10 and, after a comma, the second is at
        // 11. Later writes just append, so recorded offsets stay correct.
        r.parts.push_back({buf.size(), s.vein_text->run(a, b)});
    });
    w.end_array();
    write_simulated_rest(out, s);
    r.text = out.take();
    // Shares ownership of the vein text, so the views in parts stay valid for as long as the
    // result holds it.
    r.keep = s.vein_text;
    return r;
}

void write_json(JsonOut& out, const HeightmapDto& h) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("world_origin_x"); w.f64(h.world_origin_x);
    w.key("world_origin_z"); w.f64(h.world_origin_z);
    w.key("width"); w.u64(h.width);
    w.key("height"); w.u64(h.height);
    w.key("cell_meters"); w.f64(h.cell_meters);
    w.key("min_y"); w.i64(h.min_y);
    w.key("max_y"); w.i64(h.max_y);
    w.key("heights");
    w.begin_array();
    // Heights are written as stored, including any missing-data value that height_range skips.
    for (std::int32_t v : h.heights) w.i64(v);
    w.end_array();
    w.end_object();
}

void write_json(JsonOut& out, const RegionDto& r) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("id"); w.string(r.id);
    w.key("display_name"); w.string(r.display_name);
    w.key("r"); w.u64(r.r);
    w.key("g"); w.u64(r.g);
    w.key("b"); w.u64(r.b);
    w.end_object();
}

void write_json(JsonOut& out, const DeepMinerRegionsDto& d) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("pixel_width"); w.u64(d.pixel_width);
    w.key("pixel_height"); w.u64(d.pixel_height);
    w.key("png_base64"); w.string(d.png_base64);
    write_list(out, "regions", d.regions);
    w.end_object();
}

void write_json(JsonOut& out, const TerrainSnapshot& t) {
    JsonWriter& w = out.w();
    w.begin_object();
    w.key("world_name"); w.string(t.world_name);
    w.key("world_size"); w.u64(t.world_size);
    w.key("heightmap"); write_json(out, t.heightmap);
    w.key("deep_miner_regions");
    // The key is present either way: without regions its value is an explicit null.
    if (t.deep_miner_regions) write_json(out, *t.deep_miner_regions);
    else w.null();
    w.end_object();
}

}  // namespace velmora
