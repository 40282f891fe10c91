/*
 * Answers the page's JSON requests: each is taken apart, routed to a plugin command or to the
 * dispatch function, and its result is wrapped in an envelope of JSON text. Plugin commands must
 * be granted to the window first. When a result store is attached, compact answers and those at or
 * above the threshold are kept there, and the envelope carries just an address. The updater's
 * commands reply later: callbacks on the updater's thread hand their work to post, which brings
 * replies and channel items back to the bridge's thread. The updater and the store are attached
 * after construction and held by pointer, so they must outlive their use here.
 */
#include "bridge.h"

#include <charconv>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "grant.h"
#include "json_writer.h"
#include "result_store.h"
#include "text.h"
#include "updater/updater.h"

namespace velmora::native {

namespace {

// Skipping over a value of text that is known to be valid JSON.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // A backslash skips two characters, so an escaped quote does not end the string. Text that is
    // cut short can leave i past the end, which is why callers test it with >= before reading.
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
            // Braces and brackets share one counter, which is enough because the text is known to
            // be valid and they pair up.
            int depth = 0;
            while (i < s.size()) {
                char d = s[i];
                // Strings are skipped whole so that a brace inside one is not counted: in
                // {"a":"}"} only the last brace closes the value.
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
            // Numbers, true, false and null have no closing mark, so they run up to the next
            // separator, closing bracket or blank.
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
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room and its
    // error code needs no test.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

constexpr std::string_view kUpdaterFamily = "plugin:updater|";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string envelope_of(const DispatchResult& r) {
    if (r.kind != DispatchResult::Kind::Ok) return error_envelope(r.text);
    if (r.parts.empty()) return ok_envelope(r.text);
    // An answer made of shared parts is copied once, straight into the envelope.
    std::string out = "{\"ok\":true,\"value\":";
    // The extra byte is for the closing brace, so the appends need no further allocation.
    out.reserve(out.size() + r.size() + 1);
    r.append_to(out);
    out += '}';
    return out;
}

// The command is a copy, since the parsed JSON is gone once read_request returns. The arguments
// are a view into the request text, which must stay alive while a Request is in use.
struct Request {
    std::string cmd;
    std::string_view args;
    AnswerForm form = AnswerForm::Json;
};

// The request taken apart, or the error envelope that answers it.
std::variant<Request, std::string> read_request(std::string_view request_text) {
    // With exceptions turned off, bad input comes back as a discarded value. This parse also
    // establishes that the text is valid JSON, which the scanner behind raw_member relies on.
    auto request = nlohmann::json::parse(request_text, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return error_envelope("malformed IPC request: expected a JSON object {\"cmd\":…,\"args\":…}");
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return error_envelope("malformed IPC request: \"cmd\" must be a string");
    AnswerForm form = AnswerForm::Json;
    if (auto f = request.find("form"); f != request.end()) {
        if (*f == "compact") form = AnswerForm::Compact;
        else if (*f != "json") return error_envelope("malformed IPC request: \"form\" must be \"json\" or \"compact\"");
    }
    // The arguments go on as the page wrote them, cut from the text rather than written out again
    // from the parsed tree. The fallback is a literal, so its view stays valid too.
    return Request{cmd->get<std::string>(), raw_member(request_text, "args").value_or("{}"), form};
}

// Accepts only whole numbers from zero up: -1, 1.5 and "3" all give nothing. Arguments that failed
// to parse are not an object and also end here as nothing.
std::optional<std::uint64_t> number_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The id of the callback channel in `onEvent` ("__CHANNEL__:{id}"): nothing when the
// argument is absent, an error text when it is not a channel.
std::variant<std::monostate, std::uint32_t, std::string> channel_arg(const nlohmann::json& args) {
    if (!args.is_object()) return std::monostate{};
    auto it = args.find("onEvent");
    if (it == args.end() || it->is_null()) return std::monostate{};
    std::uint32_t id = 0;
    if (it->is_string()) {
        std::string_view text = it->get_ref<const std::string&>();
        if (text.starts_with(kChannelPrefix)) {
            text.remove_prefix(kChannelPrefix.size());
            // The digits must fill the rest of the text and fit 32 bits: "__CHANNEL__:7" gives 7,
            // while "__CHANNEL__:7x", a bare prefix and 4294967296 are refused.
            auto r = std::from_chars(text.data(), text.data() + text.size(), id);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty()) return id;
        }
    }
    return std::string("\"onEvent\" is not a callback channel");
}

}  // namespace

// Walks the top-level members of an object and returns the raw text of one value as a view into
// the input. For {"cmd":"x","args":{"a":1}} and the key args that is {"a":1}. It reads on after a
// match, so a repeated key gives its last value. Text that is not an object gives nothing.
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
        // Steps over the colon without looking, as valid JSON must have one here.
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

// Writes the envelope of an answer left in the store. A compact one with 12 bytes and 3 items adds
// "form":"compact","length":12,"items":3 after the address; other answers carry the address alone.
std::string kept_envelope(std::string_view address, AnswerForm form, std::size_t length, std::optional<std::uint64_t> items) {
    std::string out = "{\"ok\":true,\"address\":";
    stationeers::append_json_string(out, address);
    if (form == AnswerForm::Compact) {
        out += ",\"form\":\"compact\",\"length\":";
        append_u64(out, length);
        if (items) {
            out += ",\"items\":";
            append_u64(out, *items);
        }
    }
    out += '}';
    return out;
}

std::string_view kept_answer_type(AnswerForm form) {
    return form == AnswerForm::Compact ? "application/octet-stream" : "application/json";
}

// Reads the size from which answers are kept. "never" becomes the largest size_t, beyond any real
// answer, and 0 keeps every successful one. The whole text must be a number, so "64k", an empty
// text and an overflowing value give nothing.
std::optional<std::size_t> parse_keep_threshold(std::string_view text) {
    if (text == "never") return std::numeric_limits<std::size_t>::max();
    std::size_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

std::optional<std::string_view> kept_answer_id(std::string_view path) {
    if (!path.starts_with(kAnswerPath)) return std::nullopt;
    return path.substr(kAnswerPath.size());
}

// The item is pasted in as script source, so it must already be valid JSON. The test in front
// makes the script do nothing on a page that has not defined the function. Channel 7, index 0
// gives a call with (7,0,item).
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

// Adapts a dispatch that knows nothing of answer forms: the form asked for is dropped and the call
// passed on.
Bridge::Bridge(std::string window_label, JsonDispatch dispatch, Restart restart)
    : Bridge(std::move(window_label),
             Dispatch([json = std::move(dispatch)](std::string_view cmd, std::string_view args, AnswerForm) {
                 return json(cmd, args);
             }),
             std::move(restart)) {}

void Bridge::attach_updater(Updater& updater, Post post, Deliver deliver) {
    updater_ = &updater;
    post_ = std::move(post);
    deliver_ = std::move(deliver);
}

void Bridge::attach_results(ResultStore& results, std::string address_prefix, std::size_t threshold) {
    results_ = &results;
    address_prefix_ = std::move(address_prefix);
    threshold_ = threshold;
}

// Runs a command to its end on the calling thread. The grant is tested before any plugin command
// is looked at, so a refused one has no effect. Other names go to the dispatch function, and
// NotOurs becomes an ordinary error text here, so callers need not handle it.
DispatchResult Bridge::call(std::string_view cmd, std::string_view args_json, AnswerForm asked) const {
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
            // The callback returns an error text on failure and nothing on success, which is
            // answered as null.
            if (auto err = restart_()) return {Kind::Error, std::move(*err)};
            return {Kind::Ok, "null"};
        }
        // The updater's four commands, which answer later.
        if (!updater_) return {Kind::Error, "the updater is not available here"};
        return {Kind::Error, stationeers::fill("{} answers later, through the asynchronous bridge", {cmd})};
    }
    DispatchResult r = dispatch_(cmd, args_json, asked);
    if (r.kind == Kind::NotOurs) return {Kind::Error, stationeers::fill("Command {} not found", {cmd})};
    return r;
}

std::string Bridge::handle(std::string_view request_text) const {
    auto request = read_request(request_text);
    if (auto* bad = std::get_if<std::string>(&request)) return std::move(*bad);
    const auto& r = std::get<Request>(request);
    return answer_now(r.cmd, r.args, r.form);
}

// Shared by both forms of handle. It decides whether the answer travels inside the envelope or
// stays in the store with only its address sent.
std::string Bridge::answer_now(std::string_view cmd, std::string_view args_json, AnswerForm asked) const {
    // The answers still unread belong to the world being replaced.
    if (results_ && cmd == "cmd_load_world") results_->clear();
    // A compact answer is bytes that no envelope carries: asked for only where it can be kept.
    DispatchResult r = call(cmd, args_json, results_ ? asked : AnswerForm::Json);
    // Compact bytes cannot stand inside JSON text, so they are kept whatever their size. The
    // dispatch must answer compact only when asked to, because results_ is used here without a
    // test of its own.
    if (r.kind == DispatchResult::Kind::Ok && r.form == AnswerForm::Compact) {
        // Size and item count are read before the result is moved into the store.
        const std::size_t length = r.size();
        const std::optional<std::uint64_t> items = r.items;
        return kept_envelope(address_prefix_ + results_->keep(std::move(r)), AnswerForm::Compact, length, items);
    }
    if (results_ && r.kind == DispatchResult::Kind::Ok && r.size() >= threshold_)
        return kept_envelope(address_prefix_ + results_->keep(std::move(r)));
    return envelope_of(r);
}

// Replies through a callback, which may run before this returns or, for an updater command, later.
// Everything that start_update_command does not take on, refusals included, is answered at once by
// answer_now.
void Bridge::handle(std::string_view request_text, const Reply& reply) const {
    auto request = read_request(request_text);
    if (auto* bad = std::get_if<std::string>(&request)) return reply(std::move(*bad));
    const auto& r = std::get<Request>(request);
    // The call that starts work stands last, so it is reached only for a granted updater command
    // with an updater attached.
    if (r.cmd.starts_with(kUpdaterFamily) && is_granted(label_, r.cmd) && updater_ &&
        start_update_command(r.cmd, r.args, reply))
        return;
    reply(answer_now(r.cmd, r.args, r.form));
}

// Returns true once it has taken charge of the reply, be it a refusal now or an answer later.
// False means that the name is not one it knows and reply was not called, so the caller must
// answer.
bool Bridge::start_update_command(std::string_view cmd, std::string_view args_json, const Reply& reply) const {
    // Each answer is moved, never copied, onto the bridge's thread: what a reply holds
    // (the web view's reply handle) must be released there.
    Updater::Done answer = [post = post_, reply = reply](DispatchResult r) mutable {
        // Moving the reply out empties this callback, so it can answer just once.
        post([reply = std::move(reply), r = std::move(r)] { reply(envelope_of(r)); });
    };
    if (cmd == "plugin:updater|check") {
        updater_->check(std::move(answer));
        return true;
    }

    auto args = nlohmann::json::parse(args_json, nullptr, false);
    // Refusals are sent directly, without post, because they happen on the thread that made the
    // call.
    auto refuse = [&](std::string text) { reply(error_envelope(text)); };
    if (cmd == "plugin:updater|install") {
        auto update = number_arg(args, "updateRid");
        auto package = number_arg(args, "bytesRid");
        if (!update || !package)
            refuse(stationeers::fill("{} needs \"updateRid\" and \"bytesRid\": the numbers of an update and of its "
                                     "downloaded package",
                                     {cmd}));
        else
            updater_->install(*update, *package, std::move(answer));
        return true;
    }
    if (cmd != "plugin:updater|download_and_install" && cmd != "plugin:updater|download") return false;

    auto rid = number_arg(args, "rid");
    if (!rid) {
        refuse(stationeers::fill("{} needs \"rid\": the number of an update found by a check", {cmd}));
        return true;
    }
    // A missing or null onEvent is allowed: progress then stays empty and only the final reply is
    // sent.
    auto channel = channel_arg(args);
    if (auto* bad = std::get_if<std::string>(&channel)) {
        refuse(*bad);
        return true;
    }
    Updater::Progress progress;
    if (auto* id = std::get_if<std::uint32_t>(&channel)) {
        // The items are numbered on the updater's thread, which calls both callbacks.
        auto next = std::make_shared<std::uint64_t>(0);
        // The message is inserted unquoted, so it must already be JSON text. The counter is shared
        // with the final callback below: after items 0, 1 and 2 the end mark gets 3.
        progress = [post = post_, deliver = deliver_, id = *id, next](std::string message) {
            std::string item = "{\"message\":" + message + "}";
            const std::uint64_t index = (*next)++;
            post([deliver, id, index, item = std::move(item)] { deliver(id, index, item); });
        };
        // Replaces the plain answer when there is a channel. The end mark is posted before the
        // reply and is sent after a failure too, so the channel is closed either way.
        answer = [post = post_, deliver = deliver_, id = *id, next, reply = reply](DispatchResult r) mutable {
            const std::uint64_t index = (*next)++;
            post([deliver, id, index] { deliver(id, index, "{\"end\":true}"); });
            post([reply = std::move(reply), r = std::move(r)] { reply(envelope_of(r)); });
        };
    }
    if (cmd == "plugin:updater|download")
        updater_->download(*rid, std::move(progress), std::move(answer));
    else
        updater_->download_and_install(*rid, std::move(progress), std::move(answer));
    return true;
}

}  // namespace velmora::native
