// world.xml read as the detail view, and the JSON text the page receives for it; the
// command's reading in pieces (each thing written as it is read) gives the same text.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "world_detail_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc = velmora::fuzz::as_text(data, size);
    auto detail = stationeers::WorldDetail::from_bytes(doc);
    // Small pieces, so that even short inputs are cut and joined.
    auto in_pieces = stationeers::detail::detail_json_in_pieces(doc, 64 + size % 512);
    FUZZ_CHECK(in_pieces.ok() == detail.ok());
    if (!detail.ok()) {
        FUZZ_CHECK(in_pieces.error().message() == detail.error().message());
        return 0;
    }
    const std::string json = stationeers::world_detail_json(*detail);
    FUZZ_CHECK(nlohmann::json::accept(json));
    FUZZ_CHECK(*in_pieces == json);
    return 0;
}
