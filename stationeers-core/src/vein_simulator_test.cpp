#include "vein_simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <map>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "install_fixtures.h"
#include "ore_catalog.h"
#include "parallel.h"
#include "realdata.h"
#include "terrain_install_fixtures.h"

namespace stationeers {
namespace {

namespace fx = velmora::fixtures;

// ---------------------------------------------------------------------------------------
// GameRandom

// The runtime's generator as its reference source writes it: one table entry replaced
// per draw, every subtraction checked for a sign. Wrapping is done on unsigned values.
class ReferenceRandom {
public:
    explicit ReferenceRandom(std::int32_t seed) {
        auto sub = [](std::int32_t a, std::int32_t b) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
        };
        auto add = [](std::int32_t a, std::int32_t b) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
        };
        const std::int32_t subtraction = seed == INT32_MIN ? INT32_MAX : std::abs(seed);
        std::int32_t mj = sub(161803398, subtraction);
        a_[55] = mj;
        std::int32_t mk = 1;
        for (int i = 1; i < 55; ++i) {
            const int ii = (21 * i) % 55;
            a_[ii] = mk;
            mk = sub(mj, mk);
            if (mk < 0) mk = add(mk, INT32_MAX);
            mj = a_[ii];
        }
        for (int k = 1; k < 5; ++k) {
            for (int i = 1; i < 56; ++i) {
                a_[i] = sub(a_[i], a_[1 + (i + 30) % 55]);
                if (a_[i] < 0) a_[i] = add(a_[i], INT32_MAX);
            }
        }
    }
    std::int32_t next_raw() {
        if (++next_ >= 56) next_ = 1;
        if (++nextp_ >= 56) nextp_ = 1;
        std::int32_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(a_[next_]) - static_cast<std::uint32_t>(a_[nextp_]));
        if (r == INT32_MAX) --r;
        if (r < 0) r = static_cast<std::int32_t>(static_cast<std::uint32_t>(r) + static_cast<std::uint32_t>(INT32_MAX));
        a_[next_] = r;
        return r;
    }
    double next_sample() { return next_raw() * (1.0 / 2147483647.0); }

private:
    std::int32_t a_[56] = {};
    int next_ = 0, nextp_ = 21;
};

// The generator fills its table four entries at a time and hands out draws from a whole
// refilled table; over seeds of every kind (both signs, the extremes, either side of the
// seeding constant) and several refills it draws what the reference draws.
TEST(GameRandomTest, BatchedTableMatchesTheReferenceOneDrawAtATime) {
    std::vector<std::int32_t> seeds = {0,          1,          -1,         161803398, 161803399,  -161803398,
                                       -161803399, INT32_MAX,  INT32_MIN,  INT32_MIN + 1, 1234567, 7661264};
    std::uint32_t lcg = 12345;
    for (int i = 0; i < 300; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        seeds.push_back(static_cast<std::int32_t>(lcg));
    }
    for (std::int32_t seed : seeds) {
        GameRandom fast(seed);
        ReferenceRandom ref(seed);
        for (int d = 0; d < 400; ++d) ASSERT_EQ(fast.next_raw(), ref.next_raw()) << "seed " << seed << " draw " << d;
    }
}

TEST(GameRandomTest, ReproducesTheRuntimesSequences) {
    struct Case {
        std::int32_t seed;
        std::int32_t first[3];
    };
    const Case cases[] = {
        {0, {1559595546, 1755192844, 1649316166}},
        {42, {1434747710, 302596119, 269548474}},
        {1, {534011718, 237820880, 1002897798}},
        {-1, {534011718, 237820880, 1002897798}},
        // prev goes negative and a subtraction of the shuffle wraps past the i32 range.
        {2147483647, {1559595546, 1755192844, 1649316172}},
        {std::numeric_limits<std::int32_t>::min(), {1559595546, 1755192844, 1649316172}},
    };
    for (const Case& c : cases) {
        GameRandom rng(c.seed);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rng.next_raw(), c.first[i]) << "seed " << c.seed << " draw " << i;
    }
}

// The first 100 raw values per seed, computed outside this project; empty when the file
// is not at hand.
using Vectors = std::map<std::int32_t, std::vector<std::int32_t>>;
const std::filesystem::path kVectorFile = std::filesystem::path(VELMORA_VECTORS) / "seeded-random-next.json";

const Vectors& vectors() {
    static const Vectors v = [] {
        Vectors out;
        auto bytes = read_file_bytes(kVectorFile);
        if (!bytes.ok()) return out;
        const nlohmann::json doc = nlohmann::json::parse(*bytes);
        for (const auto& [seed, draws] : doc.items()) out[std::stoi(seed)] = draws.get<std::vector<std::int32_t>>();
        return out;
    }();
    return v;
}

#define REQUIRE_VECTORS()                                                                              \
    do {                                                                                               \
        if (vectors().empty())                                                                         \
            GTEST_SKIP() << "test vectors " << kVectorFile << " are absent: the generator past its first " \
                         << "draws is not checked";                                                    \
    } while (0)

// Sample k of a seed's sequence: raw value k times the double nearest 1/2147483647.
double sample(std::int32_t seed, std::size_t k) { return vectors().at(seed).at(k) * (1.0 / 2147483647.0); }

TEST(GameRandomTest, AHundredDrawsOfNineSeedsMatchTheIndependentVectors) {
    REQUIRE_VECTORS();
    ASSERT_EQ(vectors().size(), 9u);
    for (const auto& [seed, draws] : vectors()) {
        ASSERT_EQ(draws.size(), 100u) << "seed " << seed;
        GameRandom rng(seed);
        for (std::size_t i = 0; i < draws.size(); ++i) ASSERT_EQ(rng.next_raw(), draws[i]) << "seed " << seed << " draw " << i;
    }
}

TEST(GameRandomTest, SignMirrorsAndRangeHolds) {
    for (std::int32_t seed : {7, 123456789, 161803399, 2000000000}) {
        GameRandom a(seed), b(-seed);
        for (int i = 0; i < 2000; ++i) {
            const std::int32_t r = a.next_raw();
            ASSERT_EQ(r, b.next_raw());
            ASSERT_GE(r, 0);
            ASSERT_LE(r, 2147483646);
        }
    }
    GameRandom s(99);
    for (int i = 0; i < 10000; ++i) {
        const double v = s.next_sample();
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
    }
}

TEST(GameRandomTest, SampleIsAMultiplicationByTheReciprocal) {
    GameRandom a(5), b(5);
    for (int i = 0; i < 1000; ++i) {
        const std::int32_t r = a.next_raw();
        EXPECT_EQ(b.next_sample(), r * (1.0 / 2147483647.0));
    }
    // Discarding n draws leaves the generator where n draws would, across refills.
    for (std::int32_t seed : {0, -77, 1234567}) {
        for (std::uint64_t n : {0u, 1u, 54u, 55u, 56u, 110u, 333u}) {
            GameRandom drawn(seed), skipped(seed);
            drawn.next_raw();
            skipped.next_raw();
            for (std::uint64_t i = 0; i < n; ++i) drawn.next_raw();
            skipped.discard(n);
            for (int i = 0; i < 60; ++i) ASSERT_EQ(drawn.next_raw(), skipped.next_raw()) << seed << " " << n;
        }
    }
    // A copy carries the same future.
    GameRandom c(77);
    c.next_raw();
    GameRandom d = c;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.next_raw(), d.next_raw());
}

// ---------------------------------------------------------------------------------------
// The simulator

std::shared_ptr<const MineablesData> mineables(const std::string& profiles,
                                               const std::string& defs =
                                                   "<OreVein Id=\"A\" Type=\"Iron\" Weight=\"10\"/>"
                                                   "<OreVein Id=\"B\" Type=\"Gold\" Weight=\"10\"/>"
                                                   "<OreVein Id=\"Zero\" Type=\"Lead\" Weight=\"0\"/>") {
    auto m = MineablesData::from_bytes("<GameData>" + defs + profiles + "</GameData>", std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::make_shared<const MineablesData>(std::move(*m));
}

std::string profile(const std::string& id, const std::string& density, const std::string& body) {
    return "<Minables Id=\"" + id + "\" OreDensity=\"" + density + "\">" + body + "</Minables>";
}

struct ClusterRun {
    std::vector<SimVein> veins;
    SimStats stats;
};

ClusterRun one_cluster(const VeinSimulator& sim, ClusterOrigin o) {
    ClusterRun r;
    sim.simulate_cluster(o, 0, 0, 0, 1e9, r.stats, r.veins);
    return r;
}

std::vector<std::array<std::int32_t, 3>> positions(const std::vector<SimVein>& v) {
    std::vector<std::array<std::int32_t, 3>> out;
    for (const SimVein& s : v) out.push_back(s.position);
    return out;
}

// A vein's definition handle reads like the copy it stands for, the default one too, and
// equal definitions are one handle.
TEST(VeinSimulatorTest, SharedDefinitionsReadLikeTheirCopies) {
    OreVeinDef gold;
    gold.id = "GoldVein";
    gold.ore_type = "Gold";
    gold.weight = 2.5f;
    gold.max_size = 40;
    OreVeinDef other = gold;
    other.weight = 3.0f;
    const OreVeinDef copy = gold;
    const SharedVeinDef a(gold), b(copy), c(other), none, empty{OreVeinDef{}};
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(&*a, &*b);
    EXPECT_EQ(a->id, "GoldVein");
    EXPECT_EQ(a->max_size, 40u);
    EXPECT_EQ(c->weight, 3.0f);
    EXPECT_EQ(none, empty);
    EXPECT_EQ(none->id, "");
    EXPECT_EQ(none->weight, 10.0f);
    EXPECT_EQ(none->max_size, 254u);
    EXPECT_EQ(&*none, &*empty);
    EXPECT_FALSE(none == a);
    // A list of veins sized before it is filled holds the default definition.
    const std::vector<SimVein> sized(3);
    for (const SimVein& v : sized) EXPECT_EQ(v.def, none);
}

TEST(VeinSimulatorTest, ClusterGridOrderAndBounds) {
    VeinSimulator sim(mineables(""), nullptr, 0, 4096, false);
    const auto world = sim.cluster_grid(0, 2048, 0, 2048 * 1.732050808 + 32);
    ASSERT_EQ(world.size(), 128u * 128u * 128u);
    EXPECT_EQ(world.front(), (ClusterOrigin{-2048, 0, -2048}));
    EXPECT_EQ(world[1], (ClusterOrigin{-2016, 0, -2048}));
    EXPECT_EQ(world[128], (ClusterOrigin{-2048, 0, -2016}));
    EXPECT_EQ(world[128 * 128], (ClusterOrigin{-2048, 32, -2048}));
    EXPECT_EQ(world.back(), (ClusterOrigin{2016, 4064, 2016}));

    // R = 10 + 55.425625856 + 1: x from floor(-66.4 / 32) = -3 to ceil(66.4 / 32) = 3.
    const auto small = sim.cluster_grid(0, 100, 0, 10);
    EXPECT_EQ(small.front(), (ClusterOrigin{-96, 32, -96}));
    EXPECT_EQ(small.back(), (ClusterOrigin{96, 192, 96}));
    EXPECT_EQ(small.size(), 7u * 6u * 7u);

    // A radius so large that the bounds saturate still covers the whole world (and not
    // half of it, as a 32-bit product would).
    EXPECT_EQ(sim.cluster_grid(0, 0, 0, 1e12).size(), 128u * 128u * 128u);
    EXPECT_TRUE(sim.cluster_grid(5000, 0, 0, 10).empty());
    EXPECT_EQ(sim.cluster_grid(std::nan(""), 0, 0, 10).size(), 1u * 4u * 7u);  // x collapses to 0
}

TEST(VeinSimulatorTest, ClusterSeeds) {
    VeinSimulator sim(mineables(""), nullptr, 123456, 4096, false);
    EXPECT_EQ(sim.cluster_seed({0, 0, 0}), 123456);
    EXPECT_EQ(sim.cluster_seed({0, 0, -32}), 123456 ^ -2);
    EXPECT_EQ(sim.cluster_seed({32, 64, 0}), 123456 ^ 32 ^ (64 << 4));
    EXPECT_EQ(sim.cluster_seed({0, -32, 0}), 123456 ^ static_cast<std::int32_t>(0xFFFFFE00u) ^ -1);
    EXPECT_EQ(sim.cluster_seed({0, 0, 16}), 123456 ^ 1);
}

TEST(VeinSimulatorTest, DrawsFollowTheGamesOrder) {
    REQUIRE_VECTORS();
    // The cluster at (0, 0, -32) is seeded with the world seed XOR -2, so this world seed
    // gives it the vectors' seed 123456789. One profile of density 2: n = 24, so u0 is
    // drawn and exactly 24 attempts follow, 97 draws in all, past both index wraps.
    constexpr std::int32_t kSeed = 123456789;
    VeinSimulator sim(mineables(profile("P", "2", "<OreVein Id=\"a\"/><OreVein Id=\"b\"/>")), nullptr, kSeed ^ -2,
                      4096, false);
    const ClusterOrigin o{0, 0, -32};
    const ClusterRun r = one_cluster(sim, o);
    std::size_t k = 1;  // draw 0 is u0
    auto coordinate = [&](std::int32_t origin) {
        return static_cast<std::int32_t>(std::floor(static_cast<float>(sample(kSeed, k++) * 32.0 + origin)));
    };
    std::vector<std::array<std::int32_t, 3>> want;
    std::vector<std::string> ids;
    std::set<std::array<std::int32_t, 3>> taken;
    std::uint32_t dedup = 0;
    for (int a = 0; a < 24; ++a) {
        const std::int32_t x = coordinate(0), y = coordinate(0), z = coordinate(-32);
        const float pick = static_cast<float>(sample(kSeed, k++)) * 20.0f;
        if (!taken.insert({x, y, z}).second) {
            ++dedup;
            continue;
        }
        want.push_back({x, y, z});
        ids.push_back(pick <= 10.0f ? "A" : "B");
    }
    ASSERT_EQ(k, 97u);
    EXPECT_EQ(r.stats.candidates_generated, 24u);
    EXPECT_EQ(r.stats.candidates_rejected_by_dedup, dedup);
    EXPECT_EQ(r.stats.clusters_accepted, 1u);
    ASSERT_EQ(positions(r.veins), want);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.veins[i].def->id, ids[i]) << i;
        EXPECT_EQ(r.veins[i].cluster, o);
        EXPECT_FALSE(r.veins[i].in_crust);
    }
}

TEST(VeinSimulatorTest, AttemptCountsAndSkippedProfiles) {
    struct Case {
        const char* density;
        std::uint32_t attempts;
    };
    const Case cases[] = {{"0", 0}, {"1.0", 12}, {"10", 120}, {"25", 120}, {"-3", 0}, {"0.5", 6}};
    for (const Case& c : cases) {
        VeinSimulator sim(mineables(profile("P", c.density, "<OreVein Id=\"A\"/>")), nullptr, 5, 4096, false);
        const ClusterRun r = one_cluster(sim, {0, 0, 0});
        EXPECT_EQ(r.stats.candidates_generated, c.attempts) << c.density;
        EXPECT_EQ(r.stats.veins_accepted + r.stats.candidates_rejected_by_dedup, c.attempts) << c.density;
    }
    // A density of 0 still draws u0, a zero-weight list and an unresolvable list draw
    // nothing: the next profile's draws shift by exactly the one sample.
    const std::string b = profile("B", "1", "<OreVein Id=\"B\"/>");
    VeinSimulator only_b(mineables(b), nullptr, 5, 4096, false);
    VeinSimulator zero_first(mineables(profile("Z", "0", "<OreVein Id=\"A\"/>") + b), nullptr, 5, 4096, false);
    VeinSimulator skipped_first(mineables(profile("W", "3", "<OreVein Id=\"Zero\"/>") +
                                          profile("U", "3", "<OreVein Id=\"Unknown\"/>") + b),
                                nullptr, 5, 4096, false);
    const ClusterOrigin o{32, 64, 96};
    const ClusterRun rb = one_cluster(only_b, o), rz = one_cluster(zero_first, o), rs = one_cluster(skipped_first, o);
    EXPECT_EQ(positions(rs.veins), positions(rb.veins));
    EXPECT_NE(positions(rz.veins), positions(rb.veins));
    if (!vectors().empty()) {
        // At the origin the cluster takes the world seed itself. Z's u0 is draw 0, B's u0
        // draw 1, so B's first x comes from draw 2 where B alone takes it from draw 1.
        VeinSimulator b42(mineables(b), nullptr, 42, 4096, false);
        VeinSimulator z42(mineables(profile("Z", "0", "<OreVein Id=\"A\"/>") + b), nullptr, 42, 4096, false);
        const ClusterRun alone = one_cluster(b42, {0, 0, 0}), after = one_cluster(z42, {0, 0, 0});
        auto x_of = [](std::size_t k) {
            return static_cast<std::int32_t>(std::floor(static_cast<float>(sample(42, k) * 32.0)));
        };
        EXPECT_EQ(alone.veins.at(0).position[0], x_of(1));
        EXPECT_EQ(after.veins.at(0).position[0], x_of(2));
    }

    // A cluster whose only profile has no resolvable definitions draws nothing but is accepted.
    VeinSimulator none(mineables(profile("U", "3", "<OreVein Id=\"Unknown\"/>")), nullptr, 5, 4096, false);
    const ClusterRun rn = one_cluster(none, o);
    EXPECT_EQ(rn.stats.clusters_accepted, 1u);
    EXPECT_EQ(rn.stats.candidates_generated, 0u);
}

TEST(VeinSimulatorTest, ConditionsDecideApplicability) {
    struct Case {
        const char* name;
        std::string conditions;
        bool region_flag;
        std::int32_t y;
        bool applies;
    };
    const Case cases[] = {
        {"no conditions", "", false, 4000, true},
        {"depth equal at y + 16", "<Depth Depth=\"48\"/>", false, 32, true},
        {"depth equal elsewhere", "<Depth Depth=\"48\"/>", false, 64, false},
        {"depth greater", "<Depth Depth=\"48\" Operator=\"Greater\"/>", false, 64, true},
        {"depth greater at equal", "<Depth Depth=\"48\" Operator=\"Greater\"/>", false, 32, false},
        {"depth less", "<Depth Depth=\"48\" Operator=\"Less\"/>", false, 0, true},
        {"depth nan", "<Depth Depth=\"nan\"/>", false, 0, false},
        {"surface true without terrain", "<Surface Value=\"true\"/>", false, 0, false},
        {"surface false without terrain", "<Surface Value=\"false\"/>", false, 0, true},
        {"difficulty", "<Difficulty Id=\"Hard\"/>", false, 0, true},
        {"region, flag off", "<Region Id=\"R\"/>", false, 0, true},
        {"region, flag on", "<Region Id=\"R\"/>", true, 0, false},
        {"first failing ends", "<Depth Depth=\"1\"/><Difficulty Id=\"x\"/>", false, 0, false},
    };
    for (const Case& c : cases) {
        VeinSimulator sim(mineables(profile("P", "1", c.conditions + "<OreVein Id=\"A\"/>")), nullptr, 1, 4096,
                          c.region_flag);
        const ClusterRun r = one_cluster(sim, {0, c.y, 0});
        EXPECT_EQ(r.stats.clusters_accepted, c.applies ? 1u : 0u) << c.name;
        EXPECT_EQ(r.veins.empty(), !c.applies) << c.name;
    }
}

TEST(VeinSimulatorTest, DensityAndCrustComeFromTheTerrain) {
    // Chunk 0 (master x, z 0..1023): a crust half of density 127 at x < 512, a half of
    // density 126 and type 2 (no crust bit) at x >= 512, both up to y 512.
    fx::ScratchDir dir("veins");
    fx::write_file(dir.path() / "Terrain0.dat",
                   fx::gzip_bytes(fx::chunk_content(10, fx::chunk_with_cubes({{0, 0, 0, 512, 127, 1},
                                                                            {512, 0, 0, 512, 126, 2},
                                                                            {0, 0, 512, 512, 255, 1},
                                                                            {512, 0, 512, 512, 255, 3}}))));
    auto master = std::make_shared<const MasterCluster>(dir.path(), 4096);
    auto data = mineables(profile("Crust", "2", "<Surface Value=\"true\"/><OreVein Id=\"A\"/>") +
                          profile("Deep", "2", "<Surface Value=\"false\"/><OreVein Id=\"B\"/>"));
    VeinSimulator sim(data, master, 7, 4096, false);

    EXPECT_TRUE(sim.is_cluster_in_crust({-2048, 0, -2048}));
    EXPECT_FALSE(sim.is_cluster_in_crust({-2048 + 512, 0, -2048}));
    EXPECT_FALSE(sim.is_cluster_in_crust({-2048, 512, -2048}));  // air above
    EXPECT_FALSE(sim.is_cluster_in_crust({0, 0, 0}));            // chunk 5: absent
    EXPECT_FALSE(sim.is_cluster_in_crust({-3000, 0, 0}));       // outside the world

    const ClusterRun dense = one_cluster(sim, {-2048, 64, -2048});
    EXPECT_EQ(dense.stats.candidates_rejected_by_density, 0u);
    ASSERT_FALSE(dense.veins.empty());
    for (const SimVein& v : dense.veins) {
        EXPECT_EQ(v.def->id, "A");
        EXPECT_TRUE(v.in_crust);
    }
    const ClusterRun thin = one_cluster(sim, {-2048 + 544, 64, -2048});
    EXPECT_EQ(thin.stats.candidates_rejected_by_density, thin.stats.candidates_generated);
    EXPECT_GT(thin.stats.candidates_generated, 0u);
    EXPECT_TRUE(thin.veins.empty());

    // The same clusters without terrain: every candidate passes, nothing is crust.
    VeinSimulator bare(data, nullptr, 7, 4096, false);
    const ClusterRun open = one_cluster(bare, {-2048 + 544, 64, -2048});
    EXPECT_EQ(open.stats.candidates_rejected_by_density, 0u);
    EXPECT_FALSE(open.veins.empty());
    for (const SimVein& v : open.veins) EXPECT_FALSE(v.in_crust);
}

void expect_same(const std::pair<std::vector<SimVein>, SimStats>& a, const std::pair<std::vector<SimVein>, SimStats>& b) {
    ASSERT_EQ(a.second, b.second);
    ASSERT_EQ(a.first.size(), b.first.size());
    for (std::size_t i = 0; i < a.first.size(); ++i) {
        const SimVein &x = a.first[i], &y = b.first[i];
        ASSERT_EQ(x.position, y.position) << i;
        ASSERT_EQ(x.cluster, y.cluster) << i;
        ASSERT_EQ(x.in_crust, y.in_crust) << i;
        ASSERT_EQ(x.def->id, y.def->id) << i;
        ASSERT_EQ(x.def->hash, y.def->hash) << i;
        ASSERT_EQ(x.def->weight, y.def->weight) << i;
    }
}

struct World {
    fx::ScratchDir dir{"veins"};
    std::shared_ptr<const MasterCluster> master;
    fx::MasterTerrainPlan plan;

    explicit World(std::uint32_t world_size = 4096) {
        plan.min_leaf_edge = 8;
        fx::write_master_terrain(dir.path(), plan);
        master = std::make_shared<const MasterCluster>(dir.path(), world_size);
    }
};

TEST(VeinSimulatorTest, WholeWorldIsTheSameOnOneThreadAndOnEight) {
    // A 2048 world (64^3 clusters) keeps the single-thread run short.
    World w(2048);
    auto data = mineables(profile("Surf", "1.5", "<Surface Value=\"true\"/><OreVein Id=\"A\"/><OreVein Id=\"B\"/>") +
                          profile("Low", "3", "<Surface Value=\"false\"/><Depth Depth=\"300\" Operator=\"Less\"/><OreVein Id=\"B\"/>"));
    VeinSimulator sim(data, w.master, -424242, 2048, false);
    const auto one = parallel::with_threads(1, [&] { return sim.simulate_world_parallel(); });
    const auto eight = parallel::with_threads(8, [&] { return sim.simulate_world_parallel(); });
    expect_same(one, eight);

    const SimStats& s = one.second;
    EXPECT_EQ(s.clusters_scanned, 64u * 64u * 64u);
    EXPECT_GT(s.veins_accepted, 1000u);
    EXPECT_GT(s.candidates_rejected_by_density, 0u);
    EXPECT_GT(s.candidates_rejected_by_dedup, 0u);
    EXPECT_EQ(s.veins_accepted + s.candidates_rejected_by_density + s.candidates_rejected_by_dedup,
              s.candidates_generated);
    EXPECT_EQ(one.first.size(), s.veins_accepted);  // the whole-world sphere drops nothing

    // Grid order, and no voxel twice within a cluster.
    for (std::size_t i = 1; i < one.first.size(); ++i) {
        const ClusterOrigin &p = one.first[i - 1].cluster, &q = one.first[i].cluster;
        ASSERT_TRUE(std::tie(p.y, p.z, p.x) <= std::tie(q.y, q.z, q.x));
        if (p == q) {
            for (std::size_t j = i; j-- > 0 && one.first[j].cluster == q;) {
                if (j != i) {
                    ASSERT_NE(one.first[j].position, one.first[i].position);
                }
            }
        }
    }

    // A sphere inside the world outputs the veins of the world run that lie in it, and
    // counts the accepted veins of its clusters whether inside or not.
    const double cx = -700, cy = 400, cz = 300, r = 150;
    const auto sphere = sim.simulate_sphere_parallel(cx, cy, cz, r);
    std::vector<std::array<std::int32_t, 3>> want;
    for (const SimVein& v : one.first) {
        const double dx = v.position[0] - cx, dy = v.position[1] - cy, dz = v.position[2] - cz;
        if (dx * dx + dy * dy + dz * dz <= r * r) want.push_back(v.position);
    }
    EXPECT_EQ(positions(sphere.first), want);
    EXPECT_GT(sphere.second.veins_accepted, sphere.first.size());
}

// A run reads the terrain's cubes of 32 once, for the chunks decoded so far, and settles
// every cluster whose reachable voxels are all too thin by its counts alone. Cluster by
// cluster it must give what one cluster at a time gives: before any chunk is decoded
// (only absent chunks are known), and after, over air, rock, the surface, the cubes
// beside it and the world's top, whose upper faces wrap onto the bottom layer. Profiles
// whose attempt counts hang on a draw and ones whose counts do not, over both heights.
TEST(VeinSimulatorTest, ARunMatchesItsClustersOneAtATime) {
    World w(2048);
    auto data = mineables(profile("Surf", "0.6", "<Surface Value=\"true\"/><OreVein Id=\"A\"/><OreVein Id=\"B\"/>") +
                          profile("Low", "0.7", "<Depth Depth=\"1000\" Operator=\"Less\"/><OreVein Id=\"B\"/>") +
                          profile("Lower", "0.45", "<Depth Depth=\"1000\" Operator=\"Less\"/><OreVein Id=\"A\"/>") +
                          profile("Fixed", "1", "<Surface Value=\"false\"/><OreVein Id=\"A\"/>") +
                          profile("None", "0", "<OreVein Id=\"A\"/>") + profile("Empty", "2", ""));
    VeinSimulator sim(data, w.master, 99, 2048, false);
    const auto before = sim.simulate_world_parallel();

    std::pair<std::vector<SimVein>, SimStats> want;
    const double radius = 1024.0 * 1.732050808 + 32.0;
    const auto grid = sim.cluster_grid(0, 1024, 0, radius);
    for (ClusterOrigin o : grid) sim.simulate_cluster(o, 0, 1024, 0, radius, want.second, want.first);
    want.second.clusters_scanned = static_cast<std::uint32_t>(grid.size());
    expect_same(before, want);
    expect_same(sim.simulate_world_parallel(), want);

    EXPECT_GT(want.first.size(), 1000u);
    EXPECT_GT(want.second.candidates_rejected_by_density, 100000u);
}

// One cluster as the rules say it, with nothing but the cluster's public look-ups: a copy
// of the node for each crust and density test, an ordered set for the taken voxels, the
// reference generator, and the floor in f32 taken by the library.
ClusterRun reference_cluster(const MineablesData& data, const MasterCluster* master, std::int32_t seed,
                             std::uint32_t world, ClusterOrigin o) {
    ClusterRun run;
    const std::int64_t half = world >> 1;
    auto node_at = [&](std::int64_t x, std::int64_t y, std::int64_t z, std::uint32_t size) -> std::optional<MasterNode> {
        if (!master || x < 0 || y < 0 || z < 0) return std::nullopt;
        auto n = master->subtree(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                 static_cast<std::uint32_t>(z), size);
        if (!n || !*n) return std::nullopt;
        return std::move(**n);
    };
    auto crust_node = node_at(o.x + half, o.y, o.z + half, 32);
    const bool crust = crust_node && (crust_node->node_type() & 1) != 0;
    const float h = static_cast<float>(o.y) + 16.0f;
    std::vector<const MinablesProfile*> applicable;
    for (const MinablesProfile& p : data.profiles) {
        bool ok = true;
        for (const VeinCondition& c : p.conditions) {
            if (c.kind == ConditionKind::Surface) ok = crust == c.flag;
            if (c.kind == ConditionKind::DepthEqual) ok = h == c.value;
            if (c.kind == ConditionKind::DepthGreater) ok = h > c.value;
            if (c.kind == ConditionKind::DepthLess) ok = h < c.value;
            if (!ok) break;
        }
        if (ok) applicable.push_back(&p);
    }
    if (applicable.empty()) return run;
    const auto uy = static_cast<std::uint32_t>(o.y), uz = static_cast<std::uint32_t>(o.z);
    ReferenceRandom rng(static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(o.x) ^
                                                  (uy << 4) ^ static_cast<std::uint32_t>(o.y >> 28) ^ (uz << 28) ^
                                                  static_cast<std::uint32_t>(o.z >> 4)));
    std::set<std::array<std::int32_t, 3>> taken;
    auto coordinate = [&](std::int32_t origin) {
        const double f = std::floor(static_cast<float>(rng.next_sample() * 32.0 + origin));
        return f >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(f);
    };
    for (const MinablesProfile* p : applicable) {
        const std::vector<OreVeinDef> defs = data.resolve_vein_refs(*p);
        if (defs.empty()) continue;
        float total = -0.0f;
        for (const OreVeinDef& d : defs) total += d.weight;
        if (total <= 0) continue;
        const double n = static_cast<double>(std::clamp(p->ore_density, 0.0f, 10.0f)) * 12.0;
        const auto whole = static_cast<std::int32_t>(n);
        const int attempts = n - whole > rng.next_sample() ? whole + 1 : whole;
        for (int a = 0; a < attempts; ++a) {
            const std::int32_t x = coordinate(o.x), y = coordinate(o.y), z = coordinate(o.z);
            float r = static_cast<float>(rng.next_sample()) * total;
            const OreVeinDef* chosen = &defs.back();
            for (const OreVeinDef& d : defs) {
                if (d.weight >= r) {
                    chosen = &d;
                    break;
                }
                r -= d.weight;
            }
            ++run.stats.candidates_generated;
            if (master) {
                auto voxel = node_at(x + half, y, z + half, 1);
                if (!voxel || voxel->density() <= 126) {
                    ++run.stats.candidates_rejected_by_density;
                    continue;
                }
            }
            if (!taken.insert({x, y, z}).second) {
                ++run.stats.candidates_rejected_by_dedup;
                continue;
            }
            ++run.stats.veins_accepted;
            run.veins.push_back(SimVein{*chosen, o, {x, y, z}, crust});
        }
    }
    run.stats.clusters_accepted = 1;
    return run;
}

// The simulator looks voxels up from its cluster's own node, keeps taken voxels in a
// bitmap and batches its draws; cluster by cluster it must make what the rules make:
// clusters at and across a chunk's edge, around the surface of voxel-sized leaves, at the
// world's edges, above any chunk, below zero, off the 32 grid, far outside the world, and
// where draws reach into the next cluster's cube.
TEST(VeinSimulatorTest, ClustersMatchAPlainReadingOfTheRules) {
    fx::ScratchDir dir{"veins-voxels"};
    fx::MasterTerrainPlan plan;
    plan.chunks = {0, 1};  // side by side along x, meeting at world x -1024
    fx::write_master_terrain(dir.path(), plan);
    auto master = std::make_shared<const MasterCluster>(dir.path(), 4096);
    auto data = mineables(profile("Dense", "10", "<OreVein Id=\"A\"/><OreVein Id=\"B\"/>") +
                          profile("Crust", "2.5", "<Surface Value=\"true\"/><OreVein Id=\"A\"/>") +
                          profile("Deep", "0.7", "<Surface Value=\"false\"/><Depth Depth=\"500\" Operator=\"Less\"/>"
                                                 "<OreVein Id=\"B\"/><OreVein Id=\"Zero\"/>") +
                          profile("Exact", "1", "<Depth Depth=\"48\" Operator=\"Equal\"/><OreVein Id=\"B\"/>"));
    std::vector<ClusterOrigin> origins;
    for (std::int32_t x : {-1088, -1056, -1024, -992})
        for (std::int32_t z : {-1600, -1056})
            for (std::int32_t y = 224; y <= 640; y += 32) origins.push_back({x, y, z});
    for (ClusterOrigin o : {ClusterOrigin{-2048, 0, -2048}, ClusterOrigin{2016, 4064, 2016}, ClusterOrigin{-1500, 32, -1500},
                            ClusterOrigin{-1030, 419, -1500}, ClusterOrigin{-1500, -32, -1500},
                            ClusterOrigin{1 << 30, 400, -1500}, ClusterOrigin{-1500, 400, INT32_MIN / 2},
                            // Where f32 steps by 2, so draws often land on origin + 32, and
                            // at a chunk's edge (master x 2^24 + 960 wraps into chunk 0).
                            ClusterOrigin{16776128, 384, -1500}, ClusterOrigin{16776128, 416, -1500}})
        origins.push_back(o);

    std::size_t veins = 0, rejected = 0;
    for (std::int32_t seed : {0, 1234567, -2000000000}) {
        VeinSimulator sim(data, master, seed, 4096, false);
        for (ClusterOrigin o : origins) {
            const ClusterRun got = one_cluster(sim, o);
            const ClusterRun want = reference_cluster(*data, master.get(), seed, 4096, o);
            ASSERT_EQ(got.stats, want.stats) << o.x << " " << o.y << " " << o.z << " seed " << seed;
            ASSERT_EQ(got.veins.size(), want.veins.size());
            for (std::size_t i = 0; i < got.veins.size(); ++i) {
                EXPECT_EQ(got.veins[i].position, want.veins[i].position);
                EXPECT_EQ(got.veins[i].cluster, want.veins[i].cluster);
                EXPECT_EQ(got.veins[i].in_crust, want.veins[i].in_crust);
                EXPECT_EQ(got.veins[i].def->id, want.veins[i].def->id);
            }
            veins += got.veins.size();
            rejected += got.stats.candidates_rejected_by_dedup;
        }
    }
    // The cases were not empty: veins were made and voxels drawn twice.
    EXPECT_GT(veins, 1000u);
    EXPECT_GT(rejected, 0u);
}

TEST(VeinSimulatorTest, RealMineablesAndLunarOverSyntheticTerrain) {
    VELMORA_REAL_DATA_OR_SKIP(real, "");
    auto base = read_file_bytes(real / "Data" / "mineables.xml");
    auto lunar = read_file_bytes(real / "Worlds" / "Lunar" / "Lunar.xml");
    ASSERT_TRUE(base.ok() && lunar.ok());
    auto data = MineablesData::from_bytes(*base, std::string_view(*lunar));
    ASSERT_TRUE(data.ok()) << data.error().message();
    auto shared = std::make_shared<const MineablesData>(std::move(*data));
    ASSERT_FALSE(shared->profiles.empty());
    std::set<std::string> allowed;
    for (const MinablesProfile& p : shared->profiles)
        for (const OreVeinDef& d : shared->resolve_vein_refs(p)) allowed.insert(d.id);
    ASSERT_FALSE(allowed.empty());

    // What is proven here is about the real files: a 2048 world (64^3 clusters) holds
    // crust and deep ground alike and runs in an eighth of the time of a 4096 one.
    World w(2048);
    VeinSimulator sim(shared, w.master, 1234567, 2048, false);
    const auto [veins, stats] = sim.simulate_world_parallel();
    EXPECT_GT(veins.size(), 1000u);
    EXPECT_EQ(stats.clusters_scanned, 64u * 64u * 64u);
    std::set<std::string> seen;
    for (const SimVein& v : veins) {
        ASSERT_TRUE(allowed.count(v.def->id)) << v.def->id;
        seen.insert(v.def->ore_type);
    }
    // Both crust and deep profiles produced veins.
    bool crust = false, deep = false;
    for (const SimVein& v : veins) (v.in_crust ? crust : deep) = true;
    EXPECT_TRUE(crust);
    EXPECT_TRUE(deep);
    EXPECT_GT(seen.size(), 3u);
}

}  // namespace
}  // namespace stationeers
