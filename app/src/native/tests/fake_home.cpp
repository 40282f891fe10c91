// Writes a fake home folder for the window's smoke test and the browser scenarios: one
// game installation in a Steam library and two save folders under the user's documents.
//
// Usage: velmora_fake_home <folder> [--recipes-from <Data folder>]
//   (the folder is created; existing files are replaced)
//   --recipes-from: the installation's Data folder also gets a copy of every XML file of
//   the given folder (a real install's recipe files, say) except mineables.xml, so the
//   ore data stays the synthetic one every scenario expects.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "fixtures.h"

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
    const bool with_recipes = argc == 4 && std::string_view(argv[2]) == "--recipes-from";
    if (argc != 2 && !with_recipes) {
        std::fputs("usage: velmora_fake_home <folder> [--recipes-from <Data folder>]\n", stderr);
        return 2;
    }
    try {
        const fs::path home = argv[1];
        make_dirs(home);
        const auto install =
            make_install(home / "Documents/SteamLibrary/steamapps/common/Stationeers",
                         InstallSpec{{{"mineables.xml", sample_mineables_xml()}}, {{"Europa", "<WorldSettings />"}}});
        if (with_recipes) copy_recipe_files(argv[3], install.data);

        const fs::path saves = home / "Documents/My Games/Stationeers/saves";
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
