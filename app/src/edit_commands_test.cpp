// The restore-box check and the apply command over synthetic saves, with the loaded
// world set directly so that each test chooses its caches.
#include "edit_commands.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "archive_rewrite.h"
#include "fixtures.h"
#include "install_fixtures.h"
#include "ore_catalog.h"
#include "terrain_archive.h"
#include "terrain_fixtures.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using stationeers::Edit;
using Kind = DispatchResult::Kind;

// Two distinct hashes of the built-in catalog's Iron and Gold definitions.
std::int32_t builtin_hash_of(std::string_view type) {
    // Returns the first hash met for the type. ADD_FAILURE does not leave the function, so a
    // missing type marks the test as failed and goes on with hash 0.
    for (const auto& [hash, def] : stationeers::OreCatalog::fallback())
        if (def.ore_type == type) return hash;
    ADD_FAILURE() << "no built-in " << type;
    return 0;
}

// Builds a terrain with two one-block veins, iron at x -1 and gold at x 1. Both blocks start out
// mined, so the number a restore reports shows exactly which ores its filter let through.
std::string terrain_with_veins(std::int32_t iron, std::int32_t gold) {
    fx::TerrainPlan plan;
    plan.max_depth = 3;
    plan.ground_height = 4;
    plan.ground_type = 2;
    fx::VeinPlan a;
    a.ax = -1;
    a.ay = 1;
    a.az = 0;
    a.ore_hash = iron;
    a.entries = {{0, 0, 0, false, 0}};
    // The second vein copies the first, including its single mined entry, and differs only in x
    // and ore.
    fx::VeinPlan b = a;
    b.ax = 1;
    b.ore_hash = gold;
    plan.veins = {a, b};
    return fx::terrain_dat(plan);
}

// A scratch save on disk, an AppState that has it loaded, and a record of what was logged. The
// loaded world starts with empty caches, so a test can tell whether a command filled one. The
// fatal hook captures this object's address, so a Fixture must stay where it was built.
struct Fixture {
    fx::ScratchDir dir{"velmora-editcmd"};
    // Initialised from dir, so it has to be declared after it.
    fs::path save = dir.path() / "World.save";
    // Keeps the last 16 log messages; older ones are overwritten, so a test that counts log lines
    // must stay below that.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    std::unique_ptr<AppState> state;
    // While false, a fatal report fails the running test; a test that provokes one sets this first
    // and then reads faults.
    bool expect_faults = false;
    std::vector<std::string> faults;

    explicit Fixture(const std::string& world_xml, std::optional<fs::path> streaming_assets = std::nullopt) {
        fx::write_save(save, world_xml, fx::WorldMetaXmlBuilder::typical().build(),
                       terrain_with_veins(builtin_hash_of("Iron"), builtin_hash_of("Gold")));
        Environment env = Environment::process();
        // No home folder is reported, so the test does not depend on the one of the user running
        // it.
        env.home = [] { return std::optional<fs::path>(); };
        env.logger = std::make_shared<spdlog::logger>("edit-commands-test", sink);
        // Everything is let through, so a test that expects no log output also notices messages
        // below warning level.
        env.logger->set_level(spdlog::level::trace);
        env.fatal = [this](const std::string& m) {
            if (expect_faults)
                faults.push_back(m);
            else
                ADD_FAILURE() << "fatal: " << m;
        };
        state = std::make_unique<AppState>(std::move(env));
        LoadedWorld w;
        w.save_path = save.string();
        if (streaming_assets) {
            // The installation root is taken as two levels above the streaming assets folder.
            w.install_root = streaming_assets->parent_path().parent_path();
            w.streaming_assets = streaming_assets;
        }
        state->lock().world() = std::move(w);
    }

    // The lock is released again before the caller uses the reference, so a test can go on to call
    // a command, which takes the lock itself.
    LoadedWorld& world() { return *state->lock().world(); }
    std::vector<std::string> logs() const { return sink->last_formatted(); }
};

// Seven structures fall into the box 0 to 10 on x and z once clamped: StructureA at -0.7 becomes
// 0, StructureB at 10.9 becomes 10, StructureC has no number for a position and becomes 0, and
// four walls stand at 4 to 7. StructureFar lies outside, and the human at 5, 5 must not be counted
// because it is no structure.
std::string structures_world() {
    fx::WorldXmlBuilder b;
    b.structure(1, "StructureA", -0.7, 100, 0);
    b.structure(2, "StructureB", 10.9, -3.5, 10);
    b.add_thing("StructureSaveData").reference_id(3).prefab("StructureC").position(fx::Position{"nan", "nan", "nan"});
    for (int i = 4; i <= 7; ++i) b.structure(i, "StructureWall" + std::to_string(i), i, 0, i);
    b.structure(8, "StructureFar", 500, 0, 500);
    b.human(9, "Ann", 5, 0, 5);
    return b.build();
}

TEST(ValidateRestore, ClearAndBlockedBoxes) {
    Fixture f(structures_world());
    // Nothing in an inverted box, nor in an empty corner.
    EXPECT_TRUE(cmd_validate_restore(*f.state, 10, 0, 0, 10).ok());
    EXPECT_TRUE(cmd_validate_restore(*f.state, 100, 200, 100, 200).ok());
    // The first call filled the overlay cache.
    EXPECT_TRUE(f.world().overlay.has_value());

    // Walls 6 and 7 are counted but not listed, since the samples stop at five. The y of
    // StructureB is cut toward zero, from -3.5 to -3, and y takes no part in the test.
    auto blocked = cmd_validate_restore(*f.state, 0, 10, 0, 10);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(),
              R"(BLOCKED:{"count":7,"samples":[{"prefab":"StructureA","x":0,"y":100,"z":0},)"
              R"({"prefab":"StructureB","x":10,"y":-3,"z":10},{"prefab":"StructureC","x":0,"y":0,"z":0},)"
              R"({"prefab":"StructureWall4","x":4,"y":0,"z":4},{"prefab":"StructureWall5","x":5,"y":0,"z":5}]})");

    // A box of a single point still finds a structure on it, because both bounds are inclusive.
    auto one = cmd_validate_restore(*f.state, 500, 500, 500, 500);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error(), R"(BLOCKED:{"count":1,"samples":[{"prefab":"StructureFar","x":500,"y":0,"z":500}]})");
}

TEST(ValidateRestore, UsesTheCacheAndReportsAnUnreadableWorld) {
    // The mismatched tags make world.xml unreadable, which first gives the error and later proves
    // that the cached overlay was used: a second read would fail again.
    Fixture f("<WorldData><a></b></WorldData>");
    auto bad = cmd_validate_restore(*f.state, 0, 1, 0, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("reading world.xml: ", 0), 0u) << bad.error();
    EXPECT_FALSE(f.world().overlay.has_value());

    // A cached overlay is used as it is, without reading the save again.
    stationeers::WorldOverlay cached;
    // The position 1.5 is clamped to 1, the upper bound of the box tested below.
    cached.structures.push_back({"1", "StructureCached", 1.5, 2, 1.5});
    f.world().overlay = cached;
    auto hit = cmd_validate_restore(*f.state, 0, 1, 0, 1);
    ASSERT_FALSE(hit.ok());
    EXPECT_EQ(hit.error(), R"(BLOCKED:{"count":1,"samples":[{"prefab":"StructureCached","x":1,"y":2,"z":1}]})");

    f.state->lock().world().reset();
    auto gone = cmd_validate_restore(*f.state, 0, 1, 0, 1);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "no world loaded");
}

// Builds a box from -10 to 10 on its outer axes and over all of int32 on the middle one, which
// takes in both veins of the test terrain. No list means every ore; an empty list means none.
Edit restore_box(std::optional<std::vector<std::string>> ores) {
    return Edit{Edit::RestoreOresInBox{-10, 10, INT32_MIN, INT32_MAX, -10, 10, std::move(ores)}};
}

std::string summary_json(const stationeers::ApplySummary& s) {
    JsonOut out;
    write_json(out, s);
    return out.take();
}

TEST(ApplyEditsCommand, EmptyListAnswersZerosAndDropsTheCaches) {
    Fixture f(structures_world());
    // Empty objects are enough here, since the test looks only at whether each cache is present.
    f.world().overlay = stationeers::WorldOverlay{};
    f.world().terrain = stationeers::TerrainArchive{};
    f.world().simulated_veins = std::vector<stationeers::SimVein>{};
    f.world().ore_catalog = stationeers::OreCatalogMap{};
    auto r = cmd_apply_edits(*f.state, {});
    ASSERT_TRUE(r.ok()) << r.error();
    // With no edits, no backup is reported either, so backup_path stays empty.
    EXPECT_EQ(summary_json(*r),
              R"({"things_modified":0,"atmospheres_modified":0,"time_set":false,"veins_touched":0,)"
              R"("blocks_restored":0,"voxels_refilled":0,"backup_path":""})");
    EXPECT_FALSE(f.world().overlay);
    EXPECT_FALSE(f.world().terrain);
    EXPECT_FALSE(f.world().simulated_veins);
    EXPECT_TRUE(f.world().ore_catalog) << "the catalog survives an apply";
}

TEST(ApplyEditsCommand, FailuresKeepTheCaches) {
    Fixture f(structures_world());
    f.world().overlay = stationeers::WorldOverlay{};
    f.world().terrain = stationeers::TerrainArchive{};
    f.world().simulated_veins = std::vector<stationeers::SimVein>{};
    // The bytes of the save are kept to show that a refused apply leaves the file as it was.
    const std::string before = fx::read_file(f.save);

    // The box reaches only to 10 on x, yet the expected seven includes StructureB at 10.9, so the
    // apply clamps positions the way the box check does.
    auto blocked = cmd_apply_edits(*f.state, {restore_box(std::nullopt)});
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "VALIDATION:validation: 7 structure(s) inside restore box");

    // No thing in the save has the id 404, and an edit that matches nothing refuses the whole
    // list.
    auto missing = cmd_apply_edits(*f.state, {Edit{Edit::SetThingText{"404", "CustomName", "x"}}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "VALIDATION:validation: 1 edit(s) matched nothing in the save (first: thing 404 CustomName)");

    EXPECT_TRUE(f.world().overlay);
    EXPECT_TRUE(f.world().terrain);
    EXPECT_TRUE(f.world().simulated_veins);
    EXPECT_EQ(fx::read_file(f.save), before);

    // Other edit errors pass through unchanged, without the prefix.
    fx::write_zip(f.save, {fx::ZipEntry{"world.xml", "<WorldData><a></b></WorldData>"}});
    // Setting the time needs world.xml to be parsed, so the broken document is found during the
    // rewrite and not by validation.
    auto xml = cmd_apply_edits(*f.state, {Edit{Edit::SetWorldTime{1, std::nullopt}}});
    ASSERT_FALSE(xml.ok());
    EXPECT_EQ(xml.error().rfind("xml rewrite: ", 0), 0u) << xml.error();

    f.state->lock().world().reset();
    auto gone = cmd_apply_edits(*f.state, {});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "no world loaded");
}

// A world whose structures lie far from the veins at x -1 and 1.
std::string open_ground_world() {
    fx::WorldXmlBuilder b;
    b.structure(1, "StructureFar", 500, 0, 500);
    b.human(2, "Ann", 0, 0, 0);
    return b.build();
}

// Stands in for the folder flush and reports an I/O error, which the rewrite must treat as a
// warning because the save is already replaced by then.
int failing_folder_sync(int) { return EIO; }

TEST(ApplyEditsCommand, ReplacedSaveWithAnUnflushedFolderIsASuccessAndAWarning) {
    Fixture f(open_ground_world());
    // The hooks outlive this test, so they are cleared straight after the call and before any
    // ASSERT that could leave the function early.
    stationeers::detail::set_rewrite_hooks({nullptr, failing_folder_sync});
    auto r = cmd_apply_edits(*f.state, {Edit{Edit::SetThingText{"2", "CustomName", "Bea"}}});
    stationeers::detail::set_rewrite_hooks({});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->backup_path.empty());
    EXPECT_NE(fx::read_zip_entry(f.save, "world.xml").find("<CustomName>Bea</CustomName>"), std::string::npos);
    const auto logs = f.logs();
    ASSERT_FALSE(logs.empty());
    // The text after the colon is the system's message for EIO, whose number is 5 on Linux.
    EXPECT_NE(logs.back().find("[warning] the save " + f.save.string() +
                               " was replaced, but flushing its folder to disk failed: Input/output error (os error 5)"),
              std::string::npos)
        << logs.back();
}

TEST(ApplyEditsCommand, OreNamesBecomeHashesThroughTheCatalog) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> ores;
        std::uint32_t restored;
        bool catalog_filled;
    };
    // The terrain holds one iron and one gold block, so restored is 2 when both pass the filter.
    // The catalog is filled whenever a list is given, even an empty one.
    const Case cases[] = {
        {"no list: every ore, and no catalog needed", std::nullopt, 2, false},
        {"an empty list restores nothing but fills the catalog", std::vector<std::string>{}, 0, true},
        {"one type", std::vector<std::string>{"Iron"}, 1, true},
        {"two types and a duplicate", std::vector<std::string>{"Gold", "Iron", "Gold"}, 2, true},
        {"letter case and unknown names add nothing",
         std::vector<std::string>{"iron", "Unknown (0x00000000)", " Gold"}, 0, true},
    };
    for (const auto& c : cases) {
        // Each case needs its own save and world: a restored block would not be restored again,
        // and a filled catalog would stay filled.
        Fixture f(open_ground_world());
        auto r = cmd_apply_edits(*f.state, {restore_box(c.ores)});
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r->blocks_restored, c.restored) << c.name;
        EXPECT_EQ(f.world().ore_catalog.has_value(), c.catalog_filled) << c.name;
        // Without streaming assets the built-in catalog is chosen directly, with no failed load to
        // warn about.
        EXPECT_TRUE(f.logs().empty()) << c.name << ": no install, no warning";
    }
}

TEST(ApplyEditsCommand, ListsAtTheirPositionsAndAnUnreadableCatalog) {
    // The install has no mineables.xml: the built-in catalog is used with one warning,
    // and kept for later applies.
    fx::ScratchDir install("velmora-editcmd-install");
    const fx::InstallPaths paths = fx::make_install(install.path());
    Fixture f(open_ground_world(), paths.streaming_assets);
    // The filtered box at position 1 covers the gold block and the open box at position 2 covers
    // both, so the expected two blocks show that gold is counted once.
    auto r = cmd_apply_edits(*f.state, {Edit{Edit::SetWorldTime{std::nullopt, 3}},
                                        restore_box(std::vector<std::string>{"Gold"}),
                                        restore_box(std::nullopt)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->blocks_restored, 2u);
    EXPECT_EQ(r->veins_touched, 2u);
    EXPECT_TRUE(r->time_set);
    EXPECT_FALSE(r->backup_path.empty());
    ASSERT_EQ(f.logs().size(), 1u);
    EXPECT_NE(f.logs()[0].find("falling back to builtin ore catalog ("), std::string::npos) << f.logs()[0];
    ASSERT_TRUE(f.world().ore_catalog);

    // The first apply already put the gold block back, so nothing is left to restore. The fallback
    // catalog was cached too, so no second warning appears.
    auto again = cmd_apply_edits(*f.state, {restore_box(std::vector<std::string>{"Gold"})});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->blocks_restored, 0u);
    EXPECT_EQ(f.logs().size(), 1u) << "the load is not retried";
}

TEST(ApplyEditsCommand, OreSetsAreKeyedByListPosition) {
    // Restore boxes at positions 0 and 3 of a five-edit list: the Gold filter belongs to
    // the first box and the empty one to the fourth, whatever lies between them.
    const std::vector<std::string> gold{"Gold"}, none{};
    auto days = [](std::int32_t d) { return Edit{Edit::SetWorldTime{std::nullopt, d}}; };
    Fixture f(open_ground_world());
    // If the sets were numbered among the boxes alone, the empty set would sit at 1, which is a
    // time edit here, instead of at 3.
    auto r = cmd_apply_edits(*f.state, {restore_box(gold), days(1), days(2), restore_box(none), days(3)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->blocks_restored, 1u);
    // The saved terrain is parsed again because a count of 1 alone would not tell which ore came
    // back.
    auto terrain = stationeers::TerrainArchive::parse(fx::read_zip_entry(f.save, "terrain.dat"));
    ASSERT_TRUE(terrain.ok());
    ASSERT_EQ(terrain->veins.size(), 2u);
    EXPECT_FALSE(terrain->veins[0].entries[0].present) << "iron stays mined";
    EXPECT_TRUE(terrain->veins[1].entries[0].present) << "gold is restored";
}

TEST(EditCommandsDispatch, PoisonedLockIsAFaultOfBothCommands) {
    Fixture f(structures_world());
    const std::string before = fx::read_file(f.save);
    try {
        // The guard is destroyed while the exception unwinds, and that poisons the lock for the
        // calls that follow.
        auto g = f.state->lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    // From here on the fatal hook records its messages instead of failing the test.
    f.expect_faults = true;
    // The last call holds a real edit, so the comparison of the save's bytes below would notice if
    // it were applied.
    const std::pair<const char*, const char*> calls[] = {
        {"cmd_validate_restore", R"({"xMin":0,"xMax":1,"zMin":0,"zMax":1})"},
        {"cmd_apply_edits", R"({"edits":[]})"},
        {"cmd_apply_edits", R"({"edits":[{"kind":"SetWorldTime","days_past":4}]})"},
    };
    for (const auto& [name, args] : calls) {
        // Cleared for each call so that the count of one applies to that call alone.
        f.faults.clear();
        EXPECT_EQ(dispatch(*f.state, name, args).kind, Kind::Error) << name;
        ASSERT_EQ(f.faults.size(), 1u) << name;
        EXPECT_EQ(f.faults[0], std::string("command ") + name + " failed: the application state lock is poisoned");
    }
    EXPECT_EQ(fx::read_file(f.save), before) << "nothing is applied behind a poisoned lock";
}

TEST(EditCommandsDispatch, ArgumentsAndAnswers) {
    Fixture f(structures_world());
    // Calls the command function directly, without dispatch; the command name is passed only to
    // parse, whose result carries it into the argument errors.
    auto call = [&](DispatchResult (*run)(AppState&, const CallArgs&), std::string_view command,
                    std::string_view args) { return run(*f.state, CallArgs::parse(command, args)); };

    DispatchResult clear = call(run_validate_restore_command, "cmd_validate_restore",
                                R"({"xMin":100,"xMax":200,"zMin":100,"zMax":200})");
    EXPECT_EQ(clear.kind, Kind::Ok);
    EXPECT_EQ(clear.text, "null");
    DispatchResult blocked =
        call(run_validate_restore_command, "cmd_validate_restore", R"({"xMin":500,"xMax":500,"zMin":500,"zMax":500})");
    EXPECT_EQ(blocked.kind, Kind::Error);
    EXPECT_EQ(blocked.text.rfind("BLOCKED:{\"count\":1,", 0), 0u) << blocked.text;
    // Three of the four arguments are unusable, but xMin is decoded first and is the only one
    // reported.
    DispatchResult bad_arg =
        call(run_validate_restore_command, "cmd_validate_restore", R"({"xMax":1.5,"zMin":0,"zMax":"a"})");
    EXPECT_EQ(bad_arg.kind, Kind::Error);
    EXPECT_EQ(bad_arg.text,
              "invalid args `xMin` for command `cmd_validate_restore`: command cmd_validate_restore missing "
              "required key xMin");

    // A SetWorldTime without any values decodes, so the error comes from the second edit, which
    // lacks its reference_id.
    DispatchResult bad_edit = call(run_apply_edits_command, "cmd_apply_edits",
                                   R"({"edits":[{"kind":"SetWorldTime"},{"kind":"SetThingText"}]})");
    EXPECT_EQ(bad_edit.kind, Kind::Error);
    EXPECT_EQ(bad_edit.text, "invalid args `edits` for command `cmd_apply_edits`: missing field `reference_id`");

    // Id 9 is the human of structures_world, so exactly one thing changes.
    DispatchResult applied = call(run_apply_edits_command, "cmd_apply_edits",
                                  R"({"edits":[{"kind":"SetThingText","reference_id":"9","child":"CustomName",)"
                                  R"("value":"Bea"}]})");
    ASSERT_EQ(applied.kind, Kind::Ok) << applied.text;
    // Only the start of the answer is compared, because the backup path differs from run to run.
    EXPECT_EQ(applied.text.rfind(R"({"things_modified":1,"atmospheres_modified":0,"time_set":false,)"
                                 R"("veins_touched":0,"blocks_restored":0,"voxels_refilled":0,"backup_path":")",
                                 0),
              0u)
        << applied.text;
    EXPECT_NE(fx::read_zip_entry(f.save, "world.xml").find("<CustomName>Bea</CustomName>"), std::string::npos);
}

}  // namespace
}  // namespace velmora
