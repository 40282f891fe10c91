// The compact form of the predicted veins' answer (its layout below): a cached
// prediction's runs of shared cluster patterns, and an answer's bytes written from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.h"
#include "map_records.h"
#include "vein_simulator.h"

namespace velmora {

// The compact form of a predicted answer, which the window's page reads straight into
// the typed arrays of its vein grid, without a record per vein. It carries the same
// answer as the JSON.
//
// The veins come cluster by cluster, and clusters repeat: the game seeds a cluster's
// generator from a few bits of its origin, so across a whole world nearly every cluster
// holds one of a few thousand patterns (2.3 million veins in 190 thousand clusters of 4
// thousand patterns, on the benchmark's world). So the form lists each pattern once, its
// veins' kinds and offsets from the cluster's origin, and then, run by run, the pattern
// and origin of each stretch of consecutive veins that share a cluster origin: about
// half a byte a vein for the page to inflate and read.
//
//   bytes 0 to 7     the text "VLMVEIN4"
//   bytes 8 to 39    eight unsigned 32-bit numbers, little-endian: H, the length of the
//                    head; n, the number of veins; P, the number of patterns; E, the
//                    number of their entries in all; R, the number of runs; T, the length
//                    of the patterns; U, the length of the runs; W, the size in metres of
//                    the world whose cells are counted, or 0 when none are
//   H bytes          the head, a JSON object: "kinds", then the members that follow
//                    "veins" in the JSON answer, as it writes them. "kinds" is a list of
//                    what veins share, all of a vein but its position: objects of
//                    VeinDto's keys ore_name, is_surface, is_touched, total_blocks,
//                    remaining_blocks, min_drop and max_drop
//   4 G² bytes       with W, how many veins lie in each of the G² cells of the Ores view's
//                    grid (unsigned 32-bit, row by row): G = ceil(W / 64) cells of 64 m a
//                    side from -W / 2 on x and z; a vein's column is trunc((x + W / 2) /
//                    64) of its x as a 32-bit float, clamped to 0 to G - 1, its row the
//                    same of z. Told them before the runs, the page places each vein by
//                    its cell as it comes
//   T bytes          the patterns, one after another: the number of its entries (at
//                    least 1), then per entry, a vein each, its kind (an index into
//                    "kinds") and its offset from the run's origin on x, y and z
//   U bytes          the runs, in answer order: the run's pattern (an index), then its
//                    origin's step on x, y and z from the previous run's origin (the first
//                    run's from 0)
//
// Every number past the cells is an unsigned LEB128 number of at most 32 bits: seven bits
// a byte, the lowest first, the top bit set on every byte but the last. An offset or a
// step is taken modulo 2^32 as a signed 32-bit number d and written as 2d for d >= 0 and
// -2d - 1 below (zigzag). A run's veins are its pattern's entries in order; a vein's
// position is its run's origin plus its offset, modulo 2^32.
inline constexpr std::string_view kCompactVeinsMagic = "VLMVEIN4";
inline constexpr std::size_t kCompactVeinsHeader = 40;
inline constexpr std::uint32_t kCompactVeinsCell = 64;

// The veins of a cached prediction cut into runs (stretches of consecutive veins of one
// cluster origin) and each run's veins as a pattern, equal patterns once, found on the
// pool and kept beside the prediction; with the patterns written as the compact form
// lays them. A kind is a definition's slot with a surface flag (slot * 2 + flag).
struct PredictedVeinPatterns {
    // Beyond this many veins the lengths of the form's parts could outgrow 32 bits: a
    // prediction of more is answered in JSON. The page's reader refuses an answer or a
    // reply that tells more (MOST_VEINS, web/src/lib/veins/compact-veins.js, which its
    // tests hold to this): the two must match.
    static constexpr std::size_t kMaxVeins = std::size_t{1} << 26;
    struct Entry {
        std::uint32_t kind = 0;
        std::array<std::int32_t, 3> offset{};  // from the run's origin, modulo 2^32
        bool operator==(const Entry&) const = default;
    };
    struct Run {
        std::size_t first = 0;  // its first vein
        std::uint32_t pattern = 0;
        std::array<std::int32_t, 3> origin{};
    };
    std::vector<Entry> entries;       // the patterns', one after another
    std::vector<std::size_t> starts;  // pattern p's entries from starts[p] to starts[p + 1]
    // Per pattern, the least and the greatest offset of its entries on x and on z.
    std::vector<std::array<std::int32_t, 4>> extents;
    std::vector<Run> runs;            // in vein order
    std::size_t veins = 0;
    std::string table;  // the patterns as the compact form writes them

    // One step of the hash that runs are grouped by before their entries are compared: a
    // run's hash is its length and entries fed to it in turn. Equal patterns are found
    // exactly whatever the hash; a poor one only makes the search slower.
    using Hash = std::uint64_t (*)(std::uint64_t h, std::uint32_t v);
    static std::uint64_t mix(std::uint64_t h, std::uint32_t v);

    static std::shared_ptr<const PredictedVeinPatterns> of(const std::vector<stationeers::SimVein>& veins,
                                                           const PredictedVeinKinds& kinds, Hash hash = mix);
    std::size_t patterns() const { return starts.size() - 1; }
    // The vein after run r's last.
    std::size_t run_end(std::size_t r) const { return r + 1 < runs.size() ? runs[r + 1].first : veins; }
};

// The answer of a record with the prediction's kinds and patterns in the compact form;
// the patterns' bytes are shared, not copied.
DispatchResult compact_veins_answer(const SimulatedVeinsDto& s);

}  // namespace velmora
