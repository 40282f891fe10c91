// The surface heightmap of a world's pristine terrain: for every square cell of
// `step_meters` units, the height of the highest solid voxel in its column.
#pragma once

#include <cstdint>
#include <vector>

#include "master_cluster.h"
#include "result.h"

namespace stationeers {

// A cell without any solid voxel.
inline constexpr std::int32_t kNoHeight = INT32_MIN;

struct Heightmap {
    // Row-major by z then x: column i (along x), row j (along z) at j * width + i.
    std::vector<std::int32_t> heights;
    double origin_x = 0;  // world x of the first column
    double origin_z = 0;
    double cell_meters = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Walks every present chunk, column by column on the pool. A step of 0 is a caller
    // error that stops the program.
    static Result<Heightmap, MasterError> build(const MasterCluster& cluster, std::uint32_t step_meters);
};

// Raises the cells of one chunk column's grid (cells x cells, row-major) to the tops of
// the solid leaves below the node of edge `size` at corner (x0, y0, z0); x and z are
// local to the column, y is a master height. Upper halves are walked first and a subtree
// is skipped when every cell of its footprint already holds a height at or above its top.
void walk_node(MasterNodeView node, std::int32_t x0, std::int32_t y0, std::int32_t z0, std::int32_t size,
               std::int32_t cells, std::int32_t step, std::vector<std::int32_t>& grid);

}  // namespace stationeers
