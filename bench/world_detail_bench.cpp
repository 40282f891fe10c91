// The world detail command's path: world.xml read out of the save (about 100 MB of the
// real Europa save's things) and its JSON form written as the dispatcher answers it,
// against the floor of merely inflating that member on one thread with zlib. Also the
// readings from memory, to show where the time goes, and the peak memory of a fresh
// process doing the command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "fixtures.h"
#include "world_detail_json.h"
#include "xml.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTargetBytes = 100u << 20;

struct Corpus {
    velmora::fixtures::ScratchDir dir{"velmora-bench-detail"};
    fs::path save;
    std::string xml;
    std::string deflated;  // raw deflate at the archive's level, as inside a save
};

Corpus& corpus() {
    static Corpus k;
    static const bool made = [] {
        k.save = k.dir.path() / "World.save";
        k.xml = bench::large_real_world_xml(kTargetBytes);
        k.deflated = velmora::fixtures::deflate_raw(k.xml);
        velmora::fixtures::write_save(k.save, k.xml, bench::real_file("saves/europa/world_meta.xml"));
        std::printf("world.xml from the real save: %zu bytes, deflated %zu bytes\n", k.xml.size(), k.deflated.size());
        return true;
    }();
    (void)made;
    return k;
}

void BM_InflateFloor(benchmark::State& state) {
    const Corpus& c = corpus();
    std::string out(c.xml.size(), '\0');
    for (auto _ : state) {
        if (!velmora::fixtures::inflate_raw(c.deflated, out)) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
}

// What the command does: the detail's JSON text out of the save, as the dispatcher
// answers it.
std::size_t detail_command(const fs::path& save) {
    auto json = stationeers::world_detail_json_from_save_archive(save);
    if (!json.ok()) return 0;
    benchmark::DoNotOptimize(json->data());
    return json->size();
}

void BM_DetailCommand(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t json_bytes = 0;
    for (auto _ : state) {
        json_bytes = detail_command(c.save);
        if (json_bytes == 0) {
            state.SkipWithError("reading failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
    state.counters["json_MB"] = static_cast<double>(json_bytes) / (1 << 20);
}

// Where the time goes: the command's reading from memory in pieces (each thing written
// as it is read), the detail kept whole in one pass and in pieces, and the JSON of a
// kept detail alone.
void BM_CommandFromMemory(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto json = stationeers::detail::detail_json_in_pieces(c.xml, 512u << 10);
        benchmark::DoNotOptimize(json.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
}

void BM_DetailFromMemory(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto detail = state.range(0) ? stationeers::detail::detail_in_pieces(c.xml, 512u << 10)
                                     : stationeers::WorldDetail::from_bytes(c.xml);
        benchmark::DoNotOptimize(detail.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
}

void BM_JsonOnly(benchmark::State& state) {
    const Corpus& c = corpus();
    auto detail = stationeers::WorldDetail::from_bytes(c.xml);
    for (auto _ : state) {
        std::string json = stationeers::world_detail_json(*detail);
        benchmark::DoNotOptimize(json.data());
    }
}

BENCHMARK(BM_InflateFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DetailCommand)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CommandFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetailFromMemory)->ArgName("pieces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--measure-peak") == 0)
        return detail_command(argv[2]) ? bench::print_own_peak() : 1;
    bench::Collector runs;
    bench::run_benchmarks(argc, argv, runs);
    Corpus& c = corpus();
    runs.print_time("inflate floor (zlib, 1 thread)", "BM_InflateFloor");
    runs.print_time("command's reading from memory, in pieces", "BM_CommandFromMemory");
    runs.print_time("detail from memory, one pass", "BM_DetailFromMemory/pieces:0");
    runs.print_time("detail from memory, in pieces", "BM_DetailFromMemory/pieces:1");
    runs.print_time("JSON of a kept detail alone", "BM_JsonOnly");
    runs.print_time("detail command (save -> JSON, as the dispatcher answers)", "BM_DetailCommand");
    runs.print_ratio("detail command / inflate floor", "BM_DetailCommand", "BM_InflateFloor", "<= 2.0x");
    const long peak = bench::peak_kib_of_child({"--measure-peak", c.save.string()});
    if (peak > 0)
        std::printf("peak memory of the command: %ld KiB, %.2fx world.xml\n", peak,
                    static_cast<double>(peak) * 1024.0 / static_cast<double>(c.xml.size()));
    else
        std::printf("peak memory of the command: not measured\n");
    return 0;
}
