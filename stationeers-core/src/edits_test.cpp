#include "edits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_rewrite_test.h"
#include "fixtures.h"
#include "terrain_archive.h"
#include "terrain_fixtures.h"
#include "world_data.h"
#include "world_meta.h"
#include "xml_rewrite_test.h"

using namespace stationeers;
using namespace velmora::testing;
namespace fx = velmora::fixtures;
namespace fs = std::filesystem;

namespace {

// Edge 8 ground of type 2 below y 4; one ore-77 vein at world (-1, 1, 0) with two mined
// entries, one ore-88 vein at world (2, 1, 2) with one.
std::string small_terrain() {
    fx::TerrainPlan plan;
    plan.max_depth = 3;
    plan.ground_height = 4;
    plan.ground_type = 2;
    fx::VeinPlan a;
    a.ax = -1;
    a.ay = 1;
    a.az = 0;
    a.ore_hash = 77;
    a.entries = {{0, 0, 0, false, 0}, {1, 0, 0, false, 0}, {0, 0, 1, true, 0}};
    fx::VeinPlan b;
    b.ax = 2;
    b.ay = 1;
    b.az = 2;
    b.ore_hash = 88;
    b.entries = {{0, 0, 0, false, 0}};
    plan.veins = {a, b};
    return fx::terrain_dat(plan);
}

struct SaveFiles {
    fx::ScratchDir dir{"velmora-edits"};
    fs::path save = dir.path() / "World.save";
    std::string world_xml, meta_xml, terrain;

    SaveFiles() : SaveFiles(default_world()) {}
    explicit SaveFiles(std::string world, std::string meta = fx::WorldMetaXmlBuilder::typical().build(),
                       std::string terrain_dat = small_terrain())
        : world_xml(std::move(world)), meta_xml(std::move(meta)), terrain(std::move(terrain_dat)) {
        fx::write_save(save, world_xml, meta_xml, terrain);
    }

    static std::string default_world() {
        fx::WorldXmlBuilder b;
        b.structure(1, "StructureWallIron", 100.5, 3, 100.5);
        b.human(2, "Ann", 50, 1, 50);
        b.add_thing("ItemSaveData").reference_id(3).prefab("ItemKitWall").custom_name("Kit");
        b.atmosphere(10, 1, 2, 3, 20.5, 70.25, 1000, 8);
        return b.build();
    }

    // Every entry of the folder with its bytes.
    std::vector<std::pair<std::string, std::string>> folder() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path(), ec))
            out.emplace_back(e.path().filename().string(), fx::read_file(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    }
};

const Clock kClock = [] { return std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + std::chrono::hours{9}; };

Result<ApplySummary, EditError> run_apply(const SaveFiles& s, std::vector<Edit> edits, const OreHashMap& hashes = {}) {
    return apply_edits_with_ore_hashes(s.save, edits, hashes, kClock);
}

ApplySummary apply_ok(const SaveFiles& s, std::vector<Edit> edits, const OreHashMap& hashes = {}) {
    auto r = run_apply(s, std::move(edits), hashes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : ApplySummary{};
}

Edit thing_text(std::string ref, std::string child, std::string value) {
    return Edit{Edit::SetThingText{std::move(ref), std::move(child), std::move(value)}};
}
Edit box(std::int32_t x0, std::int32_t x1, std::int32_t z0, std::int32_t z1,
         std::optional<std::vector<std::string>> ores = std::nullopt) {
    return Edit{Edit::RestoreOresInBox{x0, x1, INT32_MIN, INT32_MAX, z0, z1, std::move(ores)}};
}
Edit world_time(std::optional<std::int64_t> ticks, std::optional<std::int32_t> days) {
    return Edit{Edit::SetWorldTime{ticks, days}};
}

std::string member_of(const fs::path& save, const char* name) { return fx::read_zip_entry(save, name); }
std::string member(const SaveFiles& s, const char* name) { return member_of(s.save, name); }

}  // namespace

TEST(ApplyEdits, NothingToDoTouchesNothing) {
    // An empty list does not even open the save.
    auto none = apply_edits_with_ore_hashes("/nonexistent/World.save", {}, {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->things_modified + none->atmospheres_modified + none->veins_touched + none->blocks_restored +
                  none->voxels_refilled,
              0u);
    EXPECT_FALSE(none->time_set);
    EXPECT_TRUE(none->backup_path.empty());

    SaveFiles s;
    const auto before = s.folder();
    ApplySummary empty_time = apply_ok(s, {world_time(std::nullopt, std::nullopt)});
    EXPECT_TRUE(empty_time.backup_path.empty());
    EXPECT_FALSE(empty_time.time_set);
    // A box with nothing mined inside restores nothing and rewrites nothing.
    ApplySummary nothing = apply_ok(s, {box(500, 600, 500, 600)});
    EXPECT_EQ(nothing.blocks_restored, 0u);
    EXPECT_TRUE(nothing.backup_path.empty());
    EXPECT_EQ(s.folder(), before);
}

TEST(ApplyEdits, TextAndTimeEditsRewriteBothDocumentsBehindABackup) {
    SaveFiles s;
    const std::string old_bytes = fx::read_file(s.save);
    ApplySummary r = apply_ok(s, {thing_text("2", "CustomName", "first"), world_time(-5, std::nullopt),
                                  thing_text("2", "CustomName", "Bea & Co"),
                                  Edit{Edit::SetThingNestedText{"1", "WorldPosition", "y", "7"}},
                                  Edit{Edit::SetAtmosphereText{"10", "Oxygen", "1.5"}}});
    EXPECT_EQ(r.things_modified, 2u);
    EXPECT_EQ(r.atmospheres_modified, 1u);
    EXPECT_TRUE(r.time_set);
    EXPECT_EQ(r.blocks_restored, 0u);
    const fs::path backup = s.dir.path() / "World.save.bak-20260105T0900Z";
    EXPECT_EQ(r.backup_path, backup.string());
    EXPECT_EQ(fx::read_file(backup), old_bytes);

    const std::string w = member(s, "world.xml");
    EXPECT_NE(w.find("<CustomName>Bea &amp; Co</CustomName>"), std::string::npos);
    EXPECT_EQ(w.find("first"), std::string::npos);
    EXPECT_NE(w.find("<DateTime>-5</DateTime>"), std::string::npos);
    EXPECT_NE(w.find("<DaysPast>20</DaysPast>"), std::string::npos);
    EXPECT_NE(w.find("<Oxygen>1.5</Oxygen>"), std::string::npos);
    auto overlay = WorldOverlay::from_bytes(w);
    ASSERT_TRUE(overlay.ok());
    ASSERT_EQ(overlay->structures.size(), 1u);
    EXPECT_EQ(overlay->structures[0].y, 7.0);
    const std::string m = member(s, "world_meta.xml");
    EXPECT_NE(m.find("<DateTime>-5</DateTime>"), std::string::npos);
    EXPECT_NE(m.find("<DaysPast>20</DaysPast>"), std::string::npos);
    EXPECT_EQ(member(s, "terrain.dat"), s.terrain);
}

TEST(ApplyEdits, TimeFoundOnlyInTheMetaDocument) {
    SaveFiles s(world(thing("<ReferenceId>1</ReferenceId>")));
    ApplySummary r = apply_ok(s, {world_time(std::nullopt, 4)});
    EXPECT_TRUE(r.time_set);
    // Only DaysPast changes: the DateTime beside it is left as it was.
    std::string expected_meta = s.meta_xml;
    const std::size_t days = expected_meta.find("<DaysPast>20</DaysPast>");
    ASSERT_NE(days, std::string::npos);
    expected_meta.replace(days, 23, "<DaysPast>4</DaysPast>");
    EXPECT_EQ(member(s, "world_meta.xml"), expected_meta);
    EXPECT_EQ(member(s, "world.xml"), s.world_xml);
}

TEST(ApplyEdits, ValidationFailuresLeaveEveryFileAsItWas) {
    fx::WorldXmlBuilder b;
    b.structure(1, "StructureWall", 10.7, 0, 0);
    b.structure(2, "StructureWall", -0.9, 50, -0.9);
    b.add_thing("StructureSaveData").reference_id(3).prefab("StructureNan").position(fx::Position{"nan", "0", "nan"});
    b.structure(4, "StructureWall", 3e10, 0, 0);
    b.add_thing("ItemSaveData").reference_id(5).prefab("ItemWrench").position(1000, 0, 1000);
    b.human(6, "Ann", 0, 0, 0);
    const std::string doc = b.build();

    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string message;
    };
    const Case cases[] = {
        {"10.7 lies inside x_max 10", {box(10, 10, 0, 0)}, "validation: 1 structure(s) inside restore box"},
        {"-0.9 and NaN count as 0, whatever the height", {box(0, 0, 0, 0)},
         "validation: 2 structure(s) inside restore box"},
        {"huge values clamp to the range's end", {box(INT32_MAX, INT32_MAX, -1, 1)},
         "validation: 1 structure(s) inside restore box"},
        {"the first blocking box decides, after clear ones", {box(500, 600, 0, 0), box(-1, 11, -1, 1), box(0, 0, 0, 0)},
         "validation: 3 structure(s) inside restore box"},
        {"a blocked box wins over edits before it", {thing_text("6", "CustomName", "B"), box(-1, 11, -1, 1)},
         "validation: 3 structure(s) inside restore box"},
        {"an unknown reference id", {thing_text("99", "CustomName", "x")},
         "validation: 1 edit(s) matched nothing in the save (first: thing 99 CustomName)"},
        {"an absent element, counted with the others",
         {thing_text("6", "CustomName", "ok"), thing_text("6", "Missing", "x"),
          Edit{Edit::SetThingNestedText{"6", "WorldPosition", "w", "1"}}, Edit{Edit::SetAtmosphereText{"6", "Oxygen", "1"}},
          world_time(1, std::nullopt)},
         "validation: 3 edit(s) matched nothing in the save (first: thing 6 Missing)"},
        {"a control character in a new text", {thing_text("6", "CustomName", "a\x07")},
         "validation: the new text of thing 6 CustomName holds the character U+0007, which XML does not allow"},
        {"invalid UTF-8 in a new text", {thing_text("6", "CustomName", "\xC3")},
         "validation: the new text of thing 6 CustomName is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SaveFiles s(doc);
        const auto before = s.folder();
        auto r = run_apply(s, c.edits);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, EditError::Kind::Validation) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(s.folder(), before) << c.name;
    }
    SaveFiles s(doc);
    EXPECT_TRUE(run_apply(s, {box(11, -11, INT32_MIN, INT32_MAX)}).ok()) << "an inverted box never blocks";
}

TEST(ApplyEdits, UnmatchedWorldTimeIsReported) {
    SaveFiles s(world(""), "<WorldMetaData><DateTime>1</DateTime></WorldMetaData>");
    const auto before = s.folder();
    auto r = run_apply(s, {world_time(5, 6)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "validation: 1 edit(s) matched nothing in the save (first: DaysPast)");
    EXPECT_EQ(s.folder(), before);

    // One time edit that misses both of its elements is still one edit; a second edit
    // for the same time counts on its own.
    SaveFiles none(world(""), "<WorldMetaData></WorldMetaData>");
    const auto none_before = none.folder();
    auto both = run_apply(none, {world_time(5, 6)});
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().message(), "validation: 1 edit(s) matched nothing in the save (first: DateTime)");
    auto twice = run_apply(none, {world_time(5, 6), world_time(std::nullopt, 2)});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "validation: 2 edit(s) matched nothing in the save (first: DateTime)");
    EXPECT_EQ(none.folder(), none_before);
}

TEST(ApplyEdits, OtherFailures) {
    {
        SaveFiles s("<WorldData><a></b></WorldData>", "<WorldMetaData");
        auto r = run_apply(s, {world_time(1, std::nullopt)});
        ASSERT_FALSE(r.ok());
        // world.xml fails before world_meta.xml, itself malformed, is read.
        EXPECT_EQ(r.error().kind, EditError::Kind::Xml);
        EXPECT_EQ(r.error().message().rfind("xml rewrite: mismatched end tag", 0), 0u) << r.error().message();
    }
    {
        SaveFiles s(SaveFiles::default_world(), fx::WorldMetaXmlBuilder::typical().build(), "xyz");
        auto r = run_apply(s, {box(-5, 5, -5, 5)});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, EditError::Kind::Terrain);
        EXPECT_EQ(r.error().message().rfind("terrain: ", 0), 0u);
    }
    {
        SaveFiles s;
        fx::write_zip(s.save, {fx::ZipEntry{"world.xml", s.world_xml}});
        auto r = run_apply(s, {world_time(1, std::nullopt)});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, EditError::Kind::Archive);
        EXPECT_EQ(r.error().message(),
                  "save archive: save archive " + s.save.string() + " does not contain world_meta.xml");
    }
}

TEST(ApplyEdits, LargeWorldIsRewrittenAsItIsWrittenOut) {
    const std::string doc = fx::make_realistic_world_xml(6u << 20);
    const std::size_t last_ref = doc.find("<ReferenceId>", doc.rfind("<ThingSaveData")) + 13;
    const std::string last = doc.substr(last_ref, doc.find('<', last_ref) - last_ref);
    {
        // The member holds exactly what the rewrite in one piece gives.
        SaveFiles s(doc);
        ApplySummary r = apply_ok(s, {thing_text(last, "PrefabName", "Renamed"), world_time(5, 6)});
        EXPECT_EQ(r.things_modified, 1u);
        EXPECT_TRUE(r.time_set);
        EXPECT_FALSE(r.backup_path.empty());
        const SlotMap slots{{Slot::thing_child(last, "PrefabName"), "Renamed"},
                            {Slot::world_time("DateTime"), "5"},
                            {Slot::world_time("DaysPast"), "6"}};
        EXPECT_TRUE(member(s, "world.xml") == rewrite_ok(doc, slots).bytes);
        EXPECT_TRUE(fx::read_file(r.backup_path) == fx::read_file(s.save.string() + ".bak-20260105T0900Z"));
    }
    // Failures found only late in the pass, after much of the new document was written
    // out, leave the folder as it was: no backup, no temporary archive.
    std::string broken = doc;
    broken.insert(broken.rfind("</AllThings>"), "<Broken></Wrong>");
    struct Case {
        const char* name;
        std::string world;
        std::vector<Edit> edits;
        EditError::Kind kind;
    } cases[] = {
        {"malformed near the end", broken, {thing_text(last, "PrefabName", "x")}, EditError::Kind::Xml},
        {"an edit that matches nothing", doc, {thing_text(last, "NoSuchChild", "x")}, EditError::Kind::Validation},
    };
    for (const auto& c : cases) {
        SaveFiles s(c.world);
        const auto before = s.folder();
        auto r = run_apply(s, c.edits);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
        EXPECT_TRUE(s.folder() == before) << c.name;
    }
}

// world.xml is inflated in the background while the archive is written; where that
// fails, the result is still what a plain reading of the member makes of it.
TEST(ApplyEdits, WorldInflatedAlongsideFailsAndSucceedsAsAPlainReadingDoes) {
    const std::string doc = fx::make_realistic_world_xml(3u << 20);
    const std::size_t last_ref = doc.find("<ReferenceId>", doc.rfind("<ThingSaveData")) + 13;
    const std::string last = doc.substr(last_ref, doc.find('<', last_ref) - last_ref);
    const std::string meta = fx::WorldMetaXmlBuilder::typical().build();
    const auto good = fx::raw_deflated("world.xml", doc);
    auto bad_crc = good;
    bad_crc.crc32 ^= 1;
    auto cut_short = good;
    cut_short.payload.resize(good.payload.size() / 2);
    std::string malformed = doc;
    malformed.insert(malformed.find("<ThingSaveData"), "<Broken></Wrong>");
    auto bad_early = fx::raw_deflated("world.xml", malformed);
    bad_early.crc32 ^= 1;
    auto larger_than_declared = good;
    larger_than_declared.uncompressed_size = static_cast<std::uint32_t>(doc.size() / 3);
    struct Case {
        const char* name;
        fx::RawZipEntry world;
        std::string meta;
        std::vector<Edit> edits;
        bool ok;
    } cases[] = {
        {"intact", good, meta, {thing_text(last, "PrefabName", "Renamed")}, true},
        {"CRC-32 mismatch", bad_crc, meta, {thing_text(last, "PrefabName", "Renamed")}, false},
        {"stream cut short", cut_short, meta, {thing_text(last, "PrefabName", "Renamed")}, false},
        {"larger than declared", larger_than_declared, meta, {thing_text(last, "PrefabName", "Renamed")}, true},
        // world.xml's failure comes before that of world_meta.xml, read meanwhile, and
        // before what the rewrite finds in its first bytes.
        {"CRC-32 mismatch, meta malformed", bad_crc, "<WorldMetaData", {world_time(5, 6)}, false},
        {"CRC-32 mismatch, malformed early", bad_early, meta, {thing_text(last, "PrefabName", "x")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFiles s;
        fx::write_raw_zip(s.save, {fx::raw_deflated("world_meta.xml", c.meta), c.world,
                                   fx::raw_deflated("terrain.dat", small_terrain())});
        const auto before = s.folder();
        const auto plain = read_member(s.save, "world.xml");
        ASSERT_EQ(plain.ok(), c.ok);
        auto r = run_apply(s, c.edits);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), EditError::from_archive(plain.error()).message());
            EXPECT_TRUE(s.folder() == before);
            continue;
        }
        EXPECT_EQ(r->things_modified, 1u);
        EXPECT_TRUE(member(s, "world.xml") == rewrite_ok(doc, {{Slot::thing_child(last, "PrefabName"), "Renamed"}}).bytes);
        EXPECT_EQ(s.folder().size(), 2u);  // the save and one backup
    }
}

TEST(ApplyEdits, RestoreBoxesWithOreFilters) {
    SaveFiles s;
    // Box 0 covers both veins with no filter entry; box 2 asks for an ore that is not there.
    {
        SaveFiles t;
        ApplySummary r = apply_ok(t, {box(-10, 10, -10, 10), thing_text("2", "CustomName", "x"), box(-10, 10, -10, 10)});
        EXPECT_EQ(r.veins_touched, 2u);
        EXPECT_EQ(r.blocks_restored, 3u);
        EXPECT_EQ(r.voxels_refilled, 3u);
        EXPECT_FALSE(r.backup_path.empty());
        auto terrain = TerrainArchive::parse(member(t, "terrain.dat"));
        ASSERT_TRUE(terrain.ok());
        for (const auto& v : terrain->veins)
            for (const auto& e : v.entries) EXPECT_TRUE(e.present);
    }
    {
        // An empty set restores nothing in its box; the other box restores only its ore.
        ApplySummary r = apply_ok(s, {box(-10, 10, -10, 10, std::vector<std::string>{}), box(-10, 10, -10, 10)},
                                  {{0, {}}, {1, {88}}});
        EXPECT_EQ(r.veins_touched, 1u);
        EXPECT_EQ(r.blocks_restored, 1u);
        auto terrain = TerrainArchive::parse(member(s, "terrain.dat"));
        ASSERT_TRUE(terrain.ok());
        EXPECT_FALSE(terrain->veins[0].entries[0].present);
        EXPECT_TRUE(terrain->veins[1].entries[0].present);
        // The world documents were not replaced.
        EXPECT_EQ(member(s, "world.xml"), s.world_xml);
    }
}

namespace {
fs::path g_autosave_from, g_autosave_to;

// The game saving again while edits are applied: a new file renamed over the save after
// the edits read it and before the rewrite wrote anything.
void autosave_when_the_rewrite_starts(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::Starting) return;
    std::error_code ec;
    fs::rename(g_autosave_from, g_autosave_to, ec);
}

// The document with the text of its one element `name` (of text `old`, when given) replaced.
std::string with_text(std::string doc, const std::string& name, const std::string& text, const std::string& old = {}) {
    const std::string open = "<" + name + ">" + old, close = "</" + name + ">";
    const std::size_t at = doc.find(open);
    EXPECT_NE(at, std::string::npos) << open;
    EXPECT_EQ(doc.find(open, at + 1), std::string::npos) << open << " appears twice";
    const std::size_t from = at + name.size() + 2;
    doc.replace(from, doc.find(close, from) - from, text);
    return doc;
}
}  // namespace

// The game saving again while edits are applied, after they read the save: the apply
// replaces nothing, and says so, whatever it found to write. The game's save stays, and
// so does the backup of the save the edits read.
TEST(ApplyEdits, AnAutosaveWhileTheEditsAreAppliedIsNeverThrownAway) {
    fx::ScratchDir dir("velmora-autosave");
    const fs::path save = dir.path() / "World.save";
    const std::string world_a = SaveFiles::default_world();
    const std::string meta_a = fx::WorldMetaXmlBuilder::typical().build();
    fx::write_zip(save, {fx::ZipEntry("notes.txt", "kept from the save the edits read"),
                         fx::ZipEntry("world.xml", world_a), fx::ZipEntry("world_meta.xml", meta_a),
                         fx::ZipEntry("terrain.dat", small_terrain())});
    const std::string before = fx::read_file(save);
    // The autosave differs in every member and holds one more.
    fx::TerrainPlan plan_b = fx::synthetic_terrain_plan(3);
    for (auto& vein : plan_b.veins) vein.ore_hash = 5;
    g_autosave_from = dir.path() / "autosave.zip";
    g_autosave_to = save;
    fx::write_zip(g_autosave_from, {fx::ZipEntry("notes.txt", "from the autosave"),
                                    fx::ZipEntry("world.xml", with_text(world_a, "CustomName", "Autosaved", "Ann")),
                                    fx::ZipEntry("world_meta.xml", with_text(meta_a, "DaysPast", "21")),
                                    fx::ZipEntry("terrain.dat", fx::terrain_dat(plan_b)),
                                    fx::ZipEntry("autosave.txt", "only in the autosave")});
    const std::string autosaved = fx::read_file(g_autosave_from);

    // Every member is read and would be replaced: the overlay's world.xml, both documents
    // and terrain.dat.
    detail::set_rewrite_hooks({autosave_when_the_rewrite_starts, nullptr});
    auto r = apply_edits_with_ore_hashes(save, {thing_text("2", "CustomName", "Renamed"), world_time(42, std::nullopt),
                                                box(-10, 10, -10, 10)},
                                         {}, kClock);
    detail::set_rewrite_hooks({});
    ASSERT_FALSE(fs::exists(g_autosave_from)) << "the autosave did not happen";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, EditError::Kind::Archive);
    EXPECT_EQ(r.error().message(),
              "save archive: the save changed on disk while it was being written; nothing was replaced — open it "
              "again and repeat the edits");
    EXPECT_TRUE(fx::read_file(save) == autosaved);
    const fs::path backup = dir.path() / "World.save.bak-20260105T0900Z";
    EXPECT_TRUE(fx::read_file(backup) == before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"World.save", backup.filename().string()}));
}

// A save holding one kept entry twice, as some tools write them: both are kept, in the
// archive's order.
TEST(ApplyEdits, ASaveWithADuplicatedKeptEntryCanBeEdited) {
    fx::ScratchDir dir("velmora-duplicate");
    const fs::path save = dir.path() / "World.save";
    const std::string terrain = small_terrain();
    fx::write_raw_zip(save, {fx::raw_deflated("world.xml", SaveFiles::default_world()),
                             fx::raw_deflated("world_meta.xml", fx::WorldMetaXmlBuilder::typical().build()),
                             fx::raw_deflated("terrain.dat", terrain), fx::raw_stored("terrain.dat", "an older copy")});
    auto r = apply_edits_with_ore_hashes(save, {thing_text("2", "CustomName", "Renamed")}, {}, kClock);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->things_modified, 1u);
    std::vector<std::string> names;
    for (const auto& e : fx::list_zip(save)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"world_meta.xml", "terrain.dat", "terrain.dat", "world.xml"}));
    // The first of the two is the one readers find; the second is there all the same.
    EXPECT_TRUE(member_of(save, "terrain.dat") == terrain);
    int err = 0;
    zip_t* za = zip_open(save.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    zip_file_t* zf = zip_fopen_index(za, 2, 0);
    ASSERT_NE(zf, nullptr);
    char second[64] = {};
    EXPECT_EQ(zip_fread(zf, second, sizeof second), 13);
    zip_fclose(zf);
    zip_discard(za);
    EXPECT_STREQ(second, "an older copy");
    EXPECT_EQ(with_text(SaveFiles::default_world(), "CustomName", "Renamed", "Ann"), member_of(save, "world.xml"));
}

// Two applies on one save at once, as two Velmora windows would run them, in one process
// or in two: the second begins once the first found the save unchanged, before the
// first's archive takes its place. It waits for the first, then applies its edit to what
// the first wrote: the save ends with both edits, and each backup holds the save as its
// own apply read it.
namespace {
int g_start[2], g_told[2], g_go_on[2];  // pipes: the second may start; it is held up; the first is done
thread_local bool g_is_second = false;

void signal_pipe(int fd) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
}
bool await_pipe(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

void two_applies(detail::RewritePhase phase) {
    using Phase = detail::RewritePhase;
    if (g_is_second) {
        if (phase != Phase::Waiting && phase != Phase::Checked) return;
        signal_pipe(g_told[1]);
        // Not held up by the first: then it got as far as the first, and goes on after it.
        if (phase == Phase::Checked) await_pipe(g_go_on[0]);
        return;
    }
    if (phase != Phase::Checked) return;
    signal_pipe(g_start[1]);
    await_pipe(g_told[0]);
}

// The second apply: it renames another thing. 0: it went through; 1: it failed.
int second_apply(const fs::path& save) {
    g_is_second = true;
    if (!await_pipe(g_start[0])) return 1;
    auto r = apply_edits_with_ore_hashes(save, {thing_text("3", "CustomName", "Second")}, {}, kClock);
    signal_pipe(g_told[1]);  // should it end before it is held up
    return r.ok() ? 0 : 1;
}
}  // namespace

TEST(ApplyEdits, TwoAppliesAtOnceRunOneAfterTheOther) {
    for (const FileMode& mode : kFileModes) {
        for (const bool in_two_processes : {false, true}) {
            SCOPED_TRACE(std::string(mode.name) + (in_two_processes ? ", two processes" : ", one process"));
            SaveFiles s;
            const std::string before = fx::read_file(s.save);
            for (int* p : {g_start, g_told, g_go_on}) ASSERT_EQ(::pipe(p), 0);
            HooksGuard hooks(mode.hooks(two_applies));
            // Started before the first apply opens the save, so that the second process
            // holds nothing of the first's.
            pid_t pid = -1;
            std::thread thread;
            int second_status = -1;
            if (in_two_processes) {
                pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) _exit(second_apply(s.save));
            } else {
                thread = std::thread([&] { second_status = second_apply(s.save); });
            }
            auto first = run_apply(s, {thing_text("2", "CustomName", "First")});
            const std::string after_first = fx::read_file(s.save);
            signal_pipe(g_start[1]);  // should the first not have got as far as its check
            signal_pipe(g_go_on[1]);
            if (in_two_processes) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                second_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else {
                thread.join();
            }
            for (int* p : {g_start, g_told, g_go_on}) {
                ::close(p[0]);
                ::close(p[1]);
            }
            ASSERT_TRUE(first.ok()) << first.error().message();
            EXPECT_EQ(second_status, 0);
            EXPECT_EQ(with_text(with_text(s.world_xml, "CustomName", "First", "Ann"), "CustomName", "Second", "Kit"),
                      member(s, "world.xml"));
            const std::string base = "World.save.bak-20260105T0900Z";
            const auto folder = s.folder();
            ASSERT_EQ(folder.size(), 3u);
            EXPECT_EQ(folder[0].first, "World.save");
            EXPECT_EQ(folder[1].first, base);
            EXPECT_EQ(folder[2].first, base + "-2");
            EXPECT_TRUE(folder[1].second == before);
            EXPECT_TRUE(folder[2].second == after_first);
        }
    }
}

// Stops a process applying edits at each phase of the archive rewrite and kills it there
// with SIGKILL: at every phase the save still opens and holds exactly its old or its new
// bytes, a backup that exists holds exactly the old ones, and the next apply succeeds.
namespace {
int g_stop_pipe = -1;
detail::RewritePhase g_stop_at;

void stop_here(detail::RewritePhase phase) {
    if (phase != g_stop_at) return;
    const char c = 1;
    (void)!::write(g_stop_pipe, &c, 1);
    for (;;) ::pause();
}
}  // namespace

// Both where files can be made unnamed and names swapped, and where they cannot (FAT,
// exFAT through FUSE, some network file systems), when every file of a rewrite has a
// name while it is written and the new archive is renamed over the save. Whatever a
// killed apply left under a temporary name, the next apply removes.
TEST(ApplyEdits, SigkillAtEveryPhaseOfTheRewriteLeavesAUsableSave) {
    using Phase = detail::RewritePhase;
    fx::ScratchDir dir("velmora-kill");
    const fs::path save = dir.path() / "World.save";
    const fs::path backup = dir.path() / "World.save.bak-20260105T0900Z";
    fx::write_save(save, fx::make_realistic_world_xml(1u << 20), fx::WorldMetaXmlBuilder::typical().build(),
                   small_terrain());
    const std::string old_bytes = fx::read_file(save);
    const std::vector<Edit> edits{world_time(42, 7)};

    auto reset = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path(), ec))
            if (e.path() != save) fs::remove(e.path(), ec);
        fx::write_file(save, old_bytes);
    };
    auto names_in_folder = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The rewrite's temporary files: the save's name with ".tmp-" and eight letters.
    auto temporaries = [&] {
        std::vector<fs::path> out;
        for (const auto& name : names_in_folder())
            if (name.rfind("World.save.tmp-", 0) == 0 && name.size() == 23) out.push_back(dir.path() / name);
        return out;
    };
    auto reference = apply_edits_with_ore_hashes(save, edits, {}, kClock);
    ASSERT_TRUE(reference.ok()) << reference.error().message();
    const std::string new_bytes = fx::read_file(save);
    ASSERT_NE(new_bytes, old_bytes);

    struct Case {
        Phase phase;
        const char* name;
        bool save_is_new;
        bool backup_exists;
        // What has a name besides the save and the backup: nothing, the temporary archive
        // (complete or not), the backup in the making, or the save the new archive
        // displaced as they swapped names.
        enum Named { Nothing, Temporary, HalfTemporary, HalfBackup, Displaced };
        Named with_unnamed_files, named_only;
        bool only_where_names_swap = false;
    } cases[] = {
        {Phase::Starting, "nothing written yet", false, false, Case::Nothing, Case::Nothing},
        {Phase::BackupWriting, "backup being written", false, false, Case::Nothing, Case::HalfBackup},
        {Phase::BackupDone, "backup done", false, true, Case::Nothing, Case::Nothing},
        {Phase::TemporaryHalfWritten, "temporary archive half written", false, true, Case::Nothing,
         Case::HalfTemporary},
        {Phase::TemporaryComplete, "temporary archive complete, not renamed", false, true, Case::Temporary,
         Case::Temporary},
        {Phase::Checked, "save checked, not replaced", false, true, Case::Temporary, Case::Temporary},
        {Phase::Exchanged, "names swapped, the old save beside", true, true, Case::Displaced, Case::Displaced, true},
        {Phase::Renamed, "renamed, folder not flushed", true, true, Case::Nothing, Case::Nothing},
    };
    for (const FileMode& mode : kFileModes) {
        for (const auto& c : cases) {
            if (c.only_where_names_swap && !mode.swaps_names()) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
            const Case::Named named = mode.no_unnamed_files ? c.named_only : c.with_unnamed_files;
            reset();
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(fds[0]);
                g_stop_pipe = fds[1];
                g_stop_at = c.phase;
                detail::set_rewrite_hooks(mode.hooks(stop_here));
                auto r = apply_edits_with_ore_hashes(save, edits, {}, kClock);
                _exit(r.ok() ? 0 : 1);  // never reached the phase
            }
            ::close(fds[1]);
            char c1 = 0;
            const ssize_t got = ::read(fds[0], &c1, 1);  // the child's end closes if it exits first
            ::close(fds[0]);
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_EQ(got, 1) << "the child ended without reaching the phase";
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            auto meta = read_member(save, "world_meta.xml");
            ASSERT_TRUE(meta.ok()) << meta.error().message();
            const std::string now = fx::read_file(save);
            EXPECT_TRUE(now == (c.save_is_new ? new_bytes : old_bytes));
            EXPECT_EQ(fs::exists(backup), c.backup_exists);
            if (c.backup_exists) {
                EXPECT_TRUE(fx::read_file(backup) == old_bytes);
            }
            // No other backup, whole or partial, and nothing else but a temporary file,
            // which cannot be taken for a backup.
            const auto left = temporaries();
            std::vector<std::string> expected{"World.save"};
            if (c.backup_exists) expected.push_back(backup.filename().string());
            if (named != Case::Nothing) {
                ASSERT_EQ(left.size(), 1u);
                expected.push_back(left[0].filename().string());
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in_folder(), expected);
            if (named == Case::Temporary) {
                EXPECT_TRUE(fx::read_file(left[0]) == new_bytes);
            }
            if (named == Case::HalfTemporary) {
                EXPECT_LT(fs::file_size(left[0]), new_bytes.size());
            }
            if (named == Case::HalfBackup) {
                EXPECT_LT(fs::file_size(left[0]), old_bytes.size());
            }
            if (named == Case::Displaced) {
                EXPECT_TRUE(fx::read_file(left[0]) == old_bytes);
            }

            // Whatever was left behind, the next apply goes through, removes it and
            // leaves nothing of its own.
            auto again = apply_edits_with_ore_hashes(save, edits, {}, kClock);
            ASSERT_TRUE(again.ok()) << again.error().message();
            EXPECT_TRUE(fx::read_file(save) == new_bytes);
            EXPECT_TRUE(temporaries().empty());
        }
    }
}
