// Opening a save: the world summary plus the map overlay, read out of a save archive
// whose world.xml is about 100 MB, against the floor of merely inflating world.xml.
// Also reports the peak memory of a fresh process doing only that reading.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fixtures.h"
#include "world_data.h"
#include "world_meta.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTargetBytes = 100u << 20;

struct Corpus {
    fs::path dir;
    fs::path save;
    std::string deflated;  // world.xml as raw deflate at the archive's level
    std::size_t xml_size = 0;
};

Corpus& corpus() {
    static Corpus c = [] {
        Corpus k;
        char tmpl[] = "/tmp/velmora-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        k.dir = tmpl;
        k.save = k.dir / "World.save";
        std::string xml = velmora::fixtures::make_realistic_world_xml(kTargetBytes);
        k.xml_size = xml.size();
        k.deflated = velmora::fixtures::deflate_raw(xml);
        velmora::fixtures::write_save(k.save, xml, velmora::fixtures::WorldMetaXmlBuilder::typical().build());
        std::printf("synthetic world.xml: %zu bytes, deflated %zu bytes\n", k.xml_size, k.deflated.size());
        return k;
    }();
    return c;
}

double g_inflate_s = 0, g_read_s = 0;

void BM_InflateWorldXml(benchmark::State& state) {
    const Corpus& c = corpus();
    std::string out(c.xml_size, '\0');
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = velmora::fixtures::inflate_raw(c.deflated, out);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    g_inflate_s = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml_size));
}

void BM_MetaPlusOverlay(benchmark::State& state) {
    const Corpus& c = corpus();
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto meta = stationeers::WorldMeta::from_save_archive(c.save);
        auto overlay = stationeers::WorldOverlay::from_save_archive(c.save);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!meta.ok() || !overlay.ok()) {
            state.SkipWithError("reading failed");
            break;
        }
        benchmark::DoNotOptimize(overlay->structures.data());
        state.counters["structures"] = static_cast<double>(overlay->structures.size());
    }
    g_read_s = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.xml_size));
}

BENCHMARK(BM_InflateWorldXml)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MetaPlusOverlay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs in a fresh process so its peak resident size is the reading's alone.
int measure_peak(const char* save) {
    auto meta = stationeers::WorldMeta::from_save_archive(save);
    auto overlay = stationeers::WorldOverlay::from_save_archive(save);
    if (!meta.ok() || !overlay.ok()) return 1;
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
}

long peak_kib_of_child(const char* self, const fs::path& save) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        execl(self, self, "--measure-peak", save.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    char buf[64] = {};
    const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtol(buf, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--measure-peak") == 0) return measure_peak(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Corpus& c = corpus();
    if (g_inflate_s > 0 && g_read_s > 0)
        std::printf("meta + overlay / inflate floor: %.2fx (target 1.5x)\n", g_read_s / g_inflate_s);
    const long peak_kib = peak_kib_of_child("/proc/self/exe", c.save);
    if (peak_kib > 0)
        std::printf("peak memory / uncompressed world.xml: %.2fx (target 1.3x; %ld KiB for %zu bytes)\n",
                    static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(c.xml_size), peak_kib, c.xml_size);
    std::error_code ec;
    fs::remove_all(c.dir, ec);
    return 0;
}
