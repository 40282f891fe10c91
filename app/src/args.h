// Decoding a command's arguments from the call's JSON object. Keys are looked up
// exactly as written; each failure is the wrapped text the page sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "edit_requests.h"
#include "result.h"

namespace velmora {

// The arguments of one call: a JSON value, or a raw byte body that carries none.
struct CallArgs {
    std::string_view command;
    bool bytes_payload = false;
    nlohmann::json value;  // null when the call carried no JSON

    // Parses the call's argument text. An empty text carries no arguments; a text that is
    // not JSON is taken as a raw byte body.
    static CallArgs parse(std::string_view command, std::string_view args_json);
};

template <class T>
using ArgResult = stationeers::Result<T, std::string>;

ArgResult<std::string> decode_text(const CallArgs& args, std::string_view key);
ArgResult<std::optional<std::string>> decode_optional_text(const CallArgs& args, std::string_view key);
ArgResult<std::int32_t> decode_i32(const CallArgs& args, std::string_view key);
// A JSON array, each element read by the edit reader in order; the first element that
// does not decode fails the argument with the reader's text.
ArgResult<std::vector<stationeers::Edit>> decode_edits(const CallArgs& args, std::string_view key);

}  // namespace velmora
