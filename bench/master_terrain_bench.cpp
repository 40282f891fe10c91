// Pristine terrain on a full-size synthetic world (16 chunk files of voxel resolution):
// inflating the chunks, loading the cluster and building the heightmap, the whole-world
// vein simulation on 1 and on all threads, and the cluster's memory.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "heightmap.h"
#include "install_fixtures.h"
#include "master_cluster.h"
#include "mineables.h"
#include "ore_catalog.h"
#include "parallel.h"
#include "terrain_install_fixtures.h"
#include "vein_simulator.h"

namespace {

namespace fx = velmora::fixtures;
using namespace stationeers;

std::filesystem::path realdata_dir() {
    if (const char* env = std::getenv("VELMORA_REALDATA")) return env;
    std::string here = __FILE__;
    here.resize(here.rfind('/'));
    return here + "/../../shared/realdata";
}

// The real mineables.xml and Lunar.xml when they are at hand, else a small sample.
struct Install {
    fx::ScratchDir dir{"velmora-bench-terrain"};
    fx::WrittenTerrain terrain;
    std::shared_ptr<const MineablesData> mineables;

    Install() {
        fx::MasterTerrainPlan plan;
        terrain = fx::write_master_terrain(dir.path() / "Terrain", plan);
        const std::filesystem::path real = realdata_dir();
        auto base = read_file_bytes(real / "Data" / "mineables.xml");
        auto lunar = read_file_bytes(real / "Worlds" / "Lunar" / "Lunar.xml");
        std::string base_xml = base.ok() ? *base : fx::sample_mineables_xml();
        std::optional<std::string_view> world;
        if (lunar.ok()) world = *lunar;
        auto data = MineablesData::from_bytes(base_xml, world);
        if (!data.ok()) data = MineablesData::from_bytes(fx::sample_mineables_xml(), std::nullopt);
        mineables = std::make_shared<const MineablesData>(std::move(*data));
    }
};

Install& install() {
    static Install in;
    return in;
}

std::size_t inflate_file(const std::filesystem::path& p) {
    auto bytes = read_file_bytes(p);
    const std::string gz = bytes.ok() ? std::move(*bytes) : std::string();
    z_stream zs{};
    inflateInit2(&zs, 16 + 15);
    std::string out(std::size_t{64} << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    const std::size_t n = zs.total_out;
    inflateEnd(&zs);
    return n;
}

double seconds_of(auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string fixed(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return std::string(buf, r.ptr);
}

// The floor: inflating all 16 chunk files on all cores, nothing else.
void BM_InflateAllChunks(benchmark::State& state) {
    Install& in = install();
    for (auto _ : state) {
        std::atomic<std::size_t> total{0};
        tbb::parallel_for(std::size_t{0}, fx::kLowestLayerChunks.size(), [&](std::size_t i) {
            total += inflate_file(in.terrain.dir / ("Terrain" + std::to_string(fx::kLowestLayerChunks[i]) + ".dat"));
        });
        benchmark::DoNotOptimize(total.load());
    }
    state.counters["compressed_MB"] = in.terrain.compressed_bytes / 1e6;
    state.counters["uncompressed_MB"] = in.terrain.uncompressed_bytes / 1e6;
}
BENCHMARK(BM_InflateAllChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadClusterAndHeightmap(benchmark::State& state) {
    Install& in = install();
    std::size_t memory = 0;
    for (auto _ : state) {
        MasterCluster c(in.terrain.dir, 4096);
        auto loaded = c.load_all_present();
        if (!loaded.ok()) state.SkipWithError(loaded.error().message().c_str());
        auto map = Heightmap::build(c, 8);
        benchmark::DoNotOptimize(map.ok());
        memory = c.memory_bytes();
    }
    state.counters["cluster_MB"] = memory / 1e6;
    state.counters["memory_ratio"] = static_cast<double>(memory) / in.terrain.uncompressed_bytes;
}
BENCHMARK(BM_LoadClusterAndHeightmap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heightmap alone, on a cluster whose chunks are already decoded.
void BM_HeightmapOnLoadedCluster(benchmark::State& state) {
    Install& in = install();
    MasterCluster c(in.terrain.dir, 4096);
    auto loaded = c.load_all_present();
    if (!loaded.ok()) state.SkipWithError(loaded.error().message().c_str());
    for (auto _ : state) {
        auto map = Heightmap::build(c, 8);
        benchmark::DoNotOptimize(map.ok());
    }
}
BENCHMARK(BM_HeightmapOnLoadedCluster)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SimulateWorld(benchmark::State& state) {
    Install& in = install();
    static auto master = [&] {
        auto c = std::make_shared<MasterCluster>(in.terrain.dir, 4096);
        (void)c->load_all_present();
        return std::shared_ptr<const MasterCluster>(c);
    }();
    VeinSimulator sim(in.mineables, master, 1234567, 4096, false);
    std::size_t veins = 0;
    for (auto _ : state) {
        auto r = parallel::with_threads(static_cast<int>(state.range(0)), [&] { return sim.simulate_world_parallel(); });
        veins = r.first.size();
    }
    state.counters["veins"] = static_cast<double>(veins);
}
BENCHMARK(BM_SimulateWorld)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The figures of the terrain workload, measured once in one run and printed plainly.
void BM_Summary(benchmark::State& state) {
    Install& in = install();
    for (auto _ : state) {
        const double inflate = seconds_of([&] {
            tbb::parallel_for(std::size_t{0}, fx::kLowestLayerChunks.size(), [&](std::size_t i) {
                inflate_file(in.terrain.dir / ("Terrain" + std::to_string(fx::kLowestLayerChunks[i]) + ".dat"));
            });
        });
        auto cluster = std::make_shared<MasterCluster>(in.terrain.dir, 4096);
        const double load = seconds_of([&] {
            (void)cluster->load_all_present();
            (void)Heightmap::build(*cluster, 8);
        });
        VeinSimulator sim(in.mineables, cluster, 1234567, 4096, false);
        const double one = seconds_of([&] { parallel::with_threads(1, [&] { return sim.simulate_world_parallel(); }); });
        const double eight = seconds_of([&] { parallel::with_threads(8, [&] { return sim.simulate_world_parallel(); }); });
        const double memory = static_cast<double>(cluster->memory_bytes());
        std::printf("inflate floor (all cores): %s s\n", fixed(inflate).c_str());
        std::printf("load cluster + heightmap:  %s s (%s x the floor; limit 2)\n", fixed(load).c_str(),
                    fixed(load / inflate).c_str());
        std::printf("simulate world, 1 thread:  %s s\n", fixed(one).c_str());
        std::printf("simulate world, 8 threads: %s s (limit 1; 1/8 thread ratio %s)\n", fixed(eight).c_str(),
                    fixed(one / eight).c_str());
        std::printf("cluster memory: %s MB for %s MB of uncompressed chunks (%s x; limit 2)\n",
                    fixed(memory / 1e6).c_str(), fixed(in.terrain.uncompressed_bytes / 1e6).c_str(),
                    fixed(memory / in.terrain.uncompressed_bytes).c_str());
    }
}
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
