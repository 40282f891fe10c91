// terrain.dat: the save's voxel octree and its ore veins, decoded and encoded, and the
// refill of mined-out ore inside a box.
//
// The octree is kept flat: one array of small nodes, the eight children of a branch
// side by side, every child block stored after its parent. No walk over it recurses,
// so a crafted file nested a million levels deep decodes, encodes and is searched
// without touching the thread's stack. The node reader and writer below are shared
// with the game's pristine terrain chunks, which use the same node bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "result.h"
#include "save_archive.h"

namespace stationeers {

struct TerrainError {
    enum class Kind { Truncated, TrailingBytes, UnreasonableMaxDepth, UnreasonableVeinCount };
    Kind kind;
    std::size_t at = 0;      // Truncated: the position of the read that did not fit
    std::size_t needed = 0;  // Truncated: how many bytes were missing
    std::size_t count = 0;   // TrailingBytes
    std::int32_t value = 0;  // UnreasonableMaxDepth, UnreasonableVeinCount: as read

    std::string message() const;

    static TerrainError truncated(std::size_t at, std::size_t needed);
    static TerrainError trailing_bytes(std::size_t count);
    static TerrainError unreasonable_max_depth(std::int32_t depth);
    static TerrainError unreasonable_vein_count(std::int32_t count);
};

// Loading terrain.dat out of a save: the archive's error or the decoder's, shown unchanged.
struct ParseSaveError {
    std::variant<SaveArchiveError, TerrainError> inner;
    std::string message() const;
};

// One octree node. A leaf has no children; a branch's eight children are the nodes
// first_child() to first_child() + 7 of its tree, in child index order.
struct TerrainNode {
    // 0 for a leaf; otherwise 1 + the number of the child block (see first_child).
    // Counting blocks rather than nodes keeps this field at 32 bits for any input
    // that fits in memory.
    std::uint32_t children = 0;
    std::uint8_t density = 0;
    std::uint8_t node_type = 0;
    bool flag = false;

    bool is_leaf() const { return children == 0; }
    // The root is node 0; block k (from 1) holds nodes 8k - 7 to 8k.
    std::size_t first_child() const { return std::size_t{children} * 8 - 7; }
};
static_assert(sizeof(TerrainNode) == 8, "the tree of a large terrain is held in memory whole");

// A whole octree; nodes[0] is the root, and the array is never empty. Children always
// sit after their parent, so a pass from the last node to the first meets every child
// before its parent (how values derived from the children can be filled in without
// recursion). Nodes that a change cut off from the root may stay in the array; every
// walk starts at the root and never reaches them.
struct TerrainTree {
    std::vector<TerrainNode> nodes;

    TerrainTree() : nodes(1) {}
    explicit TerrainTree(std::vector<TerrainNode> n) : nodes(std::move(n)) {}

    TerrainNode& root() { return nodes[0]; }
    const TerrainNode& root() const { return nodes[0]; }

    // Gives the leaf at `index` eight children, all copies of `fill` with no children of
    // their own, and returns the index of the first. References into nodes go stale.
    std::size_t add_children(std::size_t index, const TerrainNode& fill);
};

// Where the node bytes ran out: the field of the read that did not fit and its position.
struct NodeTruncation {
    enum class Field { Flags, Density, NodeType };
    Field field;
    std::size_t at;
    std::size_t needed;  // nodes are read a byte at a time, so always 1
};

struct DecodedNodes {
    TerrainTree tree;
    std::size_t end;  // the position just after the root's subtree
};

// Decodes the node starting at bytes[offset] with its whole subtree (pre-order; flags
// byte: bit 0 leaf, bit 1 `flag`; a leaf then has density and node type; a branch its
// eight children). Bits 2 to 7 are not kept. Branches get density 0 and node type 0.
// Nesting depth is not limited. The tree's memory stays within a few times the input's
// size even for input that cannot decode.
Result<DecodedNodes, NodeTruncation> decode_nodes(std::string_view bytes, std::size_t offset);

// Appends the node at `index` with its subtree in the encoding decode_nodes reads:
// flags byte 2*flag for a branch, then its children; 2*flag + 1, density and node type
// for a leaf.
void encode_nodes(const TerrainTree& tree, std::size_t index, std::string& out);

// A node found in place by locate_node, with the cube it covers.
struct NodeLocation {
    std::size_t index;
    std::int64_t x, y, z;  // lowest corner
    std::int64_t edge;
};

// Walks from the root of a tree whose root has edge `root_edge` toward the point,
// choosing child X + 2Y + 4Z (X = 1 when x >= corner x + edge/2, likewise Y, Z).
// Stops at the first leaf, or at the first node whose edge is at most stop_edge when
// stop_edge is positive. The point is not checked against the root's cube.
NodeLocation locate_node(const TerrainTree& tree, std::int64_t root_edge, std::int64_t x,
                         std::int64_t y, std::int64_t z, std::int64_t stop_edge = 0);

// A copy of the node at `index` and everything below it, as a tree of its own.
TerrainTree copy_subtree(const TerrainTree& tree, std::size_t index);

struct TerrainVeinEntry {
    bool present = false;
    std::uint8_t dx = 0, dy = 0, dz = 0;  // offsets from position A, biased by 127
    std::uint8_t extra = 0;               // carried through unchanged
};

struct VeinPosition {
    std::int16_t x = 0, y = 0, z = 0;
};

struct TerrainVein {
    VeinPosition position_a;  // world coordinates of the vein
    VeinPosition position_b;  // carried through unchanged
    std::int32_t ore_hash = 0;
    std::vector<TerrainVeinEntry> entries;
};

struct RestoreCounts {
    std::size_t veins_touched = 0;
    std::size_t entries_restored = 0;
    std::size_t voxels_changed = 0;
};

// The read position over borrowed bytes. A read that does not fit fails with
// Truncated and leaves the position where it was.
struct Cursor {
    std::string_view bytes;
    std::size_t pos = 0;

    Result<std::uint8_t, TerrainError> read_u8();
    Result<std::int16_t, TerrainError> read_i16_le();
    Result<std::int32_t, TerrainError> read_i32_le();
};

namespace terrain_archive {
// Reads one node with its subtree at the cursor and moves past it.
Result<TerrainTree, TerrainError> parse_node(Cursor& cursor);
// Appends the node at `index` with its subtree.
void write_node(const TerrainTree& tree, std::size_t index, std::string& out);
}  // namespace terrain_archive

struct TerrainArchive {
    TerrainTree tree;
    std::vector<TerrainVein> veins;
    std::int32_t max_depth = 1;
    std::int32_t size = 2;  // 1 << max_depth

    TerrainNode& root() { return tree.root(); }
    const TerrainNode& root() const { return tree.root(); }

    static Result<TerrainArchive, TerrainError> parse(std::string_view bytes);
    static Result<TerrainArchive, ParseSaveError> from_save_archive(const std::filesystem::path& save);
    std::string serialize() const;

    // Refills the mined-out entries of the veins whose position A lies in the box
    // (inclusive, world coordinates) and whose ore the filter allows (nullptr: every ore).
    RestoreCounts restore_in_box(std::int32_t x_min, std::int32_t x_max, std::int32_t y_min,
                                 std::int32_t y_max, std::int32_t z_min, std::int32_t z_max,
                                 const std::unordered_set<std::int32_t>* ore_filter = nullptr);

    // Makes the voxel at the octree position a solid leaf (density 255, flag set) of the
    // material; true when the octree changed.
    bool set_solid_voxel(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t material);

    // The most frequent type of the solid leaves on the six axis rays at the nearest
    // distance (1 to radius) that has any; ties go to the higher type.
    std::optional<std::uint8_t> nearest_solid_node_type(std::int32_t x, std::int32_t y,
                                                        std::int32_t z, std::int32_t radius) const;
};

}  // namespace stationeers
