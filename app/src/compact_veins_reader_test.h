// Tests' own reading of the compact form of a predicted answer, written from its
// layout (map_records.h), so that what the native side sends can be set beside the JSON
// of the same answer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>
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

// How many values of the kind, x, y and z columns the compact bytes escape.
inline std::array<std::uint32_t, 4> compact_escape_counts(std::string_view b) {
    std::array<std::uint32_t, 4> counts{};
    if (b.size() < 32) return counts;
    for (std::size_t c = 0; c < 4; ++c) counts[c] = le_u32(b, 16 + 4 * c);
    return counts;
}

// The answer the compact bytes carry, as the JSON answer's value: "veins" rebuilt from
// the columns and the kinds, then the head's other members. A layout fault (an escape
// missing or left over among them) fails the test and answers null.
inline nlohmann::json read_compact_veins(std::string_view b) {
    if (b.size() < 32 || b.substr(0, 8) != kCompactVeinsMagic) {
        ADD_FAILURE() << "not the compact form";
        return nullptr;
    }
    const std::size_t head_bytes = le_u32(b, 8), n = le_u32(b, 12);
    const std::array<std::uint32_t, 4> counts = compact_escape_counts(b);
    std::size_t escaped = 0;
    for (std::uint32_t k : counts) escaped += k;
    const std::size_t escapes = 32 + head_bytes, columns = escapes + 4 * escaped;
    if (b.size() != columns + 4 * n) {
        ADD_FAILURE() << b.size() << " bytes for " << n << " veins, " << escaped << " escapes and a head of " << head_bytes;
        return nullptr;
    }
    const nlohmann::json head = nlohmann::json::parse(b.substr(32, head_bytes));
    const nlohmann::json& kinds = head.at("kinds");
    // Each column's values in vein order: its byte, or at 255 its next escaped value.
    std::array<std::vector<std::uint32_t>, 4> values;
    std::size_t next = escapes;
    for (std::size_t c = 0; c < 4; ++c) {
        const std::size_t end = next + 4 * counts[c];
        for (std::size_t i = 0; i < n; ++i) {
            const auto byte = static_cast<unsigned char>(b[columns + c * n + i]);
            if (byte != 255) {
                values[c].push_back(byte);
                continue;
            }
            if (next == end) {
                ADD_FAILURE() << "column " << c << " has no escape left for vein " << i;
                return nullptr;
            }
            const std::uint32_t v = le_u32(b, next);
            next += 4;
            EXPECT_GE(v, 255u) << "column " << c << " escapes " << v << " at vein " << i;
            values[c].push_back(v);
        }
        if (next != end) {
            ADD_FAILURE() << "column " << c << " leaves " << (end - next) / 4 << " escapes unread";
            return nullptr;
        }
    }
    // x, y and z are the running sums of their steps, modulo 2^32.
    std::array<std::uint32_t, 3> at{};
    auto add_step = [](std::uint32_t& to, std::uint32_t step) {
        to += step >> 1 ^ (0u - (step & 1));
        return static_cast<std::int64_t>(static_cast<std::int32_t>(to));
    };
    nlohmann::json veins = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t kind = values[0][i];
        if (kind >= kinds.size()) {
            ADD_FAILURE() << "vein " << i << " of kind " << kind;
            return nullptr;
        }
        const nlohmann::json& k = kinds[kind];
        nlohmann::json v = nlohmann::json::object();
        v["world_x"] = add_step(at[0], values[1][i]);
        v["world_y"] = add_step(at[1], values[2][i]);
        v["world_z"] = add_step(at[2], values[3][i]);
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
