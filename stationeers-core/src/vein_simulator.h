// Prediction of the ore veins the game generates for a world, cluster by cluster of 32
// units: the spawn profiles a cluster meets, a generator seeded from the world seed and
// the cluster's origin, and per profile a number of attempts, each drawing a voxel and a
// vein definition and kept only where the pristine terrain is dense enough. Every draw,
// rounding step and comparison follows the game's own order; changing one gives other
// veins.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "master_cluster.h"
#include "mineables.h"
#include "ore_catalog.h"

namespace stationeers {

// The game runtime's seeded generator (Knuth's subtractive method, 56-entry table),
// bit for bit. The state lives in the value: seeding allocates nothing.
class GameRandom {
public:
    explicit GameRandom(std::int32_t seed);

    // 0 to 2147483646.
    std::int32_t next_raw() {
        if (next_ > 55) refill();
        return static_cast<std::int32_t>(table_[next_++]);
    }
    // [0, 1): one raw value times the double nearest 1/2147483647.
    double next_sample() { return next_raw() * (1.0 / 2147483647.0); }
    // Moves past n draws, as n calls of next_raw would.
    void discard(std::uint64_t n) {
        while (n != 0) {
            if (next_ > 55) refill();
            const std::uint64_t take = std::min<std::uint64_t>(n, 56 - next_);
            next_ += static_cast<unsigned>(take);
            n -= take;
        }
    }

private:
    // Draws 1 to 55 in one go: draw i replaces entry i by itself minus entry i + 21
    // (wrapping past 55 to 1), in the order of the draws, and returns the new entry.
    void refill();

    // The reference's signed 32-bit values, kept as their unsigned bit patterns; entries
    // next_ to 55 are the coming draws.
    std::uint32_t table_[56];
    unsigned next_ = 56;
};

struct ClusterOrigin {
    std::int32_t x = 0, y = 0, z = 0;
    bool operator==(const ClusterOrigin&) const = default;
};

// A vein definition kept for the life of the process, equal definitions once: a world's
// millions of predicted veins share a few dozen definitions, so each vein holds a
// pointer to its definition instead of a copy of its texts. The definition never changes
// and never goes away, so the handle reads like the copy it stands for.
class SharedVeinDef {
public:
    SharedVeinDef() = default;  // the default definition
    SharedVeinDef(const OreVeinDef& def);

    const OreVeinDef& operator*() const { return def_ != nullptr ? *def_ : default_definition(); }
    const OreVeinDef* operator->() const { return &**this; }
    // Equal handles hold equal definitions (floats compared by their bits).
    bool operator==(const SharedVeinDef& other) const { return def_ == other.def_; }

private:
    static const OreVeinDef& default_definition();
    // Null for the default definition: a list of millions of veins is then sized by
    // clearing its memory, not by a call per vein.
    const OreVeinDef* def_ = nullptr;
};

struct SimVein {
    SharedVeinDef def;
    ClusterOrigin cluster;
    std::array<std::int32_t, 3> position{};  // world coordinates
    bool in_crust = false;
};

struct SimStats {
    std::uint32_t clusters_scanned = 0;
    std::uint32_t clusters_accepted = 0;
    std::uint32_t candidates_generated = 0;
    std::uint32_t candidates_rejected_by_density = 0;
    std::uint32_t candidates_rejected_by_dedup = 0;
    std::uint32_t veins_accepted = 0;

    // Each counter summed, sticking at the largest u32.
    void add(const SimStats& other);
    bool operator==(const SimStats&) const = default;
};

class VeinSimulator {
public:
    // `master` may be null: then no cluster is in crust and the density test is skipped.
    VeinSimulator(std::shared_ptr<const MineablesData> mineables, std::shared_ptr<const MasterCluster> master,
                  std::int32_t seed, std::uint32_t world_size, bool region_flag);

    // The sphere around (0, W/2, 0) that holds every point of the world.
    std::pair<std::vector<SimVein>, SimStats> simulate_world_parallel() const;
    // The veins of the clusters near the sphere that lie inside it, in grid order (y,
    // then z, then x of the cluster origin) and generation order within a cluster.
    std::pair<std::vector<SimVein>, SimStats> simulate_sphere_parallel(double cx, double cy, double cz,
                                                                       double radius) const;

    std::vector<ClusterOrigin> cluster_grid(double cx, double cy, double cz, double radius) const;
    void simulate_cluster(ClusterOrigin origin, double cx, double cy, double cz, double radius, SimStats& stats,
                          std::vector<SimVein>& out) const;
    bool is_cluster_in_crust(ClusterOrigin origin) const;

    // The seed of the cluster's generator.
    std::int32_t cluster_seed(ClusterOrigin origin) const;

private:
    struct Profile {
        const MinablesProfile* profile;
        std::vector<OreVeinDef> defs;  // resolved once: the data never changes
        std::vector<SharedVeinDef> shared;  // the same, as the veins hold them
        std::vector<float> weights;         // and their weights, side by side for the pick
        float total_weight;
        bool draws;              // some definition to pick and a total weight that is not <= 0
        std::int32_t whole;      // the attempts every cluster makes, and the chance of one
        double frac;             // more, from the profile's clamped density
        bool fixed;              // no chance of one more: the count does not hang on the draw
    };
    // The terrain at one cluster: its node of edge 32, looked up once and then the start
    // of every voxel look-up inside the cluster's cube.
    class Site;
    class Cubes;
    struct Candidate {
        std::array<std::int32_t, 3> position;
        const SharedVeinDef* def;
        bool dense;
    };
    // Sets each candidate's density test.
    void test_density(const Site& site, std::vector<Candidate>& candidates) const;
    void simulate_cluster_in(const Cubes* cubes, ClusterOrigin origin, double cx, double cy, double cz, double radius,
                             SimStats& stats, std::vector<SimVein>& out) const;
    struct Grid {
        std::int64_t lo[3], hi[3];  // inclusive, per axis x, y, z
        std::size_t count[3];
        std::size_t size() const { return count[0] * count[1] * count[2]; }
        ClusterOrigin at(std::size_t i) const;
    };
    Grid grid(double cx, double cy, double cz, double radius) const;

    std::shared_ptr<const MineablesData> mineables_;
    std::shared_ptr<const MasterCluster> master_;
    std::int32_t seed_;
    std::uint32_t world_size_;
    bool region_flag_;
    std::vector<Profile> profiles_;
};

}  // namespace stationeers
