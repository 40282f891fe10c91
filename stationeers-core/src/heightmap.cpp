#include "heightmap.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "parallel.h"

namespace stationeers {

namespace {

// Minimum heights over aligned square blocks of the column grid: level l holds one entry
// per block of 2^l x 2^l cells (clipped at the grid's edge). It answers "does every cell
// of this footprint already hold at least this height?" with one look-up for the aligned
// footprints of a power-of-two step, so the walk can skip a branch only when that is sound.
// A cell without data holds the smallest i32 and so never counts as high enough.
class MinPyramid {
public:
    MinPyramid(std::vector<std::int32_t>& grid, std::int32_t cells) : grid_(grid) {
        dims_.push_back(cells);
        while (dims_.back() > 1) {
            const std::int32_t below = dims_.back();
            const std::int32_t n = (below + 1) / 2;
            std::vector<std::int32_t> level(static_cast<std::size_t>(n) * n);
            dims_.push_back(n);
            levels_.push_back(std::move(level));
            for (std::int32_t j = 0; j < n; ++j)
                for (std::int32_t i = 0; i < n; ++i) recompute(dims_.size() - 1, i, j);
        }
    }

    bool all_at_least(std::int32_t x_lo, std::int32_t x_hi, std::int32_t z_lo, std::int32_t z_hi,
                      std::int32_t top) const {
        // The smallest block that holds the whole footprint: when its minimum is high
        // enough, so is every cell of the footprint.
        std::size_t l = 0;
        while (l + 1 < dims_.size() && ((x_lo >> l) != (x_hi >> l) || (z_lo >> l) != (z_hi >> l))) ++l;
        return covered(l, x_lo >> l, z_lo >> l, x_lo, x_hi, z_lo, z_hi, top);
    }

    // Raises the cells of a footprint to `top` and the block minimums above them.
    void raise(std::int32_t x_lo, std::int32_t x_hi, std::int32_t z_lo, std::int32_t z_hi, std::int32_t top) {
        bool changed = false;
        for (std::int32_t j = z_lo; j <= z_hi; ++j) {
            std::int32_t* row = grid_.data() + static_cast<std::size_t>(j) * dims_[0];
            for (std::int32_t i = x_lo; i <= x_hi; ++i) {
                if (row[i] < top) {
                    row[i] = top;
                    changed = true;
                }
            }
        }
        for (std::size_t l = 1; changed && l < dims_.size(); ++l) {
            changed = false;
            for (std::int32_t j = z_lo >> l; j <= z_hi >> l; ++j)
                for (std::int32_t i = x_lo >> l; i <= x_hi >> l; ++i) changed |= recompute(l, i, j);
        }
    }

private:
    std::int32_t at(std::size_t l, std::int32_t i, std::int32_t j) const {
        const std::size_t k = static_cast<std::size_t>(j) * dims_[l] + i;
        return l == 0 ? grid_[k] : levels_[l - 1][k];
    }

    // Sets the entry of block (i, j) at level l >= 1 from the level below; true when it changed.
    bool recompute(std::size_t l, std::int32_t i, std::int32_t j) {
        const std::int32_t below = dims_[l - 1];
        std::int32_t m = at(l - 1, 2 * i, 2 * j);
        if (2 * i + 1 < below) m = std::min(m, at(l - 1, 2 * i + 1, 2 * j));
        if (2 * j + 1 < below) {
            m = std::min(m, at(l - 1, 2 * i, 2 * j + 1));
            if (2 * i + 1 < below) m = std::min(m, at(l - 1, 2 * i + 1, 2 * j + 1));
        }
        std::int32_t& slot = levels_[l - 1][static_cast<std::size_t>(j) * dims_[l] + i];
        if (slot == m) return false;
        slot = m;
        return true;
    }

    // Whether every cell of the footprint inside block (i, j) of level l holds at least top.
    bool covered(std::size_t l, std::int32_t i, std::int32_t j, std::int32_t x_lo, std::int32_t x_hi,
                 std::int32_t z_lo, std::int32_t z_hi, std::int32_t top) const {
        const std::int32_t v = at(l, i, j);
        if (v != kNoHeight && v >= top) return true;
        if (l == 0) return false;
        const std::int32_t last = dims_[0] - 1;
        const std::int32_t bx_lo = i << l, bx_hi = std::min(last, ((i + 1) << l) - 1);
        const std::int32_t bz_lo = j << l, bz_hi = std::min(last, ((j + 1) << l) - 1);
        // The footprint covers the whole block, whose minimum is too low.
        if (x_lo <= bx_lo && bx_hi <= x_hi && z_lo <= bz_lo && bz_hi <= z_hi) return false;
        const std::int32_t below = dims_[l - 1];
        const std::size_t d = l - 1;
        for (std::int32_t cj = 2 * j; cj <= 2 * j + 1 && cj < below; ++cj) {
            for (std::int32_t ci = 2 * i; ci <= 2 * i + 1 && ci < below; ++ci) {
                const std::int32_t cx_lo = ci << d, cx_hi = std::min(last, ((ci + 1) << d) - 1);
                const std::int32_t cz_lo = cj << d, cz_hi = std::min(last, ((cj + 1) << d) - 1);
                if (cx_hi < x_lo || x_hi < cx_lo || cz_hi < z_lo || z_hi < cz_lo) continue;
                if (!covered(d, ci, cj, x_lo, x_hi, z_lo, z_hi, top)) return false;
            }
        }
        return true;
    }

    std::vector<std::int32_t>& grid_;
    std::vector<std::int32_t> dims_;                  // entries per side, level 0 first
    std::vector<std::vector<std::int32_t>> levels_;  // levels 1 and up
};

}  // namespace

void walk_node(MasterNodeView node, std::int32_t x0, std::int32_t y0, std::int32_t z0, std::int32_t size,
               std::int32_t cells, std::int32_t step, std::vector<std::int32_t>& grid) {
    struct Frame {
        MasterNodeView node;
        std::int32_t x0, y0, z0, size;
    };
    if (cells <= 0) return;
    MinPyramid lows(grid, cells);
    // Upper half in y first; within a half x-low z-low, x-high z-low, x-low z-high,
    // x-high z-high. Pushed in reverse so that they come off the stack in this order.
    static constexpr unsigned kOrder[8] = {2, 3, 6, 7, 0, 1, 4, 5};
    // The cell of a coordinate: the signed division truncates toward zero, which for a
    // step of a power of two and a coordinate not below zero is a shift.
    const bool shift = step > 0 && (step & (step - 1)) == 0;
    const int bits = shift ? std::countr_zero(static_cast<std::uint32_t>(step)) : 0;
    auto cell = [&](std::int32_t v) { return shift && v >= 0 ? v >> bits : v / step; };
    std::vector<Frame> stack{{node, x0, y0, z0, size}};
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        if (f.node.node_type() == 0) continue;
        const std::int32_t top = f.y0 + f.size - 1;
        const std::int32_t x_lo = std::max(0, cell(f.x0)), x_hi = std::min(cells - 1, cell(f.x0 + f.size - 1));
        const std::int32_t z_lo = std::max(0, cell(f.z0)), z_hi = std::min(cells - 1, cell(f.z0 + f.size - 1));
        const bool touches = x_lo <= x_hi && z_lo <= z_hi;
        if (!f.node.is_leaf()) {
            // Nothing below can raise a cell that already holds the branch's top. Most
            // branches lie over one cell, whose own value answers that.
            if (touches) {
                if (x_lo == x_hi && z_lo == z_hi) {
                    const std::int32_t v = grid[static_cast<std::size_t>(z_lo) * cells + x_lo];
                    if (v != kNoHeight && v >= top) continue;
                } else if (lows.all_at_least(x_lo, x_hi, z_lo, z_hi, top)) {
                    continue;
                }
            }
            const std::int32_t half = f.size / 2;
            // The eight children sit side by side: found once, not once per child.
            const std::size_t first = f.node.child(0).index();
            for (int k = 7; k >= 0; --k) {
                const unsigned i = kOrder[k];
                // A child with nothing solid below it would only be taken off again.
                if (MasterNodeView(f.node.tree(), first + i).node_type() == 0) continue;
                stack.push_back(Frame{MasterNodeView(f.node.tree(), first + i), f.x0 + ((i & 1) ? half : 0),
                                      f.y0 + ((i & 2) ? half : 0), f.z0 + ((i & 4) ? half : 0), half});
            }
            continue;
        }
        if (touches) lows.raise(x_lo, x_hi, z_lo, z_hi, top);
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
