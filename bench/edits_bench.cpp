// Saving one edit end to end on a save whose world.xml is about 100 MB: read, rewrite,
// backup, new archive, rename. The floor is what the archive rule forces on any rewrite:
// deflating every member again at level 6.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

struct Corpus {
    fs::path dir;
    fs::path save;
    std::string save_bytes;  // the save as first written, restored before every apply
    std::vector<std::pair<std::string, std::string>> members;
    std::string reference_id;  // of a thing with a CustomName child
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

Corpus& corpus() {
    static Corpus c = [] {
        Corpus k;
        char tmpl[] = "/tmp/velmora-edits-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        k.dir = tmpl;
        k.save = k.dir / "World.save";
        std::string xml = fx::make_realistic_world_xml(kTargetBytes);
        const std::size_t name = xml.find("<CustomName");
        const std::size_t record = xml.rfind("<ReferenceId>", name) + 13;
        k.reference_id = xml.substr(record, xml.find('<', record) - record);
        std::string meta = fx::WorldMetaXmlBuilder::typical().build();
        std::string terrain = fx::terrain_dat(fx::synthetic_terrain_plan(9));
        fx::write_save(k.save, xml, meta, terrain);
        k.save_bytes = fx::read_file(k.save);
        std::printf("synthetic save: world.xml %zu bytes, terrain.dat %zu bytes, archive %zu bytes\n", xml.size(),
                    terrain.size(), k.save_bytes.size());
        k.members = {{"world_meta.xml", std::move(meta)}, {"world.xml", std::move(xml)}, {"terrain.dat", std::move(terrain)}};
        return k;
    }();
    return c;
}

void clean_dir(const Corpus& c) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c.dir, ec))
        if (e.path() != c.save) fs::remove(e.path(), ec);
}

void BM_FloorDeflateEveryMember(benchmark::State& state) {
    const Corpus& c = corpus();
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
    const Corpus& c = corpus();
    const std::vector<stationeers::Edit> edits{
        stationeers::Edit{stationeers::Edit::SetThingText{c.reference_id, "CustomName", "Renamed"}}};
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clean_dir(c);
        fx::write_file(c.save, c.save_bytes);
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_apply_s > 0 && g_floor_s > 0)
        std::printf("one SetThingText applied / deflate floor: %.2fx (target 1.3x)\n", g_apply_s / g_floor_s);
    std::error_code ec;
    fs::remove_all(corpus().dir, ec);
    return 0;
}
