// A pristine terrain chunk: the gzip member as a file, its decompressed content, and the
// heightmap walk over what decodes.
#include <vector>

#include "fuzz_support.h"
#include "heightmap.h"
#include "master_cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = velmora::fuzz::as_text(data, size);
    // Inputs starting with the gzip magic go through the file reader, the others are
    // taken as the content already inflated.
    if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0x1F && static_cast<unsigned char>(input[1]) == 0x8B) {
        velmora::fuzz::fresh();
        const auto path = velmora::fuzz::scratch() / "Terrain0.dat";
        velmora::fuzz::write(path, input);
        auto chunk = stationeers::parse_chunk_file(path);
        if (!chunk.ok()) (void)chunk.error().message();
        return 0;
    }
    auto chunk = stationeers::parse_chunk_bytes(input);
    if (!chunk.ok()) return 0;
    std::vector<std::int32_t> grid(128 * 128, stationeers::kNoHeight);
    stationeers::walk_node(chunk->root.view(), 0, 0, 0, 1024, 128, 8, grid);
    for (std::int32_t v : grid) FUZZ_CHECK(v == stationeers::kNoHeight || (v >= -1 && v <= 1023));
    return 0;
}
