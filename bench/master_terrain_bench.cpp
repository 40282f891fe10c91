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
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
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

// The real mineables.xml and Lunar.xml; without them the benchmark stops.
struct Install {
    fx::ScratchDir dir{"velmora-bench-terrain"};
    fx::WrittenTerrain terrain;
    std::shared_ptr<const MineablesData> mineables;

    Install() {
        fx::MasterTerrainPlan plan;
        terrain = fx::write_master_terrain(dir.path() / "Terrain", plan);
        const std::string base_xml = bench::real_file("Data/mineables.xml");
        const std::string lunar = bench::real_file("Worlds/Lunar/Lunar.xml");
        auto data = MineablesData::from_bytes(base_xml, std::string_view(lunar));
        if (!data.ok()) {
            std::fprintf(stderr, "error: the real mineables do not load: %s\n", data.error().message().c_str());
            std::exit(2);
        }
        mineables = std::make_shared<const MineablesData>(std::move(*data));
    }
};

Install& install() {
    static Install in;
    return in;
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
    std::vector<std::filesystem::path> files;
    for (auto n : fx::kLowestLayerChunks) files.push_back(in.terrain.dir / ("Terrain" + std::to_string(n) + ".dat"));
    for (auto _ : state) benchmark::DoNotOptimize(bench::inflate_gzip_files(files));
    state.counters["compressed_MB"] = in.terrain.compressed_bytes / 1e6;
    state.counters["uncompressed_MB"] = in.terrain.uncompressed_bytes / 1e6;
}
BENCHMARK(BM_InflateAllChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the first terrain snapshot waits for. The cluster then stays with the loaded
// world, so its teardown is left out of the time.
void BM_LoadClusterAndHeightmap(benchmark::State& state) {
    Install& in = install();
    std::size_t memory = 0;
    for (auto _ : state) {
        auto c = std::make_unique<MasterCluster>(in.terrain.dir, 4096);
        auto loaded = c->load_all_present();
        if (!loaded.ok()) state.SkipWithError(loaded.error().message().c_str());
        auto map = std::make_optional(Heightmap::build(*c, 8));
        benchmark::DoNotOptimize(map->ok());
        memory = c->memory_bytes();
        state.PauseTiming();
        c.reset();
        map.reset();
        state.ResumeTiming();
    }
    state.counters["cluster_MB"] = memory / 1e6;
    state.counters["memory_ratio"] = static_cast<double>(memory) / in.terrain.uncompressed_bytes;
}
BENCHMARK(BM_LoadClusterAndHeightmap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same snapshot timed right after its floor, pair by pair: on a shared machine the
// load changes from one benchmark to the next, so each ratio compares two runs made
// under the same load.
std::vector<double> g_snapshot_ratios;

void BM_SnapshotBesideItsFloor(benchmark::State& state) {
    Install& in = install();
    std::vector<std::filesystem::path> files;
    for (auto n : fx::kLowestLayerChunks) files.push_back(in.terrain.dir / ("Terrain" + std::to_string(n) + ".dat"));
    for (auto _ : state) {
        const double floor = seconds_of([&] { benchmark::DoNotOptimize(bench::inflate_gzip_files(files)); });
        std::unique_ptr<MasterCluster> c;
        std::optional<Result<Heightmap, MasterError>> map;
        const double work = seconds_of([&] {
            c = std::make_unique<MasterCluster>(in.terrain.dir, 4096);
            auto loaded = c->load_all_present();
            if (!loaded.ok()) state.SkipWithError(loaded.error().message().c_str());
            map.emplace(Heightmap::build(*c, 8));
        });
        g_snapshot_ratios.push_back(work / floor);
        state.PauseTiming();
        c.reset();
        map.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SnapshotBesideItsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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

// Whether 1 and 8 threads predict the very same veins, every field of every vein and
// every counter.
bool same_on_one_and_eight_threads() {
    Install& in = install();
    auto cluster = std::make_shared<MasterCluster>(in.terrain.dir, 4096);
    (void)cluster->load_all_present();
    VeinSimulator sim(in.mineables, cluster, 1234567, 4096, false);
    const auto one = parallel::with_threads(1, [&] { return sim.simulate_world_parallel(); });
    const auto eight = parallel::with_threads(8, [&] { return sim.simulate_world_parallel(); });
    if (one.first.size() != eight.first.size() || !(one.second == eight.second)) return false;
    for (std::size_t i = 0; i < one.first.size(); ++i) {
        const SimVein& a = one.first[i];
        const SimVein& b = eight.first[i];
        // Equal shared definitions are one and the same.
        if (a.position != b.position || !(a.cluster == b.cluster) || a.in_crust != b.in_crust || !(a.def == b.def))
            return false;
    }
    return true;
}

// Run in a fresh process for its peak memory: the cluster loaded and the heightmap built.
int load_for_peak(const char* dir) {
    MasterCluster c(dir, 4096);
    if (!c.load_all_present().ok()) return 1;
    if (!Heightmap::build(c, 8).ok()) return 1;
    return bench::print_own_peak();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--measure-peak") == 0) return load_for_peak(argv[2]);
    bench::Collector runs;
    bench::run_benchmarks(argc, argv, runs);
    Install& in = install();
    std::printf("terrain: %zu chunk files, %s MB compressed, %s MB inflated\n", fx::kLowestLayerChunks.size(),
                fixed(in.terrain.compressed_bytes / 1e6).c_str(), fixed(in.terrain.uncompressed_bytes / 1e6).c_str());
    runs.print_time("inflate floor (zlib, all cores, right-sized buffers)", "BM_InflateAllChunks");
    runs.print_time("load cluster + heightmap", "BM_LoadClusterAndHeightmap");
    runs.print_time("heightmap alone, chunks loaded", "BM_HeightmapOnLoadedCluster");
    runs.print_time("simulate world, 1 thread", "BM_SimulateWorld/1");
    // The rows of the speed targets this benchmark owns.
    runs.print_ratio("terrain snapshot (16 chunks) / parallel inflate floor", "BM_LoadClusterAndHeightmap",
                     "BM_InflateAllChunks", "<= 1.5x");
    std::printf("terrain snapshot (16 chunks) / parallel inflate floor, each beside its floor: %.2fx by min, "
                "%.2fx by median (%zu pairs; target <= 1.5x)\n",
                bench::min_of(g_snapshot_ratios), bench::median_of(g_snapshot_ratios), g_snapshot_ratios.size());
    runs.print_time("whole-world simulation, real game data, 8 threads (target <= 1000 ms)", "BM_SimulateWorld/8");
    std::printf("whole-world simulation, 1 and 8 threads byte-identical: %s\n",
                same_on_one_and_eight_threads() ? "yes" : "NO");
    const long peak = bench::peak_kib_of_child({"--measure-peak", in.terrain.dir.string()});
    if (peak > 0)
        std::printf("peak memory of a load + heightmap: %ld KiB, %sx the inflated chunks\n", peak,
                    fixed(static_cast<double>(peak) * 1024.0 / in.terrain.uncompressed_bytes).c_str());
    else
        std::printf("peak memory of a load + heightmap: not measured\n");
    return 0;
}
