#include "world_meta.h"

#include <gtest/gtest.h>

using namespace stationeers;

namespace {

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
    EXPECT_EQ(meta("<DaysPast>12</DaysPast><X><DaysPast>x</DaysPast></X>").days_past, 0);
    EXPECT_EQ(meta("<DaysPast> +7 </DaysPast>").days_past, 7);
    EXPECT_EQ(meta("<DaysPast>7.0</DaysPast>").days_past, 0);
    EXPECT_EQ(meta("<DaysPast>2147483648</DaysPast>").days_past, 0);
    EXPECT_EQ(meta("<DateTime>-9223372036854775808</DateTime>").date_time_ticks, INT64_MIN);
    EXPECT_EQ(meta("<Game>A<Sub>B</Sub>C</Game>").game, "A");
    EXPECT_EQ(meta("<Game>A<!-- c -->B</Game>").game, "B");
    EXPECT_EQ(meta("<Game>A</Game><Game/>").game, "A");
    EXPECT_EQ(meta("<Game>A</Game><Game><![CDATA[B]]></Game>").game, "A");
    EXPECT_EQ(meta("<Game>x&nbsp;y</Game>").game, "");
    EXPECT_EQ(meta("<Game>x&lt;y&#33;</Game>").game, "x<y!");
    EXPECT_EQ(meta("<A><B><Game>deep</Game></B></A>").game, "deep");
    EXPECT_EQ(meta("").to_json(), WorldMeta{.id = "w1"}.to_json());
}

TEST(WorldMeta, IdAttribute) {
    auto raw = WorldMeta::from_bytes("<WorldMetaData Id=\"a&amp;b\"/>");
    ASSERT_TRUE(raw.ok());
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
    EXPECT_EQ(dup.error().kind, WorldMetaError::Kind::Attr);
    EXPECT_TRUE(dup.error().message().starts_with("malformed world_meta.xml attribute: "));
    auto bad = WorldMeta::from_bytes("<WorldMetaData><Game></WorldMetaData>");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with("malformed world_meta.xml: "));
}
