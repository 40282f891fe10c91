// world.xml read as the map overlay.
#include "fuzz_support.h"
#include "world_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto overlay = stationeers::WorldOverlay::from_bytes(velmora::fuzz::as_text(data, size));
    if (!overlay.ok()) (void)overlay.error().message();
    return 0;
}
