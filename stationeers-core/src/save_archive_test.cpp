/*
 * Checks read_member end to end against archives built in a scratch directory, then checks the
 * fixtures that build such data. Each read test writes one or more saves, reads a member back
 * through the public call or its capped variant, and compares either the bytes or the error's
 * kind, fields and message. Well-formed saves come from write_zip, while damaged or lying ones
 * come from raw entries whose CRC, method, size or payload is altered before write_raw_zip. The
 * fixture tests run the generated documents through the XML reader in parse_all, which counts
 * things and atmospheres, so a broken builder shows up here rather than in the tests that depend
 * on it.
 */
#include "save_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "fixtures.h"
#include "text.h"
#include "xml.h"

namespace stationeers {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using Kind = SaveArchiveError::Kind;
using fx::binary_blob;
using fx::dir_names;

// ---------------------------------------------------------------------------------------
// read_member

TEST(SaveArchiveRead, ReturnsWholeDecompressedContent) {
    // One archive holds a stored, a deflated, an empty and a nested member, so each read must also
    // pick the right entry among its neighbours. The empty member matters because a success with
    // no bytes must stay distinct from a missing member.
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    const std::string big = fx::make_realistic_world_xml(300000);
    fx::write_zip(save, {
                            fx::ZipEntry("stored.bin", binary_blob(100000), fx::ZipMethod::Store),
                            fx::ZipEntry("world.xml", big, fx::ZipMethod::Deflate, 6),
                            fx::ZipEntry("empty", ""),
                            fx::ZipEntry("dir/nested.txt", "nested"),
                        });
    struct Case {
        std::string member;
        std::string expected;
    } cases[] = {{"stored.bin", binary_blob(100000)}, {"world.xml", big}, {"empty", ""}, {"dir/nested.txt", "nested"}};
    for (const auto& c : cases) {
        auto r = read_member(save, c.member);
        // The text after << is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(r.ok()) << c.member << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.member;
    }
}

// Each name is a near miss of a member that exists: other case, a leading ./, a trailing space,
// the bare file name, a doubled slash, a backslash, and an embedded NUL. Any normalising of names
// in the reader would turn one of them into a hit.
TEST(SaveArchiveRead, NamesAreComparedExactly) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, {fx::ZipEntry("world.xml", "x"), fx::ZipEntry("dir/a.txt", "a")});
    // The explicit length 14 (9 for world.xml, 1 for the NUL, 4 for junk) keeps the bytes after
    // the NUL. A reader that passed the name on as a C string would compare just world.xml and
    // find it.
    for (const std::string& name : std::vector<std::string>{"World.xml", "./world.xml", "world.xml ", "a.txt", "dir//a.txt", "dir\\a.txt",
                                   std::string("world.xml\0junk", 14)}) {
        auto r = read_member(save, name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind, Kind::MissingMember) << name;
        // The error must carry the name as it was asked for, including the bytes after the NUL.
        EXPECT_EQ(r.error().member, name);
    }
}

// Builds one file per way of failing, then runs them through a table. The kind separates a file
// that cannot be opened, one that is no archive, a member that is absent or cannot be opened, and
// a member whose content fails while being read.
TEST(SaveArchiveRead, FailuresAndTheirMessages) {
    fx::ScratchDir dir;
    const fs::path d = dir.path();
    const std::string shown_dir = path_display(d);

    fx::write_zip(d / "ok.save", {fx::ZipEntry("world.xml", "x")});
    fx::write_file(d / "text.save", "this is not a zip archive at all, just some text");
    fx::write_file(d / "empty.save", "");
    // A directory can be opened for reading on POSIX, so the expected failure is NotZip, from the
    // archive reader, and not Open.
    fs::create_directory(d / "folder.save");
    // Encrypted and unsupported-method members exist but cannot be opened.
    fx::write_zip(d / "encrypted.save", {fx::ZipEntry("world.xml", "secret", fx::ZipMethod::Deflate, 6, "pw")});
    auto odd = fx::raw_stored("world.xml", "data");
    odd.method = 98;  // PPMd, which the reader does not decode
    fx::write_raw_zip(d / "method.save", {odd});
    auto bad_crc = fx::raw_stored("world.xml", "data");
    // Flipping one bit of the recorded CRC leaves the headers and data intact, so the member is
    // found and the failure comes from checking its content: Read, not MissingMember.
    bad_crc.crc32 ^= 1;
    fx::write_raw_zip(d / "crc.save", {bad_crc});

    // Where exact is false, the message ends in the zip reader's own wording, so the table fixes
    // just the part before it.
    struct Case {
        const char* file;
        std::string member;
        Kind kind;
        std::string message_start;  // the whole message when `exact`
        bool exact;
    } cases[] = {
        {"missing.save", "world.xml", Kind::Open,
         "could not open save archive " + shown_dir + "/missing.save: No such file or directory (os error 2)", true},
        {"text.save", "world.xml", Kind::NotZip, "save archive " + shown_dir + "/text.save is not a valid zip: ", false},
        {"empty.save", "world.xml", Kind::NotZip, "save archive " + shown_dir + "/empty.save is not a valid zip: ",
         false},
        {"folder.save", "world.xml", Kind::NotZip, "save archive " + shown_dir + "/folder.save is not a valid zip: ",
         false},
        {"ok.save", "terrain.dat", Kind::MissingMember,
         "save archive " + shown_dir + "/ok.save does not contain terrain.dat", true},
        {"encrypted.save", "world.xml", Kind::MissingMember,
         "save archive " + shown_dir + "/encrypted.save does not contain world.xml", true},
        {"method.save", "world.xml", Kind::MissingMember,
         "save archive " + shown_dir + "/method.save does not contain world.xml", true},
        {"crc.save", "world.xml", Kind::Read, "could not read world.xml from " + shown_dir + "/crc.save: ", false},
    };
    for (const auto& c : cases) {
        auto r = read_member(d / c.file, c.member);
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error().kind, c.kind) << c.file << ": " << r.error().message();
        // The error keeps the path itself, not its display form; the display form belongs to
        // message().
        EXPECT_EQ(r.error().path, d / c.file);
        const std::string msg = r.error().message();
        if (c.exact) {
            EXPECT_EQ(msg, c.message_start) << c.file;
        } else {
            // The prefix check alone would pass if the reader's text were empty, so the length
            // check after it demands at least one more character.
            EXPECT_EQ(msg.substr(0, c.message_start.size()), c.message_start) << c.file;
            EXPECT_GT(msg.size(), c.message_start.size()) << c.file << ": the reader's text is missing";
        }
    }
    // Reading writes nothing beside the saves.
    EXPECT_EQ(dir_names(d), (std::vector<std::string>{"crc.save", "empty.save", "encrypted.save", "folder.save",
                                                      "method.save", "ok.save", "text.save"}));
}

TEST(SaveArchiveRead, DeflatedMembersAreCheckedWholeAcrossSlices) {
    fx::ScratchDir dir;
    const fs::path& d = dir.path();
    // More than two slices of varied text, so the per-slice checksums must be joined.
    std::string big;
    big.reserve(20u << 20);
    // The unsigned product wraps at 32 bits, and the multiplier is odd, so different values of i
    // give different ids: 1 gives 2654435761 and 2 gives 1013904226. The loop stops after the
    // first line that reaches 20 MiB, so the text ends slightly past it.
    for (std::uint32_t i = 0; big.size() < (20u << 20); ++i)
        big += "<Thing><Id>" + std::to_string(i * 2654435761u) + "</Id></Thing>\n";
    fx::write_raw_zip(d / "good.save", {fx::raw_deflated("world.xml", big)});
    auto good = read_member(d / "good.save", "world.xml");
    ASSERT_TRUE(good.ok()) << good.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 20 MiB.
    EXPECT_TRUE(*good == big);

    auto bad_crc = fx::raw_deflated("world.xml", big);
    // Here the top bit of the CRC is wrong, while every inflated byte is right; only the final
    // comparison over the whole member can notice.
    bad_crc.crc32 ^= 0x80000000u;
    fx::write_raw_zip(d / "crc.save", {bad_crc});
    auto cut = fx::raw_deflated("world.xml", big);
    // With half the compressed bytes gone, the deflate stream stops before its end, and the text
    // inflated up to there must not be returned as a result.
    cut.payload.resize(cut.payload.size() / 2);
    fx::write_raw_zip(d / "cut.save", {cut});
    auto garbled = fx::raw_deflated("world.xml", big);
    // Bytes 100 to 199 of the compressed stream are overwritten. Whether inflating stops on an
    // invalid code or yields wrong text that fails the CRC, the kind must be Read. The index is
    // within range, because deflate shrinks at most about 1032 to 1 and 20 MiB therefore leaves
    // over 20,000 bytes.
    for (std::size_t i = 100; i < 200; ++i) garbled.payload[i] = static_cast<char>(0xFF);
    fx::write_raw_zip(d / "garbled.save", {garbled});
    for (const char* file : {"crc.save", "cut.save", "garbled.save"}) {
        auto r = read_member(d / file, "world.xml");
        ASSERT_FALSE(r.ok()) << file;
        EXPECT_EQ(r.error().kind, Kind::Read) << file << ": " << r.error().message();
        EXPECT_TRUE(r.error().message().starts_with("could not read world.xml from ")) << r.error().message();
    }
}

TEST(SaveArchiveRead, PathWithNulFailsAsOpen) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "ok.save";
    fx::write_zip(save, {fx::ZipEntry("world.xml", "x")});
    // The part before the NUL names a save that exists and holds the member. A path cut at the NUL
    // by a C call would thus read successfully, which is what this test rules out.
    const fs::path with_nul(save.native() + std::string("\0junk", 5));
    auto r = read_member(with_nul, "world.xml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Open);
    // The detail is the text of an invalid argument error, the same as for an I/O error of that
    // code.
    EXPECT_EQ(r.error().detail, io_error_text(std::make_error_code(std::errc::invalid_argument)));
}

TEST(SaveArchiveRead, DeclaredSizeIsNotTrustedAsAnAllocation) {
    fx::ScratchDir dir;
    const std::string content = "<WorldData>small</WorldData>";
    // Declared sizes near 4 GiB on tiny entries: the read must neither abort nor allocate
    // the claim. The stored entry fails the reader's size check; the deflated one ends
    // where its data ends and passes the CRC check.
    auto stored = fx::raw_stored("world.xml", content);
    // This claim is 16 bytes below 4 GiB, far above the 1 GiB bound. The value 0xFFFFFFFF would
    // mean something else: it is the ZIP marker for a size kept in a ZIP64 field.
    stored.uncompressed_size = 0xFFFFFFF0u;
    fx::write_raw_zip(dir.path() / "stored.save", {stored});
    auto s = read_member(dir.path() / "stored.save", "world.xml");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, Kind::Read) << s.error().message();

    auto deflated = fx::raw_deflated("world.xml", content);
    deflated.uncompressed_size = 0xFFFFFFF0u;
    fx::write_raw_zip(dir.path() / "deflated.save", {deflated});
    auto d = read_member(dir.path() / "deflated.save", "world.xml");
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, content);
    // The content is 28 bytes, so a capacity under 1 MiB shows that the buffer followed the data
    // and not the claim.
    EXPECT_LT(d->capacity(), std::size_t{1} << 20);

    // A declared size below the real one is only a starting capacity: the whole content
    // is returned, not the first declared bytes.
    const std::string blob = binary_blob(200000);
    // The claims cover no size at all, one far too small, and one a single byte short of the
    // 200000 bytes really there.
    for (std::uint32_t claim : {0u, 10u, 199999u}) {
        auto small_claim = fx::raw_deflated("world.xml", blob);
        small_claim.uncompressed_size = claim;
        const fs::path save = dir.path() / "small.save";
        fx::write_raw_zip(save, {small_claim});
        auto r = read_member(save, "world.xml");
        ASSERT_TRUE(r.ok()) << claim << ": " << r.error().message();
        EXPECT_EQ(*r, blob) << claim;
        // Held in room of its own size, not in a buffer doubled past it.
        EXPECT_LT(r->capacity(), blob.size() + 64) << claim;
    }
}

// The two reads use the same archive with bounds one byte apart, which pins the bound as
// inclusive: 4194304 bytes fail under 4194303 and pass under 4194304.
TEST(SaveArchiveRead, DecompressionStopsPastTheBound) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "bomb.save";
    const std::string zeros(4u << 20, '\0');  // deflates to a few KiB
    fx::write_zip(save, {fx::ZipEntry("world.xml", zeros, fx::ZipMethod::Deflate, 9)});

    auto over = detail::read_member_capped(save, "world.xml", (4u << 20) - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, Kind::Read);
    EXPECT_EQ(over.error().message(),
              "could not read world.xml from " + path_display(save) + ": member is larger than 4194303 bytes");

    auto exact = detail::read_member_capped(save, "world.xml", 4u << 20);
    ASSERT_TRUE(exact.ok()) << exact.error().message();
    EXPECT_EQ(exact->size(), zeros.size());
}

TEST(SaveArchiveMessage, TemplatesAndPathDisplay) {
    // The byte 0xFF is never valid in UTF-8, so the message must show the replacement character
    // U+FFFD, encoded as EF BF BD, in its place. Both hex escapes end at the letter o, which is
    // not a hex digit.
    const fs::path p("dir/W\xfforld.save");
    const std::string shown = "dir/W\xEF\xBF\xBDorld.save";
    EXPECT_EQ(SaveArchiveError::open(p, "boom").message(), "could not open save archive " + shown + ": boom");
    EXPECT_EQ(SaveArchiveError::not_zip(p, "bad").message(), "save archive " + shown + " is not a valid zip: bad");
    EXPECT_EQ(SaveArchiveError::missing_member(p, "world.xml").message(),
              "save archive " + shown + " does not contain world.xml");
    EXPECT_EQ(SaveArchiveError::read(p, "terrain.dat", "eof").message(),
              "could not read terrain.dat from " + shown + ": eof");
    EXPECT_EQ(SaveArchiveError::write(p, "full").message(), "could not write " + shown + ": full");
}

// ---------------------------------------------------------------------------------------
// The shared fixtures: the documents they build must be well-formed, or every reader
// test built on them would test the wrong thing.

std::string parse_all(std::string_view doc, std::size_t& things, std::size_t& atmospheres) {
    xml::Reader reader(doc);
    xml::Event ev;
    // The counts are reset here, so they describe this document alone and the caller need not
    // clear them. An empty return means the reader reached the end; otherwise its error text comes
    // back and the counts cover just the part before the error.
    things = atmospheres = 0;
    while (reader.next(ev)) {
        if (ev.kind == xml::Kind::Eof) return {};
        if (ev.kind == xml::Kind::Start && ev.name == "ThingSaveData") ++things;
        if (ev.kind == xml::Kind::Start && ev.name == "AtmosphereSaveData") ++atmospheres;
    }
    return reader.error();
}

TEST(Fixtures, WorldXmlBuilderDocumentIsWellFormed) {
    fx::WorldXmlBuilder b;
    // The ampersand here and the less-than signs in the calls below must come out escaped, or
    // parsing would fail.
    b.difficulty("Normal").world_setting("Europa").start_condition("Default").start_location("A & B").world_seed(-5);
    b.structure(1, "StructureWallIron", 1, 2, 3).verbose();
    b.human(2, "Brady <3", 0.5, 2.25, 33);
    b.battery(3, "ItemBatteryCell", 199173.609).parent(2, 1).child("Extra", "x<y").raw("      <Raw />\n");
    b.chip(4);
    b.raw_in_things("    <!-- between things -->\n");
    b.atmosphere(801, -1, 1, 33, 135.1, 0, 379267.7, 3187.5);
    b.raw_after_things("  <Tail />\n");
    const std::string doc = b.build();
    std::size_t things = 0, atmospheres = 0;
    EXPECT_EQ(parse_all(doc, things, atmospheres), "");
    // The structure, the human, the battery and the chip make four; the raw fragments add none.
    EXPECT_EQ(things, 4u);
    EXPECT_EQ(atmospheres, 1u);
    EXPECT_NE(doc.find("<ThingSaveData xsi:type=\"HumanSaveData\">"), std::string::npos);
    EXPECT_NE(doc.find("<CustomName>Brady &lt;3</CustomName>"), std::string::npos);
    EXPECT_NE(doc.find("<StartLocation Id=\"A &amp; B\" />"), std::string::npos);
    EXPECT_NE(doc.find("<WorldSeed>-5</WorldSeed>"), std::string::npos);
    EXPECT_NE(doc.find("<PowerStored>199173.609</PowerStored>"), std::string::npos);
    // Settings and seed come before the things, as in the game's documents.
    EXPECT_LT(doc.find("<WorldSeed>"), doc.find("<AllThings>"));

    // One variable can serve as both counters because this check uses just the returned text.
    std::size_t unused = 0;
    EXPECT_EQ(parse_all(fx::WorldMetaXmlBuilder::typical().build(), unused, unused), "");
}

TEST(Fixtures, RealisticWorldXmlHasTheSizeAndMix) {
    const std::size_t target = 2u << 20;
    const std::string doc = fx::make_realistic_world_xml(target);
    // For a target of 2097152 bytes, the accepted sizes run from 2076180 to 2101248: up to one
    // percent short, or 4096 bytes over.
    EXPECT_GE(doc.size(), target * 99 / 100);
    EXPECT_LE(doc.size(), target + 4096);
    std::size_t things = 0, atmospheres = 0;
    ASSERT_EQ(parse_all(doc, things, atmospheres), "");
    EXPECT_GT(things, 1000u);
    EXPECT_GT(atmospheres, 100u);
    for (const char* type : {"HumanSaveData", "ProgrammableChipSaveData", "BatteryCellSaveData", "StructureSaveData",
                             "CableSaveSaveData", "DynamicThingSaveData"})
        EXPECT_NE(doc.find(std::string("xsi:type=\"") + type + "\""), std::string::npos) << type;
    EXPECT_EQ(doc, fx::make_realistic_world_xml(target));  // deterministic
}


TEST(Fixtures, ScaledRealWorldXmlRepeatsThingsWithUniqueIds) {
    const fs::path real = fs::path(VELMORA_REALDATA) / "saves" / "europa" / "world.xml";
    std::error_code ec;
    // The real save is optional data, so its absence skips the test and does not fail it.
    if (!fs::exists(real, ec)) GTEST_SKIP() << "no real data at " << real;
    const std::string world = fx::read_file(real);
    const std::string scaled = fx::scale_world_xml(world, 3 * world.size());
    EXPECT_GE(scaled.size(), 3 * world.size());
    std::size_t things = 0, atmospheres = 0, real_things = 0;
    ASSERT_EQ(parse_all(scaled, things, atmospheres), "");
    ASSERT_EQ(parse_all(world, real_things, atmospheres), "");
    // Must come before the remainder below, which would otherwise divide by zero for a document
    // without things.
    ASSERT_GT(real_things, 0u);
    // Things are copied as a whole set, so their number is a multiple of the original's, and
    // tripling the size takes at least three sets.
    EXPECT_EQ(things % real_things, 0u);
    EXPECT_GE(things / real_things, 3u);
    // The original comes first, then the copies; what follows the things is kept once.
    const std::size_t end_of_things = world.find("  </AllThings>");
    EXPECT_EQ(scaled.compare(0, end_of_things, world, 0, end_of_things), 0);
    EXPECT_TRUE(scaled.ends_with(world.substr(end_of_things)));
    std::unordered_set<std::string> ids;
    std::size_t listed = 0;
    for (std::size_t at = scaled.find("<ReferenceId>"); at != std::string::npos;
         at = scaled.find("<ReferenceId>", at + 1)) {
        // The tag is 13 characters long, so b is the first character of the id, which runs to the
        // next opening bracket.
        const std::size_t b = at + 13;
        ids.insert(scaled.substr(b, scaled.find('<', b) - b));
        ++listed;
    }
    // The set drops duplicates, so equal numbers mean that no id occurs twice.
    EXPECT_EQ(ids.size(), listed);
}

}  // namespace
}  // namespace stationeers
