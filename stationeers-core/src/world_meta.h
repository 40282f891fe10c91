// The world summary from world_meta.xml, and its JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json_writer.h"
#include "result.h"

namespace stationeers {

struct WorldMetaError {
    enum class Kind { Open, MissingMember, Io, Xml, Attr };
    Kind kind;
    std::string detail;  // Open: the path text; Io/Xml/Attr: the inner error text
    std::string io;      // Open: the I/O error text
    std::string message() const;
};

struct WorldMeta {
    std::string id;
    std::string game;
    std::string game_version;
    std::int64_t date_time_ticks = 0;
    std::int32_t days_past = 0;
    std::string world_name;
    std::string world_file_name;
    std::string workshop_file_handle;
    std::int32_t number_of_rooms = 0;
    std::int32_t number_of_pipe_networks = 0;
    std::int32_t number_of_cable_networks = 0;
    std::int32_t number_of_things = 0;
    std::int32_t number_of_atmospheres = 0;

    static Result<WorldMeta, WorldMetaError> from_save_archive(const std::filesystem::path& save);
    static Result<WorldMeta, WorldMetaError> from_bytes(std::string_view xml);

    // Writes the record as one JSON object value.
    void write_json(JsonWriter& w) const;
    std::string to_json() const;
};

namespace detail {
// from_save_archive with a chosen size bound, so the bound can be exercised without a
// 1 GiB member.
Result<WorldMeta, WorldMetaError> world_meta_capped(const std::filesystem::path& save, std::uint64_t max_bytes);
}  // namespace detail

}  // namespace stationeers
