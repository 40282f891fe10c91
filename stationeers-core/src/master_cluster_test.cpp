/*
 * Checks how terrain chunk files are decoded and how a cluster serves them. Node bytes built by
 * the helpers go straight to the decoders, or are gzipped and written as Terrain<n>.dat files into
 * a scratch directory for parse_chunk_file or a MasterCluster to read. A cluster probes its
 * directory once, in its constructor, so a test has to write a chunk before building the cluster
 * for that chunk to count as present. The decoding half compares results with hand-worked values
 * and with the separate node reader; the cluster half covers probing, remembered failures, damaged
 * gzip, point lookup and use from several threads.
 */
#include "master_cluster.h"

#include <gtest/gtest.h>

#include <array>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "install_fixtures.h"
#include "parallel.h"
#include "terrain_archive.h"
#include "terrain_install_fixtures.h"

namespace stationeers {
namespace {

namespace fx = velmora::fixtures;
using fx::node_branch;
using fx::node_leaf;

// Wraps already encoded node bytes in the two layers of a chunk file: the maxDepth field in front
// of the root, then gzip around both.
std::string chunk_gz(std::string_view root_bytes, std::int32_t max_depth = 10) {
    return fx::gzip_bytes(fx::chunk_content(max_depth, root_bytes));
}

// Takes the bytes as they are and does not compress them, so callers pass the result of chunk_gz
// or gzip_bytes.
void write_chunk(const std::filesystem::path& dir, std::uint32_t n, std::string_view gz) {
    fx::write_file(dir / ("Terrain" + std::to_string(n) + ".dat"), gz);
}

// A branch of eight leaves takes 25 bytes: one flag byte, then flags, density and type for each
// child. The cut positions in the truncation test rest on this layout.
std::string eight_leaves(const std::array<std::uint8_t, 8>& d, const std::array<std::uint8_t, 8>& t) {
    std::array<std::string, 8> c;
    for (int i = 0; i < 8; ++i) c[i] = node_leaf(d[i], t[i]);
    return node_branch(c);
}

// ---------------------------------------------------------------------------------------
// Decoding

TEST(MasterChunkTest, TruncatedContentNamesTheMissingField) {
    struct Case {
        std::string content;
        std::string message;
    };
    // The explicit lengths are needed because the contents hold zero bytes, at which a std::string
    // built from a plain literal would stop. The cuts at 22 and 24 follow from the 25-byte branch:
    // 1 + 7 * 3 = 22 ends just before the eighth child's flags, and 24 leaves that child without
    // its type byte only.
    const Case cases[] = {
        {"", "reading maxDepth: failed to fill whole buffer"},
        {std::string("\x0a\x00\x00", 3), "reading maxDepth: failed to fill whole buffer"},
        {std::string("\x0a\x00\x00\x00", 4), "unexpected EOF reading node flags"},
        {std::string("\x0a\x00\x00\x00\x01", 5), "unexpected EOF reading leaf density"},
        {std::string("\x0a\x00\x00\x00\x01\xff", 6), "unexpected EOF reading leaf nodeType"},
        // A branch whose eighth child is missing.
        {fx::chunk_content(10, eight_leaves({}, {}).substr(0, 22)), "unexpected EOF reading node flags"},
        {fx::chunk_content(10, eight_leaves({}, {}).substr(0, 24)), "unexpected EOF reading leaf nodeType"},
    };
    for (const Case& c : cases) {
        auto r = parse_chunk_bytes(c.content);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(MasterChunkTest, BranchesDeriveMeanDensityAndOredType) {
    // Any maxDepth, other flag bits and trailing bytes are accepted.
    std::string root = eight_leaves({255, 255, 255, 255, 0, 0, 0, 1}, {0, 2, 0, 0, 1, 0, 0, 0});
    // Only bit 0 of the flag byte tells a leaf from a branch. 0xFE has it clear and so still opens
    // a branch, although the seven other bits are set.
    root[0] = static_cast<char>(0xFE);
    auto r = parse_chunk_bytes(fx::chunk_content(-7, root + "trailing junk"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->max_depth, -7);
    EXPECT_FALSE(r->root.is_leaf());
    // The densities add up to 4 * 255 + 1 = 1021, and 1021 / 8 rounds down to 127. The types 2 and
    // 1 combine to 3.
    EXPECT_EQ(r->root.density(), 127);
    EXPECT_EQ(r->root.node_type(), 3);
    EXPECT_EQ(r->root.child(0).density(), 255);
    EXPECT_EQ(r->root.child(7).density(), 1);
    EXPECT_EQ(r->root.child(4).node_type(), 1);
    EXPECT_TRUE(r->root.child(3).is_leaf());

    // Derived values propagate through levels; a 0xFD leaf byte is still a leaf.
    std::array<std::string, 8> upper;
    // The branch is reused as the first child, and the trailing junk was never part of `root`;
    // extra bytes here would be read as the next sibling and shift the rest.
    upper[0] = root;
    for (int i = 1; i < 8; ++i) upper[i] = node_leaf(8, 0x80, 0xFD);
    auto two = parse_chunk_bytes(fx::chunk_content(10, node_branch(upper)));
    ASSERT_TRUE(two.ok()) << two.error();
    // The upper mean uses the child's already rounded 127, not the sum of its leaves: (127 + 56) /
    // 8 = 22. The type joins 3 from the lower branch with 0x80 from the leaves.
    EXPECT_EQ(two->root.density(), (127 + 7 * 8) / 8);
    EXPECT_EQ(two->root.node_type(), 0x83);
    EXPECT_EQ(two->root.child(0).child(4).node_type(), 1);
}

TEST(MasterChunkTest, DeepNestingNeitherCrashesNorLosesNodes) {
    // A chain of 300,000 branches, each with seven leaf siblings: far deeper than any
    // stack would take one frame per level.
    constexpr int kDepth = 300000;
    std::string bytes;
    bytes.reserve(kDepth * 22 + 3);
    for (int i = 0; i < kDepth; ++i) bytes.push_back(0);
    bytes += node_leaf(200, 1);
    const std::string sibling = node_leaf(0, 4);
    for (int i = 0; i < kDepth; ++i)
        for (int k = 0; k < 7; ++k) bytes += sibling;
    // The pre-order puts the siblings after each child's subtree; build it properly.
    std::string pre;
    pre.reserve(bytes.size());
    // Each zero byte is the flag byte of a branch and is followed at once by its first child, so
    // the run opens all the levels before a single leaf is read. The first seven siblings after
    // the deep leaf then close the deepest branch, the next seven the one above it, and so on
    // outwards.
    for (int i = 0; i < kDepth; ++i) pre.push_back(0);
    pre += node_leaf(200, 1);
    for (int i = 0; i < kDepth; ++i)
        for (int k = 0; k < 7; ++k) pre += sibling;
    auto r = parse_chunk_bytes(fx::chunk_content(10, pre));
    ASSERT_TRUE(r.ok()) << r.error();
    // Every branch adds eight nodes to the one root, which gives 2,400,001 here. The type is the
    // deep leaf's 1 combined with the siblings' 4, carried up through all levels.
    EXPECT_EQ(r->root.node_count(), std::size_t{kDepth} * 8 + 1);
    EXPECT_EQ(r->root.node_type(), 5);
    MasterNodeView v = r->root.view();
    int depth = 0;
    while (!v.is_leaf()) {
        v = v.child(0);
        ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(v.density(), 200);
    // The copy starts one level down, so it has one branch and eight nodes fewer. Copying and
    // comparing must cope with the depth just as decoding does.
    const MasterNode copy = r->root.child(0).copy();
    EXPECT_EQ(copy.node_count(), std::size_t{kDepth - 1} * 8 + 1);
    EXPECT_TRUE(copy == r->root.child(0).copy());
    EXPECT_FALSE(copy == r->root);
}

// The chunk reader builds its tree straight from the bytes; the node reader's tree turned
// into a master node must come out the same, node for node, on trees of every shape: runs
// of leaf blocks, mixed blocks, deep chains, bytes after the root, and cut-off inputs.
TEST(MasterChunkTest, DirectDecodingMatchesTheNodeReadersTree) {
    // The seed is fixed, so with the same standard library a run draws the same trees again, and
    // the round number printed on a failure is enough to find the case.
    std::mt19937 rng(20240611);
    auto random_tree = [&](int max_depth, double branch_chance) {
        TerrainTree tree;
        // An explicit stack of node index and depth replaces recursion. A popped node either gets
        // eight children, which are pushed one level deeper, or becomes a leaf with random values;
        // at max_depth it can only become a leaf.
        std::vector<std::pair<std::size_t, int>> open{{0, 0}};
        while (!open.empty()) {
            auto [index, depth] = open.back();
            open.pop_back();
            if (depth < max_depth && std::uniform_real_distribution<>(0, 1)(rng) < branch_chance) {
                const std::size_t first = tree.add_children(index, TerrainNode{});
                for (std::size_t k = 0; k < 8; ++k) open.emplace_back(first + k, depth + 1);
            } else {
                tree.nodes[index].density = static_cast<std::uint8_t>(rng());
                // About a quarter of the leaves get type 0, which a plain random byte would give
                // only once in 256.
                tree.nodes[index].node_type = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
                tree.nodes[index].flag = rng() % 2 == 0;
            }
        }
        return tree;
    };
    for (int round = 0; round < 300; ++round) {
        // Depth limits run from 1 to 6 and change every third round, so each limit is met with one
        // bushy tree and two sparse ones. At a chance of 0.35 the root itself stays a leaf in
        // about two thirds of the sparse rounds, which covers the single-node tree.
        const TerrainTree tree = random_tree(1 + (round / 3) % 6, round % 3 == 0 ? 0.85 : 0.35);
        std::string bytes = "xy";  // the reader starts at an offset
        encode_nodes(tree, 0, bytes);
        // Taken before any trailing bytes are added, because both readers must stop exactly here
        // whether or not more input follows.
        const std::size_t tree_end = bytes.size();
        if (round % 4 == 0) bytes += "trailing bytes";

        std::size_t at = 2;
        // `at` is both input and output: it starts behind the two filler bytes and is moved past
        // the tree.
        auto direct = MasterNode::decode(bytes, at);
        auto reference = decode_nodes(bytes, 2);
        ASSERT_TRUE(direct && reference.ok()) << round;
        EXPECT_EQ(at, tree_end) << round;
        EXPECT_EQ(reference->end, tree_end) << round;
        // Moves the tree out of `reference`, so nothing after this may read reference->tree.
        const MasterNode want = MasterNode::from_tree(std::move(reference->tree));
        EXPECT_TRUE(*direct == want) << round;
        EXPECT_EQ(direct->node_count(), want.node_count()) << round;
        EXPECT_EQ(direct->density(), want.density()) << round;
        EXPECT_EQ(direct->node_type(), want.node_type()) << round;

        // Cut anywhere inside the tree: no tree, and the chunk reader names the field the
        // node reader names.
        const std::size_t cut = 2 + rng() % (tree_end - 2);
        // The cut lies between 2 and tree_end - 1, so at least one byte of the tree is missing. A
        // cut at 2 leaves only the filler, where even the root's flags cannot be read.
        const std::string shortened = bytes.substr(0, cut);
        std::size_t at2 = 2;
        EXPECT_FALSE(MasterNode::decode(shortened, at2)) << round;
        // The cursor only views `shortened`, which has to stay alive and unchanged while the
        // cursor is in use.
        MasterCursor cursor{shortened, 2};
        auto failed = master_cluster::parse_node(cursor);
        ASSERT_FALSE(failed.ok()) << round;
        auto why = decode_nodes(shortened, 2);
        ASSERT_FALSE(why.ok());
        const char* field = why.error().field == NodeTruncation::Field::Flags     ? "node flags"
                            : why.error().field == NodeTruncation::Field::Density ? "leaf density"
                                                                                  : "leaf nodeType";
        EXPECT_EQ(failed.error(), std::string("unexpected EOF reading ") + field) << round;
    }
}

// ---------------------------------------------------------------------------------------
// The cluster

TEST(MasterClusterTest, ProbesOnlyRegularFilesOfItsChunkNumbers) {
    fx::ScratchDir dir("master");
    const std::string gz = chunk_gz(node_leaf(255, 1));
    write_chunk(dir.path(), 0, gz);
    write_chunk(dir.path(), 63, gz);
    write_chunk(dir.path(), 64, gz);  // beyond a 4096 world
    fx::make_dirs(dir.path() / "Terrain3.dat");
    std::filesystem::create_symlink(dir.path() / "Terrain0.dat", dir.path() / "Terrain5.dat");

    // 4096 / 1024 gives 4 chunks per axis and 4 * 4 * 4 = 64 in all, numbered 0 to 63. Number 64
    // is therefore never probed, the directory called Terrain3.dat does not count as a file, and
    // the link to a regular file does.
    MasterCluster c(dir.path(), 4096);
    EXPECT_EQ(c.chunks_per_axis(), 4u);
    EXPECT_EQ(c.chunk_count(), 64u);
    EXPECT_EQ(c.present(), (std::set<std::uint32_t>{0, 5, 63}));

    // A chunk number in range without a file is no error: it reads as the empty node.
    auto three = c.chunk(3);
    ASSERT_TRUE(three.ok());
    EXPECT_TRUE((*three)->is_leaf());
    EXPECT_EQ((*three)->density(), 0);
    EXPECT_EQ((*three)->node_type(), 0);
    auto five = c.chunk(5);
    ASSERT_TRUE(five.ok()) << five.error().message();
    EXPECT_EQ((*five)->density(), 255);

    auto loaded = c.load_all_present();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Counts the present chunks, not the newly decoded ones: chunk 5 was loaded above and is still
    // included.
    EXPECT_EQ(*loaded, 3u);
}

TEST(MasterClusterTest, OutOfRangeChunksAndSmallWorlds) {
    fx::ScratchDir dir("master");
    MasterCluster c(dir.path(), 4096);
    // A number past the end is an error, unlike an absent chunk. As no chunk file belongs to it,
    // the error carries the directory as its path.
    auto r = c.chunk(70);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, MasterError::Kind::Malformed);
    EXPECT_EQ(r.error().path, dir.path());
    EXPECT_EQ(r.error().message(),
              "malformed master chunk " + dir.path().string() + ": chunk index 70 out of range (max 64)");

    // 1000 / 1024 rounds down to no chunks at all, so even chunk 0 is out of range. A point lookup
    // differs from chunk() here: it yields the empty node instead of failing.
    MasterCluster tiny(dir.path(), 1000);
    EXPECT_EQ(tiny.chunk_count(), 0u);
    auto t = tiny.chunk(0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().detail, "chunk index 0 out of range (max 0)");
    auto s = tiny.subtree(10, 10, 10, 1024);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->has_value());
    EXPECT_TRUE((*s)->is_leaf());
    EXPECT_EQ((*s)->node_type(), 0);
    // A size above the chunk edge is answered with success and no value, so callers have to check
    // both before using the node.
    auto none = tiny.subtree(10, 10, 10, 1025);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    auto loaded = c.load_all_present();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, 0u);
}

TEST(MasterClusterTest, AFailedChunkIsReadOnceAndRemembered) {
    fx::ScratchDir dir("master");
    write_chunk(dir.path(), 5, chunk_gz(node_leaf(1, 1)));
    MasterCluster c(dir.path(), 4096);
    // The file goes away after the probe, so the cluster still holds chunk 5 as present and has to
    // try to open it.
    std::filesystem::remove(dir.path() / "Terrain5.dat");

    auto first = c.chunk(5);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, MasterError::Kind::Open);
    const std::string path = (dir.path() / "Terrain5.dat").string();
    const std::string first_text = first.error().message();
    EXPECT_EQ(first_text.rfind("could not open " + path + ": ", 0), 0u) << first_text;

    // Even once the file is back, the first failure stands.
    write_chunk(dir.path(), 5, chunk_gz(node_leaf(1, 1)));
    for (int i = 0; i < 2; ++i) {
        auto again = c.chunk(5);
        ASSERT_FALSE(again.ok());
        // Only the text of a failure is kept in the cluster, not its kind. The first caller sees
        // Open, and later ones see Malformed with the whole first message as the detail.
        EXPECT_EQ(again.error().kind, MasterError::Kind::Malformed);
        EXPECT_EQ(again.error().message(), "malformed master chunk " + path + ": " + first_text);
    }
    // Points of absent chunks beside the failed one still read as the empty node: chunk 1
    // (x bit 10) and chunk 3 (x and y bit 10); chunk 5 is x and z bit 10.
    for (const auto& [x, y, z] : {std::array<std::uint32_t, 3>{1024, 0, 0}, std::array<std::uint32_t, 3>{1024, 1024, 0}}) {
        auto sub = c.subtree(x, y, z, 32);
        ASSERT_TRUE(sub.ok()) << x << "," << y << "," << z << ": " << sub.error().message();
        ASSERT_TRUE(sub->has_value()) << x << "," << y << "," << z;
        EXPECT_TRUE((*sub)->is_leaf());
        EXPECT_EQ((*sub)->node_type(), 0);
        EXPECT_EQ((*sub)->density(), 0);
    }
    auto bad = c.subtree(1024, 0, 1024, 32);  // chunk 5
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, MasterError::Kind::Malformed);
    // Loading everything meets the remembered failure too and reports it in the same words,
    // although the file is readable again.
    auto all = c.load_all_present();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message(), "malformed master chunk " + path + ": " + first_text);
}

TEST(MasterClusterTest, BrokenGzipStreamsFail) {
    const std::string good = chunk_gz(eight_leaves({1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1, 1, 1, 1, 1, 1}));
    std::string bad_crc = good;
    // A gzip member ends with eight bytes: the CRC in the first four and the uncompressed length
    // in the last four. The sixth byte from the end thus damages the CRC and the second from the
    // end the length.
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    std::string bad_len = good;
    bad_len[bad_len.size() - 2] ^= 0x01;
    std::string bad_data = good;
    // Index 12 lies past gzip's fixed ten-byte header.
    bad_data[12] ^= 0x7F;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"not gzip", "this is not a gzip stream at all"},
        {"cut in the header", good.substr(0, 5)},
        {"cut in the data", good.substr(0, good.size() / 2)},
        {"cut in the trailer", good.substr(0, good.size() - 3)},
        {"trailer missing", good.substr(0, good.size() - 8)},
        {"bad crc", bad_crc},
        {"bad length", bad_len},
        {"corrupt data", bad_data},
    };
    fx::ScratchDir dir("master");
    for (const Case& c : cases) {
        const auto p = dir.path() / "Terrain0.dat";
        fx::write_file(p, c.bytes);
        auto r = parse_chunk_file(p);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, MasterError::Kind::Gunzip) << c.name;
        EXPECT_EQ(r.error().message().rfind("could not gunzip " + p.string() + ": ", 0), 0u) << r.error().message();
        EXPECT_FALSE(r.error().detail.empty()) << c.name;
    }
    // The intact stream, with bytes after its member, decodes.
    const auto p = dir.path() / "Terrain0.dat";
    fx::write_file(p, good + "after the member");
    auto ok = parse_chunk_file(p);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    // The leaves 1 to 8 add up to 36, and 36 / 8 rounds down to 4.
    EXPECT_EQ(ok->root.density(), 4);

    // Content that inflates but does not decode is Malformed.
    fx::write_file(p, fx::gzip_bytes(std::string("\x01\x00\x00\x00\x01", 5)));
    // The five bytes are a complete maxDepth and the flag byte of a leaf, so decompression
    // succeeds and decoding fails at the density.
    auto m = parse_chunk_file(p);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "malformed master chunk " + p.string() + ": unexpected EOF reading leaf density");

    auto missing = parse_chunk_file(dir.path() / "nope.dat");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, MasterError::Kind::Open);
    // The explicit length keeps the zero byte inside the name. Such a path has to come back as an
    // Open error like any other file that cannot be opened.
    auto nul = parse_chunk_file(dir.path() / std::string("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().kind, MasterError::Kind::Open);
}

TEST(MasterClusterTest, AGzipBombStopsAtTheChunkCap) {
    fx::ScratchDir dir("master");
    const auto p = dir.path() / "Terrain0.dat";
    // One byte more than the cap. Zero bytes after maxDepth all read as branch flags, so the tree
    // is still unfinished when the cap is reached and the size error is the one reported.
    fx::write_file(p, fx::gzip_bytes(std::string((std::size_t{256} << 20) + 1, '\0'), 9));
    auto r = parse_chunk_file(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not gunzip " + p.string() + ": decompressed chunk is larger than 256 MiB");
}

TEST(MasterClusterTest, LargeContentGrowsPastTheFirstBuffer) {
    // Megabytes of node bytes: a landscape split down to edge 2.
    fx::ScratchDir dir("master");
    fx::MasterTerrainPlan plan;
    plan.min_leaf_edge = 2;
    const std::string content = fx::master_chunk_content(plan, 0);
    // Guards the test itself: with a smaller landscape the file would no longer exercise reading
    // across several windows.
    ASSERT_GT(content.size(), std::size_t{2} << 20);
    write_chunk(dir.path(), 0, fx::gzip_bytes(content));
    auto direct = parse_chunk_bytes(content);
    ASSERT_TRUE(direct.ok());
    auto file = parse_chunk_file(dir.path() / "Terrain0.dat");
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_TRUE(file->root == direct->root);
    // Eight sibling leaves take 24 bytes in the file and 16 bytes of values in memory, so twice
    // the content leaves room for the branch tables and spare capacity.
    EXPECT_LE(file->root.memory_bytes(), content.size() * 2);

    // Read a window at a time, the tree comes out the same with bytes after it, and a
    // tree cut off past the first windows fails as the whole content's reading says.
    write_chunk(dir.path(), 1, fx::gzip_bytes(content + std::string(3 << 20, '\x07')));
    // The filler byte 7 has bit 0 set, so a decoder that ran on past the root would find
    // valid-looking leaves there. Equal trees show that it stopped at the root's end.
    auto trailing = parse_chunk_file(dir.path() / "Terrain1.dat");
    ASSERT_TRUE(trailing.ok()) << trailing.error().message();
    EXPECT_TRUE(trailing->root == direct->root);
    // The last node in pre-order is a three-byte leaf, so the first three cuts remove its type,
    // then its density as well, then the whole leaf, each giving a different message. The fourth
    // needs content longer than 3 MiB + 1 bytes; otherwise substr returns it whole and the check
    // that `want` fails stops the test.
    for (std::size_t cut : {content.size() - 1, content.size() - 2, content.size() - 3, (std::size_t{3} << 20) + 1}) {
        const std::string shortened = content.substr(0, cut);
        write_chunk(dir.path(), 2, fx::gzip_bytes(shortened));
        auto want = parse_chunk_bytes(shortened);
        ASSERT_FALSE(want.ok());
        auto got = parse_chunk_file(dir.path() / "Terrain2.dat");
        ASSERT_FALSE(got.ok()) << cut;
        EXPECT_EQ(got.error().kind, MasterError::Kind::Malformed);
        EXPECT_EQ(got.error().detail, want.error()) << cut;
    }
}

TEST(MasterClusterTest, SubtreeFindsTheNodeOfTheAskedEdge) {
    fx::ScratchDir dir("master");
    // Chunk 0: a solid leaf of edge 256 at (256, 0, 0), single voxels near the origin,
    // an edge-64 cube at (0, 512, 0) that is split further.
    const std::vector<fx::LeafCube> cubes = {
        {256, 0, 0, 256, 250, 3}, {0, 0, 0, 1, 90, 1}, {1, 0, 0, 1, 130, 2}, {0, 512, 0, 32, 255, 1},
        {32, 512, 0, 32, 255, 2}};
    write_chunk(dir.path(), 0, chunk_gz(fx::chunk_with_cubes(cubes)));
    MasterCluster c(dir.path(), 4096);

    auto big = c.subtree(0, 0, 0, 1025);
    ASSERT_TRUE(big.ok());
    EXPECT_FALSE(big->has_value());

    auto root = c.subtree(5, 5, 5, 1024);
    ASSERT_TRUE(root.ok() && root->has_value());
    auto chunk0 = c.chunk(0);
    ASSERT_TRUE(chunk0.ok());
    EXPECT_TRUE(**root == **chunk0);

    // The descent ends early at a leaf: x = 300 falls in the upper half of the edge-512 node,
    // which is the solid edge-256 cube, so asking for size 1 returns that larger leaf.
    auto leaf256 = c.subtree(300, 10, 20, 1);
    ASSERT_TRUE(leaf256.ok() && leaf256->has_value());
    EXPECT_TRUE((*leaf256)->is_leaf());
    EXPECT_EQ((*leaf256)->density(), 250);
    EXPECT_EQ((*leaf256)->node_type(), 3);

    // Two neighbouring voxels differ only in the last step of the descent, so swapped or skipped
    // low bits would show up here.
    auto v0 = c.subtree(0, 0, 0, 1);
    auto v1 = c.subtree(1, 0, 0, 1);
    ASSERT_TRUE(v0.ok() && v0->has_value() && v1.ok() && v1->has_value());
    EXPECT_EQ((*v0)->density(), 90);
    EXPECT_EQ((*v1)->density(), 130);

    // Size 100: the edge-64 node at (0, 512, 0), whose children are the two cubes' halves.
    auto n64 = c.subtree(10, 530, 10, 100);
    // A size that is no power of two ends at the next smaller edge: halving runs 1024, 512, 256,
    // 128, 64 and stops because 64 is not above 100. At the first step y = 530 is at least 512,
    // which selects the upper y half.
    ASSERT_TRUE(n64.ok() && n64->has_value());
    EXPECT_FALSE((*n64)->is_leaf());
    EXPECT_EQ((*n64)->node_type(), 3);
    EXPECT_EQ((*n64)->child(0).node_type(), 1);
    EXPECT_EQ((*n64)->child(1).node_type(), 2);
    // One level further down, x = 40 is at least 32 and picks child 1, the cube of type 2.
    auto n32 = c.subtree(40, 520, 10, 32);
    ASSERT_TRUE(n32.ok() && n32->has_value());
    EXPECT_TRUE((*n32)->is_leaf());
    EXPECT_EQ((*n32)->node_type(), 2);

    // Bits above 11 are not looked at: x = 5000 is x = 904.
    for (std::uint32_t size : {1u, 32u, 256u}) {
        // 5000 is 4096 + 904, so the two coordinates differ in bit 12 alone.
        auto a = c.subtree(5000, 3, 7, size);
        auto b = c.subtree(904, 3, 7, size);
        ASSERT_TRUE(a.ok() && b.ok() && a->has_value() && b->has_value());
        EXPECT_TRUE(**a == **b);
    }
}

TEST(MasterClusterTest, InPlaceLookupAgreesWithTheCopy) {
    fx::ScratchDir dir("master");
    fx::MasterTerrainPlan plan;
    plan.min_leaf_edge = 4;
    plan.chunks = {0, 1, 36};
    fx::write_master_terrain(dir.path(), plan);
    MasterCluster c(dir.path(), 4096);
    ASSERT_TRUE(c.load_all_present().ok());

    std::mt19937 rng(7);
    // Coordinates reach twice the world's edge, so the ignored high bits are exercised, and sizes
    // above 1024 make some lookups return nothing. Both lookups must agree in those cases as well.
    std::uniform_int_distribution<std::uint32_t> coord(0, 8191), size(0, 1100);
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t x = coord(rng), y = coord(rng) % 1200, z = coord(rng), s = i % 3 == 0 ? 1u << (i % 11) : size(rng);
        auto copy = c.subtree(x, y, z, s);
        auto view = c.locate(x, y, z, s);
        ASSERT_TRUE(copy.ok() && view.ok());
        ASSERT_EQ(copy->has_value(), view->has_value());
        // The check above has shown that both have a value or neither has, so past this point the
        // view can be read without a check of its own.
        if (!copy->has_value()) continue;
        const MasterNode& a = **copy;
        ASSERT_EQ(a.density(), (*view)->density());
        ASSERT_EQ(a.node_type(), (*view)->node_type());
        ASSERT_EQ(a.is_leaf(), (*view)->is_leaf());
        if (s >= 32) {
            ASSERT_TRUE(a == (*view)->copy());
        }
    }
    // The lookup sees the landscape: voxels below the surface are dense, above it air.
    for (std::int32_t x : {3, 700, 1500}) {
        for (std::int32_t z : {9, 333, 1000}) {
            const double h = fx::terrain_surface(plan, x, z);
            // The margins of 40 below and 10 above keep both samples clear of the surface itself.
            // The height has to be at least 40, or the unsigned subtraction would wrap round to a
            // huge y.
            auto deep = c.locate(x, static_cast<std::uint32_t>(h) - 40, z, 1);
            auto sky = c.locate(x, static_cast<std::uint32_t>(h) + 10, z, 1);
            ASSERT_TRUE(deep.ok() && sky.ok());
            EXPECT_EQ((*deep)->density(), 255);
            EXPECT_EQ((*sky)->node_type(), 0);
        }
    }
}

TEST(MasterClusterTest, ConcurrentFirstUseLoadsOneTree) {
    fx::ScratchDir dir("master");
    fx::MasterTerrainPlan plan;
    plan.min_leaf_edge = 8;
    plan.chunks = {0};
    fx::write_master_terrain(dir.path(), plan);
    MasterCluster c(dir.path(), 4096);
    // Sized before the threads start: each thread writes only its own slot, so no lock is needed,
    // and the slots are read only after every join.
    std::vector<const MasterNode*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto r = c.chunk(0);
            if (r.ok()) seen[t] = *r;
        });
    }
    for (auto& t : threads) t.join();
    for (const MasterNode* p : seen) EXPECT_EQ(p, seen[0]);
    // Eight null pointers would also pass the comparison above, so this check is what proves that
    // a tree was loaded.
    ASSERT_NE(seen[0], nullptr);
    EXPECT_GT(c.memory_bytes(), 0u);
}

TEST(MasterClusterTest, LoadAllReportsAFailureAmongManyChunks) {
    fx::ScratchDir dir("master");
    fx::MasterTerrainPlan plan;
    plan.min_leaf_edge = 16;
    fx::write_master_terrain(dir.path(), plan);
    fx::write_file(dir.path() / "Terrain40.dat", "garbage");
    for (int threads : {1, 8}) {
        // A new cluster for each thread count, since a cluster remembers its failures: a second
        // load on the same one would report Malformed instead of Gunzip.
        MasterCluster c(dir.path(), 4096);
        auto r = parallel::with_threads(threads, [&] { return c.load_all_present(); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, MasterError::Kind::Gunzip);
        // The error must name the damaged file, whichever thread meets it and however many good
        // chunks load beside it.
        EXPECT_EQ(r.error().path, dir.path() / "Terrain40.dat");
    }
}

}  // namespace
}  // namespace stationeers
