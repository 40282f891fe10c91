// Commands through the dispatcher over synthetic saves and installations in a fake home.
#include "dispatcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app_state.h"
#include "fixtures.h"
#include "install_fixtures.h"
#include "world_detail_json.h"
#include "world_meta.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using Kind = DispatchResult::Kind;

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Ok: return "Ok";
        case Kind::Error: return "Error";
        case Kind::NotOurs: return "NotOurs";
    }
    // Reached by a value outside the three enumerators. With no default label in the switch, a
    // compiler can still warn when a new Kind is left out.
    return "?";
}

::testing::AssertionResult is_ok(const DispatchResult& r) {
    if (r.kind == Kind::Ok) return ::testing::AssertionSuccess();
    // The kind and the text go into the message, so that a failed ASSERT_TRUE(is_ok(r)) shows the
    // command's own error and not just false.
    return ::testing::AssertionFailure() << kind_name(r.kind) << ": " << r.text;
}

// The result includes the surrounding quotes and the escapes, so a path or a name can be put
// straight into call arguments and into expected answers.
std::string json_string(std::string_view s) {
    std::string out;
    stationeers::append_json_string(out, s);
    return out;
}

std::string args_with_save(const fs::path& p) { return "{\"savePath\":" + json_string(p.native()) + "}"; }

// world_meta.xml naming the given world; the other fields as a real save has them.
std::string meta_xml(std::string_view world_name) {
    return fx::WorldMetaXmlBuilder()
        .id("meta-1")
        .field("Game", "Assembly-CSharp")
        .field("GameVersion", "0.2.5370.24111")
        .field("DateTime", "133794627166458378")
        .field("DaysPast", "20")
        .field("WorldName", world_name)
        .field("WorldFileName", "World File")
        .field("WorkShopFileHandle", "0")
        .field("NumberOfRooms", "3")
        .field("NumberOfPipeNetworks", "11")
        .field("NumberOfCableNetworks", "8")
        .field("NumberOfThings", "949")
        .field("NumberOfAtmospheres", "182")
        .build();
}

// The JSON that meta_xml's document must give; the two have to change together. The counts and the
// DateTime ticks become bare numbers, while WorkShopFileHandle stays the string "0".
std::string meta_json(std::string_view world_name) {
    return R"({"id":"meta-1","game":"Assembly-CSharp","game_version":"0.2.5370.24111","date_time_ticks":133794627166458378,"days_past":20,"world_name":)" +
           json_string(world_name) +
           R"(,"world_file_name":"World File","workshop_file_handle":"0","number_of_rooms":3,"number_of_pipe_networks":11,"number_of_cable_networks":8,"number_of_things":949,"number_of_atmospheres":182})";
}

// The expected texts below count these things: two structures, two humans and one chip, with human
// 20 written before human 21. Adding a thing here changes the summary golden and the overlay's
// structure count.
std::string world_xml(std::string_view difficulty = "Easy") {
    fx::WorldXmlBuilder b;
    // An empty text leaves the element out altogether, which is how the tests get a save whose
    // difficulty is null.
    if (!difficulty.empty()) b.difficulty(difficulty);
    b.world_setting("Mars2").start_condition("DefaultStart").start_location("Cave");
    b.structure(10, "StructureWallFrame", 1, 2, 3);
    b.structure(11, "StructureBattery", 4, 5, 6);
    b.human(20, "Ann", 7, 8, 9);
    b.human(21, "Bob", 1, 1, 1);
    b.chip(30);
    return b.build();
}

// A fake home below a scratch folder with its own AppState; faults are recorded instead
// of ending the process.
class FakeHome : public ::testing::Test {
protected:
    // make_env hands out lambdas that hold this object's address and read home_ and faults_. Both
    // are declared before state_, so they exist by the time the AppState is built.
    FakeHome() : state_(make_env()) {}

    Environment make_env() {
        Environment env = Environment::process();
        // home_ is read at the moment of the call and not copied here, so a test may assign
        // another home_ after the fixture is built and the next command sees it.
        env.home = [this]() -> std::optional<fs::path> { return home_; };
        // Unlike a real fatal this one returns, so run_guarded goes on to answer Error with the
        // same text and a test can look at both.
        env.fatal = [this](const std::string& m) { faults_.push_back(m); };
        return env;
    }

    // Goes through dispatch with the default form, so these tests see JSON answers. The default
    // arguments are an empty object, which differs from a call with a raw byte body.
    DispatchResult call(std::string_view command, std::string_view args = "{}") {
        return dispatch(state_, command, args);
    }

    // Install roots the discovery finds, listed here in the order it gives them.
    fs::path linux_root() const { return home_ / ".local/share/Steam/steamapps/common/Stationeers"; }
    fs::path library_root() const { return home_ / "Documents/SteamLibrary/steamapps/common/Stationeers"; }
    fs::path mac_root() const { return home_ / "Library/Application Support/Steam/steamapps/common/Stationeers"; }
    fs::path saves_root() const { return home_ / "Documents/My Games/Stationeers/saves"; }

    // Writes a save named after its folder, as in saves/Alpha/Alpha.save, and returns the
    // archive's path. The world's name goes into the metadata and need not match the save's name.
    fs::path add_save(std::string_view name, std::string_view world_name = "Europa",
                      std::optional<std::string> world = world_xml()) {
        const fs::path p = saves_root() / name / (std::string(name) + ".save");
        fx::make_dirs(p.parent_path());
        if (world) {
            fx::write_save(p, *world, meta_xml(world_name));
        } else {
            // Without a world text the archive holds world_meta.xml alone, which is the case of a
            // save that lacks world.xml.
            fx::write_zip(p, {fx::ZipEntry{"world_meta.xml", meta_xml(world_name)}});
        }
        return p;
    }

    // The path is copied out while the guard is held, and the guard ends with the call, so the
    // result stays good when a later load replaces the world.
    std::string save_path_of_world() {
        auto g = state_.lock();
        return g.world() ? g.world()->save_path : std::string("<none>");
    }

    // The order of these members matters: home_ is built from scratch_'s path, and state_ comes
    // last so that it is destroyed first, while the folder and the members its environment refers
    // to still exist.
    fx::ScratchDir scratch_{"velmora-app"};
    fs::path home_ = scratch_.path() / "home";
    std::vector<std::string> faults_;
    AppState state_;
};

// ---------------------------------------------------------------------------------------
// Names and arguments

TEST_F(FakeHome, NamesMatchExactly) {
    for (const char* name : {"cmd_discover_saves ", "CMD_DISCOVER_SAVES", "Cmd_load_world", "cmd_load_worl",
                             "cmd_load_world_", " cmd_load_world", "", "plugin:app|version", "cmd_load_world\n"}) {
        // The arguments would suit several commands, yet the answer has to be NotOurs: the name is
        // compared byte for byte, so a space, a newline or another letter case is enough to miss.
        const auto r = call(name, R"({"savePath":"/nope"})");
        EXPECT_EQ(r.kind, Kind::NotOurs) << name;
        EXPECT_FALSE(is_app_command(name)) << name;
    }
    EXPECT_EQ(command_not_found_text("Cmd_load_world"), "Command Cmd_load_world not found");
    for (const char* name : {"cmd_discover_saves", "cmd_load_world", "cmd_read_world_meta", "cmd_load_world_detail",
                             "cmd_load_recipes", "cmd_validate_restore", "cmd_apply_edits", "cmd_get_world_overlay",
                             "cmd_get_battery_overlay", "cmd_get_simulated_veins", "cmd_get_terrain_snapshot"}) {
        EXPECT_TRUE(is_app_command(name)) << name;
        // Called with an empty object and no world, many of these commands refuse. A refusal is an
        // Error, which still proves that the name was found.
        EXPECT_NE(call(name).kind, Kind::NotOurs) << name;
    }
}

// One refused call and the whole text it must give; the loop that reads these expects Kind::Error
// for each of them.
struct Case {
    const char* command;
    const char* args;  // nullptr: a raw byte body
    const char* answer;
};

TEST_F(FakeHome, ArgumentRejectionsAndRefusals) {
    // The arguments are decoded before the world is looked for. With no world loaded, an edit that
    // lacks its kind is refused for the kind, while a well-formed list reaches the text about no
    // world. In the integer cases 2147483648 is one more than the largest i32, 2147483647, so it
    // is named an invalid value, whereas 1.5 is an invalid type.
    const Case cases[] = {
        // Text arguments, for each command that takes one.
        {"cmd_load_world", "{}", "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world missing required key savePath"},
        {"cmd_load_world", "", "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world missing required key savePath"},
        {"cmd_load_world", "[\"/x\"]", "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world missing required key savePath"},
        {"cmd_load_world", "null", "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world missing required key savePath"},
        {"cmd_load_world", R"({"savepath":"/x","SavePath":"/x"})", "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world missing required key savePath"},
        {"cmd_load_world", R"({"savePath":5})", "invalid args `savePath` for command `cmd_load_world`: invalid type: integer `5`, expected a string"},
        {"cmd_load_world", R"({"savePath":null})", "invalid args `savePath` for command `cmd_load_world`: invalid type: null, expected a string"},
        {"cmd_load_world", R"({"savePath":["/x"]})", "invalid args `savePath` for command `cmd_load_world`: invalid type: sequence, expected a string"},
        {"cmd_load_world", nullptr, "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world expected a value for key savePath but the IPC call used a bytes payload"},
        {"cmd_load_world", "not json", "invalid args `savePath` for command `cmd_load_world`: command cmd_load_world expected a value for key savePath but the IPC call used a bytes payload"},
        {"cmd_read_world_meta", R"({"savePath":true})", "invalid args `savePath` for command `cmd_read_world_meta`: invalid type: boolean `true`, expected a string"},
        {"cmd_read_world_meta", "{}", "invalid args `savePath` for command `cmd_read_world_meta`: command cmd_read_world_meta missing required key savePath"},
        {"cmd_load_world_detail", R"({"savePath":{}})", "invalid args `savePath` for command `cmd_load_world_detail`: invalid type: map, expected a string"},
        {"cmd_load_world_detail", nullptr, "invalid args `savePath` for command `cmd_load_world_detail`: command cmd_load_world_detail expected a value for key savePath but the IPC call used a bytes payload"},
        // The optional installation root.
        {"cmd_load_recipes", R"({"installRoot":7})", "invalid args `installRoot` for command `cmd_load_recipes`: invalid type: integer `7`, expected a string"},
        {"cmd_load_recipes", R"({"installRoot":false})", "invalid args `installRoot` for command `cmd_load_recipes`: invalid type: boolean `false`, expected a string"},
        {"cmd_load_recipes", nullptr, "invalid args `installRoot` for command `cmd_load_recipes`: command cmd_load_recipes expected a value for key installRoot but the IPC call used a bytes payload"},
        {"cmd_load_recipes", "{}", "no Stationeers install found — load a save or install the game"},
        {"cmd_load_recipes", "", "no Stationeers install found — load a save or install the game"},
        {"cmd_load_recipes", R"({"installRoot":null})", "no Stationeers install found — load a save or install the game"},
        {"cmd_load_recipes", R"({"installRoot":""})", "no Stationeers install found — load a save or install the game"},
        {"cmd_load_recipes", R"({"installRoot":"/no/such/root"})", "no Stationeers install found — load a save or install the game"},
        {"cmd_load_recipes", R"({"installRoot":"/tmp\u0000/x"})", "no Stationeers install found — load a save or install the game"},
        // Integers of the restore check, decoded in order: the first failure is the one reported.
        {"cmd_validate_restore", R"({"xMin":1.5,"xMax":1,"zMin":1,"zMax":1})", "invalid args `xMin` for command `cmd_validate_restore`: invalid type: floating point `1.5`, expected i32"},
        {"cmd_validate_restore", R"({"xMax":1,"zMin":1,"zMax":"9"})", "invalid args `xMin` for command `cmd_validate_restore`: command cmd_validate_restore missing required key xMin"},
        {"cmd_validate_restore", R"({"xMin":1,"xMax":1,"zMin":1,"zMax":"9"})", "invalid args `zMax` for command `cmd_validate_restore`: invalid type: string \"9\", expected i32"},
        {"cmd_validate_restore", R"({"xMin":1,"xMax":2147483648,"zMin":1,"zMax":1})", "invalid args `xMax` for command `cmd_validate_restore`: invalid value: integer `2147483648`, expected i32"},
        {"cmd_validate_restore", R"({"xMin":1,"xMax":2,"zMin":3,"zmax":4})", "invalid args `zMax` for command `cmd_validate_restore`: command cmd_validate_restore missing required key zMax"},
        {"cmd_validate_restore", R"({"xMin":-1,"xMax":2,"zMin":3,"zMax":4})", "no world loaded"},
        // The edit list must be an array.
        {"cmd_apply_edits", R"({"edits":{"kind":"SetWorldTime"}})", "invalid args `edits` for command `cmd_apply_edits`: invalid type: map, expected a sequence"},
        {"cmd_apply_edits", "{}", "invalid args `edits` for command `cmd_apply_edits`: command cmd_apply_edits missing required key edits"},
        {"cmd_apply_edits", R"({"edits":[]})", "no world loaded"},
        {"cmd_apply_edits", R"({"edits":[{"reference_id":"1"}]})", "invalid args `edits` for command `cmd_apply_edits`: missing field `kind`"},
        {"cmd_apply_edits", R"({"edits":[{"kind":"SetWorldTime"},{"kind":"SetThingText","reference_id":"1","child":"A"}]})", "invalid args `edits` for command `cmd_apply_edits`: missing field `value`"},
        {"cmd_apply_edits", R"({"edits":[{"kind":"SetWorldTime","days_past":null},{"kind":"SetThingText","reference_id":"1","child":"A","value":"v"}]})", "no world loaded"},
        // The map commands take no arguments: whatever the call carries, without a world
        // they refuse with their own no-world text.
        {"cmd_get_world_overlay", "{}", "no world loaded — call cmd_load_world first"},
        {"cmd_get_battery_overlay", nullptr, "no world loaded"},
        {"cmd_get_simulated_veins", "[1,2]", "no world loaded — call cmd_load_world first"},
        {"cmd_get_terrain_snapshot", "{}", "no world loaded — call cmd_load_world first"},
    };
    for (const auto& c : cases) {
        // A null args means a body of raw bytes, which goes in by dispatch_bytes. That differs
        // from an empty text, which goes through dispatch and counts as no arguments.
        const auto r = c.args ? call(c.command, c.args) : dispatch_bytes(state_, c.command);
        EXPECT_EQ(r.kind, Kind::Error) << c.command << " " << (c.args ? c.args : "<bytes>") << " → " << r.text;
        EXPECT_EQ(r.text, c.answer) << c.command << " " << (c.args ? c.args : "<bytes>");
    }
    EXPECT_FALSE(state_.lock().world());
    // A refusal is returned, not thrown, so none of these calls may have reached the environment's
    // fatal.
    EXPECT_TRUE(faults_.empty());
}

// A parser that recurses once per bracket could run out of stack at 100000 levels, and that would
// end the process instead of giving an error that run_guarded could catch.
TEST_F(FakeHome, DeeplyNestedArgumentsAreRejectedSafely) {
    const std::size_t depth = 100000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // The value's outermost type decides the message: it is a sequence where a string is expected,
    // however deep it goes.
    auto r = call("cmd_load_world", "{\"savePath\":" + nested + "}");
    EXPECT_EQ(r.text, "invalid args `savePath` for command `cmd_load_world`: invalid type: sequence, expected a string");
    r = call("cmd_apply_edits", "{\"edits\":[" + nested + "]}");
    EXPECT_EQ(r.kind, Kind::Error);
    // Just the start of the text is fixed here; the reason after it is left open. rfind with
    // position 0 can match nowhere but at the start, so comparing with 0 is a starts-with check.
    EXPECT_EQ(r.text.rfind("invalid args `edits` for command `cmd_apply_edits`: ", 0), 0u) << r.text;
}

TEST_F(FakeHome, UnknownMembersAndCommandsWithoutArgumentsIgnoreTheObject) {
    const auto save = add_save("Alpha");
    // The member extra is unknown to the command and must be passed over, not refused.
    const auto r = call("cmd_read_world_meta", "{\"savePath\":" + json_string(save.native()) + ",\"extra\":[1,{}]}");
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ(r.text, meta_json("Europa"));
    // cmd_discover_saves decodes no argument, so an array, a number, an empty text and a text that
    // is not JSON must all leave it unaffected.
    for (const char* args : {"{}", "[]", "42", "", "not json"}) {
        const auto d = call("cmd_discover_saves", args);
        ASSERT_TRUE(is_ok(d)) << args;
    }
    EXPECT_TRUE(is_ok(dispatch_bytes(state_, "cmd_discover_saves")));
}

// ---------------------------------------------------------------------------------------
// Discovery

TEST_F(FakeHome, DiscoverSavesOverTheFakeHome) {
    // A home with nothing in it is a normal answer of two empty lists, not an error.
    EXPECT_EQ(call("cmd_discover_saves").text, R"({"installs":[],"saves":[]})");

    // Things are made here in another order than the answer lists them: the macOS root before the
    // Linux one, Beta before Alpha, backup-2 before backup-1. An answer that followed the order of
    // creation would therefore fail the comparison below.
    fx::make_install(mac_root());
    fx::make_install(linux_root());
    const auto save = add_save("Beta");
    fx::write_file(save.parent_path() / "Beta.save.backup-2", "x");
    fx::write_file(save.parent_path() / "Beta.save.backup-1", "x");
    fx::make_dirs(save.parent_path() / "autosave");
    add_save("Alpha");

    const std::string h = home_.native();
    const auto r = call("cmd_discover_saves");
    ASSERT_TRUE(is_ok(r));
    const std::string saves = h + "/Documents/My Games/Stationeers/saves";
    // The whole text is compared, so the order of the members and the spacing are fixed as well.
    // Alpha has no autosave folder and no backups, which gives null and an empty list; Beta has
    // both.
    EXPECT_EQ(r.text,
              R"({"installs":[{"root":")" + h + R"(/.local/share/Steam/steamapps/common/Stationeers","streaming_assets":")" + h +
                  R"(/.local/share/Steam/steamapps/common/Stationeers/rocketstation_Data/StreamingAssets","origin":"NativeSteam"},)"
                  R"({"root":")" + h + R"(/Library/Application Support/Steam/steamapps/common/Stationeers","streaming_assets":")" + h +
                  R"(/Library/Application Support/Steam/steamapps/common/Stationeers/rocketstation_Data/StreamingAssets","origin":"NativeSteam"}],)"
                  R"("saves":[{"name":"Alpha","folder":")" + saves + R"(/Alpha","primary_save":")" + saves +
                  R"(/Alpha/Alpha.save","autosave_dir":null,"backups":[]},)"
                  R"({"name":"Beta","folder":")" + saves + R"(/Beta","primary_save":")" + saves +
                  R"(/Beta/Beta.save","autosave_dir":")" + saves + R"(/Beta/autosave","backups":[")" + saves +
                  R"(/Beta/Beta.save.backup-1",")" + saves + R"(/Beta/Beta.save.backup-2"]}]})");
}

TEST_F(FakeHome, ManyHomesInOneProcess) {
    fx::ScratchDir other;
    Environment env = Environment::process();
    // The path is copied into the lambda, so this environment does not depend on the fixture's
    // home_.
    env.home = [p = other.path()]() -> std::optional<fs::path> { return p; };
    AppState second(env);
    fx::make_install(other.path() / "Documents/SteamLibrary/steamapps/common/Stationeers");

    // The installation lies in the second home alone, so the first state must still find nothing.
    // This would fail if the home or the discovery's result were shared across the process.
    EXPECT_EQ(call("cmd_discover_saves").text, R"({"installs":[],"saves":[]})");
    const auto r = dispatch(second, "cmd_discover_saves", "{}");
    ASSERT_TRUE(is_ok(r));
    EXPECT_NE(r.text.find("\"origin\":\"SteamLibrary\""), std::string::npos) << r.text;

    Environment homeless = Environment::process();
    // An environment that knows no home at all must give the same two empty lists as an empty
    // home, without a fault.
    homeless.home = [] { return std::optional<fs::path>(); };
    AppState third(homeless);
    EXPECT_EQ(dispatch(third, "cmd_discover_saves", "{}").text, R"({"installs":[],"saves":[]})");
}

TEST_F(FakeHome, DiscoveredPathNotUtf8IsAJsonError) {
    // The bytes ff and fe cannot occur in UTF-8. The file system takes them in a name, but a JSON
    // text cannot carry them. home_ has to change before linux_root() is called, since the root is
    // built from it.
    home_ = scratch_.path() / std::string("h\xff\xfeome");
    fx::make_install(linux_root());
    const auto r = call("cmd_discover_saves");
    EXPECT_EQ(r.kind, Kind::Error);
    // Discovery itself succeeded. The failure comes while the record is written, hence the JSON
    // error prefix that answer() adds.
    EXPECT_EQ(r.text, "JSON error: path contains invalid UTF-8 characters");
}

// ---------------------------------------------------------------------------------------
// Loading a world

TEST_F(FakeHome, LoadWorldSummaryGolden) {
    const auto sa = fx::make_install(library_root(), {{}, {{"Europa", "<World/>"}}}).streaming_assets;
    // The world's folder and its Terrain folder are separate conditions: the first decides which
    // installation is taken, the second makes has_terrain true.
    fx::make_dirs(sa / "Worlds/Europa/Terrain");
    const auto save = add_save("Alpha");

    const auto r = call("cmd_load_world", args_with_save(save));
    ASSERT_TRUE(is_ok(r));
    // The difficulty Easy gives the mining yield 2.0. The two types that count 2 stand in the
    // order of their names, ahead of the chips with 1.
    EXPECT_EQ(r.text, R"({"meta":)" + meta_json("Europa") + R"(,"has_terrain":true,"save_path":)" +
                          json_string(save.native()) + R"(,"install_root":)" + json_string(library_root().native()) +
                          R"(,"difficulty":"Easy","mining_yield":2.0,"world_setting":"Mars2","start_condition":"DefaultStart",)"
                          R"("start_location":"Cave","human_count":2,"chip_count":1,)"
                          R"("thing_type_counts":[["HumanSaveData",2],["StructureSaveData",2],["ProgrammableChipSaveData",1]]})");

    auto g = state_.lock();
    ASSERT_TRUE(g.world());
    const LoadedWorld& w = *g.world();
    EXPECT_EQ(w.save_path, save.native());
    EXPECT_EQ(w.meta.world_name, "Europa");
    EXPECT_EQ(w.install_root, library_root());
    EXPECT_EQ(w.streaming_assets, sa);
    ASSERT_TRUE(w.overlay);
    // The two structures that world_xml writes; the overlay is there right after the load, with no
    // map command called.
    EXPECT_EQ(w.overlay->structures.size(), 2u);
    // A load leaves these five empty. A value found here would mean that loading had done work
    // that it is expected to leave undone.
    EXPECT_FALSE(w.master_cluster);
    EXPECT_FALSE(w.mineables);
    EXPECT_FALSE(w.terrain);
    EXPECT_FALSE(w.simulated_veins);
    EXPECT_FALSE(w.ore_catalog);
}

TEST_F(FakeHome, SavePathIsKeptAsWritten) {
    add_save("Alpha");
    // The dot, the doubled slash and the step back through Alpha still lead to the same file. The
    // text must come back unchanged in the answer and in the state, so any normalising of the path
    // would show.
    const std::string as_written = home_.native() + "/Documents/My Games/Stationeers/saves/./Alpha//../Alpha/Alpha.save";
    const auto r = call("cmd_load_world", "{\"savePath\":" + json_string(as_written) + "}");
    ASSERT_TRUE(is_ok(r));
    EXPECT_NE(r.text.find("\"save_path\":" + json_string(as_written)), std::string::npos);
    EXPECT_EQ(save_path_of_world(), as_written);
}

TEST_F(FakeHome, DifficultyDecidesTheMiningYield) {
    // The yield depends on the exact spelling: Easy gives 2.0, while easy is passed on as written
    // but gets 1.0, the same as Normal. An empty text leaves the difficulty out, giving null and
    // again 1.0.
    const std::pair<std::string, std::string> cases[] = {
        {"Easy", R"("difficulty":"Easy","mining_yield":2.0)"},
        {"Creative", R"("difficulty":"Creative","mining_yield":5.0)"},
        {"easy", R"("difficulty":"easy","mining_yield":1.0)"},
        {"Normal", R"("difficulty":"Normal","mining_yield":1.0)"},
        {"", R"("difficulty":null,"mining_yield":1.0)"},
    };
    int n = 0;
    for (const auto& [difficulty, expected] : cases) {
        // The counter gives each case its own folder, S0 to S4, so no case reads the archive of
        // another.
        const auto save = add_save("S" + std::to_string(n++), "Europa", world_xml(difficulty));
        const auto r = call("cmd_load_world", args_with_save(save));
        ASSERT_TRUE(is_ok(r));
        EXPECT_NE(r.text.find(expected), std::string::npos) << difficulty << ": " << r.text;
    }
}

TEST_F(FakeHome, UnreadableWorldXmlLoadsWithDefaults) {
    // The tail of the answer, closing brace included, when nothing could be read from world.xml:
    // nulls, zero counts and a yield of 1.0.
    const std::string defaults =
        R"("difficulty":null,"mining_yield":1.0,"world_setting":null,"start_condition":null,"start_location":null,"human_count":0,"chip_count":0,"thing_type_counts":[]})";
    const auto missing = add_save("Missing", "Europa", std::nullopt);
    // AllThings is not closed before WorldData ends, so the document is malformed. Loading needs
    // the metadata alone, so this save and the one without world.xml must both load.
    const auto malformed = add_save("Malformed", "Europa", std::string("<WorldData><AllThings></WorldData>"));
    for (const auto& save : {missing, malformed}) {
        const auto r = call("cmd_load_world", args_with_save(save));
        ASSERT_TRUE(is_ok(r));
        EXPECT_EQ(r.text, R"({"meta":)" + meta_json("Europa") + R"(,"has_terrain":false,"save_path":)" +
                              json_string(save.native()) + R"(,"install_root":null,)" + defaults);
        auto g = state_.lock();
        ASSERT_TRUE(g.world());
        // No overlay marks that world.xml gave nothing. The other two are empty for another
        // reason: this home holds no installation.
        EXPECT_FALSE(g.world()->overlay);
        EXPECT_FALSE(g.world()->install_root);
        EXPECT_FALSE(g.world()->streaming_assets);
    }
}

TEST_F(FakeHome, InstallChoiceForAWorld) {
    // Discovery order: the Linux root, then the Steam library, then the macOS Steam root.
    const auto first = fx::make_install(linux_root()).streaming_assets;
    const auto second = fx::make_install(library_root(), {{}, {{"Europa", "<W/>"}}}).streaming_assets;
    const auto third = fx::make_install(mac_root(), {{}, {{"Europa", "<W/>"}}}).streaming_assets;
    // Terrain exists in the last root alone. A choice that preferred terrain over the order of
    // discovery would pick this one and report has_terrain as true.
    fx::make_dirs(third / "Worlds/Europa/Terrain");
    const auto europa = add_save("Europa", "Europa");
    const auto vulcan = add_save("Vulcan", "Vulcan");

    // The first installation that has the world's folder, though only a later one has its terrain.
    auto r = call("cmd_load_world", args_with_save(europa));
    ASSERT_TRUE(is_ok(r));
    EXPECT_NE(r.text.find("\"has_terrain\":false"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\"install_root\":" + json_string(library_root().native())), std::string::npos) << r.text;
    {
        // The guard lives in a block of its own, so the state is released before the next command
        // is called.
        auto g = state_.lock();
        EXPECT_EQ(g.world()->streaming_assets, second);
    }

    // No installation has the world: the first one, without terrain.
    r = call("cmd_load_world", args_with_save(vulcan));
    ASSERT_TRUE(is_ok(r));
    EXPECT_NE(r.text.find("\"has_terrain\":false,"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\"install_root\":" + json_string(linux_root().native())), std::string::npos) << r.text;
    {
        auto g = state_.lock();
        EXPECT_EQ(g.world()->streaming_assets, first);
    }

    // Only the chosen installation has the world and its terrain.
    fx::make_dirs(first / "Worlds/Vulcan/Terrain");
    // The same save is loaded again after the folder has appeared. The choice has to be made anew,
    // since the earlier load of this world found no terrain.
    r = call("cmd_load_world", args_with_save(vulcan));
    ASSERT_TRUE(is_ok(r));
    EXPECT_NE(r.text.find("\"has_terrain\":true,"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\"install_root\":" + json_string(linux_root().native())), std::string::npos) << r.text;
}

TEST_F(FakeHome, WorldNameThatIsNoPlainNameHasNoFolder) {
    // The first installation has no Worlds folder; the second has folders that a name
    // read as a path would reach: its own streaming-assets folder (".."), a nested folder
    // ("sub/Europa"), the Worlds folder itself ("" and "."), each holding "Terrain".
    const auto first = fx::make_install(linux_root()).streaming_assets;
    const auto second = fx::make_install(library_root(), {{}, {{"Other", "<W/>"}}}).streaming_assets;
    fx::make_dirs(second / "Terrain");
    fx::make_dirs(second / "Worlds/Terrain");
    fx::make_dirs(second / "Worlds/sub/Europa/Terrain");
    // This folder lies outside both installations and is reached by the last name below, which
    // climbs with ".." and then goes down again. Followed as a path, it would report terrain.
    fx::make_dirs(scratch_.path() / "outside/Terrain");
    const std::string outside = (scratch_.path() / "outside").native();
    int n = 0;
    for (const std::string& name : {std::string(".."), std::string("."), std::string(""), std::string("sub/Europa"),
                                   std::string("../../../../../../../../../../..") + outside}) {
        const auto save = add_save("N" + std::to_string(n++), name);
        const auto r = call("cmd_load_world", args_with_save(save));
        ASSERT_TRUE(is_ok(r)) << name;
        EXPECT_NE(r.text.find("\"has_terrain\":false,"), std::string::npos) << name << ": " << r.text;
        // Each of these names must count as a world that no installation has, so the first
        // installation is taken, though it has no Worlds folder.
        EXPECT_NE(r.text.find("\"install_root\":" + json_string(linux_root().native())), std::string::npos)
            << name << ": " << r.text;
        auto g = state_.lock();
        EXPECT_EQ(g.world()->streaming_assets, first) << name;
        // The name is refused as a folder but kept as the save gives it, so the metadata still
        // shows it unchanged.
        EXPECT_EQ(g.world()->meta.world_name, name);
    }
}

TEST_F(FakeHome, FailedSecondLoadKeepsTheFirstWorld) {
    const auto good = add_save("Good");
    ASSERT_TRUE(is_ok(call("cmd_load_world", args_with_save(good))));
    {
        auto g = state_.lock();
        // A mark on the loaded world: a successful load drops the caches, so finding the catalog
        // after a failed load shows that the world was not replaced by a fresh one.
        g.world()->ore_catalog = stationeers::OreCatalog::fallback();
    }

    const auto no_meta = saves_root() / "NoMeta/NoMeta.save";
    fx::make_dirs(no_meta.parent_path());
    // This archive has a world.xml but no metadata. It is the reverse of the save without
    // world.xml, which does load.
    fx::write_zip(no_meta, {fx::ZipEntry{"world.xml", world_xml()}});
    const auto bad_meta = saves_root() / "BadMeta/BadMeta.save";
    fx::make_dirs(bad_meta.parent_path());
    fx::write_save(bad_meta, world_xml(), "<WorldMetaData><WorldName>x</Oops></WorldMetaData>");
    const auto not_zip = saves_root() / "NotZip.save";
    fx::write_file(not_zip, "plain text");
    const auto absent = saves_root() / "Absent.save";

    // Four ways to fail: no metadata, malformed metadata, a file that is no archive and a file
    // that is not there.
    for (const auto& p : {no_meta, bad_meta, not_zip, absent}) {
        const auto r = call("cmd_load_world", args_with_save(p));
        EXPECT_EQ(r.kind, Kind::Error) << p;
        // The expected text is taken from the reader itself, so this checks that the command
        // passes the message on unchanged. The wording is fixed by the three checks after the
        // loop.
        EXPECT_EQ(r.text, stationeers::WorldMeta::from_save_archive(p).error().message()) << p;
        EXPECT_EQ(save_path_of_world(), good.native());
        auto g = state_.lock();
        // The overlay and the planted catalog must both be there, so a load that cleared the state
        // before reading the new save would fail here.
        EXPECT_TRUE(g.world()->overlay);
        EXPECT_TRUE(g.world()->ore_catalog);
    }
    EXPECT_EQ(call("cmd_load_world", args_with_save(no_meta)).text, "save archive does not contain world_meta.xml");
    EXPECT_EQ(call("cmd_load_world", args_with_save(absent)).text.rfind("could not open save archive " + absent.native() + ": ", 0), 0u);
    EXPECT_EQ(call("cmd_load_world", args_with_save(bad_meta)).text.rfind("malformed world_meta.xml: ", 0), 0u);

    // A successful load of the same save again replaces the world and drops its caches.
    ASSERT_TRUE(is_ok(call("cmd_load_world", args_with_save(good))));
    auto g = state_.lock();
    // The catalog planted above is gone although the path is the same, so a load must not be
    // skipped for a save that is already loaded.
    EXPECT_FALSE(g.world()->ore_catalog);
    EXPECT_TRUE(g.world()->overlay);
}

TEST_F(FakeHome, FolderFormSaveIsNamedInsteadOfAMissingFile) {
    const auto good = add_save("Good");
    ASSERT_TRUE(is_ok(call("cmd_load_world", args_with_save(good))));

    // The older folder form: the documents loose in the save folder, no archive.
    const auto folder_save = [&](const std::string& name) {
        // Returns the path of an archive that was not written: for Old Colony it is saves/Old
        // Colony/Old Colony.save, beside the three loose documents. That is the path a caller
        // would ask to load.
        const fs::path folder = saves_root() / name;
        fx::write_file(folder / "world.xml", world_xml());
        fx::write_file(folder / "world_meta.xml", meta_xml("Europa"));
        fx::write_file(folder / "world.bin", "bin");
        return folder / (name + ".save");
    };
    EXPECT_EQ(call("cmd_load_world", args_with_save(folder_save("Old Colony"))).text,
              "Old Colony is a save in the folder form of older game versions (world.xml, world.bin), which Velmora "
              "cannot open.");

    // Where the archive is there, or world.xml is not a file, the archive's own error stands.
    const auto with_archive = folder_save("Both");
    // Now the archive's path exists but holds no archive. The loose documents lie beside it all
    // the same, and the message about the folder form must not hide the archive's own error.
    fx::write_file(with_archive, "plain text");
    const auto xml_folder = saves_root() / "XmlFolder/XmlFolder.save";
    // Here world.xml is a folder, so a check for mere existence would wrongly name the folder
    // form.
    fx::make_dirs(xml_folder.parent_path() / "world.xml");
    const auto empty = saves_root() / "Empty/Empty.save";
    fx::make_dirs(empty.parent_path());
    for (const auto& p : {with_archive, xml_folder, empty}) {
        const auto r = call("cmd_load_world", args_with_save(p));
        EXPECT_EQ(r.kind, Kind::Error) << p;
        EXPECT_EQ(r.text, stationeers::WorldMeta::from_save_archive(p).error().message()) << p;
    }
    EXPECT_EQ(call("cmd_load_world", args_with_save(empty)).text.rfind("could not open save archive ", 0), 0u);
    // None of the failed loads, the folder form included, may have replaced the world loaded at
    // the start.
    EXPECT_EQ(save_path_of_world(), good.native());
}

TEST_F(FakeHome, WorldStaysLoadedWhenItsSummaryCannotBeWritten) {
    // The byte 80 continues a UTF-8 sequence and is invalid without a lead byte before it, so each
    // path below this home cannot be written as JSON.
    home_ = scratch_.path() / std::string("bad\x80home");
    fx::make_install(linux_root());
    const auto save = add_save("Alpha");
    // The save's own path is valid text as the page sends it; the install root is not.
    const fs::path link = scratch_.path() / "Alpha.save";
    // The save lies below the bad home too, so its own path could not be sent. A link from the
    // scratch folder gives it a valid one, which leaves the install root as the path that fails.
    std::error_code ec;
    fs::create_symlink(save, link, ec);
    ASSERT_FALSE(ec);
    const auto r = call("cmd_load_world", args_with_save(link));
    EXPECT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(r.text, "JSON error: path contains invalid UTF-8 characters");
    // The world is stored before its summary is written. The call therefore ends in an Error with
    // the new world in place, and a caller must not take an Error to mean that nothing changed.
    EXPECT_EQ(save_path_of_world(), link.native());
}

// ---------------------------------------------------------------------------------------
// Metadata and detail

TEST_F(FakeHome, ReadWorldMetaAndDetailTouchNoState) {
    const auto save = add_save("Alpha");
    auto r = call("cmd_read_world_meta", args_with_save(save));
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ(r.text, meta_json("Europa"));

    r = call("cmd_load_world_detail", args_with_save(save));
    ASSERT_TRUE(is_ok(r));
    // The same archive is read directly and written with the same function, so the comparison
    // shows that the command passes the text on as it is. The check after it fixes the start of
    // the text by hand, with human 20 first.
    auto detail = stationeers::WorldDetail::from_save_archive(save);
    ASSERT_TRUE(detail.ok());
    EXPECT_EQ(r.text, stationeers::world_detail_json(*detail));
    EXPECT_EQ(r.text.rfind(R"({"humans":[{"reference_id":"20",)", 0), 0u) << r.text;
    // Both calls succeeded, yet no world is loaded: they read the archive and leave the state
    // alone.
    EXPECT_FALSE(state_.lock().world());

    const auto absent = saves_root() / "Absent.save";
    r = call("cmd_read_world_meta", args_with_save(absent));
    EXPECT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(r.text.rfind("could not open save archive ", 0), 0u) << r.text;

    // For the detail a missing or malformed world.xml is an error, where cmd_load_world accepts
    // the same saves and fills in defaults.
    const auto no_world = add_save("NoWorld", "Europa", std::nullopt);
    r = call("cmd_load_world_detail", args_with_save(no_world));
    EXPECT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(r.text, "save archive " + no_world.native() + " does not contain world.xml");
    const auto bad_world = add_save("BadWorld", "Europa", std::string("<WorldData><AllThings></WorldData>"));
    r = call("cmd_load_world_detail", args_with_save(bad_world));
    EXPECT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(r.text, stationeers::WorldDetail::from_save_archive(bad_world).error().message());
    EXPECT_FALSE(state_.lock().world());
}

// ---------------------------------------------------------------------------------------
// Recipes

std::string furnace_xml(std::string_view output) {
    return "<GameData><RecipeData><PrefabName>" + std::string(output) +
           "</PrefabName><Recipe><Iron>2</Iron><Time>5</Time></Recipe></RecipeData></GameData>";
}

std::string recipes_of(std::string_view output) {
    // The one recipe of furnace_xml as the answer writes it: Iron 2 becomes a quantity of 2.0,
    // Time 5 becomes 5.0, and the energy, which the document does not give, is null.
    return R"([{"id":0,"fabricator":"Furnace","output":")" + std::string(output) +
           R"(","ingredients":[{"name":"Iron","quantity":2.0}],"time":5.0,"energy":null,"conditions":[],"produces_kit":false}])";
}

TEST_F(FakeHome, RecipesFromTheCandidatesInOrder) {
    // The output name differs in each of the three installations, so an answer tells which one it
    // was read from.
    fx::make_install(linux_root(), {{{"furnace.xml", furnace_xml("FromLinux")}}, {}});
    const auto library = fx::make_install(library_root(), {{{"furnace.xml", furnace_xml("FromLibrary")}}, {{"Europa", "<W/>"}}});
    // This folder lies outside the fake home, so discovery does not find it; its recipes can come
    // by the argument alone.
    fx::ScratchDir elsewhere;
    const auto given = fx::make_install(elsewhere.path() / "Game", {{{"furnace.xml", furnace_xml("FromArgument")}}, {}});

    // No world: the first discovered installation.
    EXPECT_EQ(call("cmd_load_recipes").text, recipes_of("FromLinux"));
    // An empty text and a null must act like a missing argument and neither be refused nor end the
    // search.
    EXPECT_EQ(call("cmd_load_recipes", R"({"installRoot":""})").text, recipes_of("FromLinux"));
    EXPECT_EQ(call("cmd_load_recipes", R"({"installRoot":null})").text, recipes_of("FromLinux"));
    // An argument that resolves wins; one that does not is passed over.
    EXPECT_EQ(call("cmd_load_recipes", "{\"installRoot\":" + json_string(given.root.native()) + "}").text,
              recipes_of("FromArgument"));
    EXPECT_EQ(call("cmd_load_recipes", R"({"installRoot":"/no/such/install"})").text, recipes_of("FromLinux"));
    // Its streaming-assets folder, in any letter case, stands for the installation.
    const auto upper = given.root / "rocketstation_Data" / "STREAMINGASSETS";
    EXPECT_EQ(call("cmd_load_recipes", "{\"installRoot\":" + json_string(upper.native()) + "}").text,
              recipes_of("FromArgument"));

    // With a world loaded, its installation comes before discovery.
    ASSERT_TRUE(is_ok(call("cmd_load_world", args_with_save(add_save("Alpha", "Europa")))));
    // Discovery would give the Linux root first. The answer from the library shows that the
    // world's installation, chosen because it has the Europa folder, was asked before it.
    EXPECT_EQ(call("cmd_load_recipes").text, recipes_of("FromLibrary"));
    EXPECT_EQ(call("cmd_load_recipes", "{\"installRoot\":" + json_string(given.root.native()) + "}").text,
              recipes_of("FromArgument"));

    // A world whose installation has gone: the next candidates.
    std::error_code ec;
    // The loaded world still names this root, but the folder no longer resolves. The search has to
    // go on to discovery instead of failing on a stale path.
    fs::remove_all(library.root, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(call("cmd_load_recipes").text, recipes_of("FromLinux"));
}

TEST_F(FakeHome, RecipesOfAnInstallationWithoutRecipeFilesAreEmpty) {
    // The installation has a Data folder with a file in it but no recipes. That is a usable
    // installation with an empty list, which differs from having none.
    fx::make_install(linux_root(), {{{"mineables.xml", fx::sample_mineables_xml()}}, {}});
    EXPECT_EQ(call("cmd_load_recipes").text, "[]");
    // An installation without a Data folder does not resolve.
    fx::ScratchDir elsewhere;
    const auto bare = fx::make_install(elsewhere.path() / "Bare");
    // The empty list comes from the Linux installation, since the bare one is passed over.
    EXPECT_EQ(call("cmd_load_recipes", "{\"installRoot\":" + json_string(bare.root.native()) + "}").text, "[]");
    std::error_code ec;
    // With the Linux root gone the bare installation is the last one left, and the refusal proves
    // that it does not resolve; the empty list before could not show that.
    fs::remove_all(linux_root(), ec);
    EXPECT_EQ(call("cmd_load_recipes", "{\"installRoot\":" + json_string(bare.root.native()) + "}").text,
              "no Stationeers install found — load a save or install the game");
}

// ---------------------------------------------------------------------------------------
// The state lock

TEST_F(FakeHome, PoisonedLock) {
    fx::make_install(linux_root(), {{{"furnace.xml", furnace_xml("FromLinux")}}, {}});
    fx::make_install(library_root(), {{{"furnace.xml", furnace_xml("FromLibrary")}}, {{"Europa", "<W/>"}}});
    const auto save = add_save("Alpha");
    ASSERT_TRUE(is_ok(call("cmd_load_world", args_with_save(save))));
    EXPECT_FALSE(state_.lock().poisoned());
    // The answer while the lock is sound, to compare with: the loaded world's installation is
    // used.
    EXPECT_EQ(call("cmd_load_recipes").text, recipes_of("FromLibrary"));

    // A fault while the lock is held marks it.
    try {
        // The exception leaves this block while the guard is held, and the guard's destruction
        // during unwinding marks the lock. The throw is caught right here and does not pass
        // through run_guarded, so no fault is recorded yet.
        auto g = state_.lock();
        g.world()->ore_catalog = stationeers::OreCatalog::fallback();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    // A marked lock can still be taken and asked; the mark stays after the fault itself has been
    // handled.
    EXPECT_TRUE(state_.lock().poisoned());

    // The recipes pass over the world and still answer from discovery.
    EXPECT_EQ(call("cmd_load_recipes").text, recipes_of("FromLinux"));
    EXPECT_TRUE(faults_.empty());

    // Loading a world is a fault of its own: the process would end here.
    const auto r = call("cmd_load_world", args_with_save(add_save("Beta")));
    // With a fatal that ended the process this line would not be reached. Here the recorder
    // returns, and run_guarded answers with the text it has just reported.
    EXPECT_EQ(r.kind, Kind::Error);
    ASSERT_EQ(faults_.size(), 1u);
    EXPECT_EQ(faults_[0], "command cmd_load_world failed: the application state lock is poisoned");
    // The load must have stopped before storing anything, so Alpha is still the loaded world and
    // not Beta.
    EXPECT_EQ(save_path_of_world(), save.native());

    // The commands without the lock are not concerned.
    EXPECT_TRUE(is_ok(call("cmd_read_world_meta", args_with_save(save))));
    EXPECT_TRUE(is_ok(call("cmd_discover_saves")));
    // Still the one fault of the failed load: the two calls before this succeeded and reported
    // none.
    EXPECT_EQ(faults_.size(), 1u);
}

TEST(AppEnvironment, LogRecordsGoToTheSeam) {
    // Keeps the last 8 records in memory, more than the two logged here, so the count below cannot
    // be cut by the sink's size.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    Environment env = Environment::process();
    env.logger = std::make_shared<spdlog::logger>("test", sink);
    env.logger->set_level(spdlog::level::info);
    env.log(spdlog::level::warn, "falling back to builtin ore catalog (x)");
    env.log(spdlog::level::debug, "filtered");
    // At level info the warning passes and the debug record is dropped, so one record remains of
    // two.
    EXPECT_EQ(sink->last_formatted().size(), 1u);

    Environment none = Environment::process();
    // There is nothing to compare here; the test passes if the call returns without a logger to
    // write to.
    none.log(spdlog::level::err, "no logger registered: dropped");
}

}  // namespace
}  // namespace velmora
