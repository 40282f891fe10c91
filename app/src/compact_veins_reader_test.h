// Tests' own reading of the compact form of a predicted answer, written from its
// layout (map_records.h), so that what the native side sends can be set beside the JSON
// of the same answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "map_records.h"

namespace velmora::testing {

inline std::uint32_t le_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return v;
}

// The answer the compact bytes carry, as the JSON answer's value: "veins" rebuilt from
// the columns and the kinds, then the head's other members. A layout fault fails the
// test and answers null.
inline nlohmann::json read_compact_veins(std::string_view b) {
    if (b.size() < 20 || b.substr(0, 8) != kCompactVeinsMagic) {
        ADD_FAILURE() << "not the compact form";
        return nullptr;
    }
    const std::size_t head_bytes = le_u32(b, 8), n = le_u32(b, 12);
    std::size_t widths[4], planes = 0;
    for (int c = 0; c < 4; ++c) {
        widths[c] = static_cast<unsigned char>(b[16 + static_cast<std::size_t>(c)]);
        EXPECT_TRUE(widths[c] == 1 || widths[c] == 2 || widths[c] == 4) << "width " << widths[c];
        planes += widths[c];
    }
    const std::size_t columns = 20 + head_bytes;
    if (b.size() != columns + planes * n) {
        ADD_FAILURE() << b.size() << " bytes for " << n << " veins and a head of " << head_bytes;
        return nullptr;
    }
    const nlohmann::json head = nlohmann::json::parse(b.substr(20, head_bytes));
    const nlohmann::json& kinds = head.at("kinds");
    // Value i of column c (the kind, x, y, z), sign-extended for the positions.
    auto value = [&](int c, std::size_t i) {
        std::size_t first = 0;
        for (int k = 0; k < c; ++k) first += widths[k];
        std::uint32_t v = 0;
        for (std::size_t k = widths[c]; k-- > 0;) v = v << 8 | static_cast<unsigned char>(b[columns + (first + k) * n + i]);
        const unsigned shift = 32 - 8 * static_cast<unsigned>(widths[c]);
        return c > 0 ? static_cast<std::int64_t>(static_cast<std::int32_t>(v << shift) >> shift) : std::int64_t{v};
    };
    nlohmann::json veins = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const auto kind = static_cast<std::size_t>(value(0, i));
        if (kind >= kinds.size()) {
            ADD_FAILURE() << "vein " << i << " of kind " << kind;
            return nullptr;
        }
        const nlohmann::json& k = kinds[kind];
        nlohmann::json v = nlohmann::json::object();
        v["world_x"] = value(1, i);
        v["world_y"] = value(2, i);
        v["world_z"] = value(3, i);
        for (const char* key : {"ore_name", "is_surface", "is_touched", "total_blocks", "remaining_blocks", "min_drop", "max_drop"})
            v[key] = k.at(key);
        veins.push_back(std::move(v));
    }
    nlohmann::json answer = head;
    answer.erase("kinds");
    answer["veins"] = std::move(veins);
    return answer;
}

}  // namespace velmora::testing
