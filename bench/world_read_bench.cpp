// Opening a save: the world summary plus the map overlay, read out of a save archive
// whose world.xml is about 100 MB of the real Europa save's things, against the floor of
// merely inflating that member on one thread with zlib. Also reports the peak memory of
// a fresh process doing only that reading.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "fixtures.h"
#include "inflate.h"
#include "world_data.h"
#include "world_meta.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTargetBytes = 100u << 20;

struct Corpus {
    velmora::fixtures::ScratchDir dir{"velmora-bench-open"};
    fs::path save;
    std::string deflated;  // world.xml as raw deflate at the archive's level
    std::size_t xml_size = 0;
    std::size_t things = 0;
};

Corpus& corpus() {
    static Corpus k;
    static const bool made = [] {
        k.save = k.dir.path() / "World.save";
        const std::string xml = bench::large_real_world_xml(kTargetBytes);
        k.xml_size = xml.size();
        for (auto p = xml.find("<ThingSaveData"); p != std::string::npos; p = xml.find("<ThingSaveData", p + 1)) ++k.things;
        k.deflated = velmora::fixtures::deflate_raw(xml);
        velmora::fixtures::write_save(k.save, xml, bench::real_file("saves/europa/world_meta.xml"));
        std::printf("world.xml from the real save: %zu bytes, %zu things, deflated %zu bytes\n", k.xml_size, k.things,
                    k.deflated.size());
        return true;
    }();
    (void)made;
    return k;
}

void BM_InflateFloor(benchmark::State& state) {
    const Corpus& c = corpus();
    std::string out(c.xml_size, '\0');
    for (auto _ : state) {
        if (!velmora::fixtures::inflate_raw(c.deflated, out)) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml_size));
}

bool open_world(const fs::path& save) {
    auto meta = stationeers::WorldMeta::from_save_archive(save);
    auto overlay = stationeers::WorldOverlay::from_save_archive(save);
    if (!meta.ok() || !overlay.ok()) return false;
    benchmark::DoNotOptimize(overlay->structures.data());
    return true;
}

void BM_MetaPlusOverlay(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        if (!open_world(c.save)) {
            state.SkipWithError("reading failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml_size));
}

// Where the time goes: the overlay of the document held in memory, in one pass and in
// pieces on the pool.
void BM_OverlayInMemory(benchmark::State& state) {
    static const std::string xml = bench::large_real_world_xml(kTargetBytes);
    for (auto _ : state) {
        auto overlay = state.range(0) ? stationeers::detail::overlay_in_pieces(xml, 512u << 10)
                                      : stationeers::WorldOverlay::from_bytes(xml);
        benchmark::DoNotOptimize(overlay.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_OverlayInMemory)->ArgName("pieces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ISA-L inflating the member into one small reused buffer, as the save readers do: the
// part of an open that stays on one thread.
void BM_IsalInflateStreamed(benchmark::State& state) {
    const Corpus& c = corpus();
    std::unique_ptr<char[]> buf(new char[512u << 10]);
    for (auto _ : state) {
        stationeers::Inflater inflater(stationeers::Inflater::Wrap::Raw);
        inflater.input(c.deflated.data(), c.deflated.size());
        std::size_t total = 0;
        for (;;) {
            std::size_t made = 0;
            const auto step = inflater.run(buf.get(), 512u << 10, made);
            total += made;
            if (step != stationeers::Inflater::Step::More || made == 0) break;
        }
        if (total != c.xml_size) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(inflater.crc());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml_size));
}
BENCHMARK(BM_IsalInflateStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_InflateFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MetaPlusOverlay)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--measure-peak") == 0)
        return open_world(argv[2]) ? bench::print_own_peak() : 1;
    bench::Collector runs;
    bench::run_benchmarks(argc, argv, runs);
    Corpus& c = corpus();
    runs.print_time("inflate floor (zlib, 1 thread)", "BM_InflateFloor");
    runs.print_time("ISA-L inflate into a reused 512 KiB buffer", "BM_IsalInflateStreamed");
    runs.print_time("overlay from memory, one pass", "BM_OverlayInMemory/pieces:0");
    runs.print_time("overlay from memory, in pieces", "BM_OverlayInMemory/pieces:1");
    runs.print_time("open (summary + overlay)", "BM_MetaPlusOverlay");
    runs.print_ratio("open / inflate floor", "BM_MetaPlusOverlay", "BM_InflateFloor", "<= 1.0x");
    const long peak_kib = bench::peak_kib_of_child({"--measure-peak", c.save.string()});
    if (peak_kib > 0)
        std::printf("peak memory of an open: %ld KiB, %.2fx world.xml (%zu bytes; target <= 0.5x)\n", peak_kib,
                    static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(c.xml_size), c.xml_size);
    else
        std::printf("peak memory of an open: not measured\n");
    return 0;
}
