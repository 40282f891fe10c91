// Tests' own reading of the compact form of a predicted answer, written from its
// layout (compact_veins.h), so that what the native side sends can be set beside the JSON
// of the same answer.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compact_veins.h"

namespace velmora::testing {

inline std::uint32_t le_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return v;
}

// The eight numbers after the magic: the head's length, the veins, the patterns, their
// entries, the runs, the patterns' length, the runs' length and the size of the world
// whose cells are counted; and the cells a side.
struct CompactLayout {
    std::uint32_t head = 0, veins = 0, patterns = 0, entries = 0, runs = 0, table = 0, run_bytes = 0, world = 0;
    std::size_t side() const { return (std::size_t{world} + 63) / 64; }
};

inline CompactLayout compact_layout(std::string_view b) {
    CompactLayout l;
    if (b.size() < kCompactVeinsHeader) return l;
    std::uint32_t* fields[] = {&l.head, &l.veins, &l.patterns, &l.entries, &l.runs, &l.table, &l.run_bytes, &l.world};
    for (std::size_t k = 0; k < 8; ++k) *fields[k] = le_u32(b, 8 + 4 * k);
    return l;
}

// The cell of the Ores view's grid that a vein at x, z lies in, for a world of `world`
// metres: the page keeps positions as 32-bit floats.
inline std::size_t view_cell(std::int32_t x, std::int32_t z, std::uint32_t world) {
    const auto side = static_cast<std::int64_t>((std::size_t{world} + 63) / 64);
    auto axis = [&](std::int32_t v) {
        const auto c = static_cast<std::int64_t>(std::trunc((double{static_cast<float>(v)} + world / 2.0) / 64));
        return std::clamp<std::int64_t>(c, 0, side - 1);
    };
    return static_cast<std::size_t>(axis(z) * side + axis(x));
}

// The numbers past the head, read one at a time; a fault is kept in `fault`.
class VarintCursor {
public:
    VarintCursor(std::string_view b, std::size_t at, std::size_t end) : b_(b), at_(at), end_(end) {}
    std::uint32_t next() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (at_ >= end_ || shift > 28) {
                fault = true;
                return 0;
            }
            const auto byte = static_cast<unsigned char>(b_[at_++]);
            v |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) break;
        }
        if (v > UINT32_MAX) fault = true;
        return static_cast<std::uint32_t>(v);
    }
    std::int32_t signed_next() {
        const std::uint32_t v = next();
        return static_cast<std::int32_t>(v >> 1 ^ (0u - (v & 1)));
    }
    bool at_end() const { return at_ == end_; }
    bool fault = false;

private:
    std::string_view b_;
    std::size_t at_, end_;
};

// The answer the compact bytes carry, as the JSON answer's value: "veins" rebuilt from
// the runs, their patterns and the kinds, then the head's other members. A layout fault
// (a count that does not match, bytes left over or missing) fails the test and answers
// null.
inline nlohmann::json read_compact_veins(std::string_view b) {
    if (b.size() < kCompactVeinsHeader || b.substr(0, 8) != kCompactVeinsMagic) {
        ADD_FAILURE() << "not the compact form";
        return nullptr;
    }
    const CompactLayout l = compact_layout(b);
    const std::size_t cells_at = kCompactVeinsHeader + l.head, cells = l.world ? l.side() * l.side() : 0;
    const std::size_t table_at = cells_at + 4 * cells, runs_at = table_at + l.table;
    if (b.size() != runs_at + l.run_bytes) {
        ADD_FAILURE() << b.size() << " bytes for a head of " << l.head << ", " << cells << " cells, patterns of "
                      << l.table << " and runs of " << l.run_bytes;
        return nullptr;
    }
    const nlohmann::json head = nlohmann::json::parse(b.substr(kCompactVeinsHeader, l.head));
    const nlohmann::json& kinds = head.at("kinds");

    using Entry = PredictedVeinPatterns::Entry;
    std::vector<std::vector<Entry>> patterns;
    VarintCursor table(b, table_at, runs_at);
    std::size_t entries = 0;
    while (!table.at_end() && !table.fault) {
        std::vector<Entry> p(table.next());
        if (p.empty()) ADD_FAILURE() << "pattern " << patterns.size() << " has no entries";
        for (Entry& e : p) {
            e.kind = table.next();
            for (auto& d : e.offset) d = table.signed_next();
            if (e.kind >= kinds.size()) ADD_FAILURE() << "pattern " << patterns.size() << " has a vein of kind " << e.kind;
        }
        entries += p.size();
        patterns.push_back(std::move(p));
    }
    if (table.fault || patterns.size() != l.patterns || entries != l.entries) {
        ADD_FAILURE() << "the patterns do not read as " << l.patterns << " patterns of " << l.entries << " entries";
        return nullptr;
    }

    nlohmann::json veins = nlohmann::json::array();
    VarintCursor runs(b, runs_at, b.size());
    std::array<std::uint32_t, 3> origin{};
    std::size_t run_count = 0;
    while (!runs.at_end() && !runs.fault) {
        const std::uint32_t p = runs.next();
        for (auto& o : origin) o += static_cast<std::uint32_t>(runs.signed_next());
        if (runs.fault) break;
        if (p >= patterns.size()) {
            ADD_FAILURE() << "run " << run_count << " of pattern " << p;
            return nullptr;
        }
        ++run_count;
        for (const Entry& e : patterns[p]) {
            const nlohmann::json& k = kinds[e.kind];
            nlohmann::json v = nlohmann::json::object();
            const char* axes[] = {"world_x", "world_y", "world_z"};
            for (std::size_t a = 0; a < 3; ++a)
                v[axes[a]] = static_cast<std::int32_t>(origin[a] + static_cast<std::uint32_t>(e.offset[a]));
            for (const char* key : {"ore_name", "is_surface", "is_touched", "total_blocks", "remaining_blocks", "min_drop", "max_drop"})
                v[key] = k.at(key);
            veins.push_back(std::move(v));
        }
    }
    if (runs.fault || run_count != l.runs || veins.size() != l.veins) {
        ADD_FAILURE() << "the runs do not read as " << l.runs << " runs of " << l.veins << " veins";
        return nullptr;
    }
    // The cells count the veins as the page finds them.
    std::vector<std::uint32_t> counted(cells, 0), told(cells, 0);
    for (const nlohmann::json& v : veins)
        if (cells) ++counted[view_cell(v["world_x"].get<std::int32_t>(), v["world_z"].get<std::int32_t>(), l.world)];
    for (std::size_t c = 0; c < cells; ++c) told[c] = le_u32(b, cells_at + 4 * c);
    if (told != counted) {
        ADD_FAILURE() << "the cells' counts are not the veins'";
        return nullptr;
    }
    nlohmann::json answer = head;
    answer.erase("kinds");
    answer["veins"] = std::move(veins);
    return answer;
}

}  // namespace velmora::testing
