// Where a world's own files sit in an installation. The world's name comes from the
// save, so it is used as a path component only when it is a plain name: a hostile save
// must not make the program look outside the installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// False for "", ".", "..", and any name holding "/" or NUL.
bool is_plain_world_name(std::string_view name);

// streaming_assets/Worlds/<name>, or nothing when the name is not plain.
std::optional<std::filesystem::path> world_folder(const std::filesystem::path& streaming_assets,
                                                  std::string_view world_name);

// Whether the path names an existing folder (false on any error, or a path with a NUL).
bool is_existing_dir(const std::filesystem::path& p);

// The name of the save folder, for display, when the save file itself is absent and its
// folder holds a loose world.xml instead: a save in the folder form that older game
// versions wrote. Nothing otherwise.
std::optional<std::string> folder_form_save_name(const std::filesystem::path& save);

}  // namespace velmora
