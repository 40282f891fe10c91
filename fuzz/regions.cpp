// A world's XML and the region texture it names, read from an installation's folder:
// the first part of the input is the world file, the rest the texture at "t.png".
#include "fuzz_support.h"
#include "regions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::Parts in(velmora::fuzz::as_text(data, size));
    const std::string_view world = in.take();
    velmora::fuzz::fresh();
    const auto sa = velmora::fuzz::scratch() / "StreamingAssets";
    velmora::fuzz::write(sa / "Worlds" / "W" / "W.xml", world);
    velmora::fuzz::write(sa / "t.png", in.rest());
    auto map = stationeers::DeepMinerRegionMap::load(sa, "W");
    if (!map.ok()) {
        (void)map.error().message();
        return 0;
    }
    FUZZ_CHECK(map->pixel_regions.size() == std::size_t{map->pixel_width} * map->pixel_height);
    for (std::uint16_t r : map->pixel_regions) FUZZ_CHECK(r == stationeers::kNoRegion || r < map->regions.size());
    return 0;
}
