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

std::optional<std::string> folder_form_save_name(const fs::path& save) {
    if (stationeers::has_nul(save)) return std::nullopt;
    std::error_code ec;
    // Any entry of the save's name, even a broken link, is the save: its own error is the answer.
    if (fs::symlink_status(save, ec).type() != fs::file_type::not_found) return std::nullopt;
    const fs::path folder = save.parent_path();
    // Discovery names a save folder by its last component; a path that does not end in
    // one ("Mars.save", "saves/Mars/./Mars.save") gets the ordinary error.
    const fs::path name = folder.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!fs::is_regular_file(folder / "world.xml", ec)) return std::nullopt;
    return stationeers::path_display(name);
}

}  // namespace velmora
