// world_meta.xml into the summary record and its JSON.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "world_meta.h"

// Input that parses must give text the JSON parser accepts, while input that is refused must still
// give its error text without a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto meta = stationeers::WorldMeta::from_bytes(velmora::fuzz::as_text(data, size));
    if (!meta.ok()) {
        (void)meta.error().message();
        return 0;
    }
    const std::string json = meta->to_json();
    FUZZ_CHECK(nlohmann::json::accept(json));
    return 0;
}
