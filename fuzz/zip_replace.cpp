// Replacing a member of a save archive: the new archive holds the new bytes and the
// members left alone read as before.
#include <chrono>
#include <optional>

#include "archive_rewrite.h"
#include "fuzz_support.h"
#include "save_archive.h"

// Stores the input as a save, replaces world.xml in it and compares fresh readings with what was
// expected. The other two members are read before the rewrite, as the save then holds the new
// archive.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::fresh();
    const auto save = velmora::fuzz::scratch() / "world.save";
    velmora::fuzz::write(save, velmora::fuzz::as_text(data, size));
    std::optional<stationeers::Bytes> meta, terrain;
    if (auto m = stationeers::read_member(save, "world_meta.xml"); m.ok()) meta = std::move(*m);
    if (auto t = stationeers::read_member(save, "terrain.dat"); t.ok()) terrain = std::move(*t);
    const stationeers::Bytes world = "<WorldData><Replaced/></WorldData>";
    // A fixed time keeps the backup's name the same in each run: 18250 days after the epoch gives
    // the stamp 20191220T0000Z.
    auto clock = [] { return std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)}; };
    auto backup = stationeers::replace_members(save, {{"world.xml", world}}, clock);
    // Refusal is a normal outcome: an archive without a world.xml entry fails, since a rewrite
    // replaces members but adds none.
    if (!backup.ok()) {
        (void)backup.error().message();
        return 0;
    }
    auto written = stationeers::read_member(save, "world.xml");
    FUZZ_CHECK(written.ok());
    FUZZ_CHECK(*written == world);
    if (meta) {
        auto after = stationeers::read_member(save, "world_meta.xml");
        FUZZ_CHECK(after.ok());
        FUZZ_CHECK(*after == *meta);
    }
    if (terrain) {
        auto after = stationeers::read_member(save, "terrain.dat");
        FUZZ_CHECK(after.ok());
        FUZZ_CHECK(*after == *terrain);
    }
    return 0;
}
