// The compact form of predicted answers: it carries what their JSON does, and its
// patterns are found alike on any pool.
#include "compact_veins.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compact_veins_reader_test.h"
#include "parallel.h"

namespace velmora {
namespace {

using stationeers::OreVeinDef;
using stationeers::SimVein;

// The compact form of an answer from a prediction carries what its JSON does: the kept
// veins in order (left out at the start, side by side, a whole cluster and the last),
// each with its own definition's values (two definitions of one ore with other drops, a
// size beyond 16 bits), and every member after the veins as the JSON writes it. Clusters
// of one pattern share it; a cluster that lost veins has a pattern of its own, and one
// that lost them all no run.
TEST(AppCompactVeins, CompactAnswerCarriesTheJsonAnswer) {
    const std::vector<OreVeinDef> defs = {{"IronA", "Iron", 1, 10.0f, 70000, 1, 3},
                                          {"IronB", "Iron", 2, 10.0f, 20, 2, 5},
                                          {"Gold", "Gold \"x\"", 3, 5.0f, 7, 4, 4},
                                          {"Ice", "Ice", 4, 1.0f, 0, 1, 9}};
    // 500 clusters of 6 veins, each of one of three patterns (offsets from 0 to 32).
    const std::array<std::int32_t, 7> offsets = {0, 32, 5, 17, 31, 1, 9};
    std::vector<SimVein> veins;
    for (int c = 0; c < 500; ++c) {
        const stationeers::ClusterOrigin o{32 * (c % 20) - 320, 32 * (c / 20 % 5), -32 * (c / 100)};
        const int p = c % 3;
        for (int k = 0; k < 6; ++k) {
            const OreVeinDef& d = defs[static_cast<std::size_t>(p + k) % defs.size()];
            const std::array<std::int32_t, 3> at = {o.x + offsets[static_cast<std::size_t>(k + p)],
                                                     o.y + offsets[static_cast<std::size_t>(k)], o.z + 2 * k};
            veins.push_back(SimVein{d, o, at, (k + p) % 2 == 0});
        }
    }
    const std::vector<std::size_t> gone = {0, 1, 700, 1500, 1501, 1502, 1503, 1504, 1505, 2999};
    std::vector<std::array<std::int32_t, 3>> saved;
    for (std::size_t i : gone) saved.push_back(veins[i].position);

    for (int threads : {1, 8}) {
        SimulatedVeinsDto s = stationeers::parallel::with_threads(threads, [&] {
            auto kinds = PredictedVeinKinds::of(veins);
            SimulatedVeinsDto answer = predicted_answer(veins, kinds, saved);
            answer.vein_patterns = PredictedVeinPatterns::of(veins, *kinds);
            return answer;
        });
        ASSERT_EQ(s.removed, gone);
        EXPECT_EQ(s.vein_patterns->patterns(), 3u);
        s.world_size = 4096;
        s.world_seed = -7;
        s.stats.candidates_rejected_by_dedup = static_cast<std::uint32_t>(gone.size());
        s.stats.veins_accepted = 3000;
        s.elapsed_ms = 12;
        SimulatedVeinsDto as_json = s;
        as_json.vein_text = PredictedVeinsText::of(veins);
        const std::string json = simulated_veins_answer(as_json).whole();

        const DispatchResult compact = compact_veins_answer(s);
        EXPECT_EQ(compact.kind, DispatchResult::Kind::Ok);
        EXPECT_EQ(compact.form, AnswerForm::Compact);
        EXPECT_EQ(compact.items, 3000 - gone.size());
        const std::string bytes = compact.whole();
        EXPECT_EQ(testing::read_compact_veins(bytes), nlohmann::json::parse(json)) << threads;
        // The three patterns, and one each for the first cluster, the 117th and the last;
        // and the veins counted in the cells of the world, clusters across the cells' edges
        // too (the test's reader checks the counts).
        const testing::CompactLayout l = testing::compact_layout(bytes);
        EXPECT_EQ(l.world, 4096u);
        EXPECT_EQ(bytes.size(), kCompactVeinsHeader + l.head + 4 * 64 * 64 + l.table + l.run_bytes);
        EXPECT_EQ(l.patterns, 6u);
        EXPECT_EQ(l.entries, 18u + 4 + 5 + 5);
        EXPECT_EQ(l.runs, 499u);
        EXPECT_EQ(compact.parts.size(), 1u);  // the prediction's patterns, shared
        // The members after the veins are the JSON's own bytes.
        const std::string head = bytes.substr(kCompactVeinsHeader, l.head);
        const std::string tail = R"(],"vein_summary":)";
        ASSERT_NE(head.find(tail), std::string::npos);
        EXPECT_EQ(head.substr(head.find(tail)), json.substr(json.find(tail))) << threads;
        EXPECT_EQ(head.rfind(R"({"kinds":[{"ore_name":"Iron","is_surface":false,"is_touched":false,"total_blocks":70000,)", 0), 0u)
            << head;
    }

    // Nothing predicted: the header and the head alone.
    const std::vector<SimVein> none;
    auto kinds = PredictedVeinKinds::of(none);
    SimulatedVeinsDto empty = predicted_answer(none, kinds, saved);
    empty.vein_patterns = PredictedVeinPatterns::of(none, *kinds);
    const std::string bytes = compact_veins_answer(empty).whole();
    EXPECT_EQ(bytes.size(), kCompactVeinsHeader + testing::compact_layout(bytes).head);
    EXPECT_EQ(testing::read_compact_veins(bytes), nlohmann::json::parse(simulated_veins_answer(SimulatedVeinsDto{}).whole()));
}

// Runs and patterns of veins the simulation would not make: any list of veins comes back
// exact, whatever its cluster origins, with positions and offsets modulo 2^32.
TEST(AppCompactVeins, CompactAnswerCarriesAnyVeins) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // 130 definitions: kinds from 256 on take two bytes.
    std::vector<OreVeinDef> defs;
    for (std::uint32_t k = 0; k < 130; ++k)
        defs.push_back({"Def" + std::to_string(k), "Ore" + std::to_string(k), k, 1.0f, k, 1, 2});
    struct Vein {
        stationeers::ClusterOrigin cluster;
        std::array<std::int32_t, 3> at;
        std::size_t def = 0;
        bool surface = false;
    };
    struct Case {
        const char* what;
        std::vector<Vein> veins;
        std::vector<std::size_t> gone;
        std::uint32_t patterns, runs;
    };
    std::vector<Vein> many_kinds;
    for (std::size_t k = 0; k < 130; ++k) many_kinds.push_back({{}, {static_cast<std::int32_t>(k), 0, 0}, k, k % 2 == 1});
    const stationeers::ClusterOrigin a{64, 0, -32}, b{96, 0, -32};
    const std::vector<Case> cases = {
        {"one origin for all, far apart", {{{}, {kMin, kMax, 0}}, {{}, {kMax, kMin, -1}}, {{}, {0, 0, kMax}}}, {}, 1, 1},
        {"offsets and steps that wrap",
         {{{kMax, kMin, 0}, {kMin, kMax, -1}}, {{kMin, kMax, kMax}, {kMax, kMin, kMin}}, {{0, 0, 0}, {-1, 1, 0}}},
         {},
         3,
         3},
        // A and B alike: one pattern; A again after B: a run of its own.
        {"origins that come back",
         {{a, {64, 1, -30}, 3}, {a, {70, 2, -2}, 4}, {b, {96, 1, -30}, 3}, {b, {102, 2, -2}, 4}, {a, {64, 1, -30}, 3}, {a, {70, 2, -2}, 4}},
         {},
         1,
         3},
        {"kinds of 128 and more", many_kinds, {129}, 2, 1},
        {"a run left out between two", {{a, {64, 1, -30}}, {b, {96, 1, -30}}, {a, {64, 1, -30}}}, {1}, 1, 2},
        {"every vein left out", {{a, {64, 1, -30}}, {b, {96, 2, -30}}}, {0, 1}, 2, 0},
    };
    for (const Case& c : cases) {
        std::vector<SimVein> veins;
        for (const Vein& v : c.veins) veins.push_back(SimVein{defs[v.def], v.cluster, v.at, v.surface});
        std::vector<std::array<std::int32_t, 3>> saved;
        for (std::size_t i : c.gone) saved.push_back(veins[i].position);
        auto kinds = PredictedVeinKinds::of(veins);
        SimulatedVeinsDto answer = predicted_answer(veins, kinds, saved);
        answer.vein_patterns = PredictedVeinPatterns::of(veins, *kinds);
        SimulatedVeinsDto as_json = answer;
        as_json.vein_text = PredictedVeinsText::of(veins);
        const auto json = nlohmann::json::parse(simulated_veins_answer(as_json).whole());
        // Without cells, and counted in those of worlds whose edges the veins lie on or far beyond.
        for (std::uint32_t world : {0u, 100u, 4096u, 4001u}) {
            answer.world_size = world;
            const std::string bytes = compact_veins_answer(answer).whole();
            const testing::CompactLayout l = testing::compact_layout(bytes);
            EXPECT_EQ(l.patterns, c.patterns) << c.what;
            EXPECT_EQ(l.runs, c.runs) << c.what;
            EXPECT_EQ(l.world, world) << c.what;
            EXPECT_EQ(testing::read_compact_veins(bytes), json) << c.what << ", world " << world;
        }
    }
}

// The patterns of a prediction over many blocks, with runs across the blocks' edges, are
// the same on one thread as on eight, numbered in the order of their first runs.
TEST(AppCompactVeins, PredictedPatternsAreTheSameOnThePool) {
    const std::vector<OreVeinDef> defs = {{"Iron", "Iron", 1, 10.0f, 30, 1, 3}, {"Ice", "Ice", 2, 1.0f, 8, 1, 1}};
    std::vector<SimVein> veins;
    const std::size_t n = 3 * PredictedVeinsText::kBlock + 5;
    for (std::size_t i = 0; i < n; ++i) {
        // Clusters of 7 veins; their patterns hang on the cluster's number modulo 50, and the
        // last cluster, cut short, has one of its own.
        const auto c = static_cast<std::int32_t>(i / 7), k = static_cast<std::int32_t>(i % 7);
        const stationeers::ClusterOrigin o{32 * (c % 100), 0, 32 * (c / 100)};
        veins.push_back(SimVein{defs[static_cast<std::size_t>(c + k) % 2], o,
                                {o.x + (c * k) % 50 % 33, o.y + k, o.z + k * 4}, k == 3});
    }
    auto kinds = PredictedVeinKinds::of(veins);
    const auto one = stationeers::parallel::with_threads(1, [&] { return PredictedVeinPatterns::of(veins, *kinds); });
    const auto eight = stationeers::parallel::with_threads(8, [&] { return PredictedVeinPatterns::of(veins, *kinds); });
    EXPECT_EQ(one->patterns(), 51u);
    EXPECT_EQ(eight->runs.size(), (n + 6) / 7);
    // The same again with a hash under which all runs collide: equal patterns are found
    // by their entries, the hash only groups the runs to compare.
    const auto colliding = PredictedVeinPatterns::of(veins, *kinds, [](std::uint64_t, std::uint32_t) { return std::uint64_t{0}; });
    for (const auto* other : {eight.get(), colliding.get()}) {
        EXPECT_EQ(one->entries, other->entries);
        EXPECT_EQ(one->starts, other->starts);
        EXPECT_EQ(one->extents, other->extents);
        EXPECT_EQ(one->table, other->table);
    }
    ASSERT_EQ(one->runs.size(), colliding->runs.size());
    for (std::size_t r = 0; r < one->runs.size(); ++r) ASSERT_EQ(one->runs[r].pattern, colliding->runs[r].pattern) << r;
    ASSERT_EQ(one->runs.size(), eight->runs.size());
    std::uint32_t seen = 0;
    for (std::size_t r = 0; r < eight->runs.size(); ++r) {
        const auto& run = eight->runs[r];
        EXPECT_EQ(run.first, one->runs[r].first);
        EXPECT_EQ(run.pattern, one->runs[r].pattern);
        EXPECT_LE(run.pattern, seen) << r;  // a new pattern is the next number
        if (run.pattern == seen) ++seen;
        // Every vein is its run's origin plus its entry's offset.
        for (std::size_t i = run.first; i < eight->run_end(r); ++i) {
            const auto& e = eight->entries[eight->starts[run.pattern] + (i - run.first)];
            for (std::size_t ax = 0; ax < 3; ++ax) ASSERT_EQ(run.origin[ax] + e.offset[ax], veins[i].position[ax]) << i;
        }
    }
}

}  // namespace
}  // namespace velmora
