#include "compact_veins.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "parallel.h"

namespace velmora {

using stationeers::JsonWriter;

namespace {

void put_le32(char* at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<char>(v >> (8 * k) & 0xff);
}

// The numbers of the compact form past its head (see kCompactVeinsMagic).
void put_varint(std::string& out, std::uint32_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

void put_zigzag(std::string& out, std::uint32_t d) { put_varint(out, d << 1 ^ (0u - (d >> 31))); }

// The difference of two positions, modulo 2^32.
std::uint32_t difference(std::int32_t from, std::int32_t to) {
    return static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from);
}

using Entry = PredictedVeinPatterns::Entry;

Entry entry_of(const stationeers::SimVein& v, std::uint32_t slot, const std::array<std::int32_t, 3>& origin) {
    Entry e;
    e.kind = 2 * slot + (v.in_crust ? 1u : 0u);
    for (std::size_t a = 0; a < 3; ++a) e.offset[a] = static_cast<std::int32_t>(difference(origin[a], v.position[a]));
    return e;
}

void put_pattern(std::string& out, const Entry* entries, std::size_t count) {
    put_varint(out, static_cast<std::uint32_t>(count));
    for (std::size_t k = 0; k < count; ++k) {
        put_varint(out, entries[k].kind);
        for (std::int32_t d : entries[k].offset) put_zigzag(out, static_cast<std::uint32_t>(d));
    }
}

std::array<std::int32_t, 3> origin_of(const stationeers::SimVein& v) { return {v.cluster.x, v.cluster.y, v.cluster.z}; }

// The least and greatest offsets of entries on x and on z.
std::array<std::int32_t, 4> extent_of(const Entry* entries, std::size_t count) {
    std::array<std::int32_t, 4> e = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
    for (std::size_t k = 0; k < count; ++k) {
        e[0] = std::min(e[0], entries[k].offset[0]);
        e[1] = std::max(e[1], entries[k].offset[0]);
        e[2] = std::min(e[2], entries[k].offset[2]);
        e[3] = std::max(e[3], entries[k].offset[2]);
    }
    return e;
}

// The cells of the Ores view's grid for a world `world_size` metres across, and the veins
// counted in them, as kCompactVeinsMagic tells: the page works a vein's cell out from the
// 32-bit float its position is kept in, in doubles, as this does.
class ViewCells {
public:
    explicit ViewCells(std::uint32_t world_size)
        : origin_(-(world_size / 2.0)), side_((world_size + kCompactVeinsCell - 1) / kCompactVeinsCell),
          counts_(std::size_t{side_} * side_, 0) {}

    std::uint32_t cell(std::int32_t x, std::int32_t z) const { return axis(z) * side_ + axis(x); }
    // A run of `count` veins whose positions lie in the cell of (lo_x, lo_z) if it is that
    // of (hi_x, hi_z): counted whole, and true; else nothing is counted.
    bool add_whole(std::int64_t lo_x, std::int64_t hi_x, std::int64_t lo_z, std::int64_t hi_z, std::size_t count) {
        auto in_i32 = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
        if (!in_i32(lo_x) || !in_i32(hi_x) || !in_i32(lo_z) || !in_i32(hi_z)) return false;
        const std::uint32_t c = cell(static_cast<std::int32_t>(lo_x), static_cast<std::int32_t>(lo_z));
        if (c != cell(static_cast<std::int32_t>(hi_x), static_cast<std::int32_t>(hi_z))) return false;
        counts_[c] += static_cast<std::uint32_t>(count);
        return true;
    }
    void add(std::int32_t x, std::int32_t z) { ++counts_[cell(x, z)]; }
    const std::vector<std::uint32_t>& counts() const { return counts_; }

private:
    std::uint32_t axis(std::int32_t v) const {
        const double c = std::trunc((static_cast<double>(static_cast<float>(v)) - origin_) / kCompactVeinsCell);
        return c < 0 ? 0 : c > side_ - 1 ? side_ - 1 : static_cast<std::uint32_t>(c);
    }

    double origin_;
    std::uint32_t side_;
    std::vector<std::uint32_t> counts_;
};

// Counts the veins of a run of `count` entries at `origin` in their cells.
void count_run(ViewCells& cells, const std::array<std::int32_t, 3>& origin, const Entry* entries, std::size_t count,
               const std::array<std::int32_t, 4>& extent) {
    const std::int64_t ox = origin[0], oz = origin[2];
    if (cells.add_whole(ox + extent[0], ox + extent[1], oz + extent[2], oz + extent[3], count)) return;
    for (std::size_t k = 0; k < count; ++k) {
        const auto at = [&](std::size_t a) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(origin[a]) + static_cast<std::uint32_t>(entries[k].offset[a]));
        };
        cells.add(at(0), at(2));
    }
}

}  // namespace

std::uint64_t PredictedVeinPatterns::mix(std::uint64_t h, std::uint32_t v) {
    h = (h ^ v) * 0xff51afd7ed558ccdull;
    return h ^ h >> 32;
}

std::shared_ptr<const PredictedVeinPatterns> PredictedVeinPatterns::of(const std::vector<stationeers::SimVein>& veins,
                                                                      const PredictedVeinKinds& kinds, Hash hash) {
    auto out = std::make_shared<PredictedVeinPatterns>();
    const std::size_t n = veins.size();
    out->veins = n;
    constexpr std::size_t kBlock = PredictedVeinsText::kBlock;
    const std::size_t block_count = stationeers::parallel::block_count(n, kBlock);
    auto starts_run = [&](std::size_t i) { return i == 0 || !(veins[i].cluster == veins[i - 1].cluster); };
    // The runs, found block by block on the pool: counted, then written at their places.
    std::vector<std::size_t> first_run(block_count + 1, 0);
    tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
        for (std::size_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) first_run[b + 1] += starts_run(i);
    });
    for (std::size_t b = 0; b < block_count; ++b) first_run[b + 1] += first_run[b];
    out->runs.resize(first_run[block_count]);
    tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
        std::size_t r = first_run[b];
        for (std::size_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i)
            if (starts_run(i)) out->runs[r++] = Run{i, 0, origin_of(veins[i])};
    });
    const std::size_t run_count = out->runs.size();
    std::vector<Run>& runs = out->runs;
    auto entry_at = [&](std::size_t r, std::size_t k) {
        const std::size_t i = runs[r].first + k;
        return entry_of(veins[i], kinds.slot_of[i], runs[r].origin);
    };
    auto same = [&](std::size_t r, std::size_t q) {
        const std::size_t count = out->run_end(r) - runs[r].first;
        if (out->run_end(q) - runs[q].first != count) return false;
        for (std::size_t k = 0; k < count; ++k)
            if (!(entry_at(r, k) == entry_at(q, k))) return false;
        return true;
    };

    // Equal runs found on the pool: the runs hashed, ordered by hash, and each run matched
    // to the first run of its hash when their entries are the same. A run unlike it (of
    // another pattern with the same hash) is matched afterwards, in run order, to the first
    // run of its hash and pattern. Each such first run (its leader) then numbers a pattern
    // in run order, so that the numbers follow the runs whatever the threads did.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash(run_count);
    tbb::parallel_for(std::size_t{0}, run_count, [&](std::size_t r) {
        const std::size_t count = out->run_end(r) - runs[r].first;
        std::uint64_t h = hash(0x9E3779B97F4A7C15ull, static_cast<std::uint32_t>(count));
        for (std::size_t k = 0; k < count; ++k) {
            const Entry e = entry_at(r, k);
            h = hash(h, e.kind);
            for (std::int32_t d : e.offset) h = hash(h, static_cast<std::uint32_t>(d));
        }
        by_hash[r] = {h, static_cast<std::uint32_t>(r)};
    });
    tbb::parallel_sort(by_hash.begin(), by_hash.end());
    // Per run, the first run of its hash; then whether they are alike, compared in run order.
    std::vector<std::uint32_t> leader(run_count);
    std::uint32_t first = 0;
    for (std::size_t k = 0; k < run_count; ++k) {
        if (k == 0 || by_hash[k].first != by_hash[k - 1].first) first = by_hash[k].second;
        leader[by_hash[k].second] = first;
    }
    constexpr std::uint32_t kUnlike = UINT32_MAX;
    tbb::parallel_for(std::size_t{0}, run_count, [&](std::size_t r) {
        if (leader[r] != r && !same(r, leader[r])) leader[r] = kUnlike;
    });
    std::vector<std::uint32_t> leaders;  // of the patterns of one hash met so far
    for (std::size_t k = 0; k < run_count; ++k) {
        if (k == 0 || by_hash[k].first != by_hash[k - 1].first) leaders.assign(1, by_hash[k].second);
        const std::uint32_t r = by_hash[k].second;
        if (leader[r] != kUnlike) continue;
        const auto found = std::find_if(leaders.begin() + 1, leaders.end(), [&](std::uint32_t q) { return same(r, q); });
        if (found != leaders.end()) {
            leader[r] = *found;
        } else {
            leader[r] = r;
            leaders.push_back(r);
        }
    }
    out->starts.push_back(0);
    for (std::size_t r = 0; r < run_count; ++r) {
        if (leader[r] == r) {
            runs[r].pattern = static_cast<std::uint32_t>(out->patterns());
            for (std::size_t k = 0, count = out->run_end(r) - runs[r].first; k < count; ++k)
                out->entries.push_back(entry_at(r, k));
            out->starts.push_back(out->entries.size());
        } else {
            runs[r].pattern = runs[leader[r]].pattern;
        }
    }
    for (std::size_t p = 0; p < out->patterns(); ++p) {
        const Entry* first = out->entries.data() + out->starts[p];
        const std::size_t count = out->starts[p + 1] - out->starts[p];
        put_pattern(out->table, first, count);
        out->extents.push_back(extent_of(first, count));
    }
    return out;
}

DispatchResult compact_veins_answer(const SimulatedVeinsDto& s) {
    const PredictedVeinKinds& kinds = *s.vein_kinds;
    const PredictedVeinPatterns& patterns = *s.vein_patterns;
    const std::size_t kept = kinds.size() - s.removed.size();

    JsonOut head;
    JsonWriter& w = head.w();
    w.begin_object();
    w.key("kinds");
    w.begin_array();
    for (const auto& slot : kinds.slots) {
        for (bool surface : {false, true}) {
            const VeinDto& v = slot.record;
            w.begin_object();
            w.key("ore_name"); w.string(v.ore_name);
            w.key("is_surface"); w.boolean(surface);
            w.key("is_touched"); w.boolean(v.is_touched);
            w.key("total_blocks"); w.u64(v.total_blocks);
            w.key("remaining_blocks"); w.u64(v.remaining_blocks);
            w.key("min_drop"); w.u64(v.min_drop);
            w.key("max_drop"); w.u64(v.max_drop);
            w.end_object();
        }
    }
    w.end_array();
    write_simulated_rest(head, s);
    const std::string head_text = head.take();

    // The runs of the answer: the prediction's, but that a run with veins left out has a
    // pattern of its own of the veins it keeps (after the prediction's), and one left
    // without veins goes.
    std::string more;  // those patterns
    std::size_t more_patterns = 0, more_entries = 0;
    std::string runs;
    runs.reserve(6 * patterns.runs.size());
    std::size_t run_count = 0;
    std::array<std::int32_t, 3> previous{};
    auto gone = s.removed.begin();
    std::vector<Entry> left;
    std::optional<ViewCells> cells;
    if (s.world_size > 0) cells.emplace(s.world_size);
    for (std::size_t r = 0; r < patterns.runs.size(); ++r) {
        const PredictedVeinPatterns::Run& run = patterns.runs[r];
        const std::size_t end = patterns.run_end(r);
        std::uint32_t pattern = run.pattern;
        const Entry* entries = patterns.entries.data() + patterns.starts[pattern];
        if (gone != s.removed.end() && *gone < end) {
            left.clear();
            for (std::size_t i = run.first; i < end; ++i) {
                if (gone != s.removed.end() && *gone == i) ++gone;
                else left.push_back(entries[i - run.first]);
            }
            if (left.empty()) continue;
            put_pattern(more, left.data(), left.size());
            pattern = static_cast<std::uint32_t>(patterns.patterns() + more_patterns++);
            more_entries += left.size();
            if (cells) count_run(*cells, run.origin, left.data(), left.size(), extent_of(left.data(), left.size()));
        } else if (cells) {
            count_run(*cells, run.origin, entries, end - run.first, patterns.extents[pattern]);
        }
        put_varint(runs, pattern);
        for (std::size_t a = 0; a < 3; ++a) put_zigzag(runs, difference(previous[a], run.origin[a]));
        previous = run.origin;
        ++run_count;
    }

    DispatchResult r{DispatchResult::Kind::Ok, {}};
    r.form = AnswerForm::Compact;
    r.items = kept;
    std::string& text = r.text;
    const std::size_t cell_bytes = cells ? 4 * cells->counts().size() : 0;
    text.reserve(kCompactVeinsHeader + head_text.size() + cell_bytes + more.size() + runs.size());
    text += kCompactVeinsMagic;
    auto put = [&text](std::size_t v) {
        const std::size_t at = text.size();
        text.resize(at + 4);
        put_le32(&text[at], static_cast<std::uint32_t>(v));
    };
    for (std::size_t f : {head_text.size(), kept, patterns.patterns() + more_patterns,
                          patterns.entries.size() + more_entries, run_count, patterns.table.size() + more.size(),
                          runs.size(), std::size_t{cells ? s.world_size : 0}})
        put(f);
    text += head_text;
    if (cells)
        for (std::uint32_t c : cells->counts()) put(c);
    r.parts.push_back({text.size(), patterns.table});
    text += more;
    text += runs;
    r.keep = s.vein_patterns;
    return r;
}

}  // namespace velmora
