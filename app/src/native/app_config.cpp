/*
 * Builds the program's one constant AppConfig at compile time and hands out a reference to it. The
 * identifier, the updater's key, the update feed and the development server come in as macros, and
 * a missing optional one turns into an empty list or an empty optional.
 */
#include "app_config.h"

// Build settings (see app/native.cmake).
#ifndef VELMORA_IDENTIFIER
#error "VELMORA_IDENTIFIER must be set by the build"
#endif
// VELMORA_UPDATER_ENDPOINT is left undefined in a build without an update feed.
#ifndef VELMORA_UPDATER_PUBKEY
#error "VELMORA_UPDATER_PUBKEY must be set by the build"
#endif

namespace velmora::native {

namespace {
#ifdef VELMORA_UPDATER_ENDPOINT
constexpr std::string_view kEndpoints[] = {VELMORA_UPDATER_ENDPOINT};
#else
// C++ has no zero-length arrays, so a build without a feed uses an empty span under the same name;
// the initializer below takes either form.
constexpr std::span<const std::string_view> kEndpoints;
#endif
}  // namespace

const AppConfig& app_config() {
    // Static storage keeps the returned reference valid for the whole run. The version stands here
    // both as text and as three numbers, which must be changed together.
    static constexpr AppConfig config{
        .product_name = "Velmora",
        .version = "0.1.2",
        .version_major = 0,
        .version_minor = 1,
        .version_patch = 2,
        .identifier = VELMORA_IDENTIFIER,
        .package_name = "velmora",
        .package_authors = "Velmora contributors",
        .package_description = "Velmora \u2014 cross-platform Stationeers save inspector and editor.",
        .main_window =
            {
                .label = "main",
                .title = "Velmora",
                .page = "index.html",
                .width = 1280.0,
                .height = 800.0,
                .min_width = 900.0,
                .min_height = 600.0,
            },
        .updater =
            {
                .endpoints = kEndpoints,
                .pubkey = VELMORA_UPDATER_PUBKEY,
            },
#ifdef VELMORA_DEV_URL
        .dev_url = VELMORA_DEV_URL,
#else
        .dev_url = std::nullopt,
#endif
    };
    return config;
}

}  // namespace velmora::native
