// Writes a fake home folder for the window's smoke test and the browser scenarios: one
// game installation in a Steam library and save folders under the user's documents.
//
// Usage: velmora_fake_home <folder> [--recipes-from <Data folder>] [--mineables-from <file>]
//                          [--map-bench] [--bridge-bench] [--lists-base] [--real-europa <dir>] [--real-vulcan <dir>]
//                          [--real-save <name> <dir>]... [--big-base <things>] [--long-kit <parts>]
//                          [--unreadable-veins]
//   (the folder is created; existing files are replaced)
//   --recipes-from: the installation's Data folder also gets a copy of every XML file of
//   the given folder (a real install's recipe files, say) except mineables.xml, so the
//   ore data stays the synthetic one every scenario expects.
//   --mineables-from: the installation's mineables.xml is a copy of the given file (the
//   game's own, for the benchmarks) instead of the synthetic one.
//   --map-bench: adds the full-size world "Vulcan" and its save "Map Bench" for the map
//   benchmarks.
//   --bridge-bench: adds what --map-bench does and the save "Vein Bench 100k", whose
//   simulated veins are some 100,000, for the bridge benchmark.
//   --lists-base: adds the save "Lists Base" of players, chips, containers and atmospheres
//   for the list views' scenarios.
//   --real-europa: adds the save "Europa Real", packing <dir>/world.xml and
//   <dir>/world_meta.xml (a real save's documents) with a terrain.dat of our own.
//   --real-vulcan: adds the save "Vulcan Real" so, from a save of an older game version
//   whose things stand under <Things>.
//   --real-save: adds the save <name> the same way from <dir>; may be given more than once.
//   --big-base: adds the save "Big Base" with that many things in nested containers.
//   --long-kit: adds the installation's Reagent Grinder file (an error when the Data
//   folder has one) with the recipe of "ItemKitLongList", made of that many parts, each
//   of its own ore: a build list whose two tables run to that many rows.
//   --unreadable-veins: adds the save "Broken Veins" on the map world, whose terrain.dat
//   cannot be read, so its vein overlay fails while its terrain map loads.

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "map_fixtures.h"

namespace fs = std::filesystem;
using namespace velmora::fixtures;

namespace {

std::string europa_world() {
    WorldXmlBuilder w;
    w.world_setting("Europa").difficulty("Normal").start_condition("DefaultStart").start_location("EuropaStart");
    w.world_seed(1234567);
    w.structure(101, "StructureSolarPanel", 10, 0, 12);
    w.structure(102, "StructureBatteryLarge", -4, 0, 8);
    w.structure(103, "StructureFurnace", 2, 0, -6);
    w.human(201, "Ada", 0, 1, 0);
    w.chip(301);
    w.battery(401, "ItemBatteryCell", 36000);
    w.atmosphere(501, 0, 1, 0, 20, 80, 300, 8000);
    return w.build();
}

std::string moon_world() {
    WorldXmlBuilder w;
    w.world_setting("Moon").difficulty("Easy").start_condition("DefaultStart").start_location("MoonStart");
    w.world_seed(42);
    w.structure(11, "StructureSolarPanel", 1, 0, 1);
    return w.build();
}

// The save the map tabs open on: terrain, structures, players and batteries.
void add_map_save(const fs::path& streaming_assets, const fs::path& saves) {
    write_map_world_install(streaming_assets);
    make_dirs(saves / "Lunar Outpost");
    write_map_save(saves / "Lunar Outpost" / "Lunar Outpost.save");
}

// The saves of the bridge benchmark: simulated-vein answers of some 2.3 million and
// some 100,000 veins.
void add_bridge_bench_saves(const fs::path& streaming_assets, const fs::path& saves) {
    make_dirs(saves / "Vein Bench 100k");
    write_thinned_bench_world(streaming_assets, "Vulcan Thin", saves / "Vein Bench 100k" / "Vein Bench 100k.save", "0.044");
}

void add_map_bench_save(const fs::path& streaming_assets, const fs::path& saves) {
    make_dirs(saves / "Map Bench");
    write_map_bench_world(streaming_assets, "Vulcan", saves / "Map Bench" / "Map Bench.save", 10000, 2000);
}

// Ninety characters: wider than any column of a list table may stand.
constexpr const char* kLongName =
    "Main oxygen reserve of the north habitat wing, topped up by the electrolyser every morning";

// Players with vitals and what they carry, chips, nested containers (one pair of things
// holding each other, one thing whose parent is missing), a pipe network and atmospheres
// of every kind of owner. Names carry markup, which the page must show as text.
std::string lists_world() {
    WorldXmlBuilder w;
    w.world_setting("Europa").difficulty("Normal").start_condition("DefaultStart").start_location("EuropaStart");
    w.world_seed(1234567);
    w.raw("  <Rooms>\n    <Room>\n      <RoomId>3</RoomId>\n      <Grids>\n        <Grid>\n"
          "          <x>0</x>\n          <y>0</y>\n          <z>0</z>\n        </Grid>\n      </Grids>\n"
          "    </Room>\n  </Rooms>\n");
    const char* damage =
        "      <DamageState>\n        <Brute>12.5</Brute>\n        <Burn>0</Burn>\n        <Oxygen>0</Oxygen>\n"
        "        <Hydration>0</Hydration>\n        <Starvation>0</Starvation>\n        <Toxic>0</Toxic>\n"
        "        <Radiation>0</Radiation>\n        <Stun>0</Stun>\n        <Decay>0</Decay>\n      </DamageState>\n";
    w.human(201, "Ada", 0, 1, 0)
        .child("OwnerSteamId", "76561197960287930")
        .raw(damage)
        .parent(0, 0)
        .child("HealthCurrent", "25")
        .child("State", "Alive")
        .child("Oxygenation", "0.8")
        .child("Nutrition", "34.5")
        .child("Hydration", "70")
        .child("Mood", "0.5")
        .child("Hygiene", "0.9")
        .child("FoodQuality", "0.75")
        .child("DaysLived", "12")
        .child("Currency", "1500");
    w.human(202, "<img src=x onerror=\"window.__pwned=1\">", 5, 1, 5)
        .parent(0, 0)
        .child("HealthCurrent", "80")
        .child("State", "Dead")
        .child("Oxygenation", "0")
        .child("Nutrition", "0")
        .child("Hydration", "0")
        .child("Mood", "0")
        .child("Hygiene", "0")
        .child("FoodQuality", "0");
    // Ada's things, given out of slot order.
    w.add_thing("SuitSaveData").reference_id(210).prefab("ItemEmergencyEvaSuit").parent(201, 3)
        .child("HealthCurrent", "0");
    w.add_thing("StackableSaveData").reference_id(213).prefab("ItemIronIngot").parent(201, 0)
        .child("Quantity", "20");
    w.add_thing("DynamicThingSaveData").reference_id(214).prefab("ItemWrench").parent("201", "");
    w.add_thing("DynamicThingSaveData").reference_id(215).prefab("ItemFlashlight").parent(201, 12);
    w.add_thing("GasCanisterSaveData").reference_id(211).prefab("ItemGasCanisterOxygen").custom_name("Air")
        .parent(210, 0);
    w.add_thing("BatteryCellSaveData").reference_id(212).prefab("ItemBatteryCell").parent(210, 2)
        .power_stored(36000);

    w.chip(301).custom_name("Airlock").child("SourceCode", "alias Sensor d0\nl r0 Sensor Temperature\nyield");
    w.chip(302).child("SourceCode", "</textarea><img src=x onerror=\"window.__pwned=2\">");

    w.structure(101, "StructureSolarPanel", 10, 0, 12).child("HealthCurrent", "0");
    w.structure(102, "StructureStorageLocker", -4, 0, 8).custom_name("Stores");
    w.add_thing("DynamicThingSaveData").reference_id(103).prefab("ItemBackpack").parent(102, 10);
    w.add_thing("OreSaveData").reference_id(104).prefab("ItemIronOre").parent(103, 0).child("Quantity", "5");
    w.add_thing("StackableSaveData").reference_id(105).prefab("ItemSteelSheets").parent(102, 2)
        .child("Quantity", "0");
    for (int i = 0; i < 3; ++i)
        w.structure(120 + i, i == 0 ? "StructurePipeCorner" : "StructurePipeStraight", i, 0, 0)
            .child("PipeNetworkId", "7");
    w.add_thing("DynamicThingSaveData").reference_id(130).prefab("ItemLoopA").parent(131, 0);
    w.add_thing("DynamicThingSaveData").reference_id(131).prefab("ItemLoopB").parent(130, 0);
    w.add_thing("DynamicThingSaveData").reference_id(140).prefab("ItemOrphan").parent(999, 0);
    // A name longer than the Name and Belongs to columns may stand, on a tank with an
    // atmosphere of its own: both tables cut it at their caps.
    w.structure(150, "StructureGasTankStorage", 6, 0, -3).custom_name(kLongName);

    auto atmosphere = [](std::string_view id, std::string_view position, std::string_view gases,
                         std::string_view energy, std::string_view volume, std::string_view network,
                         std::string_view thing) {
        std::string x = "    <AtmosphereSaveData>\n      <ReferenceId>";
        x += id;
        x += "</ReferenceId>\n";
        x += position;
        x += gases;
        x += "      <Energy>";
        x += energy;
        x += "</Energy>\n      <Volume>";
        x += volume;
        x += "</Volume>\n      <NetworkReferenceId>";
        x += network;
        x += "</NetworkReferenceId>\n      <ThingReferenceId>";
        x += thing;
        x += "</ThingReferenceId>\n    </AtmosphereSaveData>\n";
        return x;
    };
    std::string atmospheres = "  <Atmospheres>\n";
    atmospheres += atmosphere("501",
                              "      <Position>\n        <x>10.4</x>\n        <y>-2.6</y>\n        <z>300.5</z>\n"
                              "      </Position>\n",
                              "      <Oxygen>20</Oxygen>\n      <Nitrogen>80</Nitrogen>\n      <Pollutant>3</Pollutant>\n",
                              "620000", "8000", "0", "0");
    atmospheres += atmosphere("502", "", "      <Oxygen>50</Oxygen>\n", "316500", "12.1", "0", "211");
    atmospheres += atmosphere("503", "", "      <Nitrogen>10</Nitrogen>\n", "61800", "300", "7", "0");
    atmospheres += atmosphere("504", "", "      <Pollutant>4</Pollutant>\n", "1000", "50", "0", "42");
    atmospheres += atmosphere("505", "", "      <Oxygen>5</Oxygen>\n", "31650", "42", "0", "150");
    atmospheres += "  </Atmospheres>\n";
    w.raw_after_things(atmospheres);
    w.raw_after_things("  <PlanetaryAtmosphere>\n    <GlobalGasMix>\n      <Oxygen Value=\"1700\" />\n"
                       "      <Nitrogen Value=\"0.5\" />\n    </GlobalGasMix>\n  </PlanetaryAtmosphere>\n");
    return w.build();
}

void add_lists_base(const fs::path& saves) {
    WorldMetaXmlBuilder meta;
    meta.id("bc2b7773-0000-4000-8000-000000000004")
        .field("Game", "Assembly-CSharp")
        .field("GameVersion", "0.2.5370.24111")
        .field("DateTime", "133794627166458378")
        .field("DaysPast", "12")
        .field("WorldName", "Europa")
        .field("WorldFileName", "Lists Base");
    make_dirs(saves / "Lists Base");
    write_save(saves / "Lists Base" / "Lists Base.save", lists_world(), meta.build());
}

// A real save's two documents packed the way the game packs a save.
void add_real_save(const fs::path& saves, const std::string& name, const fs::path& dir) {
    make_dirs(saves / name);
    write_save(saves / name / (name + ".save"), read_file(dir / "world.xml"), read_file(dir / "world_meta.xml"));
}

void add_big_base(const fs::path& saves, std::size_t things) {
    WorldMetaXmlBuilder meta;
    meta.id("bc2b7773-0000-4000-8000-000000000003")
        .field("Game", "Assembly-CSharp")
        .field("GameVersion", "0.2.5370.24111")
        .field("DateTime", "133794627166458378")
        .field("DaysPast", "400")
        .field("WorldName", "Europa")
        .field("WorldFileName", "Big Base")
        .field("NumberOfThings", std::to_string(things));
    make_dirs(saves / "Big Base");
    write_save(saves / "Big Base" / "Big Base.save", make_container_world_xml(things), meta.build());
}

std::size_t count_argument(std::string_view text, std::string_view option, std::string_view what) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0)
        throw std::runtime_error(std::string(option) + " wants a positive number of " + std::string(what));
    return n;
}

// The Data folder's reagentgrinder.xml: one kit of `parts` parts, each part of its own
// ore. Any machine would do; the game's files copied with --recipes-from have no
// Reagent Grinder file, so nothing of theirs is replaced.
void add_long_kit(const fs::path& data, std::size_t parts) {
    const fs::path file = data / "reagentgrinder.xml";
    std::error_code ec;
    if (fs::exists(file, ec)) throw std::runtime_error("--long-kit: " + file.string() + " is there already");
    auto part = [](std::size_t i) {
        std::string n = std::to_string(i);
        return "ItemLongListPart" + std::string(n.size() < 4 ? 4 - n.size() : 0, '0') + n;
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<GameData>\n  <ReagentGrinderRecipes>\n";
    xml += "    <RecipeData>\n      <PrefabName>ItemKitLongList</PrefabName>\n      <Recipe>\n";
    for (std::size_t i = 0; i < parts; ++i) xml += "        <" + part(i) + ">1</" + part(i) + ">\n";
    xml += "        <Time>30</Time>\n        <Energy>5000</Energy>\n      </Recipe>\n    </RecipeData>\n";
    for (std::size_t i = 0; i < parts; ++i) {
        const std::string ore = "LongListOre" + part(i).substr(16);
        xml += "    <RecipeData>\n      <PrefabName>" + part(i) + "</PrefabName>\n      <Recipe>\n        <" + ore +
               ">2</" + ore + ">\n        <Time>1</Time>\n        <Energy>100</Energy>\n      </Recipe>\n    </RecipeData>\n";
    }
    xml += "  </ReagentGrinderRecipes>\n</GameData>\n";
    write_file(file, xml);
}

// "Broken Veins": the map save's world on a terrain.dat that is no gzip stream.
void add_unreadable_veins(const fs::path& saves) {
    WorldMetaXmlBuilder meta;
    meta.id("bc2b7773-0000-4000-8000-000000000005")
        .field("Game", "Assembly-CSharp")
        .field("GameVersion", "0.2.5370.24111")
        .field("DateTime", "133794627166458378")
        .field("DaysPast", "7")
        .field("WorldName", std::string(kMapWorldName))
        .field("WorldFileName", "Broken Veins")
        .field("NumberOfThings", "95");
    make_dirs(saves / "Broken Veins");
    write_save(saves / "Broken Veins" / "Broken Veins.save", map_world_xml(), meta.build());
}

// Copies the recipe files of a real Data folder into the fake installation's.
void copy_recipe_files(const fs::path& from, const fs::path& data) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) throw std::runtime_error("cannot read " + from.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw std::runtime_error("cannot read " + from.string() + ": " + ec.message());
        const fs::path file = it->path();
        if (!it->is_regular_file(ec) || file.extension() != ".xml" || file.filename() == "mineables.xml") continue;
        fs::copy_file(file, data / file.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) throw std::runtime_error("cannot copy " + file.string() + ": " + ec.message());
    }
    if (ec) throw std::runtime_error("cannot read " + from.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
    const char* recipes_from = nullptr;
    const char* mineables_from = nullptr;
    std::vector<std::pair<std::string, fs::path>> real_saves;
    const char* big_base = nullptr;
    const char* long_kit = nullptr;
    bool unreadable_veins = false;
    bool map_bench = false;
    bool bridge_bench = false;
    bool lists_base = false;
    bool usage_ok = argc >= 2;
    for (int i = 2; i < argc && usage_ok; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--recipes-from" && i + 1 < argc) recipes_from = argv[++i];
        else if (arg == "--mineables-from" && i + 1 < argc) mineables_from = argv[++i];
        else if (arg == "--map-bench") map_bench = true;
        else if (arg == "--bridge-bench") bridge_bench = true;
        else if (arg == "--lists-base") lists_base = true;
        else if (arg == "--real-europa" && i + 1 < argc) real_saves.emplace_back("Europa Real", argv[++i]);
        else if (arg == "--real-vulcan" && i + 1 < argc) real_saves.emplace_back("Vulcan Real", argv[++i]);
        else if (arg == "--real-save" && i + 2 < argc) {
            real_saves.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        }
        else if (arg == "--big-base" && i + 1 < argc) big_base = argv[++i];
        else if (arg == "--long-kit" && i + 1 < argc) long_kit = argv[++i];
        else if (arg == "--unreadable-veins") unreadable_veins = true;
        else usage_ok = false;
    }
    if (!usage_ok) {
        std::fputs("usage: velmora_fake_home <folder> [--recipes-from <Data folder>] [--mineables-from <file>]"
                   " [--map-bench] [--bridge-bench] [--lists-base] [--real-europa <dir>] [--real-vulcan <dir>]"
                   " [--real-save <name> <dir>]..."
                   " [--big-base <things>] [--long-kit <parts>] [--unreadable-veins]\n",
                   stderr);
        return 2;
    }
    try {
        const fs::path home = argv[1];
        make_dirs(home);
        const std::string mineables = mineables_from ? read_file(mineables_from) : sample_mineables_xml();
        const auto install = make_install(home / "Documents/SteamLibrary/steamapps/common/Stationeers",
                                          InstallSpec{{{"mineables.xml", mineables}}, {{"Europa", "<WorldSettings />"}}});
        if (recipes_from) copy_recipe_files(recipes_from, install.data);
        if (long_kit) add_long_kit(install.data, count_argument(long_kit, "--long-kit", "parts"));

        const fs::path saves = home / "Documents/My Games/Stationeers/saves";
        add_map_save(install.streaming_assets, saves);
        if (map_bench || bridge_bench) add_map_bench_save(install.streaming_assets, saves);
        if (bridge_bench) add_bridge_bench_saves(install.streaming_assets, saves);
        make_dirs(saves / "Europa Base");
        make_dirs(saves / "Moon Test");
        auto europa_meta = WorldMetaXmlBuilder::typical();
        write_save(saves / "Europa Base" / "Europa Base.save", europa_world(), europa_meta.build());

        WorldMetaXmlBuilder moon;
        moon.id("bc2b7773-0000-4000-8000-000000000002")
            .field("Game", "Assembly-CSharp")
            .field("GameVersion", "0.2.5370.24111")
            .field("DateTime", "133794627166458378")
            .field("DaysPast", "3")
            .field("WorldName", "Moon")
            .field("WorldFileName", "Moon Test")
            .field("NumberOfThings", "1");
        write_save(saves / "Moon Test" / "Moon Test.save", moon_world(), moon.build());

        if (lists_base) add_lists_base(saves);
        for (const auto& [name, dir] : real_saves) add_real_save(saves, name, dir);
        if (big_base) add_big_base(saves, count_argument(big_base, "--big-base", "things"));
        if (unreadable_veins) add_unreadable_veins(saves);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_fake_home: %s\n", e.what());
        return 1;
    }
    return 0;
}
