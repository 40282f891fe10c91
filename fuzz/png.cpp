// The region texture's PNG decoder and the per-pixel region index over what it decodes.
#include <vector>

#include "fuzz_support.h"
#include "regions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto png = stationeers::regions::decode_png_rgba8(velmora::fuzz::as_text(data, size));
    if (!png.ok()) return 0;
    FUZZ_CHECK(png->rgba.size() == std::size_t{png->width} * png->height * 4);
    const std::vector<stationeers::Region> regions = {{"A", "A", 255, 0, 0}, {"B", "B", 0, 255, 0}};
    const auto index = stationeers::regions::build_region_index(png->rgba, png->width, png->height, regions);
    FUZZ_CHECK(index.size() == std::size_t{png->width} * png->height);
    return 0;
}
