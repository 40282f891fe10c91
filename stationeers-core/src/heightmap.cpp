#include "heightmap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "parallel.h"

namespace stationeers {

void walk_node(MasterNodeView node, std::int32_t x0, std::int32_t y0, std::int32_t z0, std::int32_t size,
               std::int32_t cells, std::int32_t step, std::vector<std::int32_t>& grid) {
    struct Frame {
        MasterNodeView node;
        std::int32_t x0, y0, z0, size;
    };
    // Upper half in y first; within a half x-low z-low, x-high z-low, x-low z-high,
    // x-high z-high. Pushed in reverse so that they come off the stack in this order.
    static constexpr unsigned kOrder[8] = {2, 3, 6, 7, 0, 1, 4, 5};
    std::vector<Frame> stack{{node, x0, y0, z0, size}};
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        if (f.node.node_type() == 0) continue;
        const std::int32_t top = f.y0 + f.size - 1;
        const std::int32_t x_lo = std::max(0, f.x0 / step), x_hi = std::min(cells - 1, (f.x0 + f.size - 1) / step);
        const std::int32_t z_lo = std::max(0, f.z0 / step), z_hi = std::min(cells - 1, (f.z0 + f.size - 1) / step);
        if (!f.node.is_leaf()) {
            if (x_lo <= x_hi && z_lo <= z_hi) {
                auto above = [&](std::int32_t i, std::int32_t j) {
                    const std::int32_t v = grid[static_cast<std::size_t>(j) * cells + i];
                    return v != kNoHeight && v > top;
                };
                if (above(x_lo, z_lo) && above(x_hi, z_lo) && above(x_lo, z_hi) && above(x_hi, z_hi)) continue;
            }
            const std::int32_t half = f.size / 2;
            for (int k = 7; k >= 0; --k) {
                const unsigned i = kOrder[k];
                stack.push_back(Frame{f.node.child(i), f.x0 + ((i & 1) ? half : 0), f.y0 + ((i & 2) ? half : 0),
                                      f.z0 + ((i & 4) ? half : 0), half});
            }
            continue;
        }
        for (std::int32_t j = z_lo; j <= z_hi; ++j) {
            std::int32_t* row = grid.data() + static_cast<std::size_t>(j) * cells;
            for (std::int32_t i = x_lo; i <= x_hi; ++i) row[i] = std::max(row[i], top);
        }
    }
}

Result<Heightmap, MasterError> Heightmap::build(const MasterCluster& cluster, std::uint32_t step_meters) {
    if (step_meters == 0) {
        std::fputs("step_meters must be >= 1\n", stderr);
        std::abort();
    }
    const std::uint32_t world = cluster.world_size();
    const std::uint32_t cpa = cluster.chunks_per_axis();
    const std::int32_t step = static_cast<std::int32_t>(std::min<std::uint32_t>(step_meters, INT32_MAX));
    const std::int32_t cells = 1024 / step;
    const std::uint32_t width = world / step_meters;
    const std::size_t column_count = std::size_t{cpa} * cpa;
    const std::size_t column_cells = static_cast<std::size_t>(cells) * cells;

    std::vector<std::vector<std::int32_t>> columns(column_count);
    parallel::FirstError<MasterError> errors;
    parallel::for_each_index(column_count, errors, [&](std::size_t k) {
        const std::uint32_t cx = static_cast<std::uint32_t>(k % cpa), cz = static_cast<std::uint32_t>(k / cpa);
        std::vector<std::int32_t> grid(column_cells, kNoHeight);
        for (std::uint32_t cy = cpa; cy-- > 0;) {
            const std::uint32_t n = master_cluster::chunk_number(cx << 10, cy << 10, cz << 10);
            if (!cluster.is_present(n)) continue;
            auto root = cluster.chunk(n);
            if (!root) {
                errors.fail(std::move(root.error()));
                return;
            }
            walk_node((*root)->view(), 0, static_cast<std::int32_t>(cy * 1024), 0, 1024, cells, step, grid);
        }
        columns[k] = std::move(grid);
    });
    if (auto e = errors.take()) return Err{std::move(*e)};

    Heightmap map;
    map.heights.assign(std::size_t{width} * width, kNoHeight);
    for (std::size_t k = 0; k < column_count; ++k) {
        const std::size_t cx = k % cpa, cz = k / cpa;
        const std::vector<std::int32_t>& grid = columns[k];
        for (std::size_t j = 0; j < static_cast<std::size_t>(cells); ++j) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(cells); ++i) {
                const std::int32_t v = grid[j * cells + i];
                if (v == kNoHeight) continue;
                map.heights[(cz * cells + j) * width + cx * cells + i] = v;
            }
        }
    }
    map.origin_x = -static_cast<double>(world >> 1);
    map.origin_z = map.origin_x;
    map.cell_meters = step_meters;
    map.width = width;
    map.height = width;
    return map;
}

}  // namespace stationeers
