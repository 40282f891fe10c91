// The one entry point for page commands: a command name and its JSON arguments in,
// a JSON result text or a plain error text out. Both the window's bridge and the
// browser test bridge call it; it knows nothing of GTK or WebKit.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

class AppState;

struct DispatchResult {
    enum class Kind {
        Ok,       // text is the command's JSON value ("null" included)
        Error,    // text is the plain error text shown to the user
        NotOurs,  // not one of the application's commands (a shell or plug-in command)
    };
    Kind kind;
    std::string text;
};

// Never throws.
DispatchResult dispatch(AppState& state, std::string_view command, std::string_view args_json);

}  // namespace velmora
