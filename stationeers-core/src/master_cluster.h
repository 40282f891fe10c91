// A world's pristine terrain as the game ships it: gzip-compressed octree chunk files
// Terrain<n>.dat of 1024 units a side, probed when the cluster is built and decoded the
// first time anyone asks for them, from whichever thread asks.
//
// A decoded chunk is kept compact: per node its density and type (two bytes) and one
// bit saying whether it is a branch; each branch's eight children sit side by side, and
// only branches store where (four bytes). That is about as much memory as the file's own
// node bytes, and every walk over it is a loop, so a crafted file nested arbitrarily
// deep cannot exhaust a thread's stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace stationeers {

struct TerrainTree;
class MasterNode;

// A node read in place inside a MasterNode's tree; valid while that tree lives.
class MasterNodeView {
public:
    MasterNodeView(const MasterNode* tree, std::size_t index) : tree_(tree), index_(index) {}

    inline std::uint8_t density() const;
    inline std::uint8_t node_type() const;
    inline bool is_leaf() const;
    // Child 0 to 7 (index = x | y << 1 | z << 2) of a branch.
    inline MasterNodeView child(unsigned i) const;
    // An owned deep copy of this node and everything below it.
    MasterNode copy() const;
    // From this node, of edge `edge` with its lowest corner at `base`, down to the node of
    // edge `size` (or a larger leaf) that holds the point; coordinates are local to the
    // chunk and the point lies inside this node.
    inline MasterNodeView descend(std::uint32_t edge, const std::uint32_t (&base)[3], std::uint32_t x,
                                  std::uint32_t y, std::uint32_t z, std::uint32_t size) const;

    const MasterNode* tree() const { return tree_; }
    std::size_t index() const { return index_; }

private:
    const MasterNode* tree_;
    std::size_t index_;
};

// An octree node that owns its subtree. A branch's density is the mean of its
// children's (rounded down) and its type the OR of theirs; bit 0 of the type marks crust.
class MasterNode {
public:
    // The empty node: a leaf of density 0 and type 0, standing for an absent chunk.
    MasterNode();
    static MasterNode leaf(std::uint8_t density, std::uint8_t node_type);
    // From a decoded node tree, whose branches get their derived density and type.
    static MasterNode from_tree(TerrainTree tree);
    // Straight from the encoding at `offset` (what from_tree of decode_nodes gives, node
    // for node), moving `offset` past it; nothing when the input ends inside the tree.
    static std::optional<MasterNode> decode(std::string_view bytes, std::size_t& offset);

    // The same as the bytes arrive (below).
    class Decoder;

    MasterNodeView view() const { return MasterNodeView(this, 0); }
    std::uint8_t density() const { return density_of(values_[0]); }
    std::uint8_t node_type() const { return type_of(values_[0]); }
    bool is_leaf() const { return !is_branch(0); }
    MasterNodeView child(unsigned i) const { return view().child(i); }

    std::size_t node_count() const { return values_.size(); }
    // Heap bytes held by the tree.
    std::size_t memory_bytes() const;

    // Same shape and values everywhere (the layout of a shape is unique).
    bool operator==(const MasterNode& other) const;

private:
    friend class MasterNodeView;
    // A node's density in the low byte and its type in the high one: a plain number, so
    // that growing the list clears it at memory speed.
    using Value = std::uint16_t;
    static Value value(std::uint8_t density, std::uint8_t node_type) {
        return static_cast<Value>(density | node_type << 8);
    }
    static std::uint8_t density_of(Value v) { return static_cast<std::uint8_t>(v & 0xFF); }
    static std::uint8_t type_of(Value v) { return static_cast<std::uint8_t>(v >> 8); }
    // The derived value of a branch from its eight children.
    static Value branch_value(const Value* c) {
        const unsigned sum = unsigned{density_of(c[0])} + density_of(c[1]) + density_of(c[2]) + density_of(c[3]) +
                             density_of(c[4]) + density_of(c[5]) + density_of(c[6]) + density_of(c[7]);
        const unsigned type = (c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) >> 8;
        return value(static_cast<std::uint8_t>(sum / 8), static_cast<std::uint8_t>(type));
    }

    bool is_branch(std::size_t i) const { return (branch_bits_[i >> 6] >> (i & 63)) & 1; }
    // The number of branches among nodes 0 to i - 1.
    std::size_t branch_rank(std::size_t i) const {
        const std::uint64_t below = branch_bits_[i >> 6] & ((std::uint64_t{1} << (i & 63)) - 1);
        return branches_before_[i >> 6] + bit_count(below);
    }
    // Without a popcount instruction in the target, std::popcount is a library call;
    // the descent takes one per level, so the bits are counted inline.
    static std::size_t bit_count(std::uint64_t v) {
#if defined(__POPCNT__) || defined(__aarch64__)
        return static_cast<std::size_t>(__builtin_popcountll(v));
#else
        v = v - ((v >> 1) & 0x5555555555555555ull);
        v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
        v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return static_cast<std::size_t>((v * 0x0101010101010101ull) >> 56);
#endif
    }
    // Children of the branch i are nodes first_child(i) to first_child(i) + 7.
    std::size_t first_child(std::size_t i) const {
        return std::size_t{child_blocks_[branch_rank(i)]} * 8 - 7;
    }
    // Fills branches_before_ once the branch bits are complete.
    void index_branches();

    std::vector<Value> values_;
    std::vector<std::uint64_t> branch_bits_;
    std::vector<std::uint32_t> branches_before_;  // per word of branch_bits_
    // Per branch, in node order: its children's block k, the nodes 8k - 7 to 8k.
    std::vector<std::uint32_t> child_blocks_;
};

// MasterNode::decode as the bytes arrive: step() decodes what has come so far and says
// whether it needs more, is done, or found the input ending inside the tree.
class MasterNode::Decoder {
public:
    // `bound`: the length the input can reach (raised with set_bound if it grows).
    Decoder(std::size_t offset, std::size_t bound);
    void set_bound(std::size_t bound);
    enum class State { More, Done, Truncated };
    // The input is in[0, have); `complete` when no more will come.
    State step(const unsigned char* in, std::size_t have, bool complete);
    std::size_t end() const { return pos_; }
    // The input's first `n` bytes are dropped: later steps get what followed them at in[0].
    void rebase(std::size_t n) { pos_ -= n; }
    MasterNode finish() &&;

private:
    void complete_block(std::size_t end);

    MasterNode node_;
    std::size_t start_;
    std::size_t pos_;
    std::size_t max_nodes_ = 0;
    std::size_t used_ = 1;
    std::vector<std::uint32_t> branch_slots_;
    std::vector<std::pair<std::size_t, std::size_t>> stack_;
    std::size_t slot_ = 0, end_ = 1;
};

inline std::uint8_t MasterNodeView::density() const { return MasterNode::density_of(tree_->values_[index_]); }
inline std::uint8_t MasterNodeView::node_type() const { return MasterNode::type_of(tree_->values_[index_]); }
inline bool MasterNodeView::is_leaf() const { return !tree_->is_branch(index_); }
inline MasterNodeView MasterNodeView::child(unsigned i) const {
    return MasterNodeView(tree_, tree_->first_child(index_) + (i & 7));
}

inline MasterNodeView MasterNodeView::descend(std::uint32_t edge, const std::uint32_t (&base)[3], std::uint32_t x,
                                              std::uint32_t y, std::uint32_t z, std::uint32_t size) const {
    const std::uint32_t local[3] = {x, y, z};
    std::uint32_t corner[3] = {base[0], base[1], base[2]};
    MasterNodeView node = *this;
    for (std::uint32_t u = edge; u > size && !node.is_leaf();) {
        u >>= 1;
        unsigned index = 0;
        for (unsigned a = 0; a < 3; ++a) {
            const std::uint32_t off = local[a] > corner[a] ? local[a] - corner[a] : 0;
            if (off >= u) {
                corner[a] += u;
                index |= 1u << a;
            }
        }
        node = node.child(index);
    }
    return node;
}

struct MasterError {
    enum class Kind { Open, Gunzip, Malformed };
    Kind kind;
    std::filesystem::path path;
    std::string detail;  // the I/O or decoder error text, or the message

    std::string message() const;
};

// A decoded chunk file: its maxDepth (read, not used) and its root.
struct MasterChunk {
    std::int32_t max_depth = 0;
    MasterNode root;
};

// Decompresses and decodes one chunk file.
Result<MasterChunk, MasterError> parse_chunk_file(const std::filesystem::path& path);
// Decodes the decompressed content of a chunk file; bytes after the root are ignored.
Result<MasterChunk, std::string> parse_chunk_bytes(std::string_view content);

// The read position over a chunk's decompressed bytes.
struct MasterCursor {
    std::string_view bytes;
    std::size_t pos = 0;
};

namespace master_cluster {
// Decodes one node and its subtree at the cursor and moves past it.
Result<MasterNode, std::string> parse_node(MasterCursor& cursor);
// The number of the chunk that holds the master point (bits 10 and 11 of each axis).
inline std::uint32_t chunk_number(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((x >> 10) & 1) | ((y >> 10) & 1) << 1 | ((z >> 10) & 1) << 2 | ((x >> 11) & 1) << 3 |
           ((y >> 11) & 1) << 4 | ((z >> 11) & 1) << 5;
}
}  // namespace master_cluster

class MasterCluster {
public:
    // Probes <dir>/Terrain<n>.dat for every chunk number; reads no file content.
    MasterCluster(std::filesystem::path dir, std::uint32_t world_size);
    ~MasterCluster();
    MasterCluster(const MasterCluster&) = delete;
    MasterCluster& operator=(const MasterCluster&) = delete;

    // Loads every present chunk on the pool; the number of present chunks, or an error.
    Result<std::size_t, MasterError> load_all_present() const;

    // The chunk's root, loaded on first use. Safe from any thread.
    Result<const MasterNode*, MasterError> chunk(std::uint32_t n) const;
    // The chunk's root when it is already decoded, else null; never reads a file.
    const MasterNode* loaded_chunk(std::uint32_t n) const {
        return n < chunk_count_ ? nodes_[n].load(std::memory_order_acquire) : nullptr;
    }

    // A copy of the node of edge `size` (or a larger leaf) holding the master point;
    // none when size is above 1024.
    Result<std::optional<MasterNode>, MasterError> subtree(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                                           std::uint32_t size) const;
    // The same node as subtree, read in place: no copy. Valid while the cluster lives.
    Result<std::optional<MasterNodeView>, MasterError> locate(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                                              std::uint32_t size) const;

    const std::filesystem::path& dir() const { return dir_; }
    std::uint32_t world_size() const { return world_size_; }
    std::uint32_t chunks_per_axis() const { return chunks_per_axis_; }
    std::uint32_t chunk_count() const { return chunk_count_; }
    const std::set<std::uint32_t>& present() const { return present_; }
    bool is_present(std::uint32_t n) const { return present_.count(n) != 0; }

    // Heap bytes of the chunks loaded so far.
    std::size_t memory_bytes() const;

private:
    std::filesystem::path chunk_path(std::uint32_t n) const;

    std::filesystem::path dir_;
    // Set-once cells: null until a whole tree is published; never changed afterwards.
    std::unique_ptr<std::atomic<const MasterNode*>[]> nodes_;
    std::set<std::uint32_t> present_;
    mutable std::mutex errors_mutex_;
    mutable std::vector<std::optional<std::string>> errors_;
    std::uint32_t world_size_;
    std::uint32_t chunks_per_axis_;
    std::uint32_t chunk_count_;
};

}  // namespace stationeers
