// Saving one edit end to end on a save whose world.xml is the real Europa save grown to
// about 100 MB: read, rewrite, backup (copied and flushed), new archive (flushed),
// rename, folder flushed. The floor is deflating every member again at level 6 on one
// thread, in memory, without any reading or writing of files. The apply copies kept
// members as stored, so the floor's share for them (terrain.dat) is work it skips: the
// ratio against deflating world.xml alone is printed as well. Prints the ratio and the
// peak memory of one apply last.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "edits.h"
#include "fixtures.h"
#include "terrain_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
constexpr std::size_t kTargetBytes = 100u << 20;

struct Corpus {
    fs::path dir;
    fs::path save;
    std::string save_bytes;  // the save as first written, restored before every apply
    std::vector<std::pair<std::string, std::string>> members;
    std::string reference_id;  // of a thing with a non-empty CustomName
};

std::size_t deflate_raw_size(const std::string& in) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    const std::size_t n = zs.total_out;
    deflateEnd(&zs);
    return n;
}

Corpus& corpus() {
    static Corpus c = [] {
        Corpus k;
        char tmpl[] = "/tmp/velmora-edits-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        k.dir = tmpl;
        k.save = k.dir / "World.save";
        std::string xml = bench::large_real_world_xml(kTargetBytes);
        const std::size_t name = xml.find("<CustomName>");
        if (name == std::string::npos) throw std::runtime_error("no named thing in the real save");
        const std::size_t record = xml.rfind("<ReferenceId>", name) + 13;
        k.reference_id = xml.substr(record, xml.find('<', record) - record);
        std::string meta = bench::real_file("saves/europa/world_meta.xml");
        // The real saves hold no terrain.dat: a synthetic one of a plausible size.
        std::string terrain = fx::terrain_dat(fx::synthetic_terrain_plan(9));
        fx::write_save(k.save, xml, meta, terrain);
        k.save_bytes = fx::read_file(k.save);
        std::printf("save: world.xml %zu bytes (real Europa grown), world_meta.xml %zu bytes (real), terrain.dat "
                    "%zu bytes (synthetic), archive %zu bytes\n",
                    xml.size(), meta.size(), terrain.size(), k.save_bytes.size());
        k.members = {{"world_meta.xml", std::move(meta)}, {"world.xml", std::move(xml)}, {"terrain.dat", std::move(terrain)}};
        return k;
    }();
    return c;
}

void restore_save(const Corpus& c) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c.dir, ec))
        if (e.path() != c.save) fs::remove(e.path(), ec);
    fx::write_file(c.save, c.save_bytes);
}

std::vector<stationeers::Edit> one_edit(const std::string& reference_id) {
    return {stationeers::Edit{stationeers::Edit::SetThingText{reference_id, "CustomName", "Renamed"}}};
}

void BM_FloorDeflateEveryMember(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        std::size_t out = 0;
        for (const auto& [name, data] : c.members) out += deflate_raw_size(data);
        benchmark::DoNotOptimize(out);
    }
}

void BM_FloorDeflateWorldXml(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) benchmark::DoNotOptimize(deflate_raw_size(c.members[1].second));
}

// threads: 0 for the whole pool, else that many, to show how the apply scales.
void BM_ApplySetThingText(benchmark::State& state) {
    const Corpus& c = corpus();
    const auto edits = one_edit(c.reference_id);
    std::optional<tbb::global_control> limit;
    if (state.range(0) > 0)
        limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        restore_save(c);
        state.ResumeTiming();
        auto r = stationeers::apply_edits_with_ore_hashes(c.save, edits, {});
        if (!r.ok()) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->things_modified);
    }
}

BENCHMARK(BM_FloorDeflateEveryMember)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FloorDeflateWorldXml)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ApplySetThingText)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    // The child of the peak measurement: one apply on a save already written.
    if (argc == 4 && std::string(argv[1]) == "--measure-peak") {
        auto r = stationeers::apply_edits_with_ore_hashes(argv[2], one_edit(argv[3]), {});
        return r.ok() ? bench::print_own_peak() : 1;
    }
    bench::realdata_dir();
    // The floor and the apply take turns, repetition by repetition, so that a machine
    // whose load changes meanwhile weighs on both sides of the ratio alike.
    std::vector<char*> args(argv, argv + argc);
    static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin() + 1, args.end(), [](const char* a) {
            return std::string_view(a).rfind("--benchmark_enable_random_interleaving", 0) == 0;
        }))
        args.push_back(kInterleave);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    bench::Collector runs;
    bench::run_benchmarks(n, args.data(), runs);

    Corpus& c = corpus();
    std::size_t largest = 0;
    for (const auto& [name, data] : c.members) largest = std::max(largest, data.size());
    const std::size_t replacements = c.members[1].second.size();  // the edit replaces world.xml only
    restore_save(c);
    const long peak_kib = bench::peak_kib_of_child({"--measure-peak", c.save.string(), c.reference_id});
    std::error_code ec;
    fs::remove_all(c.dir, ec);

    runs.print_time("floor: every member deflated at level 6 on one thread", "BM_FloorDeflateEveryMember");
    runs.print_time("one SetThingText applied, pool limited to one thread", "BM_ApplySetThingText/threads:1");
    runs.print_time("world.xml alone deflated at level 6 on one thread", "BM_FloorDeflateWorldXml");
    runs.print_time("one SetThingText applied", "BM_ApplySetThingText/threads:0");
    runs.print_ratio("one edit / world.xml alone deflated", "BM_ApplySetThingText/threads:0",
                     "BM_FloorDeflateWorldXml", "none, shown for comparison");
    runs.print_ratio("one edit / deflate floor", "BM_ApplySetThingText/threads:0", "BM_FloorDeflateEveryMember", "0.6x");
    std::printf("peak memory of one apply: %.1f MiB (target %.1f MiB: largest member %.1f MiB + 2 x replacements "
                "%.1f MiB)\n",
                peak_kib < 0 ? -1.0 : mib(static_cast<double>(peak_kib) * 1024.0),
                mib(static_cast<double>(largest + 2 * replacements)), mib(static_cast<double>(largest)),
                mib(static_cast<double>(replacements)));
    return 0;
}
