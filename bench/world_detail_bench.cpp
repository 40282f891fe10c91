// Detail reading of world.xml plus its JSON form, against the cost of merely inflating
// the member out of the save: the floor that no reader of a saved world can go below.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "fixtures.h"
#include "world_detail.h"
#include "xml.h"

namespace {

constexpr std::size_t kTargetBytes = 100u << 20;

struct Corpus {
    std::string xml;
    std::string deflated;  // raw deflate at the archive's level, as inside a save
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus k;
        k.xml = velmora::fixtures::make_realistic_world_xml(kTargetBytes);
        k.deflated = velmora::fixtures::deflate_raw(k.xml);
        std::printf("synthetic world.xml: %zu bytes, deflated %zu bytes\n", k.xml.size(), k.deflated.size());
        return k;
    }();
    return c;
}

void BM_InflateWorldXml(benchmark::State& state) {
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

void BM_DetailReadAndJson(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t json_bytes = 0, things = 0;
    for (auto _ : state) {
        auto detail = stationeers::WorldDetail::from_bytes(c.xml);
        if (!detail.ok()) {
            state.SkipWithError(detail.error().message().c_str());
            break;
        }
        std::string json = stationeers::world_detail_json(*detail);
        json_bytes = json.size();
        things = detail->things.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
    state.counters["things"] = static_cast<double>(things);
    state.counters["json_MB"] = static_cast<double>(json_bytes) / (1 << 20);
}

void BM_DetailReadOnly(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto detail = stationeers::WorldDetail::from_bytes(c.xml);
        benchmark::DoNotOptimize(detail.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
}

// The shared tokenizer alone, with the reader's settings: what any reader of this
// document pays before it looks at a single event.
void BM_TokenizeOnly(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        stationeers::xml::Reader reader(c.xml, stationeers::xml::Options{.trim_text = true});
        stationeers::xml::Event ev;
        std::size_t events = 0;
        while (reader.next(ev) && ev.kind != stationeers::xml::Kind::Eof) ++events;
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml.size()));
}

BENCHMARK(BM_InflateWorldXml)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DetailReadAndJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DetailReadOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TokenizeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time per iteration so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double floor = reporter.seconds("BM_InflateWorldXml/min_time:2.000");
    const double detail = reporter.seconds("BM_DetailReadAndJson/min_time:2.000");
    if (floor > 0 && detail > 0)
        std::printf("world.xml %.1f MB: detail read + JSON %.1f ms, inflate floor %.1f ms, ratio %.2fx (target <= 2.5x)\n",
                    static_cast<double>(corpus().xml.size()) / (1 << 20), detail * 1e3, floor * 1e3,
                    detail / floor);
    benchmark::Shutdown();
    return 0;
}
