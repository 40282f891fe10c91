// Writes a fake home folder for the window's smoke test and the browser scenarios: one
// game installation in a Steam library and save folders under the user's documents.
//
// Usage: velmora_fake_home <folder> [--recipes-from <Data folder>] [--map-bench]
//   (the folder is created; existing files are replaced)
//   --recipes-from: the installation's Data folder also gets a copy of every XML file of
//   the given folder (a real install's recipe files, say) except mineables.xml, so the
//   ore data stays the synthetic one every scenario expects.
//   --map-bench: adds the full-size world "Vulcan" and its save "Map Bench" for the map
//   benchmarks.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>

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

void add_map_bench_save(const fs::path& streaming_assets, const fs::path& saves) {
    make_dirs(saves / "Map Bench");
    write_map_bench_world(streaming_assets, "Vulcan", saves / "Map Bench" / "Map Bench.save", 10000, 2000);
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
    bool map_bench = false;
    bool usage_ok = argc >= 2;
    for (int i = 2; i < argc && usage_ok; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--recipes-from" && i + 1 < argc) recipes_from = argv[++i];
        else if (arg == "--map-bench") map_bench = true;
        else usage_ok = false;
    }
    if (!usage_ok) {
        std::fputs("usage: velmora_fake_home <folder> [--recipes-from <Data folder>] [--map-bench]\n", stderr);
        return 2;
    }
    try {
        const fs::path home = argv[1];
        make_dirs(home);
        const auto install =
            make_install(home / "Documents/SteamLibrary/steamapps/common/Stationeers",
                         InstallSpec{{{"mineables.xml", sample_mineables_xml()}}, {{"Europa", "<WorldSettings />"}}});
        if (recipes_from) copy_recipe_files(recipes_from, install.data);

        const fs::path saves = home / "Documents/My Games/Stationeers/saves";
        add_map_save(install.streaming_assets, saves);
        if (map_bench) add_map_bench_save(install.streaming_assets, saves);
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_fake_home: %s\n", e.what());
        return 1;
    }
    return 0;
}
