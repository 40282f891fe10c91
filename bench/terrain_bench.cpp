// terrain.dat decode and encode on a synthetic landscape of some tens of MB of nodes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "terrain_archive.h"
#include "terrain_fixtures.h"

namespace {

// Times parsing a serialized terrain archive and writing it back. Both benchmarks share one input,
// built on first use and kept until exit, and fetch it before their loops so that building it is
// not timed.
const std::string& terrain_bytes() {
    static const std::string bytes = velmora::fixtures::terrain_dat(velmora::fixtures::synthetic_terrain_plan(11));
    return bytes;
}

void BM_TerrainDecode(benchmark::State& state) {
    const std::string& bytes = terrain_bytes();
    for (auto _ : state) {
        // The archive lives for one pass, so its destruction is timed along with the parse.
        auto archive = stationeers::TerrainArchive::parse(bytes);
        if (!archive) {
            state.SkipWithError(archive.error().message().c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(archive->tree.nodes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_TerrainDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerrainEncode(benchmark::State& state) {
    const std::string& bytes = terrain_bytes();
    // Parsed once ahead of the loop, which leaves only serialize and the output string's lifetime
    // in the time.
    auto archive = stationeers::TerrainArchive::parse(bytes);
    if (!archive) {
        state.SkipWithError(archive.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        std::string out = archive->serialize();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the input's bytes, not the output's, so the rate has the same base as decoding.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_TerrainEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
