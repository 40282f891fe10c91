// terrain.dat: decode, and for what decodes, encode and decode again to the same bytes.
#include "fuzz_support.h"
#include "terrain_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = stationeers::TerrainArchive::parse(velmora::fuzz::as_text(data, size));
    if (!archive.ok()) return 0;
    const std::string once = archive->serialize();
    auto again = stationeers::TerrainArchive::parse(once);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->serialize() == once);
    FUZZ_CHECK(again->veins.size() == archive->veins.size());
    return 0;
}
