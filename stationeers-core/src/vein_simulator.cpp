#include "vein_simulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "numbers.h"
#include "parallel.h"

namespace stationeers {

// ---------------------------------------------------------------------------------------
// GameRandom
//
// The reference does all of this in wrapping signed 32-bit arithmetic; here it is done on
// the unsigned bit patterns, which wrap the same way and are defined behaviour. Every
// cluster seeds a generator, two million per world, so the seeding is branch-free and
// its table rounds run four entries at a time.

namespace {

constexpr std::uint32_t kSeedConstant = 161803398;
constexpr std::uint32_t kMod = 2147483647;

// a - b, then the modulus added when the result is negative as a signed value.
inline std::uint32_t sub_mod(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t v = a - b;
    return v + (static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31) & kMod);
}

using Lanes = std::uint32_t __attribute__((vector_size(16)));
using SignedLanes = std::int32_t __attribute__((vector_size(16)));

inline Lanes load4(const std::uint32_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(std::uint32_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
inline Lanes sub_mod4(Lanes a, Lanes b) {
    const Lanes v = a - b;
    return v + (reinterpret_cast<Lanes>(reinterpret_cast<SignedLanes>(v) >> 31) & kMod);
}

}  // namespace

// The entries the seeding's first loop fills, in order: (21 * i) mod 55 for i = 1 to 54.
constexpr std::array<std::uint8_t, 54> kSeedSlots = [] {
    std::array<std::uint8_t, 54> slots{};
    unsigned k = 0;
    for (auto& s : slots) {
        k = (k + 21) % 55;
        s = static_cast<std::uint8_t>(k);
    }
    return slots;
}();

GameRandom::GameRandom(std::int32_t seed) {
    const std::uint32_t m =
        seed == std::numeric_limits<std::int32_t>::min() ? kMod : static_cast<std::uint32_t>(seed < 0 ? -seed : seed);
    std::uint32_t* t = table_;
    std::uint32_t prev = kSeedConstant - m;
    t[0] = 0;
    t[55] = prev;
    std::uint32_t cur = 1;
#pragma GCC unroll 54
    for (unsigned i = 0; i < 54; ++i) {
        t[kSeedSlots[i]] = cur;
        const std::uint32_t next = sub_mod(prev, cur);
        prev = cur;
        cur = next;
    }
    // table[i] -= table[1 + (i + 30) mod 55], i from 1 to 55 in order: table[i + 31] for
    // i <= 24; table[i - 24] after, which entries 1 to 31 of this same round already hold.
    for (int round = 0; round < 4; ++round) {
        for (unsigned i = 1; i <= 21; i += 4) store4(t + i, sub_mod4(load4(t + i), load4(t + i + 31)));
        for (unsigned i = 25; i <= 45; i += 4) store4(t + i, sub_mod4(load4(t + i), load4(t + i - 24)));
        store4(t + 49, sub_mod4(load4(t + 49), load4(t + 25)));
        for (unsigned i = 53; i < 56; ++i) t[i] = sub_mod(t[i], t[i - 24]);
    }
    next_ = 56;
}

namespace {

// One draw's value from the two entries: the difference, 2147483647 taken down by one,
// and the modulus added to a negative result.
inline std::uint32_t draw_value(std::uint32_t a, std::uint32_t b) {
    std::uint32_t v = a - b;
    v -= v == kMod ? 1u : 0u;
    return v + (static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31) & kMod);
}
inline Lanes draw_value4(Lanes a, Lanes b) {
    Lanes v = a - b;
    v += reinterpret_cast<Lanes>(v == kMod);  // -1 in the lanes that hold the modulus
    return v + (reinterpret_cast<Lanes>(reinterpret_cast<SignedLanes>(v) >> 31) & kMod);
}

}  // namespace

void GameRandom::refill() {
    // Draws 1 to 34 read entries 22 to 55, which they have not replaced yet; draws 35 to
    // 55 read entries 1 to 21, which they have.
    std::uint32_t* t = table_;
    for (unsigned i = 1; i <= 29; i += 4) store4(t + i, draw_value4(load4(t + i), load4(t + i + 21)));
    for (unsigned i = 33; i <= 34; ++i) t[i] = draw_value(t[i], t[i + 21]);
    for (unsigned i = 35; i <= 51; i += 4) store4(t + i, draw_value4(load4(t + i), load4(t + i - 34)));
    t[55] = draw_value(t[55], t[21]);
    next_ = 1;
}

// ---------------------------------------------------------------------------------------
// Shared definitions

namespace {

bool same_definition(const OreVeinDef& a, const OreVeinDef& b) {
    return a.id == b.id && a.ore_type == b.ore_type && a.hash == b.hash &&
           std::bit_cast<std::uint32_t>(a.weight) == std::bit_cast<std::uint32_t>(b.weight) &&
           a.max_size == b.max_size && a.min_drop == b.min_drop && a.max_drop == b.max_drop;
}

// Called once per definition of a simulator, never per vein. A deque keeps every entry in
// place as it grows.
const OreVeinDef* intern_definition(const OreVeinDef& def) {
    static std::mutex mutex;
    static std::deque<OreVeinDef> kept;
    std::lock_guard lock(mutex);
    for (const OreVeinDef& d : kept)
        if (same_definition(d, def)) return &d;
    return &kept.emplace_back(def);
}

}  // namespace

const OreVeinDef& SharedVeinDef::default_definition() {
    static const OreVeinDef kDefault{};
    return kDefault;
}
SharedVeinDef::SharedVeinDef(const OreVeinDef& def)
    : def_(same_definition(def, default_definition()) ? nullptr : intern_definition(def)) {}

// ---------------------------------------------------------------------------------------
// Counters

void SimStats::add(const SimStats& o) {
    clusters_scanned = saturating_add(clusters_scanned, o.clusters_scanned);
    clusters_accepted = saturating_add(clusters_accepted, o.clusters_accepted);
    candidates_generated = saturating_add(candidates_generated, o.candidates_generated);
    candidates_rejected_by_density = saturating_add(candidates_rejected_by_density, o.candidates_rejected_by_density);
    candidates_rejected_by_dedup = saturating_add(candidates_rejected_by_dedup, o.candidates_rejected_by_dedup);
    veins_accepted = saturating_add(veins_accepted, o.veins_accepted);
}

// ---------------------------------------------------------------------------------------
// The simulator

namespace {

// The positions already taken in one cluster. A drawn voxel lies within 0 to 32 units
// of the cluster's origin on each axis, so the set is a bitmap of that cube, kept per
// thread and cleared after each cluster through the list of the bits it set; a position
// outside it (only from origins far out, where f32 rounding is coarse) goes to a hash set.
class PositionSet {
public:
    explicit PositionSet(ClusterOrigin origin) : origin_(origin) {}
    PositionSet(const PositionSet&) = delete;
    PositionSet& operator=(const PositionSet&) = delete;
    ~PositionSet() {
        Cube& c = cube();
        for (std::uint32_t bit : c.set) c.words[bit >> 6] = 0;
        c.set.clear();
    }

    // False when the position was already in the set.
    bool insert(const std::array<std::int32_t, 3>& p) {
        const std::int64_t lx = std::int64_t{p[0]} - origin_.x, ly = std::int64_t{p[1]} - origin_.y,
                           lz = std::int64_t{p[2]} - origin_.z;
        if (lx >= 0 && lx < kSide && ly >= 0 && ly < kSide && lz >= 0 && lz < kSide) {
            const auto bit = static_cast<std::uint32_t>((lx * kSide + ly) * kSide + lz);
            Cube& c = cube();
            std::uint64_t& word = c.words[bit >> 6];
            const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
            if (word & mask) return false;
            word |= mask;
            c.set.push_back(bit);
            return true;
        }
        return outside_.insert(Key{p[0], p[1], p[2]}).second;
    }

private:
    static constexpr std::int64_t kSide = 33;
    static constexpr std::size_t kWords = (kSide * kSide * kSide + 63) / 64;
    struct Cube {
        std::array<std::uint64_t, kWords> words{};
        std::vector<std::uint32_t> set;
    };
    static Cube& cube() {
        thread_local Cube c;
        return c;
    }

    struct Key {
        std::int32_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = static_cast<std::uint32_t>(k.x);
            h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.y);
            h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.z);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };

    ClusterOrigin origin_;
    std::unordered_set<Key, Hash> outside_;
};

// floor((f32)(sample * 32 + origin)) as i32: the sum rounded to f32 before the floor,
// so a coordinate can reach origin + 32. Within the i32 range the floor is the
// truncation, one lower for a negative fraction.
inline std::int32_t draw_coordinate(double sample, std::int32_t origin) {
    const auto f = static_cast<float>(sample * 32.0 + static_cast<double>(origin));
    // The sum is at least the origin, so only the upper end can leave the i32 range.
    if (f < 2147483648.0f) {
        const auto i = static_cast<std::int32_t>(f);
        return i - (f < static_cast<float>(i) ? 1 : 0);
    }
    return saturating_i32(std::floor(f));
}

}  // namespace

// The cluster's node of edge 32 (or the larger leaf holding the cube), looked up on first
// use. A voxel inside the cube is found from there; any other point, and every point when
// the look-up failed, goes through the whole cluster as before.
class VeinSimulator::Site {
public:
    Site(const MasterCluster* master, ClusterOrigin o, std::uint32_t world_size) : master_(master) {
        const std::int64_t half = world_size >> 1;
        const std::int64_t mx = o.x + half, mz = o.z + half;
        inside_ = master != nullptr && mx >= 0 && mz >= 0 && o.y >= 0;
        if (inside_) {
            m_[0] = static_cast<std::uint32_t>(mx);
            m_[1] = static_cast<std::uint32_t>(o.y);
            m_[2] = static_cast<std::uint32_t>(mz);
        }
    }

    // The crust test: false without terrain, outside the master space, or when the chunk
    // cannot be read.
    bool in_crust() const {
        if (!looked_up_) look_up();
        return has_node_ && (node_.node_type() & 1) != 0;
    }

    // Whether the voxel at the master point has a density above 126.
    bool dense(const std::uint32_t (&p)[3]) const {
        if (!looked_up_) look_up();
        if (has_node_ && (p[0] >> 5) == cube_[0] && (p[1] >> 5) == cube_[1] && (p[2] >> 5) == cube_[2]) {
            // A cube that is one leaf answers for all its voxels.
            if (leaf_density_ >= 0) return leaf_density_ > 126;
            return node_.descend(32, corner_, p[0] & 1023u, p[1] & 1023u, p[2] & 1023u, 1).density() > 126;
        }
        auto voxel = master_->locate(p[0], p[1], p[2], 1);
        return voxel && *voxel && (*voxel)->density() > 126;
    }

    // Whether the master point lies in the cluster's cube and that cube's node is a
    // branch: the voxel is then found below node().
    bool branch_holds(const std::uint32_t (&p)[3]) const {
        if (!looked_up_) look_up();
        return has_node_ && leaf_density_ < 0 && (p[0] >> 5) == cube_[0] && (p[1] >> 5) == cube_[1] &&
               (p[2] >> 5) == cube_[2];
    }
    MasterNodeView node() const { return node_; }

private:
    void look_up() const {
        looked_up_ = true;
        if (!inside_) return;
        auto found = master_->locate(m_[0], m_[1], m_[2], 32);
        if (!found || !*found) return;
        node_ = **found;
        has_node_ = true;
        leaf_density_ = node_.is_leaf() ? node_.density() : -1;
        for (int a = 0; a < 3; ++a) {
            corner_[a] = m_[a] & 1023u & ~31u;
            cube_[a] = m_[a] >> 5;
        }
    }

    const MasterCluster* master_;
    bool inside_ = false;
    std::uint32_t m_[3] = {0, 0, 0};
    mutable bool looked_up_ = false;
    mutable bool has_node_ = false;
    mutable int leaf_density_ = -1;
    mutable MasterNodeView node_{nullptr, 0};
    mutable std::uint32_t corner_[3] = {0, 0, 0};
    mutable std::uint32_t cube_[3] = {0, 0, 0};
};

// What the terrain says of every cube of 32 units in the chunks already decoded (and in
// the absent ones, which are empty), read once before a run: whether the cube's node is
// crust, and whether it is one leaf too thin for a vein, so that no voxel in it passes
// the density test. Cubes of chunks not decoded yet stay unknown, and their clusters
// look the terrain up as they always do (which may load the chunk). Master coordinates
// are read modulo 4096 by the chunk numbering, so 128 cubes a side cover every point.
class VeinSimulator::Cubes {
public:
    static constexpr std::uint8_t kKnown = 1, kCrust = 2, kThin = 4;
    static constexpr std::uint32_t kSide = 128;

    explicit Cubes(const MasterCluster& master) : bits_(std::size_t{kSide} * kSide * kSide, 0) {
        const parallel::StopFlag never;
        parallel::for_each_index(64, never, [&](std::size_t n) { fill_chunk(master, static_cast<std::uint32_t>(n)); });
    }

    // The cube that holds the master point.
    std::uint8_t at(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
        return bits_[index((x >> 5) & (kSide - 1), (y >> 5) & (kSide - 1), (z >> 5) & (kSide - 1))];
    }

private:
    static std::size_t index(std::uint32_t i, std::uint32_t j, std::uint32_t k) {
        return (std::size_t{j} * kSide + k) * kSide + i;
    }

    void fill(std::uint32_t i0, std::uint32_t j0, std::uint32_t k0, std::uint32_t cubes, std::uint8_t v) {
        for (std::uint32_t j = j0; j < j0 + cubes; ++j)
            for (std::uint32_t k = k0; k < k0 + cubes; ++k) std::memset(&bits_[index(i0, j, k)], v, cubes);
    }

    void fill_chunk(const MasterCluster& master, std::uint32_t n) {
        // The chunk's corner in cubes, from the bits of its number.
        const std::uint32_t i0 = ((n & 1) | ((n >> 3) & 1) << 1) * 32, j0 = (((n >> 1) & 1) | ((n >> 4) & 1) << 1) * 32,
                            k0 = (((n >> 2) & 1) | ((n >> 5) & 1) << 1) * 32;
        static const MasterNode kEmpty;
        const MasterNode* root = nullptr;
        if (n >= master.chunk_count() || !master.is_present(n)) root = &kEmpty;
        else root = master.loaded_chunk(n);
        if (root == nullptr) return;
        struct Frame {
            MasterNodeView node;
            std::uint32_t i, j, k, cubes;
        };
        std::vector<Frame> stack{{root->view(), i0, j0, k0, 32}};
        while (!stack.empty()) {
            const Frame f = stack.back();
            stack.pop_back();
            const std::uint8_t crust = (f.node.node_type() & 1) ? kCrust : 0;
            if (f.node.is_leaf()) {
                const std::uint8_t thin = f.node.density() > 126 ? 0 : kThin;
                fill(f.i, f.j, f.k, f.cubes, static_cast<std::uint8_t>(kKnown | crust | thin));
            } else if (f.cubes == 1) {
                bits_[index(f.i, f.j, f.k)] = static_cast<std::uint8_t>(kKnown | crust);
            } else {
                const std::uint32_t h = f.cubes / 2;
                for (unsigned c = 0; c < 8; ++c)
                    stack.push_back(Frame{f.node.child(c), f.i + ((c & 1) ? h : 0), f.j + ((c & 2) ? h : 0),
                                          f.k + ((c & 4) ? h : 0), h});
            }
        }
    }

    std::vector<std::uint8_t> bits_;
};

VeinSimulator::VeinSimulator(std::shared_ptr<const MineablesData> mineables,
                             std::shared_ptr<const MasterCluster> master, std::int32_t seed,
                             std::uint32_t world_size, bool region_flag)
    : mineables_(std::move(mineables)), master_(std::move(master)), seed_(seed), world_size_(world_size),
      region_flag_(region_flag) {
    profiles_.reserve(mineables_->profiles.size());
    for (const MinablesProfile& p : mineables_->profiles) {
        Profile prof{&p, mineables_->resolve_vein_refs(p), {}, {}, -0.0f, false, 0, 0.0, true};
        for (const OreVeinDef& d : prof.defs) {
            prof.total_weight += d.weight;
            prof.shared.emplace_back(d);
            prof.weights.push_back(d.weight);
        }
        // A total that is not a number carries on.
        prof.draws = !prof.defs.empty() && !(prof.total_weight <= 0.0f);
        float density = p.ore_density;
        if (density < 0.0f) density = 0.0f;
        else if (density > 10.0f) density = 10.0f;
        const double n = static_cast<double>(density) * 12.0;
        prof.whole = saturating_i32(n);
        prof.frac = n - prof.whole;
        prof.fixed = !(prof.frac > 0.0);
        profiles_.push_back(std::move(prof));
    }
}

std::int32_t VeinSimulator::cluster_seed(ClusterOrigin o) const {
    const auto y = static_cast<std::uint32_t>(o.y), z = static_cast<std::uint32_t>(o.z);
    const std::uint32_t s = static_cast<std::uint32_t>(seed_) ^ static_cast<std::uint32_t>(o.x) ^ (y << 4) ^
                            static_cast<std::uint32_t>(o.y >> 28) ^ (z << 28) ^
                            static_cast<std::uint32_t>(o.z >> 4);
    return static_cast<std::int32_t>(s);
}

bool VeinSimulator::is_cluster_in_crust(ClusterOrigin o) const {
    return Site(master_.get(), o, world_size_).in_crust();
}

void VeinSimulator::simulate_cluster(ClusterOrigin origin, double cx, double cy, double cz, double radius,
                                     SimStats& stats, std::vector<SimVein>& out) const {
    simulate_cluster_in(nullptr, origin, cx, cy, cz, radius, stats, out);
}

void VeinSimulator::simulate_cluster_in(const Cubes* cubes, ClusterOrigin origin, double cx, double cy, double cz,
                                        double radius, SimStats& stats, std::vector<SimVein>& out) const {
    // The crust test is made at most once per cluster; it only reads the terrain.
    const Site site(master_.get(), origin, world_size_);

    // Where every voxel a draw can reach is known to be too thin, the candidates are
    // all rejected by density whatever they are: the cluster's counters need only the
    // number of attempts. A draw lands between the origin and origin + 32 on each axis
    // (exactly, while the coordinates are small enough for f32 to hold every integer),
    // so the cube and its seven upper neighbours decide.
    constexpr std::int64_t kExact = (std::int64_t{1} << 24) - 64;
    std::uint8_t known = 0;
    bool thin = false;
    const std::int64_t half = world_size_ >> 1;
    const std::int64_t mx = origin.x + half, mz = origin.z + half;
    if (cubes != nullptr && mx >= 0 && mz >= 0 && origin.y >= 0 && std::abs(std::int64_t{origin.x}) < kExact &&
        origin.y < kExact && std::abs(std::int64_t{origin.z}) < kExact) {
        const auto x = static_cast<std::uint32_t>(mx), y = static_cast<std::uint32_t>(origin.y),
                   z = static_cast<std::uint32_t>(mz);
        known = cubes->at(x, y, z);
        std::uint8_t all = known;
        for (unsigned c = 1; c < 8; ++c)
            all &= cubes->at(x + ((c & 1) ? 32 : 0), y + ((c & 2) ? 32 : 0), z + ((c & 4) ? 32 : 0));
        thin = (all & (Cubes::kKnown | Cubes::kThin)) == (Cubes::kKnown | Cubes::kThin);
    }
    auto in_crust = [&] {
        return (known & Cubes::kKnown) ? (known & Cubes::kCrust) != 0 : site.in_crust();
    };

    const float h = static_cast<float>(origin.y) + 16.0f;
    // Applicable profiles, in list order, in a list that lives as long as the thread:
    // two million clusters should not allocate two million lists.
    thread_local std::vector<const Profile*> applicable;
    applicable.clear();
    for (const Profile& p : profiles_) {
        bool ok = true;
        for (const VeinCondition& c : p.profile->conditions) {
            switch (c.kind) {
                case ConditionKind::Surface: ok = in_crust() == c.flag; break;
                case ConditionKind::DepthEqual: ok = h == c.value; break;
                case ConditionKind::DepthGreater: ok = h > c.value; break;
                case ConditionKind::DepthLess: ok = h < c.value; break;
                case ConditionKind::Difficulty: ok = true; break;
                case ConditionKind::Region: ok = !region_flag_; break;
            }
            if (!ok) break;
        }
        if (ok) applicable.push_back(&p);
    }
    if (applicable.empty()) return;

    if (thin) {
        SimStats local;
        bool drawn = false;
        for (const Profile* p : applicable) drawn = drawn || (p->draws && !p->fixed);
        // The generator only when some count hangs on a draw; then every profile's
        // draws are taken in order, to reach the next one's.
        std::optional<GameRandom> rng;
        if (drawn) rng.emplace(cluster_seed(origin));
        for (const Profile* p : applicable) {
            if (!p->draws) continue;
            std::uint32_t attempts = static_cast<std::uint32_t>(std::max(p->whole, 0));
            if (rng) {
                if (p->frac > rng->next_sample()) ++attempts;
                rng->discard(std::uint64_t{attempts} * 4);
            }
            local.candidates_generated = saturating_add(local.candidates_generated, attempts);
            local.candidates_rejected_by_density = saturating_add(local.candidates_rejected_by_density, attempts);
        }
        local.clusters_accepted = 1;
        stats.add(local);
        return;
    }

    // First every candidate's draws: they never hang on a test's outcome. Then the
    // density tests of all of them at once, which lets the look-ups' memory reads overlap
    // instead of waiting for one voxel after another. Then the tests' outcomes in draw
    // order.
    GameRandom rng(cluster_seed(origin));
    thread_local std::vector<Candidate> candidates;
    candidates.clear();
    for (const Profile* p : applicable) {
        if (!p->draws) continue;
        const float total = p->total_weight;
        const float* const weights = p->weights.data();
        const std::size_t defs = p->weights.size();
        const double u0 = rng.next_sample();
        const std::int64_t attempts = p->frac > u0 ? std::int64_t{p->whole} + 1 : p->whole;

        for (std::int64_t a = 0; a < attempts; ++a) {
            const std::int32_t x = draw_coordinate(rng.next_sample(), origin.x);
            const std::int32_t y = draw_coordinate(rng.next_sample(), origin.y);
            const std::int32_t z = draw_coordinate(rng.next_sample(), origin.z);
            float r = static_cast<float>(rng.next_sample()) * total;
            // The last definition when none is chosen.
            std::size_t chosen = defs - 1;
            for (std::size_t d = 0; d < defs; ++d) {
                if (weights[d] >= r) {
                    chosen = d;
                    break;
                }
                r -= weights[d];
            }
            candidates.push_back(Candidate{{x, y, z}, &p->shared[chosen], true});
        }
    }
    if (master_) test_density(site, candidates);

    PositionSet taken(origin);
    const bool crust_flag = in_crust();
    const double r2 = radius * radius;
    SimStats local;
    for (const Candidate& c : candidates) {
        local.candidates_generated = saturating_add(local.candidates_generated, 1u);
        if (!c.dense) {
            local.candidates_rejected_by_density = saturating_add(local.candidates_rejected_by_density, 1u);
            continue;
        }
        if (!taken.insert(c.position)) {
            local.candidates_rejected_by_dedup = saturating_add(local.candidates_rejected_by_dedup, 1u);
            continue;
        }
        local.veins_accepted = saturating_add(local.veins_accepted, 1u);

        const double dx = c.position[0] - cx, dy = c.position[1] - cy, dz = c.position[2] - cz;
        if ((dx * dx + dy * dy) + dz * dz > r2) continue;
        out.push_back(SimVein{*c.def, origin, c.position, crust_flag});
    }
    local.clusters_accepted = 1;
    stats.add(local);
}

void VeinSimulator::test_density(const Site& site, std::vector<Candidate>& candidates) const {
    // Candidates inside the cluster's cube descend from its node, one level for all of
    // them before the next; the rest (a cube that is one leaf answers at once, a voxel
    // on a neighbour's face looks itself up) are settled on the way.
    thread_local std::vector<std::uint32_t> pending;
    thread_local std::vector<std::size_t> nodes;
    pending.clear();
    nodes.clear();
    const std::int64_t half = world_size_ >> 1;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        Candidate& c = candidates[k];
        const std::int64_t mx = c.position[0] + half, mz = c.position[2] + half;
        if (mx < 0 || mz < 0 || c.position[1] < 0) {
            c.dense = false;
            continue;
        }
        const std::uint32_t p[3] = {static_cast<std::uint32_t>(mx), static_cast<std::uint32_t>(c.position[1]),
                                    static_cast<std::uint32_t>(mz)};
        if (site.branch_holds(p)) {
            pending.push_back(static_cast<std::uint32_t>(k));
            continue;
        }
        c.dense = site.dense(p);
    }
    if (pending.empty()) return;
    const MasterNodeView top = site.node();
    const MasterNode* tree = top.tree();
    nodes.assign(pending.size(), top.index());
    // Below a node of edge 2u, the child along an axis is the coordinate's bit u.
    for (std::uint32_t bit = 16; bit != 0; bit >>= 1) {
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const MasterNodeView node(tree, nodes[k]);
            if (node.is_leaf()) continue;
            const std::array<std::int32_t, 3>& q = candidates[pending[k]].position;
            const unsigned index = ((static_cast<std::uint32_t>(q[0] + half) & bit) ? 1u : 0u) |
                                   ((static_cast<std::uint32_t>(q[1]) & bit) ? 2u : 0u) |
                                   ((static_cast<std::uint32_t>(q[2] + half) & bit) ? 4u : 0u);
            nodes[k] = node.child(index).index();
        }
    }
    for (std::size_t k = 0; k < pending.size(); ++k)
        candidates[pending[k]].dense = MasterNodeView(tree, nodes[k]).density() > 126;
}

VeinSimulator::Grid VeinSimulator::grid(double cx, double cy, double cz, double radius) const {
    const double R = (radius + 55.425625856) + 1.0;
    const double centre[3] = {cx, cy, cz};
    const std::int64_t w = world_size_, half = world_size_ >> 1;
    // Bounds are kept in 64 bits: a low bound saturated to the smallest i32 and then
    // multiplied by 32 would wrap in 32 bits and cut the grid short.
    const std::int64_t min_bound[3] = {-half, 0, -half};
    const std::int64_t max_bound[3] = {half - 32, std::min<std::int64_t>(w - 32, INT32_MAX - 31), half - 32};
    Grid g{};
    for (int a = 0; a < 3; ++a) {
        const std::int64_t low = std::int64_t{saturating_i32(std::floor((centre[a] - R) * 0.03125))} * 32;
        const std::int64_t high = std::int64_t{saturating_i32(std::ceil((centre[a] + R) * 0.03125))} * 32;
        g.lo[a] = std::max(low, min_bound[a]);
        g.hi[a] = std::min(high, max_bound[a]);
        g.count[a] = g.hi[a] >= g.lo[a] ? static_cast<std::size_t>((g.hi[a] - g.lo[a]) / 32 + 1) : 0;
    }
    return g;
}

ClusterOrigin VeinSimulator::Grid::at(std::size_t i) const {
    const std::size_t ix = i % count[0], iz = (i / count[0]) % count[2], iy = i / (count[0] * count[2]);
    return ClusterOrigin{static_cast<std::int32_t>(lo[0] + 32 * static_cast<std::int64_t>(ix)),
                         static_cast<std::int32_t>(lo[1] + 32 * static_cast<std::int64_t>(iy)),
                         static_cast<std::int32_t>(lo[2] + 32 * static_cast<std::int64_t>(iz))};
}

std::vector<ClusterOrigin> VeinSimulator::cluster_grid(double cx, double cy, double cz, double radius) const {
    const Grid g = grid(cx, cy, cz, radius);
    std::vector<ClusterOrigin> out;
    out.reserve(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) out.push_back(g.at(i));
    return out;
}

std::pair<std::vector<SimVein>, SimStats> VeinSimulator::simulate_sphere_parallel(double cx, double cy, double cz,
                                                                                  double radius) const {
    const Grid g = grid(cx, cy, cz, radius);
    const std::unique_ptr<const Cubes> cubes =
        master_ && g.size() != 0 ? std::make_unique<const Cubes>(*master_) : nullptr;
    // Each block's veins stay in the block's own list until the end, where they are
    // moved once into a list of the final size; joining lists by appending would move
    // every vein again each time the joined list grew, all on one thread.
    struct Acc {
        std::vector<std::vector<SimVein>> lists;
        SimStats stats;
    };
    // Fixed blocks of the grid; the thread count only decides who runs them.
    constexpr std::size_t kBlock = 2048;
    Acc all = parallel::map_join<Acc>(
        g.size(), kBlock,
        [&](std::size_t begin, std::size_t end, Acc& acc) {
            // Gathered in a list each thread keeps, then copied once at its final size.
            thread_local std::vector<SimVein> veins;
            veins.clear();
            for (std::size_t i = begin; i < end; ++i)
                simulate_cluster_in(cubes.get(), g.at(i), cx, cy, cz, radius, acc.stats, veins);
            if (!veins.empty()) acc.lists.emplace_back(veins.begin(), veins.end());
        },
        [](Acc& left, Acc&& right) {
            left.lists.insert(left.lists.end(), std::make_move_iterator(right.lists.begin()),
                              std::make_move_iterator(right.lists.end()));
            left.stats.add(right.stats);
        });
    std::vector<std::size_t> offsets(all.lists.size() + 1, 0);
    for (std::size_t i = 0; i < all.lists.size(); ++i) offsets[i + 1] = offsets[i] + all.lists[i].size();
    // A whole world holds millions of veins, hundreds of MB. The final list's storage is
    // touched first on the pool: faulting in and clearing fresh pages on one thread cost
    // more than the moves themselves, which then run on the pool too, each block
    // into its own range.
    std::vector<SimVein> veins;
    veins.reserve(offsets.back());
    const parallel::StopFlag never;
    if (veins.capacity() != 0) {
        auto* storage = reinterpret_cast<unsigned char*>(veins.data());
        const std::size_t bytes = veins.capacity() * sizeof(SimVein);
        constexpr std::size_t kPage = std::size_t{2} << 20;
        parallel::for_each_index(parallel::block_count(bytes, kPage), never, [&](std::size_t b) {
            std::memset(storage + b * kPage, 0, std::min(kPage, bytes - b * kPage));
        });
    }
    veins.resize(offsets.back());
    parallel::for_each_index(all.lists.size(), never, [&](std::size_t i) {
        std::vector<SimVein>& l = all.lists[i];
        std::move(l.begin(), l.end(), veins.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
        std::vector<SimVein>().swap(l);
    });
    all.stats.clusters_scanned =
        g.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(g.size());
    return {std::move(veins), all.stats};
}

std::pair<std::vector<SimVein>, SimStats> VeinSimulator::simulate_world_parallel() const {
    const double w = world_size_;
    return simulate_sphere_parallel(0.0, w * 0.5, 0.0, (w * 0.5) * 1.732050808 + 32.0);
}

}  // namespace stationeers
