// Saving one edit end to end on a save whose world.xml is the real Europa save grown to
// about 100 MB: read, rewrite, backup, new archive, rename. The floor is what the archive
// rule forces on any rewrite: deflating every member again at level 6, here on one
// thread. Prints the ratio and the peak memory of one apply last.
//
// The real game files come from VELMORA_REALDATA (the environment, else the configured
// path); without them the benchmark stops with an error.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "edits.h"
#include "fixtures.h"
#include "terrain_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
constexpr std::size_t kTargetBytes = 100u << 20;

fs::path realdata_dir() {
    if (const char* env = std::getenv("VELMORA_REALDATA")) return env;
#ifdef VELMORA_REALDATA
    return VELMORA_REALDATA;
#else
    return {};
#endif
}

struct Corpus {
    fs::path dir;
    fs::path save;
    std::string save_bytes;  // the save as first written, restored before every apply
    std::vector<std::pair<std::string, std::string>> members;
    std::string reference_id;  // of a thing with a non-empty CustomName
};

double g_apply_s = 0, g_floor_s = 0;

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

Corpus* g_corpus = nullptr;

Corpus build_corpus(const fs::path& europa) {
    Corpus k;
    char tmpl[] = "/tmp/velmora-edits-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    k.dir = tmpl;
    k.save = k.dir / "World.save";
    std::string xml = fx::scale_world_xml(fx::read_file(europa / "world.xml"), kTargetBytes);
    const std::size_t name = xml.find("<CustomName>");
    if (name == std::string::npos) throw std::runtime_error("no named thing in the real save");
    const std::size_t record = xml.rfind("<ReferenceId>", name) + 13;
    k.reference_id = xml.substr(record, xml.find('<', record) - record);
    std::string meta = fx::read_file(europa / "world_meta.xml");
    std::string terrain = fx::terrain_dat(fx::synthetic_terrain_plan(9));
    fx::write_save(k.save, xml, meta, terrain);
    k.save_bytes = fx::read_file(k.save);
    std::printf("real Europa save grown: world.xml %zu bytes, world_meta.xml %zu bytes, terrain.dat %zu bytes "
                "(synthetic), archive %zu bytes\n",
                xml.size(), meta.size(), terrain.size(), k.save_bytes.size());
    k.members = {{"world_meta.xml", std::move(meta)}, {"world.xml", std::move(xml)}, {"terrain.dat", std::move(terrain)}};
    return k;
}

void restore_save(const Corpus& c) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c.dir, ec))
        if (e.path() != c.save) fs::remove(e.path(), ec);
    fx::write_file(c.save, c.save_bytes);
}

std::vector<stationeers::Edit> one_edit(const Corpus& c) {
    return {stationeers::Edit{stationeers::Edit::SetThingText{c.reference_id, "CustomName", "Renamed"}}};
}

void BM_FloorDeflateEveryMember(benchmark::State& state) {
    const Corpus& c = *g_corpus;
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::size_t out = 0;
        for (const auto& [name, data] : c.members) out += deflate_raw_size(data);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out);
    }
    g_floor_s = total / static_cast<double>(state.iterations());
}

void BM_ApplySetThingText(benchmark::State& state) {
    const Corpus& c = *g_corpus;
    const auto edits = one_edit(c);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        restore_save(c);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        auto r = stationeers::apply_edits_with_ore_hashes(c.save, edits, {});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.ok()) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->things_modified);
    }
    g_apply_s = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_FloorDeflateEveryMember)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ApplySetThingText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A field of /proc/self/status in bytes (its values are in KiB), or 0.
std::uint64_t status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const char* p = line.data() + key.size();
        const char* end = line.data() + line.size();
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        std::uint64_t kib = 0;
        std::from_chars(p, end, kib);
        return kib * 1024;
    }
    return 0;
}

// How far one apply raises the resident memory above what the process held before it.
std::uint64_t apply_peak_bytes(const Corpus& c) {
    restore_save(c);
    const auto edits = one_edit(c);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the present
    const std::uint64_t before = status_bytes("VmRSS");
    auto r = stationeers::apply_edits_with_ore_hashes(c.save, edits, {});
    const std::uint64_t peak = status_bytes("VmHWM");
    if (!r.ok()) throw std::runtime_error(r.error().message());
    return peak > before ? peak - before : 0;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path europa = realdata_dir() / "saves" / "europa";
    std::error_code ec;
    if (realdata_dir().empty() || !fs::exists(europa / "world.xml", ec) || !fs::exists(europa / "world_meta.xml", ec)) {
        std::fprintf(stderr,
                     "error: the real Europa save is not at %s (set VELMORA_REALDATA or configure "
                     "-DVELMORA_REALDATA=<folder>)\n",
                     europa.string().c_str());
        return 1;
    }
    Corpus corpus = build_corpus(europa);
    g_corpus = &corpus;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::size_t largest = 0;
    for (const auto& [name, data] : corpus.members) largest = std::max(largest, data.size());
    const std::size_t replacements = corpus.members[1].second.size();  // the edit replaces world.xml only
    const std::uint64_t peak = apply_peak_bytes(corpus);
    fs::remove_all(corpus.dir, ec);

    if (g_apply_s > 0 && g_floor_s > 0)
        std::printf("one SetThingText applied %.0f ms / single-thread level-6 deflate floor %.0f ms: %.2fx (target 0.6x)\n",
                    g_apply_s * 1e3, g_floor_s * 1e3, g_apply_s / g_floor_s);
    std::printf("peak memory of one apply: %.1f MiB (target %.1f MiB = largest member %.1f MiB + 2 x replacements %.1f MiB)\n",
                mib(peak), mib(largest + 2 * replacements), mib(largest), mib(replacements));
    return 0;
}
