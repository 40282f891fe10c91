/*
 * Tests for decoding, encoding and ore refill of the terrain archive. Input bytes are spelled out
 * by hand or produced by fx::terrain_dat from a plan, go through parse_ok or parse_err, and come
 * back as fields, voxel lookups or re-encoded bytes to compare. World x and z become octree
 * positions by adding half the tree's edge, while y is used as it stands, so many expected
 * coordinates are shifted by 4, 8, 32 or 256. No test keeps state for another: a refill changes
 * its archive in place, so each case that needs untouched terrain parses the bytes again.
 */
#include "terrain_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>

#include "fixtures.h"
#include "install_fixtures.h"
#include "terrain_fixtures.h"

namespace stationeers {
namespace {

namespace fx = velmora::fixtures;

// Builds the string byte by byte so that zeros count as data; a plain literal would end at the
// first zero when turned into a std::string. Values above 127, such as 0xFF, are narrowed by the
// cast and keep their bit pattern.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Appends the lowest byte first. Going through the unsigned type keeps the shifts free of sign
// effects: -1 becomes four 0xFF bytes, and 10 becomes 0A 00 00 00.
void put_i32(std::string& s, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int k = 0; k < 32; k += 8) s.push_back(static_cast<char>((u >> k) & 0xFF));
}

// Lowest byte first as well: -6 is 0xFFFA unsigned and is stored as FA FF.
void put_i16(std::string& s, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    s.push_back(static_cast<char>(u & 0xFF));
    s.push_back(static_cast<char>(u >> 8));
}

// maxDepth 1, a root leaf, then the given vein count and whatever follows.
std::string header_with_count(std::int32_t count) {
    // Four bytes of maxDepth and three of leaf put the vein count at byte 7 and the first vein at
    // byte 11. The positions expected in the tests below build on that 11.
    std::string s = bytes({1, 0, 0, 0, 0x01, 0xFF, 0x04});
    put_i32(s, count);
    return s;
}

// On failure the test records an error and goes on with a default archive, because value() may not
// be taken from a failed result. EXPECT is used since gtest's ASSERT macros need a function
// returning void.
TerrainArchive parse_ok(const std::string& data) {
    auto r = TerrainArchive::parse(data);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : TerrainArchive{};
}

// An unwanted success yields a default TerrainError, whose kind is the first enumerator,
// Truncated. The expectation above the return is therefore what reveals it, not the kind the
// caller then compares.
TerrainError parse_err(const std::string& data) {
    auto r = TerrainArchive::parse(data);
    EXPECT_FALSE(r.ok());
    return r.ok() ? TerrainError{} : r.error();
}

// Returns the leaf that covers the point, which may be far larger than one voxel; tests that care
// about the size look at the edge from locate_node instead. The reference points into the node
// array, so it must not be kept across a call that can split a leaf.
const TerrainNode& voxel(const TerrainArchive& a, std::int64_t x, std::int64_t y, std::int64_t z) {
    return a.tree.nodes[locate_node(a.tree, a.size, x, y, z).index];
}

// ---- codec -------------------------------------------------------------------

TEST(TerrainCodec, ElevenByteFileDecodesAndEncodesBack) {
    // The shortest layout: 4 bytes of maxDepth, 3 for a root leaf (flags 0x01, density 255, type
    // 4) and 4 for a vein count of zero.
    const std::string data = bytes({0x01, 0, 0, 0, 0x01, 0xFF, 0x04, 0, 0, 0, 0});
    TerrainArchive a = parse_ok(data);
    EXPECT_EQ(a.max_depth, 1);
    EXPECT_EQ(a.size, 2);
    EXPECT_TRUE(a.root().is_leaf());
    EXPECT_FALSE(a.root().flag);
    EXPECT_EQ(a.root().density, 255);
    EXPECT_EQ(a.root().node_type, 4);
    EXPECT_TRUE(a.veins.empty());
    EXPECT_EQ(a.serialize(), data);
}

TEST(TerrainCodec, HeaderErrors) {
    struct Case {
        std::string input;
        TerrainError::Kind kind;
        std::string text;
    };
    // The reported position is where the failing read began, not where the input ended: two bytes
    // of a four-byte maxDepth give byte 0 with 2 more needed. The cases of -3 and -2147483648 hold
    // nothing but the depth, so they also show that it is rejected before any node is read.
    const Case cases[] = {
        {"", TerrainError::Kind::Truncated, "terrain.dat truncated at byte 0: needed 4 more bytes"},
        {bytes({1, 0}), TerrainError::Kind::Truncated, "terrain.dat truncated at byte 0: needed 2 more bytes"},
        {bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), TerrainError::Kind::UnreasonableMaxDepth,
         "terrain.dat has unreasonable maxDepth 0 (expected 1..=20)"},
        {bytes({21, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), TerrainError::Kind::UnreasonableMaxDepth,
         "terrain.dat has unreasonable maxDepth 21 (expected 1..=20)"},
        {bytes({0xFD, 0xFF, 0xFF, 0xFF}), TerrainError::Kind::UnreasonableMaxDepth,
         "terrain.dat has unreasonable maxDepth -3 (expected 1..=20)"},
        {bytes({0, 0, 0, 0x80}), TerrainError::Kind::UnreasonableMaxDepth,
         "terrain.dat has unreasonable maxDepth -2147483648 (expected 1..=20)"},
        {header_with_count(10'000'001), TerrainError::Kind::UnreasonableVeinCount,
         "terrain.dat has unreasonable vein count 10000001"},
        {header_with_count(-1), TerrainError::Kind::UnreasonableVeinCount,
         "terrain.dat has unreasonable vein count -1"},
        {header_with_count(0) + "abc", TerrainError::Kind::TrailingBytes,
         "terrain.dat has 3 trailing bytes after vein list"},
        // The largest count passes its test; the first vein is then missing.
        {header_with_count(10'000'000), TerrainError::Kind::Truncated,
         "terrain.dat truncated at byte 11: needed 2 more bytes"},
    };
    for (const Case& c : cases) {
        TerrainError e = parse_err(c.input);
        EXPECT_EQ(e.kind, c.kind) << c.text;
        // The whole text is compared, so a change of wording in message() has to be made here too.
        EXPECT_EQ(e.message(), c.text);
    }
}

// 1 and 20 are the ends of the accepted range, whose neighbours 0 and 21 are refused in the test
// above. Depth 20 gives an edge of 1 << 20 = 1048576 although the tree itself is a single leaf.
TEST(TerrainCodec, DepthBoundsAreAccepted) {
    for (std::int32_t depth : {1, 20}) {
        std::string data;
        put_i32(data, depth);
        data += bytes({0x01, 0, 0, 0, 0, 0, 0});
        TerrainArchive a = parse_ok(data);
        EXPECT_EQ(a.max_depth, depth);
        EXPECT_EQ(a.size, std::int32_t{1} << depth);
    }
}

TEST(TerrainCodec, TruncationReportsTheReadThatDidNotFit) {
    // A leaf whose flags byte at 4 is the last byte: the density read at 5 is 1 short.
    TerrainError leaf = parse_err(bytes({1, 0, 0, 0, 0x01}));
    EXPECT_EQ(leaf.kind, TerrainError::Kind::Truncated);
    EXPECT_EQ(leaf.at, 5u);
    EXPECT_EQ(leaf.needed, 1u);

    // One vein starting at 11: one byte of it present.
    std::string one_in = header_with_count(1) + bytes({0x05});
    TerrainError a = parse_err(one_in);
    // The first field of a vein is a two-byte coordinate, so with one byte present just 1 is
    // missing, and the position stays at the start of that read.
    EXPECT_EQ(a.at, 11u);
    EXPECT_EQ(a.needed, 1u);

    // The ore hash starts at 11 + 12 = 23; three of its bytes present.
    std::string hash = header_with_count(1) + std::string(12, '\0') + bytes({1, 2, 3});
    TerrainError h = parse_err(hash);
    EXPECT_EQ(h.at, 23u);
    EXPECT_EQ(h.needed, 1u);
    EXPECT_EQ(h.message(), "terrain.dat truncated at byte 23: needed 1 more bytes");

    // Entries run short: the byte reads fail at the end of the input.
    std::string entries = header_with_count(1) + std::string(16, '\0') + bytes({2, 1, 2, 3, 4, 1, 9});
    // After the 16 bytes of positions and ore hash, the count byte announces 2 entries of 5 bytes.
    // The first is complete (1, 2, 3, 4, 1), the second has only its 9, so the next single-byte
    // read starts at 11 + 16 + 7 = 34, the input's size.
    TerrainError en = parse_err(entries);
    EXPECT_EQ(en.at, entries.size());
    EXPECT_EQ(en.needed, 1u);
}

TEST(TerrainCodec, FlagBitsBeyondTheTwoKeptOnesAreDropped) {
    // Root branch 0xFC (flag clear); children: leaves 0xFD (flag clear), 0xFF (flag set),
    // a branch 0xFE (flag set) of eight 0x01 leaves, and five more 0x01 leaves.
    std::string data = bytes({2, 0, 0, 0, 0xFC, 0xFD, 10, 11, 0xFF, 12, 13, 0xFE});
    // Pre-order puts the inner branch's eight leaves directly after its flags byte, and then come
    // children 3 to 7 of the root.
    for (int i = 0; i < 8 + 5; ++i) data += bytes({0x01, 0, 0});
    put_i32(data, 0);
    TerrainArchive a = parse_ok(data);
    ASSERT_FALSE(a.root().is_leaf());
    EXPECT_FALSE(a.root().flag);
    EXPECT_EQ(a.root().density, 0);
    EXPECT_EQ(a.root().node_type, 0);
    // The eight children lie side by side, so one pointer reaches them all. It stays valid here
    // because nothing below adds nodes.
    const TerrainNode* c = &a.tree.nodes[a.root().first_child()];
    EXPECT_TRUE(c[0].is_leaf());
    EXPECT_FALSE(c[0].flag);
    EXPECT_EQ(c[0].density, 10);
    EXPECT_EQ(c[0].node_type, 11);
    EXPECT_TRUE(c[1].is_leaf());
    EXPECT_TRUE(c[1].flag);
    EXPECT_FALSE(c[2].is_leaf());
    EXPECT_TRUE(c[2].flag);

    // The flags bytes sit at 4 (root), 5 and 8 (the two leaves) and 11 (the inner branch), since
    // each leaf takes three bytes. Only bits 0 and 1 survive: 0xFC becomes 0x00, 0xFD 0x01, 0xFF
    // 0x03 and 0xFE 0x02.
    std::string expected = data;
    expected[4] = 0x00;
    expected[5] = 0x01;
    expected[8] = 0x03;
    expected[11] = 0x02;
    EXPECT_EQ(a.serialize(), expected);
}

TEST(TerrainCodec, VeinRecordsKeepEveryByteButNormalisePresence) {
    std::string data = header_with_count(2);
    // Vein 0: negative and extreme positions, two entries (present byte 0x80 and 0).
    for (std::int16_t p : {std::int16_t{-1}, std::int16_t{32767}, std::int16_t{-32768}, std::int16_t{5},
                           std::int16_t{-6}, std::int16_t{7}}) {
        put_i16(data, p);
    }
    put_i32(data, -1924474917);
    // The count byte 2 comes first, then five bytes per entry: the three biased offsets, the extra
    // byte and the present byte. The 0x80 is nonzero without being 1, which is the one value here
    // that does not survive a round trip.
    data += bytes({2, 0, 127, 255, 0xAB, 0x80, 1, 2, 3, 0xFF, 0x00});
    // Vein 1: no entries, exactly 17 bytes.
    const std::size_t before = data.size();
    data += std::string(12, '\x01');
    put_i32(data, 42);
    data += bytes({0});
    // 12 bytes of positions, 4 of ore hash and 1 of entry count make the smallest vein.
    EXPECT_EQ(data.size() - before, 17u);

    TerrainArchive a = parse_ok(data);
    ASSERT_EQ(a.veins.size(), 2u);
    const TerrainVein& v = a.veins[0];
    EXPECT_EQ(v.position_a.x, -1);
    EXPECT_EQ(v.position_a.y, 32767);
    EXPECT_EQ(v.position_a.z, -32768);
    EXPECT_EQ(v.position_b.x, 5);
    EXPECT_EQ(v.position_b.y, -6);
    EXPECT_EQ(v.position_b.z, 7);
    EXPECT_EQ(v.ore_hash, -1924474917);
    ASSERT_EQ(v.entries.size(), 2u);
    EXPECT_EQ(v.entries[0].dx, 0);
    EXPECT_EQ(v.entries[0].dy, 127);
    EXPECT_EQ(v.entries[0].dz, 255);
    EXPECT_EQ(v.entries[0].extra, 0xAB);
    EXPECT_TRUE(v.entries[0].present);
    EXPECT_FALSE(v.entries[1].present);
    EXPECT_EQ(v.entries[1].extra, 0xFF);
    EXPECT_TRUE(a.veins[1].entries.empty());
    EXPECT_EQ(a.veins[1].ore_hash, 42);

    // Present is held as a bool, so a nonzero byte is written back as 1. Its place is 11 bytes
    // before the veins, 17 up to the first entry, and 4 for the offsets and the extra byte.
    std::string expected = data;
    expected[11 + 17 + 4] = 0x01;  // the 0x80 present byte
    EXPECT_EQ(a.serialize(), expected);
}

// An edge-8 tree with ground below y = 3, one lone voxel in the air above it and a vein with one
// mined and one present entry. Entries are written as x, y, z offset, present, and a last byte.
// Other tests rely on the voxel (5, 6, 1, 200, 7) and the ore hash, so changing them here breaks
// those.
fx::TerrainPlan small_plan() {
    fx::TerrainPlan plan;
    plan.max_depth = 3;
    plan.ground_height = 3;
    plan.ground_type = 2;
    plan.voxels = {{5, 6, 1, 200, 7}};
    fx::VeinPlan v;
    v.ax = -2;
    v.ay = 1;
    v.az = 0;
    v.bx = 9;
    v.by = -9;
    v.bz = 3;
    v.ore_hash = 354236735;
    v.entries = {{0, 0, 0, false, 3}, {1, 0, 0, true, 0}};
    plan.veins = {v};
    return plan;
}

TEST(TerrainCodec, EveryTruncationOfASmallFileFails) {
    const std::string data = fx::terrain_dat(small_plan());
    ASSERT_TRUE(TerrainArchive::parse(data).ok());
    // The full length is left out because it decodes. A shorter prefix has to fail as Truncated
    // and not as another kind: what is present is valid, and a number that is cut in two must not
    // be judged by its first bytes.
    for (std::size_t len = 0; len < data.size(); ++len) {
        auto r = TerrainArchive::parse(std::string_view(data).substr(0, len));
        ASSERT_FALSE(r.ok()) << "prefix of " << len << " bytes decoded";
        const TerrainError& e = r.error();
        ASSERT_EQ(e.kind, TerrainError::Kind::Truncated) << len;
        // The failing read started within the input and was 1, 2 or 4 bytes wide.
        EXPECT_LE(e.at, len);
        // Bytes missing plus bytes present from the start of the read give its width. For a prefix
        // of 2 bytes the error is at 0 with 2 needed, so the width is 2 + 2 - 0 = 4.
        const std::size_t width = e.needed + len - e.at;
        EXPECT_TRUE(width == 1 || width == 2 || width == 4) << len << ": " << e.message();
    }
}

TEST(TerrainCodec, SyntheticArchiveRoundTripsAndMatchesItsPlan) {
    fx::TerrainPlan plan;
    plan.max_depth = 4;
    plan.ground_type = 6;
    // Heights run from 2 to 10 and are stored row by row, x fastest, which is why the check below
    // reads index x + z * 16.
    for (std::int32_t z = 0; z < 16; ++z)
        for (std::int32_t x = 0; x < 16; ++x) plan.heightmap.push_back(2 + (x * 3 + z * 5) % 9);
    plan.voxels = {{3, 12, 9, 130, 21}, {0, 0, 0, 40, 1}, {15, 15, 15, 255, 250}};
    for (int i = 0; i < 5; ++i) {
        fx::VeinPlan v;
        v.ax = static_cast<std::int16_t>(i - 4);
        v.ay = static_cast<std::int16_t>(2 + i);
        v.az = static_cast<std::int16_t>(3 - i);
        v.ore_hash = 1000 * i - 2000;
        // Vein i has 3 * i entries, so vein 0 covers the empty list. Odd k are mined and even k
        // present; x offsets run from -1 to 1, and y offsets are 0 or -1.
        for (int k = 0; k < i * 3; ++k) v.entries.push_back({k % 3 - 1, -(k % 2), k % 4, k % 2 == 0, std::uint8_t(k)});
        plan.veins.push_back(v);
    }
    const std::string data = fx::terrain_dat(plan);
    TerrainArchive a = parse_ok(data);
    EXPECT_EQ(a.serialize(), data);

    // Every voxel of the decoded octree is what the plan put there.
    for (std::int32_t z = 0; z < 16; ++z) {
        for (std::int32_t y = 0; y < 16; ++y) {
            for (std::int32_t x = 0; x < 16; ++x) {
                // The expected voxel is built in layers, and the later ones win: ground first,
                // then the plan's single voxels, then the mined entries, which are air.
                std::uint8_t density = y < plan.heightmap[x + z * 16] ? 255 : 0;
                std::uint8_t type = density ? 6 : 0;
                for (const auto& v : plan.voxels) {
                    if (v.x == x && v.y == y && v.z == z) density = v.density, type = v.node_type;
                }
                for (const auto& v : plan.veins) {
                    for (const auto& e : v.entries) {
                        // 8 is half of the edge 16 and is added to x and z only. Vein 1 sits at
                        // (-3, 3, 2) and its entry k = 1 has offset (0, -1, 1), so the carved
                        // voxel is (5, 2, 11), which lies under a ground height of 9.
                        if (!e.present && v.ax + e.ox + 8 == x && v.ay + e.oy == y && v.az + e.oz + 8 == z) {
                            density = 0, type = 0;
                        }
                    }
                }
                const TerrainNode& n = voxel(a, x, y, z);
                ASSERT_EQ(n.density, density) << x << "," << y << "," << z;
                ASSERT_EQ(n.node_type, type) << x << "," << y << "," << z;
            }
        }
    }
    ASSERT_EQ(a.veins.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a.veins[i].ore_hash, plan.veins[i].ore_hash);
        ASSERT_EQ(a.veins[i].entries.size(), plan.veins[i].entries.size());
        for (std::size_t k = 0; k < a.veins[i].entries.size(); ++k) {
            // Offsets are stored with a bias of 127, so -1 is kept as 126, 0 as 127 and 1 as 128.
            EXPECT_EQ(a.veins[i].entries[k].dx, plan.veins[i].entries[k].ox + 127);
            EXPECT_EQ(a.veins[i].entries[k].present, plan.veins[i].entries[k].present);
        }
    }
}

TEST(TerrainCodec, BuiltArchiveDecodesBackFromItsEncoding) {
    TerrainArchive a;
    a.max_depth = 5;
    a.size = 32;
    // The density and type 9 are set to show that they are lost: once the root is split below, it
    // is a branch, and a branch is written as its flags byte alone.
    a.root() = TerrainNode{0, 9, 9, true};
    // The returned indices are used rather than references, because a later add_children may move
    // the array. Here first is 1, so the node split next is 7, and its children are 9 to 16.
    const std::size_t first = a.tree.add_children(0, TerrainNode{0, 100, 3, false});
    a.tree.nodes[first + 6].flag = true;
    const std::size_t deeper = a.tree.add_children(first + 6, TerrainNode{0, 1, 2, true});
    a.tree.nodes[deeper + 7].node_type = 77;
    a.veins.push_back(TerrainVein{{1, 2, 3}, {-4, -5, -6}, 7, {{true, 1, 2, 3, 4}, {false, 5, 6, 7, 8}}});

    TerrainArchive b = parse_ok(a.serialize());
    EXPECT_EQ(b.max_depth, 5);
    EXPECT_EQ(b.size, 32);
    EXPECT_TRUE(b.root().flag);
    EXPECT_EQ(b.root().density, 0);  // a branch's own values are not written
    ASSERT_EQ(b.tree.nodes.size(), a.tree.nodes.size());
    // Nodes can be compared by index because each block holds at most one branch, which leaves a
    // single possible order for the blocks. The root is skipped, as its density and type differ by
    // design; its flag is checked above.
    for (std::size_t i = 1; i < a.tree.nodes.size(); ++i) {
        const TerrainNode &x = a.tree.nodes[i], &y = b.tree.nodes[i];
        EXPECT_EQ(x.is_leaf(), y.is_leaf()) << i;
        EXPECT_EQ(x.flag, y.flag) << i;
        if (x.is_leaf()) {
            EXPECT_EQ(x.density, y.density) << i;
            EXPECT_EQ(x.node_type, y.node_type) << i;
        }
    }
    EXPECT_EQ(b.tree.nodes[deeper + 7].node_type, 77);
    ASSERT_EQ(b.veins.size(), 1u);
    EXPECT_EQ(b.veins[0].position_b.z, -6);
    EXPECT_EQ(b.veins[0].entries[1].extra, 8);
    EXPECT_FALSE(b.veins[0].entries[1].present);
    EXPECT_EQ(b.serialize(), a.serialize());
}

TEST(TerrainNodes, DecodeAtAnOffsetNamesTheFieldThatRanOut) {
    // A branch of eight leaves after two unrelated bytes, then bytes that are not nodes.
    std::string data = bytes({0xEE, 0xEE, 0x00});
    // Leaf i has density i and type 8 - i, so a mix-up of children or of the two fields would
    // show.
    for (int i = 0; i < 8; ++i) data += bytes({0x01, i, 8 - i});
    data += "tail";
    auto r = decode_nodes(data, 2);
    ASSERT_TRUE(r.ok());
    // The end is 2 + 1 + 8 * 3 = 27, counted from the start of the input and not from the offset.
    // The four bytes of "tail" are left for the caller.
    EXPECT_EQ(r->end, data.size() - 4);
    ASSERT_EQ(r->tree.nodes.size(), 9u);
    EXPECT_EQ(r->tree.nodes[r->tree.root().first_child() + 5].density, 5);

    struct Case {
        std::string input;
        NodeTruncation::Field field;
        std::size_t at;
    };
    // Positions are absolute here too. In the last case the branch is at 2 and its first leaf
    // fills 3 to 5, so the second child's flags byte is missed at 6.
    const Case cases[] = {
        {bytes({0xEE, 0xEE}), NodeTruncation::Field::Flags, 2},
        {bytes({0xEE, 0xEE, 0x01}), NodeTruncation::Field::Density, 3},
        {bytes({0xEE, 0xEE, 0x01, 0x07}), NodeTruncation::Field::NodeType, 4},
        {bytes({0xEE, 0xEE, 0x00, 0x01, 0, 0}), NodeTruncation::Field::Flags, 6},
    };
    for (const Case& c : cases) {
        auto e = decode_nodes(c.input, 2);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().field, c.field);
        EXPECT_EQ(e.error().at, c.at);
        EXPECT_EQ(e.error().needed, 1u);
    }
}

TEST(TerrainNodes, LocateStopsAtTheAskedEdgeAndCopyTakesTheSubtree) {
    const std::string data = fx::terrain_dat(small_plan());
    TerrainArchive a = parse_ok(data);
    // The voxel (5, 6, 1) sits inside otherwise empty air: the walk to it passes edges 8, 4, 2.
    NodeLocation v = locate_node(a.tree, 8, 5, 6, 1);
    EXPECT_EQ(v.edge, 1);
    EXPECT_EQ(a.tree.nodes[v.index].density, 200);
    // With a stop edge of 4 the walk halts after one step even though the node is a branch. From
    // the root of edge 8, x = 5 and y = 6 are in the upper halves and z = 1 is not, hence the
    // corner (4, 4, 0).
    NodeLocation four = locate_node(a.tree, 8, 5, 6, 1, 4);
    EXPECT_EQ(four.edge, 4);
    EXPECT_EQ(four.x, 4);
    EXPECT_EQ(four.y, 4);
    EXPECT_EQ(four.z, 0);

    TerrainTree copy = copy_subtree(a.tree, four.index);
    // The copy's root covers only the edge-4 cube, so both the root edge and the point have to be
    // given relative to that cube: (5, 6, 1) becomes (1, 2, 1).
    NodeLocation inner = locate_node(copy, 4, 5 - 4, 6 - 4, 1);
    EXPECT_EQ(copy.nodes[inner.index].density, 200);
    EXPECT_EQ(copy.nodes[inner.index].node_type, 7);
    std::string from_copy, from_original;
    encode_nodes(copy, 0, from_copy);
    // The encoding holds no array indices, so a subtree gives the same bytes wherever its nodes
    // are stored.
    encode_nodes(a.tree, four.index, from_original);
    EXPECT_EQ(from_copy, from_original);
}

// Branches nested `levels` deep, each the first (or the last) child of the one above;
// their other children are leaves of type 1, and the innermost branch's first (or
// last) child is a solid leaf of type 9.
std::string deeply_nested(std::size_t levels, bool through_last_child) {
    std::string data;
    // The depth field is the largest accepted one and is unrelated to the nesting: the decoder
    // follows the flags bytes, however deep they go.
    put_i32(data, 20);
    const std::string other = bytes({0x01, 0, 1});
    if (through_last_child) {
        // Through the last child, each branch byte is followed at once by its seven plain leaves,
        // so the decoder has just one child left open per level.
        for (std::size_t l = 0; l < levels; ++l) {
            data.push_back('\x00');
            for (int i = 0; i < 7; ++i) data += other;
        }
        data.append(bytes({0x03, 255, 9}));
    } else {
        // Through the first child, all branch bytes come in one run, and the leaves that close
        // them follow from the innermost level outward. Here the decoder has seven children still
        // owed at each level when it reaches the bottom.
        data.append(levels, '\x00');
        data.append(bytes({0x03, 255, 9}));
        for (std::size_t l = 0; l < levels; ++l) {
            for (int i = 0; i < 7; ++i) data += other;
        }
    }
    put_i32(data, 0);
    return data;
}

TEST(TerrainCodec, MillionNestedBranchesNeitherCrashNorMisdecode) {
    constexpr std::size_t kLevels = 1'000'000;
    for (bool last : {false, true}) {
        const std::string data = deeply_nested(kLevels, last);
        TerrainArchive a = parse_ok(data);
        // A branch adds one block of eight nodes, and the root is the one node outside a block:
        // 8,000,001 for a million levels.
        ASSERT_EQ(a.tree.nodes.size(), 8 * kLevels + 1);
        EXPECT_EQ(a.serialize(), data);
        TerrainTree copy = copy_subtree(a.tree, 0);
        EXPECT_EQ(copy.nodes.size(), a.tree.nodes.size());
        std::string copied;
        encode_nodes(copy, 0, copied);
        // Dropping the 4 bytes of maxDepth in front and the 4 of vein count behind leaves just the
        // node bytes.
        EXPECT_EQ(copied, data.substr(4, data.size() - 8));

        // Below edge 1 every walk takes child 7, so only the chain through the last
        // children leads a search to the bottom.
        const std::int32_t top = a.size - 1;
        EXPECT_EQ(a.tree.nodes[locate_node(a.tree, a.size, top, top, top).index].node_type, last ? 9 : 1);
        // The filler leaves have density 0 and so do not count as solid. The only probe that can
        // succeed is the one at +x, which lands on the top corner voxel; the probes at +y and +z
        // fall outside the octree.
        EXPECT_EQ(a.nearest_solid_node_type(top - 1, top, top, 1),
                  last ? std::optional<std::uint8_t>(9) : std::nullopt);

        // The ore restore stops descending after max_depth levels.
        EXPECT_TRUE(a.set_solid_voxel(0, 0, 0, 9));
        // locate_node goes on until it meets a leaf, so an edge of 1 shows that the node at level
        // 20 has become one. In the first-child archive that node was a branch with the rest of
        // the chain below it, which the walk no longer reaches.
        NodeLocation origin = locate_node(a.tree, a.size, 0, 0, 0);
        EXPECT_EQ(origin.edge, 1);
        EXPECT_EQ(a.tree.nodes[origin.index].node_type, 9);
    }  // and each archive goes away without recursion
    const std::string data = deeply_nested(kLevels, false);

    // The chain alone, with none of the leaves that would close it.
    std::string chain;
    put_i32(chain, 20);
    chain.append(kLevels, '\x00');
    TerrainError e = parse_err(chain);
    EXPECT_EQ(e.kind, TerrainError::Kind::Truncated);
    // The last branch byte still expects a first child, so the missing read is a flags byte just
    // past the end.
    EXPECT_EQ(e.at, chain.size());
    EXPECT_EQ(e.needed, 1u);

    // Cut off one byte before its end, the whole file fails at the vein count.
    TerrainError cut = parse_err(data.substr(0, data.size() - 1));
    // Only the vein count is cut: it starts 4 bytes before the full file's end, and 3 of its bytes
    // are present.
    EXPECT_EQ(cut.at, data.size() - 4);
    EXPECT_EQ(cut.needed, 1u);
}

TEST(TerrainCodec, BranchesThatCannotCloseFailAtTheExactByte) {
    // Enough branch bytes that the rest of the input could never hold their leaves, then a
    // few leaves: the error must still name the first read past the end.
    std::string data;
    put_i32(data, 3);
    // To close, 100 nested branches need 100 * 7 + 1 = 701 leaves, or 2103 bytes, and just 91
    // bytes follow. A decoder that gives up early on this ground must still report the same
    // position as one that reads to the end.
    data.append(100, '\x00');
    for (int i = 0; i < 30; ++i) data.append(bytes({0x01, 1, 1}));
    // A lone leaf flags byte ends the input, so the first read past the end is its density, at 4 +
    // 100 + 90 + 1 = 195.
    data.push_back('\x01');
    TerrainError e = parse_err(data);
    EXPECT_EQ(e.kind, TerrainError::Kind::Truncated);
    EXPECT_EQ(e.at, data.size());
    EXPECT_EQ(e.needed, 1u);
}

TEST(TerrainCodec, FromSaveArchive) {
    fx::ScratchDir scratch("terrain");
    const std::filesystem::path dir = scratch.path();
    const std::string terrain = fx::terrain_dat(small_plan());
    fx::write_save(dir / "good.zip", "<WorldData/>", "<WorldMetaData/>", terrain);
    auto good = TerrainArchive::from_save_archive(dir / "good.zip");
    // gtest evaluates the streamed message only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(good.ok()) << good.error().message();
    EXPECT_EQ(good->serialize(), terrain);
    ASSERT_EQ(good->veins.size(), 1u);
    EXPECT_EQ(good->veins[0].ore_hash, 354236735);

    // The archive itself is sound and the two extra bytes are inside its terrain member, so the
    // error has to come from the decoder and not from the archive reader.
    fx::write_save(dir / "bad.zip", "<WorldData/>", "<WorldMetaData/>", terrain + "xy");
    auto bad = TerrainArchive::from_save_archive(dir / "bad.zip");
    ASSERT_FALSE(bad.ok());
    ASSERT_TRUE(std::holds_alternative<TerrainError>(bad.error().inner));
    EXPECT_EQ(bad.error().message(), "terrain.dat has 2 trailing bytes after vein list");

    // A path that does not exist fails before any decoding, and the archive's own message passes
    // through unchanged.
    auto missing = TerrainArchive::from_save_archive(dir / "absent.zip");
    ASSERT_FALSE(missing.ok());
    ASSERT_TRUE(std::holds_alternative<SaveArchiveError>(missing.error().inner));
    EXPECT_EQ(missing.error().message(), std::get<SaveArchiveError>(missing.error().inner).message());

    // A readable zip without the terrain member is told apart from an unreadable one by its kind,
    // MissingMember.
    fx::write_zip(dir / "no_terrain.zip", {fx::ZipEntry("world.xml", "<WorldData/>")});
    auto no_member = TerrainArchive::from_save_archive(dir / "no_terrain.zip");
    ASSERT_FALSE(no_member.ok());
    ASSERT_TRUE(std::holds_alternative<SaveArchiveError>(no_member.error().inner));
    EXPECT_EQ(std::get<SaveArchiveError>(no_member.error().inner).kind, SaveArchiveError::Kind::MissingMember);
}

// ---- ore restore -----------------------------------------------------------

// Edge 8: solid ground of type 2 below y = 4. One vein at world (-1, 1, 0), octree
// (3, 1, 4), with mined entries at offsets 0 and +x and a present one at +z; the mined
// voxels are carved out as air.
fx::TerrainPlan mined_vein_plan() {
    fx::TerrainPlan plan;
    plan.max_depth = 3;
    plan.ground_height = 4;
    plan.ground_type = 2;
    fx::VeinPlan v;
    v.ax = -1;
    v.ay = 1;
    v.az = 0;
    v.ore_hash = 77;
    // The first two entries are mined and lie at octree (3, 1, 4) and (4, 1, 4). The third is
    // present, so a refill must neither count it nor change its voxel.
    v.entries = {{0, 0, 0, false, 0}, {1, 0, 0, false, 0}, {0, 0, 1, true, 0}};
    plan.veins = {v};
    return plan;
}

TEST(TerrainRestore, RefillsMinedEntriesOfAVeinInsideTheBox) {
    TerrainArchive a = parse_ok(fx::terrain_dat(mined_vein_plan()));
    ASSERT_EQ(voxel(a, 3, 1, 4).density, 0);
    ASSERT_EQ(voxel(a, 4, 1, 4).density, 0);

    RestoreCounts c = a.restore_in_box(-1, -1, 1, 1, 0, 0);  // the box is the vein's own point
    EXPECT_EQ(c.veins_touched, 1u);
    EXPECT_EQ(c.entries_restored, 2u);
    EXPECT_EQ(c.voxels_changed, 2u);
    for (std::int64_t x : {3, 4}) {
        const TerrainNode& n = voxel(a, x, 1, 4);
        EXPECT_EQ(n.density, 255);
        // The entry at (3, 1, 4) has one mined neighbour at +x and ground on the other five sides
        // at distance 1, so type 2 wins the count.
        EXPECT_EQ(n.node_type, 2);  // the ground around it
        EXPECT_TRUE(n.flag);
        EXPECT_EQ(locate_node(a.tree, a.size, x, 1, 4).edge, 1);
    }
    // A change flags the path down to the voxel as well, up to and including the root.
    EXPECT_TRUE(a.root().flag);
    for (const TerrainVeinEntry& e : a.veins[0].entries) EXPECT_TRUE(e.present);

    const std::string after = a.serialize();
    RestoreCounts again = a.restore_in_box(-1, -1, 1, 1, 0, 0);
    // The first call marked the entries present, so the second finds nothing mined and does not
    // count the vein as touched. The counts are unsigned, so their small sum is zero only if each
    // is.
    EXPECT_EQ(again.veins_touched + again.entries_restored + again.voxels_changed, 0u);
    EXPECT_EQ(a.serialize(), after);
}

TEST(TerrainRestore, SelectionByBoxAndOre) {
    const std::string data = fx::terrain_dat(mined_vein_plan());
    // An empty filter allows no ore at all, unlike a null pointer, which allows every ore.
    const std::unordered_set<std::int32_t> none, other{5, 6}, this_one{5, 77};
    struct Case {
        const char* name;
        std::int32_t box[6];
        const std::unordered_set<std::int32_t>* filter;
        std::size_t restored;
    };
    // Box faces are inclusive, and only the vein's position A is tested, not its entries. In "x
    // just outside" the second entry lies at world (0, 1, 0), within the box, yet stays mined
    // because its vein is at x = -1. An inverted box contains no point and is no error.
    const Case cases[] = {
        {"wide box", {-100, 100, -100, 100, -100, 100}, nullptr, 2},
        {"faces of the box", {-1, 5, 1, 5, -3, 0}, nullptr, 2},
        {"other faces", {-9, -1, -9, 1, 0, 9}, nullptr, 2},
        {"x just outside", {0, 5, 0, 5, -5, 5}, nullptr, 0},
        {"y just outside", {-5, 5, 2, 5, -5, 5}, nullptr, 0},
        {"z just outside", {-5, 5, -5, 5, -5, -1}, nullptr, 0},
        {"inverted box", {5, -5, -100, 100, -100, 100}, nullptr, 0},
        {"empty filter", {-100, 100, -100, 100, -100, 100}, &none, 0},
        {"other ores", {-100, 100, -100, 100, -100, 100}, &other, 0},
        {"this ore", {-100, 100, -100, 100, -100, 100}, &this_one, 2},
    };
    for (const Case& k : cases) {
        TerrainArchive a = parse_ok(data);
        RestoreCounts c = a.restore_in_box(k.box[0], k.box[1], k.box[2], k.box[3], k.box[4], k.box[5], k.filter);
        EXPECT_EQ(c.entries_restored, k.restored) << k.name;
        EXPECT_EQ(c.veins_touched, k.restored ? 1u : 0u) << k.name;
        if (k.restored == 0) {
            // The bytes are compared, not just the counts, so a vein that was passed over may not
            // leave a changed flag or a split leaf behind.
            EXPECT_EQ(a.serialize(), data) << k.name;
        }
    }
}

fx::VeinPlan single_entry_vein(std::int16_t ax, std::int16_t ay, std::int16_t az, int ox, int oy, int oz) {
    fx::VeinPlan v;
    v.ax = ax;
    v.ay = ay;
    v.az = az;
    v.entries = {{ox, oy, oz, false, 0}};
    return v;
}

TEST(TerrainRestore, EntriesOutsideTheOctreeAreMarkedButLeaveItAlone) {
    fx::TerrainPlan plan;
    plan.max_depth = 6;  // edge 64: octree x = world x + 32
    plan.ground_height = 8;
    plan.veins = {single_entry_vein(-40, 10, 0, 0, 0, 0)};
    const std::string data = fx::terrain_dat(plan);
    TerrainArchive a = parse_ok(data);
    RestoreCounts c = a.restore_in_box(-100, 100, -100, 100, -100, 100);
    // Octree x is -40 + 32 = -8, outside the tree. The vein and the entry still count and the
    // entry becomes present; only the voxel step is skipped.
    EXPECT_EQ(c.veins_touched, 1u);
    EXPECT_EQ(c.entries_restored, 1u);
    EXPECT_EQ(c.voxels_changed, 0u);
    EXPECT_TRUE(a.veins[0].entries[0].present);
    // The file ends with the present byte of the sole entry, as the vein list comes last and the
    // present byte closes an entry.
    std::string expected = data;
    expected[expected.size() - 1] = 0x01;  // only the present byte changes
    EXPECT_EQ(a.serialize(), expected);

    // (-32, 0, -32) is the octree's corner (0, 0, 0).
    plan.ground_height = 0;
    plan.veins = {single_entry_vein(-32, 0, -32, 0, 0, 0)};
    TerrainArchive corner = parse_ok(fx::terrain_dat(plan));
    // Adding 32 to x and z gives octree 0, which is still inside. Three of the six probe
    // directions leave the tree at once from this corner, and they are skipped.
    EXPECT_EQ(corner.restore_in_box(-100, 100, -100, 100, -100, 100).voxels_changed, 1u);
    EXPECT_EQ(voxel(corner, 0, 0, 0).density, 255);
    EXPECT_EQ(voxel(corner, 0, 0, 0).node_type, 4);  // nothing solid nearby
}

TEST(TerrainRestore, EntryOffsetsSpanMinus127ToPlus128) {
    fx::TerrainPlan plan;
    plan.max_depth = 9;  // edge 512, octree x = world x + 256
    // The two offsets are the ends of what one byte can hold with a bias of 127: -127 is stored as
    // 0 and 128 as 255. The edge of 512 keeps both targets inside the tree, at x = 129 and x =
    // 384.
    plan.veins = {single_entry_vein(0, 200, 0, -127, 0, 0), single_entry_vein(0, 200, 0, 128, 0, 0)};
    TerrainArchive a = parse_ok(fx::terrain_dat(plan));
    ASSERT_EQ(a.veins[0].entries[0].dx, 0);
    ASSERT_EQ(a.veins[1].entries[0].dx, 255);
    // The box holds position A alone; the voxels refilled are more than a hundred units outside
    // it.
    RestoreCounts c = a.restore_in_box(0, 0, 200, 200, 0, 0);
    EXPECT_EQ(c.voxels_changed, 2u);
    EXPECT_EQ(voxel(a, 256 - 127, 200, 256).density, 255);
    EXPECT_EQ(voxel(a, 256 + 128, 200, 256).density, 255);
    EXPECT_EQ(voxel(a, 256, 200, 256).density, 0);
}

TEST(TerrainRestore, AVoxelAlreadyRightIsNotCounted) {
    // The entry at octree (3, 1, 4) is a unit leaf of the ground's own material.
    fx::TerrainPlan plan = mined_vein_plan();
    // Without carving, the mined entry's voxel stays solid. The plan then names that voxel
    // explicitly, which gives it a unit leaf of its own, and both entries point at it.
    plan.carve_mined_entries = false;
    plan.voxels = {{3, 1, 4, 255, 2}};
    plan.veins[0].entries = {{0, 0, 0, false, 0}, {0, 0, 0, false, 0}};
    const std::string data = fx::terrain_dat(plan);

    TerrainArchive clear = parse_ok(data);
    ASSERT_EQ(locate_node(clear.tree, 8, 3, 1, 4).edge, 1);
    RestoreCounts c = clear.restore_in_box(-1, -1, 1, 1, 0, 0);
    EXPECT_EQ(c.entries_restored, 2u);
    EXPECT_EQ(c.voxels_changed, 1u);  // the flag was clear; the second entry finds it done
    EXPECT_TRUE(voxel(clear, 3, 1, 4).flag);

    TerrainArchive set = parse_ok(data);
    // The leaf now matches what a refill would write in density, type and flag, so there is
    // nothing left to change.
    set.tree.nodes[locate_node(set.tree, 8, 3, 1, 4).index].flag = true;
    const std::size_t nodes = set.tree.nodes.size();
    c = set.restore_in_box(-1, -1, 1, 1, 0, 0);
    EXPECT_EQ(c.entries_restored, 2u);
    EXPECT_EQ(c.voxels_changed, 0u);
    // The path is flagged only when a voxel changes, so the root's flag stays clear here, and no
    // leaf is split.
    EXPECT_FALSE(set.root().flag);
    EXPECT_EQ(set.tree.nodes.size(), nodes);

    // Without the unit voxel the entry lies in a solid leaf of edge 4: left whole.
    plan.voxels.clear();
    TerrainArchive large = parse_ok(fx::terrain_dat(plan));
    // With ground below y = 4 in an edge-8 tree, the lower four children are whole solid leaves.
    // Refilling a voxel inside one does not split it, although its entry is still marked present.
    ASSERT_EQ(locate_node(large.tree, 8, 3, 1, 4).edge, 4);
    c = large.restore_in_box(-1, -1, 1, 1, 0, 0);
    EXPECT_EQ(c.entries_restored, 2u);
    EXPECT_EQ(c.voxels_changed, 0u);
    EXPECT_EQ(locate_node(large.tree, 8, 3, 1, 4).edge, 4);
}

TEST(TerrainRestore, SplittingAnEmptyLeafFlagsThePathAndTheSiblings) {
    TerrainArchive a = parse_ok(bytes({3, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(a.set_solid_voxel(5, 2, 7, 9));
    // One split per level takes the edge from 8 to 4, 2 and 1, and each adds eight nodes, giving
    // 25 with the root.
    EXPECT_EQ(a.tree.nodes.size(), 1u + 8 * 3);
    for (const TerrainNode& n : a.tree.nodes) EXPECT_TRUE(n.flag);
    NodeLocation v = locate_node(a.tree, 8, 5, 2, 7);
    EXPECT_EQ(v.edge, 1);
    EXPECT_EQ(a.tree.nodes[v.index].density, 255);
    EXPECT_EQ(a.tree.nodes[v.index].node_type, 9);
    // The split hands the empty leaf's density on to the new children, so the neighbour in the
    // same block of eight stays air.
    EXPECT_EQ(voxel(a, 4, 2, 7).density, 0);
    EXPECT_EQ(voxel(a, 0, 0, 0).density, 0);
    // A second call finds the voxel as wanted and reports no change, which keeps voxels_changed
    // from counting it twice.
    EXPECT_FALSE(a.set_solid_voxel(5, 2, 7, 9));
    // The encoding has three branches and 22 leaves.
    EXPECT_EQ(a.serialize().size(), 4u + 3 + 22 * 3 + 4);
}

TEST(TerrainRestore, MaterialIsTheCommonestSolidTypeOnTheNearestAxisProbes) {
    // Edge 16, all air; probes around (8, 8, 8).
    struct Case {
        const char* name;
        std::vector<fx::VoxelPlan> voxels;
        std::optional<std::uint8_t> expected;
    };
    // Distances are tried from 1 upward, and the first with a solid leaf decides alone: one voxel
    // of type 1 at distance 2 (z = 6) beats two of type 12 at distance 3 (x = 11 and 5). Types are
    // counted only within one distance, and on a tie 5 beats 3 whichever side it is on.
    const Case cases[] = {
        {"majority", {{9, 8, 8, 255, 3}, {7, 8, 8, 255, 5}, {8, 9, 8, 255, 5}}, 5},
        {"tie to the higher type", {{9, 8, 8, 255, 3}, {7, 8, 8, 255, 5}}, 5},
        {"tie the other way round", {{9, 8, 8, 255, 5}, {7, 8, 8, 255, 3}}, 5},
        {"density 126 is not solid", {{8, 8, 9, 126, 7}}, std::nullopt},
        {"density 127 is solid", {{8, 8, 7, 127, 7}}, 7},
        {"type 16 is not solid", {{8, 7, 8, 255, 16}}, std::nullopt},
        {"nearer distance wins", {{8, 8, 6, 255, 1}, {11, 8, 8, 255, 12}, {5, 8, 8, 255, 12}}, 1},
        {"distance 4 is reached", {{12, 8, 8, 255, 11}}, 11},
        {"distance 5 is not", {{13, 8, 8, 255, 11}}, std::nullopt},
        {"diagonals are not probed", {{9, 9, 8, 255, 11}, {9, 8, 9, 255, 11}}, std::nullopt},
        {"the point itself is not probed", {{8, 8, 8, 255, 11}}, std::nullopt},
    };
    for (const Case& c : cases) {
        fx::TerrainPlan plan;
        plan.max_depth = 4;
        plan.voxels = c.voxels;
        TerrainArchive a = parse_ok(fx::terrain_dat(plan));
        EXPECT_EQ(a.nearest_solid_node_type(8, 8, 8, 4), c.expected) << c.name;
    }

    // Probes beyond the octree are skipped; a root leaf answers every probe inside.
    TerrainArchive leaf = parse_ok(bytes({4, 0, 0, 0, 0x01, 200, 13, 0, 0, 0, 0}));
    // From the corner, the three probes in the positive directions stay inside, and each lands on
    // the root leaf, so type 13 is found without a leaf of unit size.
    EXPECT_EQ(leaf.nearest_solid_node_type(0, 0, 0, 1), 13);
    // A radius of zero or less leaves no distance to try, so the answer is empty even though the
    // point lies in solid ground.
    EXPECT_EQ(leaf.nearest_solid_node_type(3, 3, 3, 0), std::nullopt);
    EXPECT_EQ(leaf.nearest_solid_node_type(3, 3, 3, -2), std::nullopt);
}

TEST(TerrainRestore, RefillUsesTheNeighboursOrTheFallback) {
    // Solid ore of type 3 all round the mined voxel at octree (4, 4, 4) of an edge-8 tree
    // whose ground is air: the refill takes type 3.
    fx::TerrainPlan plan;
    plan.max_depth = 3;
    // Two neighbours of type 3 outvote one of type 8, so the count decides here and not the rule
    // for ties. World (0, 4, 0) becomes octree (4, 4, 4) by adding half of the edge 8 to x and z.
    plan.voxels = {{5, 4, 4, 255, 3}, {3, 4, 4, 255, 3}, {4, 5, 4, 255, 8}};
    plan.veins = {single_entry_vein(0, 4, 0, 0, 0, 0)};
    TerrainArchive a = parse_ok(fx::terrain_dat(plan));
    EXPECT_EQ(a.restore_in_box(0, 0, 4, 4, 0, 0).voxels_changed, 1u);
    EXPECT_EQ(voxel(a, 4, 4, 4).node_type, 3);

    // A later record sees the voxel refilled for an earlier one.
    plan.voxels = {{2, 4, 4, 255, 11}};
    plan.veins = {single_entry_vein(0, 4, 0, -1, 0, 0), single_entry_vein(0, 4, 0, 0, 0, 0)};
    TerrainArchive chain = parse_ok(fx::terrain_dat(plan));
    RestoreCounts c = chain.restore_in_box(0, 0, 4, 4, 0, 0);
    EXPECT_EQ(c.veins_touched, 2u);
    EXPECT_EQ(c.voxels_changed, 2u);
    EXPECT_EQ(voxel(chain, 3, 4, 4).node_type, 11);
    EXPECT_EQ(voxel(chain, 4, 4, 4).node_type, 11);  // found through the first refill

    // Nothing solid within 4: the fallback type 4.
    plan.voxels = {};
    plan.veins = {single_entry_vein(0, 4, 0, 0, 0, 0)};
    TerrainArchive empty = parse_ok(fx::terrain_dat(plan));
    // The voxel is still made solid when no neighbour offers a material; the empty answer of the
    // search is replaced by the fallback and does not cancel the refill.
    EXPECT_EQ(empty.restore_in_box(0, 0, 4, 4, 0, 0).voxels_changed, 1u);
    EXPECT_EQ(voxel(empty, 4, 4, 4).node_type, 4);
}

}  // namespace
}  // namespace stationeers
