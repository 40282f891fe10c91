// Ore restore inside a box of a decoded terrain.dat: the box and an ore filter come from
// the input's first bytes, the terrain from the rest. What restore leaves must encode
// and decode again.
#include <unordered_set>

#include "fuzz_support.h"
#include "terrain_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::Parts in(velmora::fuzz::as_text(data, size));
    std::int32_t box[6];
    for (std::int32_t& v : box) v = in.i32();
    const std::uint8_t filter_kind = in.byte();
    std::unordered_set<std::int32_t> filter;
    if (filter_kind & 1) filter.insert(in.i32());
    auto archive = stationeers::TerrainArchive::parse(in.rest());
    if (!archive.ok()) return 0;
    (void)archive->restore_in_box(box[0], box[1], box[2], box[3], box[4], box[5], (filter_kind & 1) ? &filter : nullptr);
    const std::string bytes = archive->serialize();
    auto again = stationeers::TerrainArchive::parse(bytes);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->serialize() == bytes);
    return 0;
}
