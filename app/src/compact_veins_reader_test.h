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
    if (b.size() < 16 || b.substr(0, 8) != kCompactVeinsMagic) {
        ADD_FAILURE() << "not the compact form";
        return nullptr;
    }
    const std::size_t head_bytes = le_u32(b, 8), n = le_u32(b, 12);
    const std::size_t columns = (16 + head_bytes + 3) / 4 * 4;
    if (b.size() != columns + 15 * n) {
        ADD_FAILURE() << b.size() << " bytes for " << n << " veins and a head of " << head_bytes;
        return nullptr;
    }
    for (std::size_t i = 16 + head_bytes; i < columns; ++i) EXPECT_EQ(b[i], '\0') << "padding byte " << i;
    const nlohmann::json head = nlohmann::json::parse(b.substr(16, head_bytes));
    const nlohmann::json& kinds = head.at("kinds");
    nlohmann::json veins = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t kind = static_cast<unsigned char>(b[columns + 12 * n + 2 * i]) |
                                 static_cast<std::size_t>(static_cast<unsigned char>(b[columns + 12 * n + 2 * i + 1])) << 8;
        const auto surface = static_cast<unsigned char>(b[columns + 14 * n + i]);
        EXPECT_LE(surface, 1) << "vein " << i;
        if (kind >= kinds.size()) {
            ADD_FAILURE() << "vein " << i << " of kind " << kind;
            return nullptr;
        }
        const nlohmann::json& k = kinds[kind];
        nlohmann::json v = nlohmann::json::object();
        v["world_x"] = static_cast<std::int32_t>(le_u32(b, columns + 4 * i));
        v["world_y"] = static_cast<std::int32_t>(le_u32(b, columns + 4 * n + 4 * i));
        v["world_z"] = static_cast<std::int32_t>(le_u32(b, columns + 8 * n + 4 * i));
        v["ore_name"] = k.at("ore_name");
        v["is_surface"] = surface == 1;
        for (const char* key : {"is_touched", "total_blocks", "remaining_blocks", "min_drop", "max_drop"}) v[key] = k.at(key);
        veins.push_back(std::move(v));
    }
    nlohmann::json answer = head;
    answer.erase("kinds");
    answer["veins"] = std::move(veins);
    return answer;
}

}  // namespace velmora::testing
