#include "heightmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install_fixtures.h"
#include "parallel.h"
#include "terrain_install_fixtures.h"

namespace stationeers {
namespace {

namespace fx = velmora::fixtures;

void write_chunk(const std::filesystem::path& dir, std::uint32_t n, const std::vector<fx::LeafCube>& cubes) {
    fx::write_file(dir / ("Terrain" + std::to_string(n) + ".dat"),
                   fx::gzip_bytes(fx::chunk_content(10, fx::chunk_with_cubes(cubes))));
}

std::int32_t at(const Heightmap& m, std::uint32_t i, std::uint32_t j) { return m.heights[std::size_t{j} * m.width + i]; }

TEST(HeightmapTest, FullChunkLeafAndEmptyColumns) {
    fx::ScratchDir dir("heightmap");
    write_chunk(dir.path(), 0, {{0, 0, 0, 1024, 255, 2}});
    write_chunk(dir.path(), 1, {});                      // present but all air (type 0)
    write_chunk(dir.path(), 4, {{0, 0, 0, 1024, 0, 0}});  // a "solid" flag only by type
    MasterCluster c(dir.path(), 4096);
    auto r = Heightmap::build(c, 8);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Heightmap& m = *r;
    EXPECT_EQ(m.width, 512u);
    EXPECT_EQ(m.height, 512u);
    EXPECT_EQ(m.origin_x, -2048.0);
    EXPECT_EQ(m.origin_z, -2048.0);
    EXPECT_EQ(m.cell_meters, 8.0);
    ASSERT_EQ(m.heights.size(), 512u * 512u);
    std::size_t filled = 0;
    for (std::uint32_t j = 0; j < 512; ++j) {
        for (std::uint32_t i = 0; i < 512; ++i) {
            const std::int32_t v = at(m, i, j);
            if (i < 128 && j < 128) {
                ASSERT_EQ(v, 1023) << i << "," << j;
                ++filled;
            } else {
                ASSERT_EQ(v, kNoHeight) << i << "," << j;
            }
        }
    }
    EXPECT_EQ(filled, 128u * 128u);
}

TEST(HeightmapTest, LeavesLandInTheirCellsAndLowerChunksFillGaps) {
    fx::ScratchDir dir("heightmap");
    // Chunk 0 (cy 0): a 4-leaf at local x 8..11 and one at x 4..7; a solid cube under a
    // gap the chunk above leaves.
    write_chunk(dir.path(), 0, {{8, 100, 0, 4, 255, 1}, {4, 60, 64, 4, 255, 1}, {512, 0, 512, 8, 10, 3}});
    // Chunk 2 (cy 1), same column: one solid leaf high up.
    write_chunk(dir.path(), 2, {{512, 256, 520, 8, 255, 1}});
    MasterCluster c(dir.path(), 4096);
    auto r = Heightmap::build(c, 8);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(at(*r, 1, 0), 103);
    EXPECT_EQ(at(*r, 0, 0), kNoHeight);
    EXPECT_EQ(at(*r, 2, 0), kNoHeight);
    EXPECT_EQ(at(*r, 0, 8), 63);
    EXPECT_EQ(at(*r, 1, 8), kNoHeight);
    EXPECT_EQ(at(*r, 64, 64), 7);             // only the lower chunk has it
    EXPECT_EQ(at(*r, 64, 65), 1024 + 263);    // the upper chunk's leaf
}

// The walk with no skipping at all: every solid leaf of every present chunk raises the
// cells it covers to its top. What the pruned walk gives must never differ from it.
void raise_all_leaves(MasterNodeView n, std::int32_t x0, std::int32_t y0, std::int32_t z0, std::int32_t size,
                      std::uint32_t step, std::uint32_t cells, std::vector<std::int32_t>& grid) {
    if (n.node_type() == 0) return;
    if (!n.is_leaf()) {
        const std::int32_t h = size / 2;
        for (unsigned i = 0; i < 8; ++i)
            raise_all_leaves(n.child(i), x0 + ((i & 1) ? h : 0), y0 + ((i & 2) ? h : 0), z0 + ((i & 4) ? h : 0), h,
                             step, cells, grid);
        return;
    }
    const std::int32_t top = y0 + size - 1;
    for (std::int32_t z = z0; z < z0 + size; ++z) {
        for (std::int32_t x = x0; x < x0 + size; ++x) {
            const std::uint32_t i = static_cast<std::uint32_t>(x) / step, j = static_cast<std::uint32_t>(z) / step;
            if (i >= cells || j >= cells) continue;
            std::int32_t& v = grid[std::size_t{j} * cells + i];
            v = std::max(v, top);
        }
    }
}

std::vector<std::int32_t> unpruned_heights(const MasterCluster& c, std::uint32_t step) {
    const std::uint32_t cells = 1024 / step, width = c.world_size() / step;
    std::vector<std::int32_t> heights(std::size_t{width} * width, kNoHeight);
    for (std::uint32_t n : c.present()) {
        auto root = c.chunk(n);
        EXPECT_TRUE(root.ok());
        if (!root.ok()) continue;
        // Bits 0, 1, 2 of a chunk number are bit 10 of x, y, z; bits 3, 4, 5 their bit 11.
        const std::uint32_t cx = (n & 1) | ((n >> 3) & 1) << 1, cy = ((n >> 1) & 1) | ((n >> 4) & 1) << 1,
                            cz = ((n >> 2) & 1) | ((n >> 5) & 1) << 1;
        std::vector<std::int32_t> grid(std::size_t{cells} * cells, kNoHeight);
        raise_all_leaves((*root)->view(), 0, static_cast<std::int32_t>(cy * 1024), 0, 1024, step, cells, grid);
        for (std::uint32_t j = 0; j < cells; ++j) {
            for (std::uint32_t i = 0; i < cells; ++i) {
                std::int32_t& v = heights[std::size_t{cz * cells + j} * width + cx * cells + i];
                v = std::max(v, grid[std::size_t{j} * cells + i]);
            }
        }
    }
    return heights;
}

std::size_t cells_that_differ(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) n += a[k] != b[k];
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

TEST(HeightmapTest, APitUnderAHigherRimKeepsItsOwnFloor) {
    fx::ScratchDir dir("heightmap");
    // A slab of 64-cubes at y 704..767 over the whole chunk, but for a 64 m pit at x and z
    // 192..255 (cells 24..31), down to a floor of 64-cubes at y 448..511. The pit lies
    // inside the footprint of the floor's branches, away from their corner cells.
    std::vector<fx::LeafCube> cubes;
    for (int z = 0; z < 1024; z += 64) {
        for (int x = 0; x < 1024; x += 64) {
            if (x != 192 || z != 192) cubes.push_back({x, 704, z, 64, 255, 1});
            cubes.push_back({x, 448, z, 64, 255, 2});
        }
    }
    write_chunk(dir.path(), 0, cubes);
    MasterCluster c(dir.path(), 4096);
    auto r = Heightmap::build(c, 8);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (std::uint32_t j = 0; j < 128; ++j) {
        for (std::uint32_t i = 0; i < 128; ++i) {
            const bool pit = i >= 24 && i < 32 && j >= 24 && j < 32;
            ASSERT_EQ(at(*r, i, j), pit ? 511 : 767) << i << "," << j;
        }
    }
    EXPECT_EQ(r->heights, unpruned_heights(c, 8));

    // The same pit seen through a step that does not divide the chunk: footprints are
    // no longer aligned blocks of cells.
    auto odd = Heightmap::build(c, 3);
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(at(*odd, 75, 75), 511);  // x 225..227 lies inside the pit
    EXPECT_EQ(at(*odd, 63, 63), 767);  // x 189..191 lies on the rim
    EXPECT_EQ(cells_that_differ(odd->heights, unpruned_heights(c, 3)), 0u);
}

TEST(HeightmapTest, LowerChunkUnderRaisedCornersStillFillsTheCellsBetween) {
    fx::ScratchDir dir("heightmap");
    // Below: an edge-32 branch over cells 0..3 x 0..3, made of eight solid 16-cubes.
    std::vector<fx::LeafCube> lower;
    for (int i = 0; i < 8; ++i) lower.push_back({(i & 1) * 16, (i & 2) * 8, (i & 4) * 4, 16, 255, 1});
    write_chunk(dir.path(), 0, lower);
    // Above: leaves in the four corner cells only.
    write_chunk(dir.path(), 2, {{0, 0, 0, 8, 255, 1}, {24, 0, 0, 8, 255, 1}, {0, 0, 24, 8, 255, 1}, {24, 0, 24, 8, 255, 1}});
    MasterCluster c(dir.path(), 4096);
    auto r = Heightmap::build(c, 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(at(*r, 0, 0), 1031);
    EXPECT_EQ(at(*r, 3, 3), 1031);
    EXPECT_EQ(at(*r, 1, 1), 31);
    EXPECT_EQ(at(*r, 1, 0), 31);
    EXPECT_EQ(at(*r, 4, 0), kNoHeight);
}

TEST(HeightmapTest, StepsThatDoNotDivideTheChunk) {
    fx::ScratchDir dir("heightmap");
    write_chunk(dir.path(), 0, {{1020, 4, 0, 4, 255, 1}, {0, 9, 0, 1, 255, 1}});
    MasterCluster c(dir.path(), 4096);
    auto r = Heightmap::build(c, 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->width, 1365u);
    EXPECT_EQ(at(*r, 0, 0), 9);
    EXPECT_EQ(at(*r, 340, 0), 7);  // x 1020..1022 is cell 340; x 1023 maps to no cell
    EXPECT_EQ(at(*r, 341, 0), kNoHeight);
    for (std::uint32_t j = 0; j < r->height; ++j) ASSERT_EQ(at(*r, 1364, j), kNoHeight);

    auto wide = Heightmap::build(c, 2000);
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->width, 2u);
    for (std::int32_t v : wide->heights) EXPECT_EQ(v, kNoHeight);
}

TEST(HeightmapTest, AFailingChunkFailsTheBuild) {
    fx::ScratchDir dir("heightmap");
    write_chunk(dir.path(), 0, {{0, 0, 0, 1024, 255, 2}});
    fx::write_file(dir.path() / "Terrain33.dat", "not gzip");
    MasterCluster c(dir.path(), 4096);
    auto r = Heightmap::build(c, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, MasterError::Kind::Gunzip);
    EXPECT_EQ(r.error().path, dir.path() / "Terrain33.dat");
}

TEST(HeightmapTest, LandscapeMatchesTheUnprunedWalkOnAnyThreadCount) {
    fx::ScratchDir dir("heightmap");
    fx::MasterTerrainPlan plan;
    plan.min_leaf_edge = 8;
    fx::write_master_terrain(dir.path(), plan);
    MasterCluster c(dir.path(), 4096);
    auto one = parallel::with_threads(1, [&] { return Heightmap::build(c, 8); });
    auto eight = parallel::with_threads(8, [&] { return Heightmap::build(c, 8); });
    ASSERT_TRUE(one.ok() && eight.ok());
    EXPECT_EQ(one->heights, eight->heights);
    EXPECT_EQ(cells_that_differ(one->heights, unpruned_heights(c, 8)), 0u);
    // Every cell of the lowest-layer world has a height near the surface there.
    for (std::uint32_t j = 0; j < 512; j += 37) {
        for (std::uint32_t i = 0; i < 512; i += 41) {
            const double h = fx::terrain_surface(plan, static_cast<std::int32_t>(i * 8), static_cast<std::int32_t>(j * 8));
            EXPECT_NEAR(at(*one, i, j), h, 24.0) << i << "," << j;
        }
    }
}

TEST(HeightmapDeathTest, StepZeroIsFatal) {
    fx::ScratchDir dir("heightmap");
    MasterCluster c(dir.path(), 4096);
    EXPECT_DEATH((void)Heightmap::build(c, 0), "step_meters must be >= 1");
}

TEST(HeightmapTest, WalkOfADeeplyNestedTreeDoesNotRecurse) {
    constexpr int kDepth = 200000;
    std::string bytes(kDepth, '\0');
    bytes += fx::node_leaf(255, 1);
    for (int i = 0; i < kDepth * 7; ++i) bytes += fx::node_leaf(0, 0);
    auto chunk = parse_chunk_bytes(fx::chunk_content(10, bytes));
    ASSERT_TRUE(chunk.ok());
    std::vector<std::int32_t> grid(128 * 128, kNoHeight);
    walk_node(chunk->root.view(), 0, 0, 0, 1024, 128, 8, grid);
    EXPECT_EQ(grid[0], -1);  // edges reach 0 deep down; the leaf's top is y0 + 0 - 1
}

}  // namespace
}  // namespace stationeers
