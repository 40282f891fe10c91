/*
 * Decides by window label and exact command name whether a plug-in command may be called.
 * is_granted searches the list window_grant returns, so an unknown label, with its empty list, is
 * refused everything without a case of its own.
 */
#include "grant.h"

#include <algorithm>

#include "text.h"

namespace velmora::native {

namespace {

constexpr std::string_view kMainGrant[] = {
    "plugin:app|version",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
};

}  // namespace

bool is_plugin_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

std::span<const std::string_view> window_grant(std::string_view window_label) {
    if (window_label == "main") return kMainGrant;
    return {};
}

bool is_granted(std::string_view window_label, std::string_view cmd) {
    auto grant = window_grant(window_label);
    // Whole names are compared, case included; a prefix such as "plugin:app|" matches nothing.
    return std::find(grant.begin(), grant.end(), cmd) != grant.end();
}

std::string refusal_text(std::string_view window_label, std::string_view cmd) {
    return stationeers::fill("{} not allowed on window \"{}\": the command is not in its permissions",
                             {cmd, window_label});
}

}  // namespace velmora::native
