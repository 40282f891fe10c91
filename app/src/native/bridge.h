// The native end of the page's command bridge, shared by the window and the browser
// test bridge: a request text {"cmd":…,"args":…} in, an envelope text
// {"ok":true,"value":…} or {"ok":false,"error":"…"} out. Plug-in calls are checked
// against the window's grant; the application's commands go to the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace velmora::native {

class Bridge {
public:
    using Dispatch = std::function<DispatchResult(std::string_view cmd, std::string_view args_json)>;
    // Restarts the program; answers an error text when it cannot.
    using Restart = std::function<std::optional<std::string>()>;

    Bridge(std::string window_label, Dispatch dispatch, Restart restart);

    // Never throws for a bad request: a request that cannot be read is answered with
    // an error envelope.
    std::string handle(std::string_view request_text) const;

    // One call, already taken apart.
    DispatchResult call(std::string_view cmd, std::string_view args_json) const;

private:
    std::string label_;
    Dispatch dispatch_;
    Restart restart_;
};

std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view message);

// The raw JSON text of member `key` of the JSON object `text` (the last one when the
// key repeats); nothing when `text` is not an object or has no such member. `text`
// must be valid JSON.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

// Script that hands one channel item ({"message":…} or {"end":true}) to the page.
std::string channel_delivery_script(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json);
// The same item as the data of a server-sent event (browser test bridge).
std::string channel_event_data(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json);

}  // namespace velmora::native
