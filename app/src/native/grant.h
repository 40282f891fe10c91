// Which plug-in commands the page may call. Our own shell has no default permission
// sets to copy, so the grant holds just what the page uses: the version query, the
// process restart and the updater's four commands. The application's cmd_ commands
// are never checked.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora::native {

// Plug-in and shell commands are named "plugin:<family>|<command>".
bool is_plugin_command(std::string_view cmd);

// The grant of the window with the given label (empty for an unknown window).
std::span<const std::string_view> window_grant(std::string_view window_label);

bool is_granted(std::string_view window_label, std::string_view cmd);

// The text a refused call is answered with.
std::string refusal_text(std::string_view window_label, std::string_view cmd);

}  // namespace velmora::native
