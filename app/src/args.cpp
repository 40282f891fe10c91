/*
 * Turns the text of a call's arguments into typed values, or into an error text naming the key and
 * command. CallArgs::parse runs first and does not fail itself: text it cannot parse only sets a
 * flag, which surfaces when a decoder looks up a key. Each decoder then goes through find,
 * directly or by way of find_required, checks the JSON type and converts.
 */
#include "args.h"

#include <charconv>
#include <limits>

#include "text.h"

namespace velmora {

using stationeers::Err;
using stationeers::fill;

namespace {

// The outer layer of each error here; a missing key gives "invalid args `k` for command `c`:
// command c missing required key k".
std::string wrap(const CallArgs& args, std::string_view key, std::string_view inner) {
    return fill("invalid args `{}` for command `{}`: {}", {key, args.command, inner});
}

using stationeers::describe_json_value;

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fill("invalid type: {}, expected {}", {describe_json_value(v), expected});
}

template <class I>
std::string int_text(I v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The member for `key`, nothing when absent; the bytes-payload failure as an error.
stationeers::Result<const nlohmann::json*, std::string> find(const CallArgs& args, std::string_view key) {
    // Tested before the lookup, so that even an optional argument fails on a byte body instead of
    // passing as absent.
    if (args.bytes_payload)
        return Err{wrap(args, key,
                        fill("command {} expected a value for key {} but the IPC call used a bytes payload",
                             {args.command, key}))};
    if (!args.value.is_object()) return static_cast<const nlohmann::json*>(nullptr);
    auto it = args.value.find(key);
    if (it == args.value.end()) return static_cast<const nlohmann::json*>(nullptr);
    // Points into args.value, so it is good only while args lives unchanged.
    return &*it;
}

// Only absence fails here: a member that is present but null is passed on, and the caller's type
// check rejects it.
stationeers::Result<const nlohmann::json*, std::string> find_required(const CallArgs& args, std::string_view key) {
    auto v = find(args, key);
    if (!v) return v;
    if (!*v) return Err{wrap(args, key, fill("command {} missing required key {}", {args.command, key}))};
    return v;
}

}  // namespace

CallArgs CallArgs::parse(std::string_view command, std::string_view args_json) {
    CallArgs a;
    // Kept as a view, so the command's text must outlive the CallArgs.
    a.command = command;
    if (args_json.empty()) return a;
    a.value = nlohmann::json::parse(args_json.begin(), args_json.end(), nullptr, /*allow_exceptions=*/false);
    if (a.value.is_discarded()) {
        a.value = nullptr;
        a.bytes_payload = true;
    }
    return a;
}

ArgResult<std::string> decode_text(const CallArgs& args, std::string_view key) {
    auto found = find_required(args, key);
    if (!found) return Err{std::move(found).error()};
    const nlohmann::json& v = **found;
    if (!v.is_string()) return Err{wrap(args, key, invalid_type(v, "a string"))};
    return v.get<std::string>();
}

ArgResult<std::optional<std::string>> decode_optional_text(const CallArgs& args, std::string_view key) {
    auto found = find(args, key);
    if (!found) return Err{std::move(found).error()};
    const nlohmann::json* v = *found;
    // An absent key and an explicit null both give an empty optional; an empty string stays a
    // value.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Err{wrap(args, key, invalid_type(*v, "a string"))};
    return std::optional<std::string>(v->get<std::string>());
}

ArgResult<std::int32_t> decode_i32(const CallArgs& args, std::string_view key) {
    auto found = find_required(args, key);
    if (!found) return Err{std::move(found).error()};
    const nlohmann::json& v = **found;
    using T = nlohmann::json::value_t;
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    // The parser stores negative integers as signed and the others as unsigned, so both types need
    // a range check. 2147483648 arrives unsigned, exceeds hi and falls through to the invalid
    // value error, while 7.0 is a float and is refused by type.
    if (v.type() == T::number_integer) {
        const auto n = v.get<std::int64_t>();
        if (n >= lo && n <= hi) return static_cast<std::int32_t>(n);
    } else if (v.type() == T::number_unsigned) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n);
    } else {
        return Err{wrap(args, key, invalid_type(v, "i32"))};
    }
    return Err{wrap(args, key, fill("invalid value: {}, expected i32", {describe_json_value(v)}))};
}

ArgResult<std::vector<stationeers::Edit>> decode_edits(const CallArgs& args, std::string_view key) {
    auto found = find_required(args, key);
    if (!found) return Err{std::move(found).error()};
    const nlohmann::json& v = **found;
    if (!v.is_array()) return Err{wrap(args, key, invalid_type(v, "a sequence"))};
    std::vector<stationeers::Edit> edits;
    edits.reserve(v.size());
    for (const auto& element : v) {
        auto edit = stationeers::Edit::deserialize(element);
        // Edits decoded before the failing one are dropped with the vector, so the caller gets the
        // whole list or none of it.
        if (!edit) return Err{wrap(args, key, edit.error().message())};
        edits.push_back(std::move(edit).value());
    }
    return edits;
}

}  // namespace velmora
