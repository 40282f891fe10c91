// world.xml read as the detail view, and the JSON text the page receives for it.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "world_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto detail = stationeers::WorldDetail::from_bytes(velmora::fuzz::as_text(data, size));
    if (!detail.ok()) {
        (void)detail.error().message();
        return 0;
    }
    const std::string json = stationeers::world_detail_json(*detail);
    FUZZ_CHECK(nlohmann::json::accept(json));
    return 0;
}
