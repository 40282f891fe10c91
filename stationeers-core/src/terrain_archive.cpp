/*
 * Decodes and encodes terrain.dat, and refills mined ore in the decoded form. The layout is a
 * little-endian 32-bit depth, an octree in pre-order, a vein count and the veins; parse walks it
 * with one Cursor, and serialize writes the same order back. Tree nodes sit in one flat vector
 * where a branch names a block of eight consecutive children, and explicit stacks replace
 * recursion. Input errors travel as Result values, with truncation reported at the byte that is
 * missing. Restoring gathers the absent vein entries first, then changes the tree voxel by voxel,
 * and finally marks the entries present.
 */
#include "terrain_archive.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <utility>

#include <sys/mman.h>

#include "text.h"

namespace stationeers {

namespace {

template <class T>
std::string decimal(T v) {
    // Room for 24 characters covers any 64-bit integer, which needs at most 20 including a sign,
    // so to_chars cannot fail on one and its error code is ignored.
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    (void)ec;
    return std::string(buf.data(), end);
}

// Inclusive: a count of exactly ten million is still accepted.
constexpr std::int32_t kMaxVeinCount = 10'000'000;
// Smallest vein record: the positions, the ore hash and an entry count of 0.
constexpr std::size_t kMinVeinBytes = 17;

// A plain char may be signed, so a byte such as 0xFF would become -1 and spoil the shifts and
// comparisons made with it; going through uint8_t gives 255.
inline std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

// A node is read one byte at a time, so the shortage is one byte, and the position is that of the
// first byte missing.
NodeTruncation node_truncation(NodeTruncation::Field field, std::size_t at) {
    return NodeTruncation{field, at, 1};
}

// A decoded tree with B branches holds 8B + 1 nodes in 22B + 3 bytes, so the bytes
// available bound the node count of any input that can still decode.
std::size_t max_decodable_nodes(std::size_t available) {
    // The B branches take one byte each and the 7B + 1 leaves three, which gives 22B + 3. So 25 to
    // 46 bytes allow 9 nodes, and 47 allow 17. Below three bytes not even a root leaf fits, but
    // the root slot still needs room, hence 1.
    if (available < 3) return 1;
    return 8 * ((available - 3) / 22) + 1;
}

// Finishes reading an input that is known to run out before its tree is complete,
// to find the read that does not fit, without building anything. The order of reads
// of a pre-order tree depends only on how many nodes are still owed.
NodeTruncation skim_to_truncation(std::string_view bytes, std::size_t pos, std::size_t owed) {
    // A leaf settles one owed node and a branch settles one but adds eight. Every round consumes
    // input, so the loop ends at the latest when the bytes run out. The checks follow the same
    // order as decode_nodes, so both report the same field and position for the same input.
    const std::size_t len = bytes.size();
    while (owed > 0) {
        if (pos >= len) return node_truncation(NodeTruncation::Field::Flags, pos);
        const std::uint8_t b = byte_at(bytes, pos);
        --owed;
        if (b & 1) {
            if (len - pos == 1) return node_truncation(NodeTruncation::Field::Density, pos + 1);
            if (len - pos == 2) return node_truncation(NodeTruncation::Field::NodeType, pos + 2);
            pos += 3;
        } else {
            pos += 1;
            owed += 8;
        }
    }
    // Unreachable: the node bound above is exact for complete trees.
    assert(false && "tree completed past its size bound");
    return node_truncation(NodeTruncation::Field::Flags, len);
}

// A large tree is written once, front to back, and would otherwise take a page fault
// every 4 KiB: ask for huge pages on the whole-page part of it. Only a hint.
void advise_huge_pages(void* data, std::size_t length) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    // Anything under 8 MiB is left alone.
    if (length < 4 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end down to 2 MiB, so the advice never touches memory
    // outside the buffer. A buffer at 3 MiB of length 8 MiB gives the range from 4 to 10 MiB.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + length) & ~(kHuge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

// ---- errors ----------------------------------------------------------------

TerrainError TerrainError::truncated(std::size_t at, std::size_t needed) {
    // Each factory fills in just the fields message() reads for its kind: at and needed here,
    // count for trailing bytes, and value for the two unreasonable numbers.
    TerrainError e{Kind::Truncated};
    e.at = at;
    e.needed = needed;
    return e;
}
TerrainError TerrainError::trailing_bytes(std::size_t count) {
    TerrainError e{Kind::TrailingBytes};
    e.count = count;
    return e;
}
TerrainError TerrainError::unreasonable_max_depth(std::int32_t depth) {
    TerrainError e{Kind::UnreasonableMaxDepth};
    e.value = depth;
    return e;
}
TerrainError TerrainError::unreasonable_vein_count(std::int32_t count) {
    TerrainError e{Kind::UnreasonableVeinCount};
    e.value = count;
    return e;
}

std::string TerrainError::message() const {
    switch (kind) {
        case Kind::Truncated:
            return fill("terrain.dat truncated at byte {}: needed {} more bytes", {decimal(at), decimal(needed)});
        case Kind::TrailingBytes:
            return fill("terrain.dat has {} trailing bytes after vein list", {decimal(count)});
        case Kind::UnreasonableMaxDepth:
            return fill("terrain.dat has unreasonable maxDepth {} (expected 1..=20)", {decimal(value)});
        case Kind::UnreasonableVeinCount:
            return fill("terrain.dat has unreasonable vein count {}", {decimal(value)});
    }
    return {};
}

std::string ParseSaveError::message() const {
    // The lambda is instantiated for each alternative of the variant, so a type added to it must
    // have a message() too.
    return std::visit([](const auto& e) { return e.message(); }, inner);
}

// ---- the flat octree -------------------------------------------------------

std::size_t TerrainTree::add_children(std::size_t index, const TerrainNode& fill) {
    // Blocks start at 1 + 8k; a hand-made array of another length is padded to that.
    std::size_t first = nodes.size();
    // A length of 1 or 9 is already aligned and stays. A length of 12 leaves remainder 4, so 5
    // slots are skipped and the block starts at 17; a length of 16 skips one and also gives 17.
    if (first % 8 != 1) first += (9 - first % 8) % 8;
    // Copied before the resize, since fill may refer to an element of nodes, which the resize can
    // move. For the same reason the parent is looked up by index afterwards.
    TerrainNode child = fill;
    child.children = 0;
    nodes.resize(first + 8, child);
    // Blocks are numbered from 1, so 0 stays free to mean a leaf: a block at slot 1 gets number 1,
    // one at slot 9 gets number 2.
    nodes[index].children = static_cast<std::uint32_t>((first + 7) / 8);
    return first;
}

// Decodes one tree starting at offset and returns it with the position just past it; bytes after
// the tree are the caller's business. Depth is not checked here, but the stack is on the heap, so
// deep nesting costs memory in proportion to the input and no call stack.
Result<DecodedNodes, NodeTruncation> decode_nodes(std::string_view bytes, std::size_t offset) {
    const std::size_t len = bytes.size();
    // An offset at or past the end counts as no input, which avoids an unsigned wrap; the loop
    // then reports the missing flags byte of the root.
    const std::size_t max_nodes = max_decodable_nodes(offset < len ? len - offset : 0);

    std::vector<TerrainNode> nodes;
    // Reserving the bound up front means no later resize moves the nodes. The memory is bounded by
    // the input, at eight nodes for every 22 bytes, and the page hint is given before the first
    // node is written.
    nodes.reserve(max_nodes);
    advise_huge_pages(nodes.data(), max_nodes * sizeof(TerrainNode));
    nodes.resize(1);

    // The slots still to fill: `slot` up to `end` in the current block, and for each
    // enclosing block the rest of it. A block whose last slot is being filled is
    // dropped at once, so the stack never holds more than the slots still owed.
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    // The root is treated as a block with a single slot, so the loop needs no special case for it.
    std::size_t slot = 0, end = 1;
    std::size_t pos = offset;
    for (;;) {
        if (pos >= len) return Err{node_truncation(NodeTruncation::Field::Flags, pos)};
        const std::uint8_t b = byte_at(bytes, pos);
        // Bit 0 of the flags byte marks a leaf, which is followed by its density and node type;
        // bit 1 is the node's flag. The other bits are not kept.
        if (b & 1) {
            if (len - pos < 3) {
                return Err{len - pos == 1 ? node_truncation(NodeTruncation::Field::Density, pos + 1)
                                          : node_truncation(NodeTruncation::Field::NodeType, pos + 2)};
            }
            TerrainNode& n = nodes[slot];
            n.flag = (b & 2) != 0;
            n.density = byte_at(bytes, pos + 1);
            n.node_type = byte_at(bytes, pos + 2);
            pos += 3;
            // The end of a block resumes the nearest enclosing one that still has slots. With none
            // left, the tree is complete.
            if (++slot == end) {
                if (stack.empty()) break;
                std::tie(slot, end) = stack.back();
                stack.pop_back();
            }
        } else {
            pos += 1;
            const std::size_t first = nodes.size();
            // With 25 bytes the bound is 9 nodes: a root branch fills slots 1 to 8, and a second
            // branch would need 17, so the input cannot be complete.
            if (first + 8 > max_nodes) {
                // More branches than the rest of the input could ever complete: it is
                // truncated somewhere ahead. Find where without growing the tree.
                std::size_t owed = 8 + (end - slot - 1);
                // Owed are the eight children of the branch just read, the slots after it in its
                // own block, and the rest of each enclosing block.
                for (const auto& [s, e] : stack) owed += e - s;
                return Err{skim_to_truncation(bytes, pos, owed)};
            }
            TerrainNode& n = nodes[slot];
            n.flag = (b & 2) != 0;
            n.children = static_cast<std::uint32_t>((first + 7) / 8);
            nodes.resize(first + 8);
            // Only ranges with slots left are pushed, so a popped one can be used at once without
            // an emptiness check.
            if (slot + 1 < end) stack.emplace_back(slot + 1, end);
            slot = first;
            end = first + 8;
        }
    }
    return DecodedNodes{TerrainTree(std::move(nodes)), pos};
}

// Appends the subtree at index to what out already holds, in the order decode_nodes reads. Blocks
// are followed through their links, so their order in the vector does not affect the bytes. The
// links must not form a cycle, or the walk would not end.
void encode_nodes(const TerrainTree& tree, std::size_t index, std::string& out) {
    const std::vector<TerrainNode>& nodes = tree.nodes;
    std::size_t w = out.size();
    // Every node takes at most three bytes, so this is enough for any tree whose
    // blocks each have one parent; the check below covers the rest.
    out.resize(w + 3 * nodes.size() + 3);

    std::vector<std::pair<std::size_t, std::size_t>> stack;
    std::size_t slot = index, end = index + 1;
    for (;;) {
        // A block reached from two parents is written twice and can exceed the estimate. Doubling
        // always gives the three bytes needed, since out already holds at least three.
        if (out.size() - w < 3) out.resize(out.size() * 2);
        const TerrainNode& n = nodes[slot];
        const char flag = static_cast<char>(n.flag ? 2 : 0);
        if (n.is_leaf()) {
            out[w] = static_cast<char>(flag | 1);
            out[w + 1] = static_cast<char>(n.density);
            out[w + 2] = static_cast<char>(n.node_type);
            w += 3;
            if (++slot == end) {
                if (stack.empty()) break;
                std::tie(slot, end) = stack.back();
                stack.pop_back();
            }
        } else {
            // A branch is written as its flags byte alone; whatever density and node type it holds
            // in memory are not saved.
            out[w++] = flag;
            if (slot + 1 < end) stack.emplace_back(slot + 1, end);
            slot = n.first_child();
            end = slot + 8;
        }
    }
    // Cuts off the part of the estimate that was not used.
    out.resize(w);
}

// Descends to the cell that holds the point and returns its index, lower corner and edge. A
// stop_edge of 0 or less means going down to a leaf. The point is not checked against the root
// cube, so callers must do that: a point outside would simply end in a cell at the border.
NodeLocation locate_node(const TerrainTree& tree, std::int64_t root_edge, std::int64_t x,
                         std::int64_t y, std::int64_t z, std::int64_t stop_edge) {
    NodeLocation at{0, 0, 0, 0, root_edge};
    for (;;) {
        const TerrainNode& n = tree.nodes[at.index];
        if (n.is_leaf() || (stop_edge > 0 && at.edge <= stop_edge)) return at;
        const std::int64_t half = at.edge / 2;
        std::size_t child = 0;
        // The child number has bit 0 for the upper half in x, bit 1 for y and bit 2 for z. In a
        // cell of edge 8 at the origin, the point (5, 2, 7) gives child 1 + 4 = 5, with corner (4,
        // 0, 4) and edge 4.
        if (x >= at.x + half) { child |= 1; at.x += half; }
        if (y >= at.y + half) { child |= 2; at.y += half; }
        if (z >= at.z + half) { child |= 4; at.z += half; }
        at.index = n.first_child() + child;
        at.edge = half;
    }
}

TerrainTree copy_subtree(const TerrainTree& tree, std::size_t index) {
    TerrainTree copy;
    copy.nodes[0] = tree.nodes[index];
    // A block number is valid only in its own tree, so it is cleared here and for each child
    // below; add_children sets the new one when the branch is expanded.
    copy.nodes[0].children = 0;
    // Pairs (source, copy) of branches whose children are still to copy.
    std::vector<std::pair<std::size_t, std::size_t>> todo;
    if (!tree.nodes[index].is_leaf()) todo.emplace_back(index, 0);
    while (!todo.empty()) {
        // Taken by value, because the entry is removed right after. Working from the back copies
        // the last branch first, so blocks may be numbered differently from the source, though the
        // tree and its encoding are the same.
        auto [src, dst] = todo.back();
        todo.pop_back();
        const std::size_t src_first = tree.nodes[src].first_child();
        const std::size_t dst_first = copy.add_children(dst, TerrainNode{});
        for (std::size_t i = 0; i < 8; ++i) {
            TerrainNode c = tree.nodes[src_first + i];
            const bool branch = !c.is_leaf();
            c.children = 0;
            copy.nodes[dst_first + i] = c;
            if (branch) todo.emplace_back(src_first + i, dst_first + i);
        }
    }
    return copy;
}

// ---- cursor ------------------------------------------------------------------

Result<std::uint8_t, TerrainError> Cursor::read_u8() {
    // The shortage is counted from the end of the input, so a position already past the end adds
    // to it: at 12 in 10 bytes, 3 more are needed.
    if (pos >= bytes.size()) return Err{TerrainError::truncated(pos, pos + 1 - bytes.size())};
    return byte_at(bytes, pos++);
}

Result<std::int16_t, TerrainError> Cursor::read_i16_le() {
    // The first test must come first, since the subtraction would wrap for a position past the
    // end. A failed read leaves the position where it was, as in the other reads.
    if (pos > bytes.size() || bytes.size() - pos < 2) {
        return Err{TerrainError::truncated(pos, pos + 2 - bytes.size())};
    }
    const auto v = static_cast<std::uint16_t>(byte_at(bytes, pos) | (byte_at(bytes, pos + 1) << 8));
    pos += 2;
    return static_cast<std::int16_t>(v);
}

Result<std::int32_t, TerrainError> Cursor::read_i32_le() {
    if (pos > bytes.size() || bytes.size() - pos < 4) {
        return Err{TerrainError::truncated(pos, pos + 4 - bytes.size())};
    }
    // Each byte is widened to 32 unsigned bits before shifting; as a promoted int, a top byte of
    // 0x80 or more would reach the sign bit. Assembling by hand also makes the result independent
    // of the host's byte order and alignment.
    const std::uint32_t v = std::uint32_t{byte_at(bytes, pos)} | (std::uint32_t{byte_at(bytes, pos + 1)} << 8) |
                            (std::uint32_t{byte_at(bytes, pos + 2)} << 16) |
                            (std::uint32_t{byte_at(bytes, pos + 3)} << 24);
    pos += 4;
    return static_cast<std::int32_t>(v);
}

// ---- codec -------------------------------------------------------------------

namespace terrain_archive {

// The cursor moves past the tree only on success. The field that was cut off is dropped from the
// error; position and shortage are kept.
Result<TerrainTree, TerrainError> parse_node(Cursor& cursor) {
    auto decoded = decode_nodes(cursor.bytes, cursor.pos);
    if (!decoded) return Err{TerrainError::truncated(decoded.error().at, decoded.error().needed)};
    cursor.pos = decoded->end;
    return std::move(decoded->tree);
}

void write_node(const TerrainTree& tree, std::size_t index, std::string& out) {
    encode_nodes(tree, index, out);
}

}  // namespace terrain_archive

namespace {

void put_u16(std::string& out, std::int16_t v) {
    // Converting to unsigned first makes the shift and mask well defined for negatives: -2 becomes
    // 0xFFFE and is written as FE FF.
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
}

void put_u32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

Result<VeinPosition, TerrainError> read_position(Cursor& c) {
    VeinPosition p;
    for (std::int16_t* field : {&p.x, &p.y, &p.z}) {
        auto v = c.read_i16_le();
        if (!v) return Err{v.error()};
        *field = *v;
    }
    return p;
}

Result<TerrainVein, TerrainError> read_vein(Cursor& c) {
    TerrainVein vein;
    auto a = read_position(c);
    if (!a) return Err{a.error()};
    vein.position_a = *a;
    auto b = read_position(c);
    if (!b) return Err{b.error()};
    vein.position_b = *b;
    auto hash = c.read_i32_le();
    if (!hash) return Err{hash.error()};
    vein.ore_hash = *hash;
    auto n = c.read_u8();
    if (!n) return Err{n.error()};
    // One check covers the whole list at five bytes an entry, so the loop below can index without
    // further checks. Three entries with 14 bytes left fail here, before anything is allocated for
    // them.
    const std::size_t len = c.bytes.size();
    // Entries are read a byte at a time, so a short list fails at the end of the input.
    if (len - c.pos < std::size_t{*n} * 5) return Err{TerrainError::truncated(len, 1)};
    vein.entries.resize(*n);
    for (TerrainVeinEntry& e : vein.entries) {
        e.dx = byte_at(c.bytes, c.pos);
        e.dy = byte_at(c.bytes, c.pos + 1);
        e.dz = byte_at(c.bytes, c.pos + 2);
        e.extra = byte_at(c.bytes, c.pos + 3);
        // Any nonzero byte counts as present, and serialize writes it back as 1.
        e.present = byte_at(c.bytes, c.pos + 4) != 0;
        c.pos += 5;
    }
    return vein;
}

}  // namespace

Result<TerrainArchive, TerrainError> TerrainArchive::parse(std::string_view bytes) {
    Cursor c{bytes};
    auto depth = c.read_i32_le();
    if (!depth) return Err{depth.error()};
    // Subtracting 1 as unsigned folds both limits into one comparison: 20 becomes 19 and passes,
    // while 0 wraps to the largest value and is refused, as are negative depths.
    if (static_cast<std::uint32_t>(*depth) - 1u >= 20u) {
        return Err{TerrainError::unreasonable_max_depth(*depth)};
    }
    auto tree = terrain_archive::parse_node(c);
    if (!tree) return Err{tree.error()};
    auto count = c.read_i32_le();
    if (!count) return Err{count.error()};
    // A negative count becomes at least 2147483648 as unsigned, so this comparison refuses it too.
    if (static_cast<std::uint32_t>(*count) > static_cast<std::uint32_t>(kMaxVeinCount)) {
        return Err{TerrainError::unreasonable_vein_count(*count)};
    }

    TerrainArchive archive;
    archive.tree = std::move(tree).value();
    archive.max_depth = *depth;
    // The edge of the root cube in voxels, 1048576 for depth 20. The depth check above keeps the
    // shift within range.
    archive.size = std::int32_t{1} << *depth;
    // A count is only a claim: never reserve more than the rest of the input can hold.
    archive.veins.reserve(std::min<std::size_t>(static_cast<std::size_t>(*count),
                                                (bytes.size() - c.pos) / kMinVeinBytes));
    for (std::int32_t i = 0; i < *count; ++i) {
        auto vein = read_vein(c);
        if (!vein) return Err{vein.error()};
        archive.veins.push_back(std::move(vein).value());
    }
    if (c.pos != bytes.size()) return Err{TerrainError::trailing_bytes(bytes.size() - c.pos)};
    return archive;
}

Result<TerrainArchive, ParseSaveError> TerrainArchive::from_save_archive(const std::filesystem::path& save) {
    // Declared outside the block so that the result outlives the member's bytes. This relies on
    // the archive owning all its data and keeping no view into them.
    std::optional<Result<TerrainArchive, TerrainError>> parsed;
    {
        auto bytes = read_member(save, "terrain.dat");
        if (!bytes) return Err{ParseSaveError{std::move(bytes).error()}};
        parsed.emplace(parse(*bytes));
    }  // the member's bytes go here, before the caller sees the archive
    if (!*parsed) return Err{ParseSaveError{parsed->error()}};
    return std::move(*parsed).value();
}

std::string TerrainArchive::serialize() const {
    std::string out;
    // Covers the room encode_nodes asks for, so the tree is written without moving the buffer and
    // the page hint stays useful. For the veins it is an estimate: one takes 17 bytes plus 5 per
    // entry, so two entries already exceed 24 and the string may grow.
    out.reserve(24 * veins.size() + 16392 + 3 * tree.nodes.size());
    advise_huge_pages(out.data(), out.capacity());
    put_u32(out, max_depth);
    terrain_archive::write_node(tree, 0, out);
    put_u32(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(veins.size())));
    for (const TerrainVein& v : veins) {
        for (std::int16_t p : {v.position_a.x, v.position_a.y, v.position_a.z, v.position_b.x, v.position_b.y,
                               v.position_b.z}) {
            put_u16(out, p);
        }
        put_u32(out, v.ore_hash);
        // The entry count is a single byte in the format, so a vein must not hold more than 255.
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(v.entries.size())));
        for (const TerrainVeinEntry& e : v.entries) {
            out.push_back(static_cast<char>(e.dx));
            out.push_back(static_cast<char>(e.dy));
            out.push_back(static_cast<char>(e.dz));
            out.push_back(static_cast<char>(e.extra));
            out.push_back(static_cast<char>(e.present ? 1 : 0));
        }
    }
    return out;
}

// ---- ore restore -----------------------------------------------------------

namespace {

// Used when no solid voxel is found within the search radius below.
constexpr std::uint8_t kFallbackMaterial = 4;
constexpr std::int32_t kMaterialSearchRadius = 4;

// The type limit also keeps the value a valid index into the 16 counters of
// nearest_solid_node_type.
bool is_solid_leaf(const TerrainNode& n) { return n.density >= 127 && n.node_type < 16; }

}  // namespace

// Makes one voxel fully dense with the given material and tells whether anything changed.
// Coordinates count from the corner of the root cube and must lie inside it. On a tree that is a
// single leaf of edge 8, the walk splits three times, adding 24 nodes.
bool TerrainArchive::set_solid_voxel(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t material) {
    // Walk down to the voxel, splitting leaves on the way; only a change marks the path.
    std::vector<std::size_t> path;
    std::size_t index = 0;
    std::int64_t cx = 0, cy = 0, cz = 0, edge = size;
    std::int32_t budget = max_depth;
    for (;;) {
        TerrainNode& n = tree.nodes[index];
        // Edges and budgets of a hand-made archive may skip past 1 and 0.
        if (edge <= 1 || budget <= 0) {
            if (n.density == 255 && n.node_type == material && n.flag) return false;
            // If the node was a branch, its old block stays in the vector but is no longer
            // reachable, so it is not written out.
            n.children = 0;
            n.node_type = material;
            n.density = 255;
            n.flag = true;
            break;
        }
        if (n.is_leaf()) {
            // The voxel already has the wanted content, whatever the leaf's flag says. No split
            // can have happened before this return: the children of a split leaf copy its content,
            // which differed from what is wanted. So returning false leaves the tree as it was.
            if (n.density == 255 && n.node_type == material) return false;
            TerrainNode fill = n;
            fill.flag = true;
            // May move the nodes, so the reference n must not be used after this; the code below
            // goes through the index again.
            tree.add_children(index, fill);
        }
        path.push_back(index);
        const std::int64_t half = edge / 2;
        std::size_t child = 0;
        if (x >= cx + half) { child |= 1; cx += half; }
        if (y >= cy + half) { child |= 2; cy += half; }
        if (z >= cz + half) { child |= 4; cz += half; }
        index = tree.nodes[index].first_child() + child;
        edge = half;
        --budget;
    }
    // Done last, so that a walk that changes nothing leaves the flags of its ancestors alone.
    for (std::size_t i : path) tree.nodes[i].flag = true;
    return true;
}

// Looks along the six axis directions at growing distance and stops at the first distance with a
// solid leaf. Diagonal neighbours are not looked at, and nothing comes back if the radius runs
// out.
std::optional<std::uint8_t> TerrainArchive::nearest_solid_node_type(std::int32_t x, std::int32_t y, std::int32_t z,
                                                                    std::int32_t radius) const {
    if (radius <= 0) return std::nullopt;
    std::array<std::size_t, 16> counts{};
    for (std::int64_t d = 1; d <= radius; ++d) {
        // Held in 64 bits, so adding the distance to a coordinate near the 32-bit limit cannot
        // overflow.
        const std::array<std::array<std::int64_t, 3>, 6> probes{{
            {x + d, y, z}, {x - d, y, z}, {x, y + d, z}, {x, y - d, z}, {x, y, z + d}, {x, y, z - d},
        }};
        for (const auto& p : probes) {
            if (p[0] < 0 || p[1] < 0 || p[2] < 0 || p[0] >= size || p[1] >= size || p[2] >= size) continue;
            const TerrainNode& leaf = tree.nodes[locate_node(tree, size, p[0], p[1], p[2]).index];
            if (is_solid_leaf(leaf)) ++counts[leaf.node_type];
        }
        std::optional<std::uint8_t> best;
        for (std::size_t t = 0; t < counts.size(); ++t) {
            // The most frequent type wins, and on a tie the higher number: types 3 and 7 found
            // once each give 7, while 3 found twice beats a single 7.
            if (counts[t] > 0 && (!best || counts[t] >= counts[*best])) best = static_cast<std::uint8_t>(t);
        }
        if (best) return best;
    }
    return std::nullopt;
}

// The box is inclusive and is compared with a vein's position_a alone, so a chosen vein is
// restored whole, even where its entries reach outside the box. A null filter accepts every ore.
RestoreCounts TerrainArchive::restore_in_box(std::int32_t x_min, std::int32_t x_max, std::int32_t y_min,
                                             std::int32_t y_max, std::int32_t z_min, std::int32_t z_max,
                                             const std::unordered_set<std::int32_t>* ore_filter) {
    struct Record {
        std::size_t vein, entry;
        std::int32_t x, y, z;
    };
    std::vector<Record> records;
    RestoreCounts counts;
    for (std::size_t vi = 0; vi < veins.size(); ++vi) {
        const TerrainVein& v = veins[vi];
        const std::int32_t ax = v.position_a.x, ay = v.position_a.y, az = v.position_a.z;
        if (ax < x_min || ax > x_max || ay < y_min || ay > y_max || az < z_min || az > z_max) continue;
        if (ore_filter && !ore_filter->contains(v.ore_hash)) continue;
        bool touched = false;
        for (std::size_t ei = 0; ei < v.entries.size(); ++ei) {
            const TerrainVeinEntry& e = v.entries[ei];
            if (e.present) continue;
            // Offsets are stored with a bias of 127: 127 means the vein's own coordinate, 0 is 127
            // below it and 255 is 128 above.
            records.push_back({vi, ei, ax + e.dx - 127, ay + e.dy - 127, az + e.dz - 127});
            touched = true;
        }
        if (touched) ++counts.veins_touched;
    }

    // Vein coordinates have their origin at the middle of the map in x and z but at the bottom in
    // y, so just those two are shifted. With size 16, x from -8 to 7 becomes 0 to 15.
    const std::int64_t half = size >> 1;
    for (const Record& r : records) {
        const std::int64_t ox = r.x + half, oy = r.y, oz = r.z + half;
        if (ox < 0 || oy < 0 || oz < 0 || ox >= size || oy >= size || oz >= size) continue;
        const auto px = static_cast<std::int32_t>(ox), py = static_cast<std::int32_t>(oy),
                   pz = static_cast<std::int32_t>(oz);
        // The search sees voxels filled by earlier records, so the order of the records can
        // influence the material chosen.
        const std::uint8_t material =
            nearest_solid_node_type(px, py, pz, kMaterialSearchRadius).value_or(kFallbackMaterial);
        if (set_solid_voxel(px, py, pz, material)) ++counts.voxels_changed;
    }
    // Covers every record, including those outside the map and those whose voxel was already
    // right. The number of entries restored can therefore exceed the number of voxels changed.
    for (const Record& r : records) veins[r.vein].entries[r.entry].present = true;
    counts.entries_restored = records.size();
    return counts;
}

}  // namespace stationeers
