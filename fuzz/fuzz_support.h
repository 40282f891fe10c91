// What the harnesses share: taking several parts out of one input, a scratch folder for
// the readers that take files, and a check that turns a broken property into a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// A property that must hold for every input; when it does not, the run stops and
// libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                              \
    do {                                                                                              \
        if (!(cond)) {                                                                                \
            std::fprintf(stderr, "property does not hold: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

namespace velmora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// An input read as parts: each part but the last is a little-endian u16 length and that
// many bytes (fewer at the end of the input); the last part is whatever remains. The
// seed writer lays its files out the same way.
class Parts {
public:
    explicit Parts(std::string_view input) : rest_(input) {}
    std::string_view take() {
        if (rest_.size() < 2) {
            const std::string_view all = rest_;
            rest_ = {};
            return all;
        }
        const std::size_t n = static_cast<std::uint8_t>(rest_[0]) | std::size_t{static_cast<std::uint8_t>(rest_[1])} << 8;
        rest_.remove_prefix(2);
        const std::string_view part = rest_.substr(0, n);
        rest_.remove_prefix(part.size());
        return part;
    }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return b;
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
        return static_cast<std::int32_t>(v);
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

inline std::string part_header(std::size_t n) {
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF)};
}

// A folder of this process's own, in memory where the system offers that; removed at exit.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path(ec);
        std::filesystem::path d = base / ("velmora-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d, ec);
        std::atexit([] {
            std::error_code e;
            std::filesystem::remove_all(scratch(), e);
        });
        return d;
    }();
    return dir;
}

// Empties the scratch folder, so one run's files never reach the next.
inline void fresh() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch(), ec)) {
        std::error_code e;
        std::filesystem::remove_all(entry.path(), e);
    }
}

inline void write(const std::filesystem::path& p, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

}  // namespace velmora::fuzz
