// The XML tokenizer alone: every event of a document, nothing done with it. Runs over
// the real save's world.xml repeated to about 100 MB and over the synthetic document
// of the overlay benchmark, with and without text trimming, and reports MB/s and the
// time per event.
#include <benchmark/benchmark.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fixtures.h"
#include "bench_support.h"
#include "xml.h"

namespace {

constexpr std::size_t kTargetBytes = 100u << 20;

// The real save's root element opened once, its children repeated to the target size,
// so the tokenizer sees real markup and one well-formed document.
const std::string& real_doc() {
    static const std::string doc = [] {
        const std::string one = bench::real_file("saves/europa/world.xml");
        // Split after the root start tag and before the root end tag.
        const std::size_t root = one.find("<WorldData");
        const std::size_t open_end = one.find('>', root) + 1;
        const std::size_t close = one.rfind("</WorldData>");
        const std::string_view head(one.data(), open_end);
        const std::string_view body(one.data() + open_end, close - open_end);
        const std::string_view tail(one.data() + close, one.size() - close);
        std::string out;
        out.reserve(kTargetBytes + one.size());
        out += head;
        while (out.size() < kTargetBytes) out += body;
        out += tail;
        return out;
    }();
    return doc;
}

const std::string& synthetic_doc() {
    static const std::string doc = velmora::fixtures::make_realistic_world_xml(kTargetBytes);
    return doc;
}

void tokenize(benchmark::State& state, const std::string& doc, bool trim) {
    if (doc.empty()) {
        state.SkipWithError("document not found");
        return;
    }
    std::size_t events = 0;
    for (auto _ : state) {
        stationeers::xml::Reader r(doc, stationeers::xml::Options{.trim_text = trim});
        stationeers::xml::Event ev;
        std::size_t n = 0;
        while (r.next(ev) && ev.kind != stationeers::xml::Kind::Eof) {
            benchmark::DoNotOptimize(ev);
            ++n;
        }
        if (!r.error().empty()) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        events = n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["events"] = static_cast<double>(events);
    state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations() * events),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TokenizeRealSave(benchmark::State& state) { tokenize(state, real_doc(), state.range(0) != 0); }

// The same document through the streaming reader's window, as the save readers take it.
class CopySource : public stationeers::xml::Source {
public:
    explicit CopySource(std::string_view doc) : doc_(doc) {}
    std::size_t read(char* dst, std::size_t cap) override {
        const std::size_t n = std::min(cap, doc_.size() - at_);
        std::memcpy(dst, doc_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string_view doc_;
    std::size_t at_ = 0;
};

void BM_TokenizeRealSaveStreamed(benchmark::State& state) {
    const std::string& doc = real_doc();
    for (auto _ : state) {
        CopySource src(doc);
        stationeers::xml::Reader r(src, stationeers::xml::Options{.trim_text = true});
        stationeers::xml::Event ev;
        std::size_t n = 0;
        while (r.next(ev) && ev.kind != stationeers::xml::Kind::Eof) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TokenizeRealSaveStreamed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
void BM_TokenizeSynthetic(benchmark::State& state) { tokenize(state, synthetic_doc(), state.range(0) != 0); }

BENCHMARK(BM_TokenizeRealSave)->ArgName("trim")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TokenizeSynthetic)->ArgName("trim")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
