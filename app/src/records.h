// Transfer records of the world and save commands, and the JSON forms of the core
// records they answer with. Every result is written in one pass into one buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover.h"
#include "json_writer.h"
#include "recipes.h"
#include "world_data.h"
#include "world_meta.h"

namespace velmora {

// The shared writer over one growing buffer, plus the one way writing can fail: a path
// whose bytes are not UTF-8. The first failure is kept; writing goes on, and the caller
// drops the text.
class JsonOut {
public:
    JsonOut() : w_(buf_) {}
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;

    stationeers::JsonWriter& w() { return w_; }
    void path(const std::filesystem::path& p);
    void optional_path(const std::optional<std::filesystem::path>& p);
    void optional_string(const std::optional<std::string>& s);

    const std::optional<std::string>& error() const { return error_; }
    std::string take() { return std::move(buf_); }

private:
    std::string buf_;
    stationeers::JsonWriter w_;
    std::optional<std::string> error_;
};

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

struct LoadedWorldSummary {
    stationeers::WorldMeta meta;
    bool has_terrain = false;
    std::string save_path;
    std::optional<std::filesystem::path> install_root;
    std::optional<std::string> difficulty;
    float mining_yield = 1.0f;
    std::optional<std::string> world_setting;
    std::optional<std::string> start_condition;
    std::optional<std::string> start_location;
    std::int32_t human_count = 0;
    std::int32_t chip_count = 0;
    stationeers::ThingTypeCounts thing_type_counts;
};

// "Easy" 2, "Creative" 5, anything else (compared exactly) or nothing 1.
float mining_yield_for(const std::optional<std::string>& difficulty);

void write_json(JsonOut& out, const stationeers::DiscoveryResult& r);
void write_json(JsonOut& out, const stationeers::Recipe& r);
void write_json(JsonOut& out, const std::vector<stationeers::Recipe>& recipes);
void write_json(JsonOut& out, const LoadedWorldSummary& s);

}  // namespace velmora
