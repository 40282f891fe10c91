/*
 * Exercises the world summary both from literal XML and through zip files written to a scratch
 * directory. The early tests feed small documents to the parser and pin its text rules and the
 * exact JSON. The later ones build whole, damaged and wrongly sized archives and check which value
 * or error kind comes back, and the last reads a world_meta.xml from the test data.
 */
#include "world_meta.h"

#include <gtest/gtest.h>

#include "realdata.h"

using namespace stationeers;

namespace {

// Wraps body in a root with Id w1 and parses it. A parse error is recorded as a non-fatal failure
// and a default WorldMeta returned, because ASSERT macros cannot be used in a function returning a
// value.
WorldMeta meta(const std::string& body) {
    auto r = WorldMeta::from_bytes("<WorldMetaData Id=\"w1\">" + body + "</WorldMetaData>");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : WorldMeta{};
}

}  // namespace

TEST(WorldMeta, FieldsAndTheirJson) {
    auto m = meta(
        "<Game>Assembly-CSharp</Game><GameVersion>0.2.5370.24111</GameVersion><DateTime>133794627166458378</DateTime>"
        "<DaysPast>20</DaysPast><WorldName>Europa</WorldName><WorldFileName>Europa \"V\"</WorldFileName>"
        "<WorkShopFileHandle>0x1</WorkShopFileHandle><NumberOfRooms>3</NumberOfRooms><NumberOfPipeNetworks>11</NumberOfPipeNetworks>"
        "<NumberOfCableNetworks>8</NumberOfCableNetworks><NumberOfThings>949</NumberOfThings><NumberOfAtmospheres>-182</NumberOfAtmospheres>");
    // The whole string is compared, so key order counts too. The tick count is above 2 to the 53rd
    // and would lose digits in a double, and the quotes in the file name must come out escaped.
    EXPECT_EQ(m.to_json(),
              R"({"id":"w1","game":"Assembly-CSharp","game_version":"0.2.5370.24111","date_time_ticks":133794627166458378,)"
              R"("days_past":20,"world_name":"Europa","world_file_name":"Europa \"V\"","workshop_file_handle":"0x1",)"
              R"("number_of_rooms":3,"number_of_pipe_networks":11,"number_of_cable_networks":8,"number_of_things":949,)"
              R"("number_of_atmospheres":-182})");
    EXPECT_EQ(WorldMeta{}.to_json(),
              R"({"id":"","game":"","game_version":"","date_time_ticks":0,"days_past":0,"world_name":"","world_file_name":"",)"
              R"("workshop_file_handle":"","number_of_rooms":0,"number_of_pipe_networks":0,"number_of_cable_networks":0,)"
              R"("number_of_things":0,"number_of_atmospheres":0})");
}

TEST(WorldMeta, TextRules) {
    // Depth is ignored: the nested DaysPast replaces 12, and x is no number, so the result is 0.
    EXPECT_EQ(meta("<DaysPast>12</DaysPast><X><DaysPast>x</DaysPast></X>").days_past, 0);
    EXPECT_EQ(meta("<DaysPast> +7 </DaysPast>").days_past, 7);
    EXPECT_EQ(meta("<DaysPast>7.0</DaysPast>").days_past, 0);
    // One past the largest 32-bit value gives 0, not a clamped or wrapped number.
    EXPECT_EQ(meta("<DaysPast>2147483648</DaysPast>").days_past, 0);
    EXPECT_EQ(meta("<DateTime>-9223372036854775808</DateTime>").date_time_ticks, INT64_MIN);
    // B belongs to Sub, and the end tag of Sub clears the current field, so C is dropped too.
    EXPECT_EQ(meta("<Game>A<Sub>B</Sub>C</Game>").game, "A");
    // The comment splits the text into two runs without ending Game, so the second run overwrites
    // the first.
    EXPECT_EQ(meta("<Game>A<!-- c -->B</Game>").game, "B");
    EXPECT_EQ(meta("<Game>A</Game><Game/>").game, "A");
    // CDATA arrives as its own event kind, which the parser ignores.
    EXPECT_EQ(meta("<Game>A</Game><Game><![CDATA[B]]></Game>").game, "A");
    // This entity is not among the five named ones the decoder knows, so the entire value is
    // emptied.
    EXPECT_EQ(meta("<Game>x&nbsp;y</Game>").game, "");
    EXPECT_EQ(meta("<Game>x&lt;y&#33;</Game>").game, "x<y!");
    EXPECT_EQ(meta("<A><B><Game>deep</Game></B></A>").game, "deep");
    WorldMeta only_id;
    only_id.id = "w1";
    EXPECT_EQ(meta("").to_json(), only_id.to_json());
}

TEST(WorldMeta, IdAttribute) {
    auto raw = WorldMeta::from_bytes("<WorldMetaData Id=\"a&amp;b\"/>");
    ASSERT_TRUE(raw.ok());
    // Unlike element text, the Id keeps its entities as written.
    EXPECT_EQ(raw->id, "a&amp;b");
    auto lossy = WorldMeta::from_bytes("<WorldMetaData Id=\"a\xFF\"></WorldMetaData>");
    ASSERT_TRUE(lossy.ok());
    EXPECT_EQ(lossy->id, "a\xEF\xBF\xBD");
    // Only the exact name counts: a prefixed element is another element.
    auto prefixed = WorldMeta::from_bytes("<x:WorldMetaData Id=\"z\"><x:Game>g</x:Game></x:WorldMetaData>");
    ASSERT_TRUE(prefixed.ok());
    EXPECT_EQ(prefixed->id, "");
    EXPECT_EQ(prefixed->game, "");

    auto dup = WorldMeta::from_bytes("<WorldMetaData Id=\"1\" Id=\"2\"/>");
    ASSERT_FALSE(dup.ok());
    // The reader accepts the tag itself; the repeated key is caught while its attributes are read,
    // hence Attr and not Xml.
    EXPECT_EQ(dup.error().kind, WorldMetaError::Kind::Attr);
    EXPECT_TRUE(dup.error().message().starts_with("malformed world_meta.xml attribute: "));
    // Game is still open when the root's end tag arrives, which the reader reports as a mismatch.
    auto bad = WorldMeta::from_bytes("<WorldMetaData><Game></WorldMetaData>");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with("malformed world_meta.xml: "));
}

#include <fstream>
#include <sstream>

#include "fixtures.h"

namespace fx = velmora::fixtures;

TEST(WorldMeta, FromSaveArchiveAndItsErrors) {
    fx::ScratchDir dir;
    const auto save = dir.path() / "World.save";
    fx::write_save(save, "<WorldData/>", "<WorldMetaData Id=\"abc\"><WorldName>Mars</WorldName></WorldMetaData>");
    auto ok = WorldMeta::from_save_archive(save);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->id, "abc");
    EXPECT_EQ(ok->world_name, "Mars");

    const auto missing = dir.path() / "none.save";
    auto open = WorldMeta::from_save_archive(missing);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().kind, WorldMetaError::Kind::Open);
    // Only the prefix is compared, since the rest is the system's own error text.
    EXPECT_TRUE(open.error().message().starts_with("could not open save archive " + missing.string() + ": "))
        << open.error().message();

    const auto no_meta = dir.path() / "nometa.save";
    fx::write_zip(no_meta, {fx::ZipEntry("world.xml", "<WorldData/>")});
    auto mm = WorldMeta::from_save_archive(no_meta);
    ASSERT_FALSE(mm.ok());
    EXPECT_EQ(mm.error().message(), "save archive does not contain world_meta.xml");

    const auto not_zip = dir.path() / "text.save";
    fx::write_file(not_zip, "this is not an archive");
    // The file opens normally and fails only as a zip, so the kind is Io and not Open.
    auto nz = WorldMeta::from_save_archive(not_zip);
    ASSERT_FALSE(nz.ok());
    EXPECT_EQ(nz.error().kind, WorldMetaError::Kind::Io);
    EXPECT_TRUE(nz.error().message().starts_with("could not read world_meta.xml: ")) << nz.error().message();

    const auto bad_xml = dir.path() / "bad.save";
    fx::write_save(bad_xml, "<WorldData/>", "<WorldMetaData><Game></WorldMetaData>");
    auto bx = WorldMeta::from_save_archive(bad_xml);
    ASSERT_FALSE(bx.ok());
    EXPECT_EQ(bx.error().kind, WorldMetaError::Kind::Xml);

    // A corrupt deflate stream fails while reading the member.
    const auto corrupt = dir.path() / "corrupt.save";
    auto entry = fx::raw_deflated("world_meta.xml", std::string(5000, 'x'));
    entry.payload[entry.payload.size() / 2] ^= 0x5A;
    entry.payload.resize(entry.payload.size() - 2);
    fx::write_raw_zip(corrupt, {entry});
    auto cr = WorldMeta::from_save_archive(corrupt);
    ASSERT_FALSE(cr.ok());
    EXPECT_EQ(cr.error().kind, WorldMetaError::Kind::Io) << cr.error().message();

    // A member larger than it declares is read whole all the same, never cut to its claim.
    const std::string long_name(70000, 'n');
    const std::string doc = "<WorldMetaData><WorldName>" + long_name + "</WorldName></WorldMetaData>";
    for (std::uint32_t claim : {0u, 10u}) {
        auto lying = fx::raw_deflated("world_meta.xml", doc);
        // Only the declared size is changed; the payload stays whole, so the first pass runs out
        // of room and a second one must follow.
        lying.uncompressed_size = claim;
        const auto p = dir.path() / ("lying" + std::to_string(claim) + ".save");
        fx::write_raw_zip(p, {lying});
        auto r = WorldMeta::from_save_archive(p);
        ASSERT_TRUE(r.ok()) << claim << ": " << r.error().message();
        EXPECT_EQ(r->world_name, long_name) << claim;
    }
}

// A member that inflates past the bound is refused at the bound, whether its declared
// size tells the truth or not.
TEST(WorldMeta, DecompressionStopsPastTheBound) {
    fx::ScratchDir dir;
    // The 4 MiB of blanks deflate to very little, and the parser trims them away, so the name is
    // still Mars.
    const std::string doc = "<WorldMetaData><WorldName>Mars</WorldName>" + std::string(4u << 20, ' ') + "</WorldMetaData>";
    for (const bool honest : {true, false}) {
        SCOPED_TRACE(honest ? "declared size as it is" : "declared size 0");
        auto entry = fx::raw_deflated("world_meta.xml", doc);
        if (!honest) entry.uncompressed_size = 0;
        const auto save = dir.path() / (honest ? "honest.save" : "lying.save");
        fx::write_raw_zip(save, {entry});

        // One byte under the real size must fail, while the limit equal to the size further down
        // must pass: the bound is inclusive.
        auto over = detail::world_meta_capped(save, doc.size() - 1);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().kind, WorldMetaError::Kind::Io);
        EXPECT_EQ(over.error().message(), "could not read world_meta.xml: member is larger than " +
                                              std::to_string(doc.size() - 1) + " bytes");

        auto exact = detail::world_meta_capped(save, doc.size());
        ASSERT_TRUE(exact.ok()) << exact.error().message();
        EXPECT_EQ(exact->world_name, "Mars");
    }
}

TEST(WorldMeta, RealSaveSummary) {
    // Here meta is the path of the data file and hides the helper of the same name.
    VELMORA_REAL_DATA_OR_SKIP(meta, "saves/europa/world_meta.xml");
    std::ifstream in(meta, std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    auto m = WorldMeta::from_bytes(ss.str());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->world_name, "Europa");
    EXPECT_EQ(m->game_version, "0.2.5370.24111");
    EXPECT_EQ(m->date_time_ticks, 133794627166458378LL);
    EXPECT_EQ(m->number_of_things, 949);
    EXPECT_EQ(m->number_of_atmospheres, 182);
}
