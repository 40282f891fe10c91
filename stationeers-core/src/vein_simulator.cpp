#include "vein_simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "numbers.h"
#include "parallel.h"

namespace stationeers {

// ---------------------------------------------------------------------------------------
// GameRandom
//
// The reference does all of this in wrapping signed 32-bit arithmetic; wrapping is done
// here in unsigned arithmetic and converted back, which is defined behaviour.

namespace {

constexpr std::int32_t kSeedConstant = 161803398;
constexpr std::int32_t kModulus = 2147483647;

inline std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

GameRandom::GameRandom(std::int32_t seed) {
    const std::int32_t m = seed == std::numeric_limits<std::int32_t>::min() ? kModulus : (seed < 0 ? -seed : seed);
    std::int32_t prev = wrap_sub(kSeedConstant, m);
    table_[0] = 0;
    table_[55] = prev;
    std::int32_t cur = 1;
    // k runs through (21 * i) mod 55 for i = 1 to 54, stepping without a division.
    unsigned k = 0;
    for (unsigned i = 1; i < 55; ++i) {
        k += 21;
        if (k >= 55) k -= 55;
        table_[k] = cur;
        cur = wrap_sub(prev, cur);
        if (cur < 0) cur = wrap_add(cur, kModulus);
        prev = table_[k];
    }
    // table[i] -= table[1 + (i + 30) mod 55]: table[i + 31] for i <= 24, table[i - 24] after.
    for (int round = 0; round < 4; ++round) {
        for (unsigned i = 1; i <= 24; ++i) {
            std::int32_t v = wrap_sub(table_[i], table_[i + 31]);
            if (v < 0) v = wrap_add(v, kModulus);
            table_[i] = v;
        }
        for (unsigned i = 25; i < 56; ++i) {
            std::int32_t v = wrap_sub(table_[i], table_[i - 24]);
            if (v < 0) v = wrap_add(v, kModulus);
            table_[i] = v;
        }
    }
    write_index_ = 0;
    lag_index_ = 21;
}

std::int32_t GameRandom::next_raw() {
    if (++write_index_ >= 56) write_index_ = 1;
    if (++lag_index_ >= 56) lag_index_ = 1;
    std::int32_t r = wrap_sub(table_[write_index_], table_[lag_index_]);
    if (r == kModulus) r = kModulus - 1;
    if (r < 0) r = wrap_add(r, kModulus);
    table_[write_index_] = r;
    return r;
}

double GameRandom::next_sample() { return next_raw() * (1.0 / 2147483647.0); }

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

// The positions already taken in one cluster. Most clusters make a dozen attempts, so a
// short list searched in order is the cheapest set; a large one switches to hashing.
class PositionSet {
public:
    // False when the position was already in the set.
    bool insert(const std::array<std::int32_t, 3>& p) {
        if (count_ < kInline) {
            for (std::size_t i = 0; i < count_; ++i) {
                if (inline_[i] == p) return false;
            }
            inline_[count_++] = p;
            return true;
        }
        if (hashed_.empty()) {
            for (const auto& q : inline_) hashed_.insert(key(q));
        }
        return hashed_.insert(key(p)).second;
    }

private:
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
    static Key key(const std::array<std::int32_t, 3>& p) { return Key{p[0], p[1], p[2]}; }

    static constexpr std::size_t kInline = 48;
    std::array<std::array<std::int32_t, 3>, kInline> inline_;
    std::size_t count_ = 0;
    std::unordered_set<Key, Hash> hashed_;
};

// floor((f32)(sample * 32 + origin)) as i32: the sum rounded to f32 before the floor,
// so a coordinate can reach origin + 32.
inline std::int32_t draw_coordinate(double sample, std::int32_t origin) {
    const auto f = static_cast<float>(sample * 32.0 + static_cast<double>(origin));
    return saturating_i32(std::floor(f));
}

}  // namespace

VeinSimulator::VeinSimulator(std::shared_ptr<const MineablesData> mineables,
                             std::shared_ptr<const MasterCluster> master, std::int32_t seed,
                             std::uint32_t world_size, bool region_flag)
    : mineables_(std::move(mineables)), master_(std::move(master)), seed_(seed), world_size_(world_size),
      region_flag_(region_flag) {
    profiles_.reserve(mineables_->profiles.size());
    for (const MinablesProfile& p : mineables_->profiles) {
        Profile prof{&p, mineables_->resolve_vein_refs(p), -0.0f};
        for (const OreVeinDef& d : prof.defs) prof.total_weight += d.weight;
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
    if (!master_) return false;
    const std::int64_t half = world_size_ >> 1;
    const std::int64_t mx = o.x + half, mz = o.z + half;
    if (mx < 0 || mz < 0 || o.y < 0) return false;
    auto node = master_->locate(static_cast<std::uint32_t>(mx), static_cast<std::uint32_t>(o.y),
                                static_cast<std::uint32_t>(mz), 32);
    return node && *node && ((*node)->node_type() & 1) != 0;
}

void VeinSimulator::simulate_cluster(ClusterOrigin origin, double cx, double cy, double cz, double radius,
                                     SimStats& stats, std::vector<SimVein>& out) const {
    // The crust test is made at most once per cluster; it only reads the terrain.
    int crust = -1;
    auto in_crust = [&] {
        if (crust < 0) crust = is_cluster_in_crust(origin) ? 1 : 0;
        return crust == 1;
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

    GameRandom rng(cluster_seed(origin));
    PositionSet taken;
    const bool crust_flag = in_crust();
    const std::int64_t half = world_size_ >> 1;
    const double r2 = radius * radius;
    SimStats local;

    for (const Profile* p : applicable) {
        if (p->defs.empty()) continue;
        const float total = p->total_weight;
        if (total <= 0.0f) continue;  // a NaN total carries on
        float density = p->profile->ore_density;
        if (density < 0.0f) density = 0.0f;
        else if (density > 10.0f) density = 10.0f;
        const double n = static_cast<double>(density) * 12.0;
        const std::int32_t whole = saturating_i32(n);
        const double frac = n - whole;
        const double u0 = rng.next_sample();
        const std::int64_t attempts = frac > u0 ? std::int64_t{whole} + 1 : whole;

        for (std::int64_t a = 0; a < attempts; ++a) {
            const std::int32_t x = draw_coordinate(rng.next_sample(), origin.x);
            const std::int32_t y = draw_coordinate(rng.next_sample(), origin.y);
            const std::int32_t z = draw_coordinate(rng.next_sample(), origin.z);
            float r = static_cast<float>(rng.next_sample()) * total;
            const OreVeinDef* chosen = nullptr;
            for (const OreVeinDef& d : p->defs) {
                if (d.weight >= r) {
                    chosen = &d;
                    break;
                }
                r -= d.weight;
            }
            if (chosen == nullptr) chosen = &p->defs.back();
            local.candidates_generated = saturating_add(local.candidates_generated, 1u);

            if (master_) {
                const std::int64_t mx = x + half, mz = z + half;
                bool dense = false;
                if (mx >= 0 && mz >= 0 && y >= 0) {
                    auto voxel = master_->locate(static_cast<std::uint32_t>(mx), static_cast<std::uint32_t>(y),
                                                 static_cast<std::uint32_t>(mz), 1);
                    dense = voxel && *voxel && (*voxel)->density() > 126;
                }
                if (!dense) {
                    local.candidates_rejected_by_density = saturating_add(local.candidates_rejected_by_density, 1u);
                    continue;
                }
            }
            const std::array<std::int32_t, 3> pos{x, y, z};
            if (!taken.insert(pos)) {
                local.candidates_rejected_by_dedup = saturating_add(local.candidates_rejected_by_dedup, 1u);
                continue;
            }
            local.veins_accepted = saturating_add(local.veins_accepted, 1u);

            const double dx = x - cx, dy = y - cy, dz = z - cz;
            if ((dx * dx + dy * dy) + dz * dz > r2) continue;
            // Built in place: the definition's texts are copied once, straight into the list.
            out.emplace_back(*chosen, origin, pos, crust_flag);
        }
    }
    local.clusters_accepted = 1;
    stats.add(local);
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
            std::vector<SimVein> veins;
            for (std::size_t i = begin; i < end; ++i) simulate_cluster(g.at(i), cx, cy, cz, radius, acc.stats, veins);
            if (!veins.empty()) acc.lists.push_back(std::move(veins));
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
