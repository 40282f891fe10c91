// JSON forms of the records, the world-name rule and the argument readers, without any
// files.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "args.h"
#include "records.h"
#include "world_paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using stationeers::DiscoveryResult;
using stationeers::InstallOrigin;
using stationeers::Recipe;

// Writes one record into a fresh JsonOut, with overload resolution picking the write_json for its
// type. The text is returned even when a path failed, so a test that cares passes `error` and
// looks there.
template <class T>
std::string json_of(const T& record, std::optional<std::string>* error = nullptr) {
    JsonOut out;
    write_json(out, record);
    if (error) *error = out.error();
    return out.take();
}

// Compares the whole text, so key order and spacing count as well as the values.
TEST(AppRecords, DiscoveryResultGolden) {
    DiscoveryResult r;
    r.installs.push_back({"/h/Stationeers", "/h/Stationeers/rocketstation_Data/StreamingAssets",
                          InstallOrigin::CrossOverBottle});
    // The quotes in this root must come out escaped in both paths.
    r.installs.push_back({"/s/\"q\"", "/s/\"q\"/sa", InstallOrigin::WindowsSteam});
    // One save has an autosave folder and backups, the other neither: the second must give null
    // for the folder and an empty array for the backups, not leave the keys out.
    stationeers::SaveFolder with;
    with.name = "Mars";
    with.folder = "/saves/Mars";
    with.primary_save = "/saves/Mars/Mars.save";
    with.autosave_dir = fs::path("/saves/Mars/autosave");
    with.backups = {"/saves/Mars/Mars.save.backup-1", "/saves/Mars/Mars.save.backup-2"};
    stationeers::SaveFolder without;
    without.name = "Ünï";
    without.folder = "/saves/Ünï";
    without.primary_save = "/saves/Ünï/Ünï.save";
    r.saves = {with, without};

    std::optional<std::string> err;
    EXPECT_EQ(json_of(r, &err),
              R"({"installs":[{"root":"/h/Stationeers","streaming_assets":"/h/Stationeers/rocketstation_Data/StreamingAssets","origin":"CrossOverBottle"},)"
              R"({"root":"/s/\"q\"","streaming_assets":"/s/\"q\"/sa","origin":"WindowsSteam"}],)"
              R"("saves":[{"name":"Mars","folder":"/saves/Mars","primary_save":"/saves/Mars/Mars.save","autosave_dir":"/saves/Mars/autosave","backups":["/saves/Mars/Mars.save.backup-1","/saves/Mars/Mars.save.backup-2"]},)"
              R"({"name":"Ünï","folder":"/saves/Ünï","primary_save":"/saves/Ünï/Ünï.save","autosave_dir":null,"backups":[]}]})");
    EXPECT_FALSE(err);

    // A result with nothing found still has both arrays.
    EXPECT_EQ(json_of(DiscoveryResult{}), R"({"installs":[],"saves":[]})");
}

TEST(AppRecords, EveryOriginByName) {
    // The origin is the only thing that changes between rounds, so a mismatch points at its name.
    for (auto [origin, name] : {std::pair{InstallOrigin::CrossOverBottle, "CrossOverBottle"},
                                {InstallOrigin::NativeSteam, "NativeSteam"},
                                {InstallOrigin::SteamLibrary, "SteamLibrary"},
                                {InstallOrigin::WindowsSteam, "WindowsSteam"}}) {
        DiscoveryResult r;
        r.installs.push_back({"/r", "/r/sa", origin});
        EXPECT_EQ(json_of(r), std::string(R"({"installs":[{"root":"/r","streaming_assets":"/r/sa","origin":")") +
                                  name + R"("}],"saves":[]})");
    }
}

// Puts the bad path in a different place each round: an install's root, the optional autosave
// folder, then the list of backups. These are the three ways a path reaches JsonOut: directly,
// through optional_path and from a loop.
TEST(AppRecords, PathThatIsNotUtf8FailsTheWriter) {
    for (int where = 0; where < 3; ++where) {
        DiscoveryResult r;
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
        const fs::path bad(std::string("/h/\xff\xfe"));
        if (where == 0) r.installs.push_back({bad, "/ok", InstallOrigin::NativeSteam});
        stationeers::SaveFolder s;
        s.name = "n";
        s.folder = "/f";
        s.primary_save = "/f/n.save";
        if (where == 1) s.autosave_dir = bad;
        if (where == 2) s.backups.push_back(bad);
        r.saves.push_back(s);
        std::optional<std::string> err;
        // The text is dropped here, as a caller should do once an error is set.
        json_of(r, &err);
        ASSERT_TRUE(err) << where;
        EXPECT_EQ(*err, "path contains invalid UTF-8 characters");
    }
}

TEST(AppRecords, RecipeGolden) {
    Recipe a;
    // The largest 32-bit unsigned value must come out whole and positive.
    a.id = 4294967295u;
    a.fabricator = "Arc Furnace";
    a.output = "ItemKitWall";
    // A whole quantity keeps its fraction, 2 giving 2.0, and NaN, which JSON cannot express, gives
    // null.
    a.ingredients = {{"Iron", 2}, {"Gold", 0.5}, {"Odd", std::numeric_limits<double>::quiet_NaN()}};
    a.time = 5.0;
    // Large enough to come out in exponent form, as 1e+20.
    a.energy = 1e20;
    a.conditions = {"Temp \u2265 300 K", "Mix: \"O2\""};
    a.produces_kit = true;
    // Leaves time, energy, ingredients and conditions unset to show their null and empty forms.
    Recipe b;
    b.id = 0;
    b.fabricator = "Furnace";
    b.output = "ItemIronIngot";
    EXPECT_EQ(json_of(std::vector<Recipe>{a, b}),
              R"([{"id":4294967295,"fabricator":"Arc Furnace","output":"ItemKitWall","ingredients":[{"name":"Iron","quantity":2.0},{"name":"Gold","quantity":0.5},{"name":"Odd","quantity":null}],"time":5.0,"energy":1e+20,"conditions":["Temp ≥ 300 K","Mix: \"O2\""],"produces_kit":true},)"
              R"({"id":0,"fabricator":"Furnace","output":"ItemIronIngot","ingredients":[],"time":null,"energy":null,"conditions":[],"produces_kit":false}])");
    EXPECT_EQ(json_of(std::vector<Recipe>{}), "[]");
}

TEST(AppRecords, LoadedWorldSummaryGolden) {
    LoadedWorldSummary s;
    s.meta.id = "id-1";
    s.meta.game_version = "0.2";
    // The extremes here and in the counts below must keep every digit and their sign.
    s.meta.date_time_ticks = std::numeric_limits<std::int64_t>::min();
    s.meta.world_name = "Mars";
    s.has_terrain = true;
    // The text must come back exactly as given, with the `..` not resolved.
    s.save_path = "rel/../Mars.save";
    s.install_root = fs::path("/games/Stationeers");
    s.difficulty = "Easy";
    // Takes the yield from the difficulty as cmd_load_world does, so \"Easy\" shows up as 2.0.
    s.mining_yield = mining_yield_for(s.difficulty);
    s.start_location = "Cave \u00e9";
    s.human_count = -1;
    s.chip_count = std::numeric_limits<std::int32_t>::max();
    // Each entry becomes a [name, count] pair, in the order given here and not sorted by name.
    s.thing_type_counts = {{"StructureSaveData", 3}, {"HumanSaveData", 1}};
    EXPECT_EQ(json_of(s),
              R"({"meta":{"id":"id-1","game":"","game_version":"0.2","date_time_ticks":-9223372036854775808,"days_past":0,"world_name":"Mars","world_file_name":"","workshop_file_handle":"","number_of_rooms":0,"number_of_pipe_networks":0,"number_of_cable_networks":0,"number_of_things":0,"number_of_atmospheres":0},)"
              R"("has_terrain":true,"save_path":"rel/../Mars.save","install_root":"/games/Stationeers","difficulty":"Easy","mining_yield":2.0,)"
              R"("world_setting":null,"start_condition":null,"start_location":"Cave é","human_count":-1,"chip_count":2147483647,)"
              R"("thing_type_counts":[["StructureSaveData",3],["HumanSaveData",1]]})");

    // A record left at its defaults: absent optionals give null, strings are empty, counts are 0
    // and the yield is 1.0.
    LoadedWorldSummary empty;
    empty.meta.world_name = "X";
    EXPECT_EQ(json_of(empty),
              R"({"meta":{"id":"","game":"","game_version":"","date_time_ticks":0,"days_past":0,"world_name":"X","world_file_name":"","workshop_file_handle":"","number_of_rooms":0,"number_of_pipe_networks":0,"number_of_cable_networks":0,"number_of_things":0,"number_of_atmospheres":0},)"
              R"("has_terrain":false,"save_path":"","install_root":null,"difficulty":null,"mining_yield":1.0,"world_setting":null,"start_condition":null,"start_location":null,"human_count":0,"chip_count":0,"thing_type_counts":[]})");

    std::optional<std::string> err;
    // 0x80 is a continuation byte with no lead byte before it, so the path is not UTF-8 and the
    // error must be set through optional_path.
    empty.install_root = fs::path(std::string("/\x80"));
    json_of(empty, &err);
    EXPECT_EQ(err, std::optional<std::string>("path contains invalid UTF-8 characters"));
}

// A different case or a space on either side is enough to miss \"Easy\" and \"Creative\" and fall
// back to 1.
TEST(AppRecords, MiningYieldComparesTheDifficultyExactly) {
    const std::pair<std::optional<std::string>, float> cases[] = {
        {"Easy", 2.0f},   {"Creative", 5.0f}, {"easy", 1.0f},    {"EASY", 1.0f},   {" Easy", 1.0f},
        {"Easy ", 1.0f},  {"creative", 1.0f}, {"Normal", 1.0f},  {"Stationeer", 1.0f},
        {"", 1.0f},       {std::nullopt, 1.0f},
    };
    for (const auto& [difficulty, yield] : cases) EXPECT_EQ(mining_yield_for(difficulty), yield) << difficulty.value_or("<none>");
}

// A plain name is one path component that stays below the Worlds folder. Empty names, `.`, `..`
// and names with a slash or a NUL are refused. Three dots, a leading dot and a backslash are
// ordinary file name characters here and are accepted.
TEST(AppWorldPaths, OnlyPlainNamesAreFolders) {
    const std::pair<std::string, bool> cases[] = {
        {"Europa", true},       {"Mars 2", true},        {"...", true},      {".hidden", true},
        {"a\\b", true},         {"Ünï", true},           {"", false},        {".", false},
        {"..", false},          {"/", false},            {"/etc", false},    {"../Mars", false},
        {"Mars/..", false},     {"sub/Europa", false},   {std::string("Eu\0ropa", 7), false},
        {std::string(1, '\0'), false},
    };
    for (const auto& [name, plain] : cases) {
        EXPECT_EQ(is_plain_world_name(name), plain) << name;
        const auto folder = world_folder("/sa", name);
        // world_folder must follow the same rule: no folder for a refused name, and otherwise the
        // name unchanged under Worlds.
        EXPECT_EQ(folder.has_value(), plain) << name;
        if (folder) {
            EXPECT_EQ(folder->native(), "/sa/Worlds/" + name);
        }
    }
}

// Covers both ends of the range and one step past each. 18446744073709551615 must be refused and
// not wrap round to -1. Numbers written with a fraction or an exponent are refused even when their
// value is whole, and so are strings and null.
TEST(AppArgs, SignedIntegerRange) {
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"0", 0},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"3.0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [json, expected] : cases) {
        // The case's text is pasted in as raw JSON, which is why the string case carries its own
        // quotes.
        auto args = CallArgs::parse("cmd_x", std::string(R"({"k":)") + json + "}");
        auto r = decode_i32(args, "k");
        // Stops the test on a mismatch, so the value below is read only from a result that has
        // one.
        ASSERT_EQ(r.ok(), expected.has_value()) << json;
        if (expected) {
            EXPECT_EQ(*r, *expected);
        }
    }
    // The message names the argument, the command and the refused number, which must appear with
    // its own digits and not a clamped value.
    EXPECT_EQ(decode_i32(CallArgs::parse("cmd_x", R"({"k":2147483648})"), "k").error(),
              "invalid args `k` for command `cmd_x`: invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(decode_i32(CallArgs::parse("cmd_x", R"({"k":-2147483649})"), "k").error(),
              "invalid args `k` for command `cmd_x`: invalid value: integer `-2147483649`, expected i32");
}

}  // namespace
}  // namespace velmora
