// A save archive: the three members the application reads, by name, with the size bound
// both at its full value and at a small one.
#include "fuzz_support.h"
#include "save_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::fresh();
    const auto save = velmora::fuzz::scratch() / "world.save";
    velmora::fuzz::write(save, velmora::fuzz::as_text(data, size));
    for (const char* member : {"world.xml", "world_meta.xml", "terrain.dat"}) {
        auto full = stationeers::read_member(save, member);
        auto capped = stationeers::detail::read_member_capped(save, member, 64);
        if (full.ok() && full->size() <= 64) {
            FUZZ_CHECK(capped.ok());
            FUZZ_CHECK(*capped == *full);
        }
        if (capped.ok()) {
            FUZZ_CHECK(full.ok());
            FUZZ_CHECK(*capped == *full);
        }
        if (!full.ok()) (void)full.error().message();
    }
    return 0;
}
