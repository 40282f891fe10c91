#include "bridge.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "grant.h"
#include "json_writer.h"
#include "text.h"

namespace velmora::native {

namespace {

// Skipping over a value of text that is known to be valid JSON.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    void string() {
        ++i;  // opening quote
        while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
        ++i;
    }
    void value() {
        ws();
        if (i >= s.size()) return;
        char c = s[i];
        if (c == '"') {
            string();
        } else if (c == '{' || c == '[') {
            int depth = 0;
            while (i < s.size()) {
                char d = s[i];
                if (d == '"') {
                    string();
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') {
                    if (--depth == 0) {
                        ++i;
                        return;
                    }
                }
                ++i;
            }
        } else {
            while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
                   s[i] != '\n' && s[i] != '\r')
                ++i;
        }
    }
};

std::string decode_key(std::string_view literal) {
    if (literal.find('\\') == std::string_view::npos) return std::string(literal.substr(1, literal.size() - 2));
    auto j = nlohmann::json::parse(literal, nullptr, false);
    return j.is_string() ? j.get<std::string>() : std::string();
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
    Scanner sc{text};
    sc.ws();
    if (sc.i >= text.size() || text[sc.i] != '{') return std::nullopt;
    ++sc.i;
    std::optional<std::string_view> found;
    for (;;) {
        sc.ws();
        if (sc.i >= text.size() || text[sc.i] != '"') return found;
        std::size_t k0 = sc.i;
        sc.string();
        std::string name = decode_key(text.substr(k0, sc.i - k0));
        sc.ws();
        ++sc.i;  // ':'
        sc.ws();
        std::size_t v0 = sc.i;
        sc.value();
        if (name == key) found = text.substr(v0, sc.i - v0);
        sc.ws();
        if (sc.i >= text.size() || text[sc.i] != ',') return found;
        ++sc.i;
    }
}

std::string ok_envelope(std::string_view value_json) {
    std::string out = "{\"ok\":true,\"value\":";
    out += value_json;
    out += '}';
    return out;
}

std::string error_envelope(std::string_view message) {
    std::string out = "{\"ok\":false,\"error\":";
    // An error text may quote a file name that is not UTF-8; the page must still be
    // able to read the envelope.
    if (stationeers::is_valid_utf8(message))
        stationeers::append_json_string(out, message);
    else
        stationeers::append_json_string(out, stationeers::utf8_lossy(message));
    out += '}';
    return out;
}

std::string channel_delivery_script(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json) {
    std::string out = "window.__velmoraDeliver && window.__velmoraDeliver(";
    append_u64(out, channel_id);
    out += ',';
    append_u64(out, index);
    out += ',';
    out += item_json;
    out += ");";
    return out;
}

std::string channel_event_data(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json) {
    std::string out = "{\"channel\":";
    append_u64(out, channel_id);
    out += ",\"index\":";
    append_u64(out, index);
    out += ",\"item\":";
    out += item_json;
    out += '}';
    return out;
}

Bridge::Bridge(std::string window_label, Dispatch dispatch, Restart restart)
    : label_(std::move(window_label)), dispatch_(std::move(dispatch)), restart_(std::move(restart)) {}

DispatchResult Bridge::call(std::string_view cmd, std::string_view args_json) const {
    using Kind = DispatchResult::Kind;
    if (is_plugin_command(cmd)) {
        if (!is_granted(label_, cmd)) return {Kind::Error, refusal_text(label_, cmd)};
        if (cmd == "plugin:app|version") {
            std::string v;
            stationeers::append_json_string(v, app_config().version);
            return {Kind::Ok, std::move(v)};
        }
        if (cmd == "plugin:process|restart") {
            if (!restart_) return {Kind::Error, "restart is not available here"};
            if (auto err = restart_()) return {Kind::Error, std::move(*err)};
            return {Kind::Ok, "null"};
        }
        // The updater's four commands.
        return {Kind::Error, "not available yet"};
    }
    DispatchResult r = dispatch_(cmd, args_json);
    if (r.kind == Kind::NotOurs) return {Kind::Error, stationeers::fill("Command {} not found", {cmd})};
    return r;
}

std::string Bridge::handle(std::string_view request_text) const {
    auto request = nlohmann::json::parse(request_text, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return error_envelope("malformed IPC request: expected a JSON object {\"cmd\":…,\"args\":…}");
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return error_envelope("malformed IPC request: \"cmd\" must be a string");
    const std::string& name = cmd->get_ref<const std::string&>();
    std::string_view args = raw_member(request_text, "args").value_or("{}");

    DispatchResult r = call(name, args);
    if (r.kind == DispatchResult::Kind::Ok) return ok_envelope(r.text);
    return error_envelope(r.text);
}

}  // namespace velmora::native
