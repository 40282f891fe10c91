// What the benchmarks share: the real game files at the configured path, a large world
// made from the real save, timing of repeated runs (min and median) and the peak memory
// of a piece of work run in a fresh process.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <tbb/parallel_for.h>
#include <zlib.h>

#include <atomic>
#include <memory>

#include "fixtures.h"

namespace bench {

namespace fs = std::filesystem;

// The real game files, where CMake's VELMORA_REALDATA says they are. Without them the
// figures mean nothing, so a benchmark stops rather than measure something else.
inline fs::path realdata_dir() {
    const fs::path dir = VELMORA_REALDATA;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "error: real game files not found at %s (set VELMORA_REALDATA when configuring)\n",
                     dir.c_str());
        std::exit(2);
    }
    return dir;
}

inline std::string real_file(const fs::path& relative) {
    const fs::path p = realdata_dir() / relative;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
        std::fprintf(stderr, "error: real game file missing: %s\n", p.c_str());
        std::exit(2);
    }
    return velmora::fixtures::read_file(p);
}

// The real Europa world.xml with the things of its AllThings section repeated, with new
// reference ids, until the document holds at least `target_bytes`: a large base of real
// records.
inline std::string large_real_world_xml(std::size_t target_bytes) {
    return velmora::fixtures::scale_world_xml(real_file("saves/europa/world.xml"), target_bytes);
}

// The smallest and the middle of a list of figures (0 for none).
inline double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Real time per iteration of every repetition, by benchmark name and arguments
// ("BM_Work/8"; the aggregates left out).
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                times_[r.run_name.args.empty() ? r.run_name.function_name
                                               : r.run_name.function_name + "/" + r.run_name.args]
                    .push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double min(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : *std::min_element(it->second.begin(), it->second.end());
    }
    double median(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : median_of(it->second);
    }
    std::size_t runs(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second.size();
    }
    // "name: min X ms, median Y ms (n runs)"
    void print_time(const std::string& label, const std::string& name) const {
        std::printf("%s: min %.1f ms, median %.1f ms (%zu runs)\n", label.c_str(), min(name) * 1e3,
                    median(name) * 1e3, runs(name));
    }
    // The ratio of two benchmarks' times, by min and by median.
    void print_ratio(const std::string& label, const std::string& work, const std::string& floor,
                     const char* target) const {
        const double fm = min(floor), fd = median(floor);
        if (fm <= 0 || fd <= 0 || min(work) <= 0) {
            std::printf("%s: not measured\n", label.c_str());
            return;
        }
        std::printf("%s: %.2fx by min, %.2fx by median (target %s)\n", label.c_str(), min(work) / fm,
                    median(work) / fd, target);
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

// Runs the benchmarks, repeated 5 times unless the command line says otherwise.
inline void run_benchmarks(int& argc, char** argv, Collector& collector) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions = repetitions || std::strstr(argv[i], "--benchmark_repetitions") == argv[i];
    static char kRepeat[] = "--benchmark_repetitions=5";
    if (!repetitions) args.push_back(kRepeat);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
}

// Peak resident memory, in KiB, of this program run again with `args` in a fresh
// process: the work's own peak, not the benchmark's. -1 when the child fails.
inline long peak_kib_of_child(const std::vector<std::string>& args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[64] = {};
    const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    long kib = -1;
    std::from_chars(buf, buf + n, kib);
    return kib;
}

// Printed by the child that peak_kib_of_child runs. The high-water mark of this process's
// own memory map: getrusage's maximum would also count the benchmark it was forked from.
inline int print_own_peak() {
    std::string status;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) status.append(buf, n);
        std::fclose(f);
    }
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return 1;
    std::size_t i = at + 6;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    long kib = -1;
    std::from_chars(status.data() + i, status.data() + status.size(), kib);
    std::printf("%ld\n", kib);
    return 0;
}

// The floor for one gzip file: read it and inflate it with zlib into a buffer of the size
// its trailer gives, as a reader that knew the size would. Returns the inflated size.
inline std::size_t inflate_gzip_file(const fs::path& p) {
    const std::string gz = velmora::fixtures::read_file(p);
    if (gz.size() < 18) return 0;
    const auto* tail = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    const std::size_t size = std::size_t{tail[0]} | std::size_t{tail[1]} << 8 | std::size_t{tail[2]} << 16 |
                             std::size_t{tail[3]} << 24;
    z_stream zs{};
    inflateInit2(&zs, 16 + 15);
    std::unique_ptr<char[]> out(new char[size + 1]);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = static_cast<uInt>(size + 1);
    inflate(&zs, Z_FINISH);
    const std::size_t n = zs.total_out;
    inflateEnd(&zs);
    return n;
}

// All of a list of gzip files inflated at once on the pool: the floor of loading them.
inline std::size_t inflate_gzip_files(const std::vector<fs::path>& files) {
    std::atomic<std::size_t> total{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) { total += inflate_gzip_file(files[i]); });
    return total.load();
}

}  // namespace bench
