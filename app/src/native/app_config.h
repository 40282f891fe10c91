// The application's fixed settings. Everything here is decided when the program is
// built; nothing is read from a file or the environment at run time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace velmora::native {

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view page;  // a path inside the embedded files
    double width, height;
    double min_width, min_height;
};

struct UpdaterConfig {
    // One manifest address, or none in a build without an update feed (which then makes
    // no network attempt and says so in the settings panel).
    std::span<const std::string_view> endpoints;
    std::string_view pubkey;  // base64 of a minisign public key file
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    int version_major, version_minor, version_patch;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view package_authors;
    std::string_view package_description;
    WindowConfig main_window;
    UpdaterConfig updater;
    // Development builds only: the page is loaded from this server instead of the
    // embedded files. Never set in a release build.
    std::optional<std::string_view> dev_url;
};

const AppConfig& app_config();

// The origin every page request of the window carries ("velmora://localhost").
inline constexpr std::string_view kSchemeName = "velmora";
inline constexpr std::string_view kPageOrigin = "velmora://localhost";

}  // namespace velmora::native
