#include "world_paths.h"

#include <system_error>

#include "text.h"

namespace velmora {

namespace fs = std::filesystem;

bool is_plain_world_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> world_folder(const fs::path& streaming_assets, std::string_view world_name) {
    if (!is_plain_world_name(world_name)) return std::nullopt;
    return streaming_assets / "Worlds" / fs::path(std::string(world_name));
}

bool is_existing_dir(const fs::path& p) {
    if (stationeers::has_nul(p)) return false;
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace velmora
