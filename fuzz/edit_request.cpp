// One element of the page's edit list, from its JSON text.
#include <nlohmann/json.hpp>

#include "edit_requests.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = velmora::fuzz::as_text(data, size);
    const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    auto edit = stationeers::Edit::deserialize(value);
    if (!edit.ok()) FUZZ_CHECK(!edit.error().message().empty());
    (void)stationeers::describe_json_value(value);
    return 0;
}
