// Finds the game's installations and the user's save folders below the home folder.
// Reads only the environment and directory listings; whatever cannot be read is left out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stationeers {

enum class InstallOrigin { CrossOverBottle, NativeSteam, SteamLibrary, WindowsSteam };

// The variant's name as written in results ("CrossOverBottle", ...).
std::string_view origin_name(InstallOrigin origin);

struct StationeersInstall {
    std::filesystem::path root;              // as built from the home folder, not canonical
    std::filesystem::path streaming_assets;  // root/rocketstation_Data/StreamingAssets
    InstallOrigin origin = InstallOrigin::NativeSteam;
};

struct SaveFolder {
    std::string name;                  // the folder's own name, valid UTF-8
    std::filesystem::path folder;      // saves root joined with the name
    std::filesystem::path primary_save;  // folder/<name>.save; need not exist
    std::optional<std::filesystem::path> autosave_dir;
    std::vector<std::filesystem::path> backups;  // <name>.save.backup-* and <name>.save.bak-*, by entry name
};

struct DiscoveryResult {
    std::vector<StationeersInstall> installs;
    std::vector<SaveFolder> saves;
};

// Everything below $HOME (read raw, once before each step; a step finds nothing while it is unset).
DiscoveryResult discover_saves();
// Everything below `home`.
DiscoveryResult discover_saves(const std::filesystem::path& home);

// Installations below `home`, sorted by root and with neighbours that resolve to the
// same folder dropped.
std::vector<StationeersInstall> discover_installs(const std::filesystem::path& home);

// Saves roots below `home` in search order.
std::vector<std::filesystem::path> candidate_saves_roots(const std::filesystem::path& home);

// The save folders of the roots, each folder once (by canonical path, first root wins),
// sorted by name.
std::vector<SaveFolder> find_save_folders(const std::vector<std::filesystem::path>& roots);

SaveFolder scan_save_folder(const std::filesystem::path& folder, std::string name);

}  // namespace stationeers
