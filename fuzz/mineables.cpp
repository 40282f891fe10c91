// mineables.xml, refined by a world's own file: the first part is the base document, the
// rest the world's (absent when the input ends after the first part).
#include <optional>

#include "fuzz_support.h"
#include "mineables.h"
#include "ore_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::Parts in(velmora::fuzz::as_text(data, size));
    const std::string_view base = in.take();
    std::optional<std::string_view> world;
    if (!in.rest().empty()) world = in.rest();
    auto m = stationeers::MineablesData::from_bytes(base, world);
    if (m.ok()) {
        for (const auto& profile : m->profiles) (void)m->resolve_vein_refs(profile);
    } else {
        (void)m.error().message();
    }
    // The ore catalog reads the same document.
    auto catalog = stationeers::OreCatalog::fallback();
    auto merged = stationeers::OreCatalog::merge_xml(catalog, base);
    if (!merged.ok()) (void)merged.error().message();
    for (const auto& [key, def] : catalog) FUZZ_CHECK(stationeers::ore_hash_key(def.hash) == key);
    return 0;
}
