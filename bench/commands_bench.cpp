// The two long map commands through the dispatcher on a full-size synthetic world: the
// game's 16 lowest-layer terrain chunks with one-voxel surface leaves, a region texture,
// mineables and a save with a few thousand veins. Besides the total time of each call,
// the split benchmarks time the command and the writing of its JSON separately and
// report the JSON's share of the whole.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <memory>
#include <string>

#include "app_state.h"
#include "bench_support.h"
#include "dispatcher.h"
#include "fixtures.h"
#include "install_fixtures.h"
#include "json_writer.h"
#include "map_commands.h"
#include "map_records.h"
#include "terrain_fixtures.h"
#include "terrain_install_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using velmora::AppState;
using velmora::DispatchResult;

// The fixture the benchmarks share: a made-up home folder holding an installation, terrain chunks
// and one save, with the AppState that has the save loaded. The constructor finishes with load(),
// so a World that exists has a world loaded, and call() and drop_simulated_veins() rely on that.
struct World {
    // Declared first because home is initialised from its path. Members are destroyed in reverse
    // order, so the state goes before the scratch folder.
    fx::ScratchDir scratch{"velmora-commands-bench"};
    fs::path home = scratch.path() / "home";
    fs::path save;
    std::string load_args;
    std::unique_ptr<AppState> state;
    std::size_t terrain_bytes = 0;
    fs::path terrain_dir;

    World() {
        const fs::path root = home / ".local/share/Steam/steamapps/common/Stationeers";
        // The game's own ore data: mineables.xml and the Lunar world's profiles.
        const auto install = fx::make_install(root, {{{"mineables.xml", bench::real_file("Data/mineables.xml")}},
                                                     {{"Lunar", bench::real_file("Worlds/Lunar/Lunar.xml")}}});
        // The folder's name equals the WorldName written into the save's metadata below. That name
        // is what ties the save to this installation's terrain, so the two must change together.
        const fs::path world_dir = install.streaming_assets / "Worlds" / "Lunar";
        terrain_dir = world_dir / "Terrain";
        // The compressed size is kept for the chunk_files_MB counter of the first-call benchmark.
        terrain_bytes = fx::write_master_terrain(terrain_dir, fx::MasterTerrainPlan{}).compressed_bytes;

        save = home / "Documents/My Games/Stationeers/saves/Bench/Bench.save";
        fx::make_dirs(save.parent_path());
        fx::WorldXmlBuilder world;
        world.world_seed(7661264);
        // Lays the 2000 frames out in rows of 300. The division i / 300 is between integers, so it
        // gives the row before the multiplication by 3.0: i = 1999 gets id 2999, x = 199 - 150 =
        // 49 and z = 6 * 3.0 = 18.
        for (int i = 0; i < 2000; ++i) world.structure(1000 + i, "StructureFrame", i % 300 - 150, 100, i / 300 * 3.0);
        fx::write_save(save, world.build(),
                       fx::WorldMetaXmlBuilder().id("bench").field("WorldName", "Lunar").build(),
                       fx::terrain_dat(fx::synthetic_terrain_plan(9)));

        velmora::Environment env = velmora::Environment::process();
        // Lookups through env.home land in the scratch folder instead of the user's own home. The
        // path is captured by copy, so the function does not depend on this object's members.
        env.home = [h = home]() -> std::optional<fs::path> { return h; };
        state = std::make_unique<AppState>(std::move(env));
        std::string quoted;
        // append_json_string supplies the quotes and escapes, which is why the text around it in
        // load_args has none.
        stationeers::append_json_string(quoted, save.native());
        load_args = "{\"savePath\":" + quoted + "}";
        load();
    }

    // Loads the save again through the dispatcher, which also discards what was cached for the
    // previous load. It needs state and load_args, so the constructor calls it last. A failure
    // aborts, since no figure could be taken without a world.
    void load() {
        const auto r = velmora::dispatch(*state, "cmd_load_world", load_args);
        if (r.kind != DispatchResult::Kind::Ok) {
            std::fprintf(stderr, "loading the bench world failed: %s\n", r.text.c_str());
            std::abort();
        }
    }

    DispatchResult call(std::string_view command) { return velmora::dispatch(*state, command, "{}"); }

    // Clears the cached prediction under the state's lock, so that the next vein command has to
    // run the simulation. The loaded world and its other caches stay.
    void drop_simulated_veins() {
        auto g = state->lock();
        g.world()->simulated_veins.reset();
    }
};

// Built on the first call. The benchmarks call it ahead of their loops, so the setup is not timed.
// They all get the same object, so caches filled by one are still there for the next, and each
// must set up the cache state it wants to measure.
World& world() {
    static World w;
    return w;
}

// Marks the benchmark as failed with the command's error text. The caller must return on false,
// because SkipWithError does not leave the function by itself.
bool check(benchmark::State& state, const DispatchResult& r) {
    if (r.kind == DispatchResult::Kind::Ok) return true;
    state.SkipWithError(r.text.c_str());
    return false;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The floor of a first snapshot: the 16 chunk files inflated at once, nothing else.
void BM_InflateChunksFloor(benchmark::State& state) {
    World& w = world();
    std::vector<fs::path> files;
    for (auto n : fx::kLowestLayerChunks) files.push_back(w.terrain_dir / ("Terrain" + std::to_string(n) + ".dat"));
    for (auto _ : state) benchmark::DoNotOptimize(bench::inflate_gzip_files(files));
}
// Real time is used because the inflating happens on pool threads, which the main thread's CPU
// time would miss.
BENCHMARK(BM_InflateChunksFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first snapshot of a world: every chunk file read and decoded.
void BM_TerrainSnapshotFirstCall(benchmark::State& state) {
    World& w = world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.load();  // a fresh world: no cached cluster
        state.ResumeTiming();
        const auto r = w.call("cmd_get_terrain_snapshot");
        if (!check(state, r)) return;
        bytes = r.size();
    }
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["chunk_files_MB"] = static_cast<double>(w.terrain_bytes) / 1e6;
}
// The count is fixed because the library would otherwise choose it from the timed part alone, and
// the untimed reload in each iteration could make the run very long.
BENCHMARK(BM_TerrainSnapshotFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Later snapshots: the height map from the cached chunks, the region map read again.
void BM_TerrainSnapshot(benchmark::State& state) {
    World& w = world();
    // Fills the chunk cache before the loop starts the clock, so this holds even when the
    // benchmark is run alone through a filter.
    if (!check(state, w.call("cmd_get_terrain_snapshot"))) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto r = w.call("cmd_get_terrain_snapshot");
        if (!check(state, r)) return;
        bytes = r.size();
    }
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TerrainSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calls the command function directly instead of the dispatcher, so that making the record and
// writing its JSON can be timed by separate clocks.
void BM_TerrainSnapshotJsonShare(benchmark::State& state) {
    World& w = world();
    if (!check(state, w.call("cmd_get_terrain_snapshot"))) return;
    double command_ms = 0, json_ms = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto record = velmora::cmd_get_terrain_snapshot(*w.state);
        command_ms += ms_since(t);
        if (!record) {
            state.SkipWithError(record.error().c_str());
            return;
        }
        t = Clock::now();
        velmora::JsonOut out;
        velmora::write_json(out, *record);
        // Taking the finished text out belongs to the cost of the JSON, so it comes before the
        // clock is read.
        const std::string text = out.take();
        json_ms += ms_since(t);
        bytes = text.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["command_ms"] = command_ms / n;
    state.counters["json_ms"] = json_ms / n;
    // A share of the summed times, not a mean of shares: 30 ms of command and 10 ms of JSON give
    // 10 / 40 = 0.25.
    state.counters["json_share"] = json_ms / (command_ms + json_ms);
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TerrainSnapshotJsonShare)->Unit(benchmark::kMillisecond)->UseRealTime();

// A simulation run every time (the vein cache dropped before each call).
void BM_SimulatedVeins(benchmark::State& state) {
    World& w = world();
    if (!check(state, w.call("cmd_get_terrain_snapshot"))) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.drop_simulated_veins();
        state.ResumeTiming();
        const auto r = w.call("cmd_get_simulated_veins");
        if (!check(state, r)) return;
        bytes = r.size();
    }
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SimulatedVeins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// From the cached prediction: duplicate removal, summary and JSON only.
void BM_SimulatedVeinsCached(benchmark::State& state) {
    World& w = world();
    // The second call fills the vein cache that the loop then reads. The || stops at the first
    // failure, so the error reported is that of the command that failed first.
    if (!check(state, w.call("cmd_get_terrain_snapshot")) || !check(state, w.call("cmd_get_simulated_veins"))) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto r = w.call("cmd_get_simulated_veins");
        if (!check(state, r)) return;
        bytes = r.size();
    }
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SimulatedVeinsCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command and its JSON timed apart, on a first call (the simulation run) and on a
// second one (the prediction cached). The JSON is what the dispatcher's answer costs:
// on a first call also the writing of every vein's record, which the command does once
// and keeps, timed again here on the same prediction.
std::vector<double> g_json_share[2];
// Indexed by the benchmark's argument: 0 for a first call, 1 for a second. Every iteration adds
// one sample, so 3 iterations in 5 repetitions leave 15 for main to summarise.
std::vector<double> g_json_ms[2];
std::vector<double> g_call_ms[2];

void BM_SimulatedVeinsJsonShare(benchmark::State& state) {
    World& w = world();
    const bool second = state.range(0) != 0;
    if (!check(state, w.call("cmd_get_terrain_snapshot"))) return;
    std::size_t bytes = 0, veins = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (second) {
            if (!check(state, w.call("cmd_get_simulated_veins"))) return;
        } else {
            // Dropped in each iteration, because the command measured in the one before has filled
            // the cache again.
            w.drop_simulated_veins();
        }
        state.ResumeTiming();
        auto t = Clock::now();
        auto record = velmora::cmd_get_simulated_veins(*w.state);
        const double command_ms = ms_since(t);
        if (!record) {
            state.SkipWithError(record.error().c_str());
            return;
        }
        t = Clock::now();
        const DispatchResult answer = velmora::simulated_veins_answer(*record);
        const double answer_ms = ms_since(t);
        double records_ms = 0;
        if (!second) {
            state.PauseTiming();
            // Held while the prediction is read, and released at the end of this block, before the
            // next iteration takes the lock again. The command just run has filled
            // simulated_veins, so it can be read here. The library's timer is paused, but the
            // local clock still measures the writing.
            auto g = w.state->lock();
            t = Clock::now();
            benchmark::DoNotOptimize(velmora::PredictedVeinsText::of(g.world()->simulated_veins->veins));
            records_ms = ms_since(t);
            state.ResumeTiming();
        }
        // The command's own time already contains one writing of the records, so records_ms counts
        // towards the JSON but is not added to the call again. With a command of 200 ms, records
        // of 15 ms and an answer of 5 ms, the JSON is 20 ms of a 205 ms call, about 9.8%.
        const double json_ms = records_ms + answer_ms, call_ms = command_ms + answer_ms;
        g_json_share[second].push_back(json_ms / call_ms);
        g_json_ms[second].push_back(json_ms);
        g_call_ms[second].push_back(call_ms);
        bytes = answer.size();
        // With ready-written text, the veins left out as removed are subtracted from its count;
        // without it, the record's own list is counted.
        veins = record->vein_text ? record->vein_text->size() - record->removed.size() : record->veins.size();
    }
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["veins"] = static_cast<double>(veins);
}
BENCHMARK(BM_SimulatedVeinsJsonShare)->ArgName("second")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    bench::Collector runs;
    bench::run_benchmarks(argc, argv, runs);
    // The names must match the Collector's keys, which are the function name and its arguments
    // without the real-time or iteration suffix. A benchmark that was filtered out prints zeros
    // and 0 runs.
    runs.print_time("chunk inflate floor (zlib, all cores, right-sized buffers)", "BM_InflateChunksFloor");
    runs.print_time("terrain snapshot, first call", "BM_TerrainSnapshotFirstCall");
    runs.print_time("terrain snapshot, later calls", "BM_TerrainSnapshot");
    runs.print_time("simulated veins, first call", "BM_SimulatedVeins");
    runs.print_time("simulated veins, second call", "BM_SimulatedVeinsCached");
    // These figures come from the global sample lists, not from the Collector, which knows only
    // the whole iteration's time. Empty lists print as 0.
    for (int second = 1; second >= 0; --second)
        std::printf("simulated-veins JSON, %s call: %.1f%% of the command by min, %.1f%% by median (JSON min %.3f ms, "
                    "median %.3f ms; whole call min %.1f ms, median %.1f ms; %zu runs)%s\n",
                    second ? "second" : "first", bench::min_of(g_json_share[second]) * 100.0,
                    bench::median_of(g_json_share[second]) * 100.0, bench::min_of(g_json_ms[second]),
                    bench::median_of(g_json_ms[second]), bench::min_of(g_call_ms[second]),
                    bench::median_of(g_call_ms[second]), g_json_share[second].size(),
                    second ? " (target <= 10%)" : "");
    // Divides min by min and median by median, and prints "not measured" when either benchmark did
    // not run.
    runs.print_ratio("terrain snapshot first call / chunk inflate floor", "BM_TerrainSnapshotFirstCall",
                     "BM_InflateChunksFloor", "<= 1.5x");
    return 0;
}
