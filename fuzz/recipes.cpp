// One machine's recipe file in an installation's Data folder: the input's first byte
// picks the machine, the rest is the file.
#include <string>

#include "fuzz_support.h"
#include "recipes.h"

namespace {
constexpr const char* kStems[] = {"autolathe",  "electronics",     "toolmanufacturer", "PipeBender",
                                  "rocketmanufactory", "furnace",   "arcfurnace",       "advancedfurnace",
                                  "centrifuge", "recycling",       "chemistry",        "automatedoven",
                                  "cooking",    "reagentgrinder"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::Parts in(velmora::fuzz::as_text(data, size));
    const char* stem = kStems[in.byte() % std::size(kStems)];
    velmora::fuzz::fresh();
    const auto root = velmora::fuzz::scratch() / "game";
    velmora::fuzz::write(root / "rocketstation_Data" / "StreamingAssets" / "Data" / (std::string(stem) + ".xml"),
                         in.rest());
    for (const stationeers::Recipe& r : stationeers::load_all(root)) {
        for (const auto& i : r.ingredients) (void)i.name;
    }
    return 0;
}
