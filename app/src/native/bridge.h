// The native end of the page's command bridge, shared by the window and the browser
// test bridge: a request text {"cmd":…,"args":…} in, an envelope text
// {"ok":true,"value":…} or {"ok":false,"error":"…"} out. Plug-in calls are checked
// against the window's grant; the application's commands go to the dispatcher.
//
// A request may add "form":"compact" (or "json", the default): a command with a compact
// form then answers in it, kept whatever its size and read from its address, and the
// reply says so, with the answer's length and (when the command tells it) how many
// records it holds: {"ok":true,"address":"…","form":"compact","length":…,"items":…}. Without a result store to
// keep answers in, and from a command without one, the answer is JSON as ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace velmora::native {

class ResultStore;
class Updater;

// Where the page reads a kept answer: this path followed by the answer's id, on the
// page's own origin (the window's scheme, or the test bridge's address).
inline constexpr std::string_view kAnswerPath = "/__ipc/answer/";
// Answers from this many bytes up are kept and read from their address.
inline constexpr std::size_t kKeptAnswerBytes = std::size_t(4) << 20;

class Bridge {
public:
    using Dispatch = std::function<DispatchResult(std::string_view cmd, std::string_view args_json, AnswerForm asked)>;
    // A dispatcher that answers JSON only.
    using JsonDispatch = std::function<DispatchResult(std::string_view cmd, std::string_view args_json)>;
    // Restarts the program; answers an error text when it cannot.
    using Restart = std::function<std::optional<std::string>()>;
    // Takes an envelope text; called once per request, on the bridge's thread.
    using Reply = std::function<void(std::string envelope)>;
    // Runs work on the bridge's thread (the window's main loop), in the order posted.
    using Post = std::function<void(std::function<void()>)>;
    // Hands one channel item ({"message":…} or {"end":true}) to the page.
    using Deliver = std::function<void(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json)>;

    Bridge(std::string window_label, Dispatch dispatch, Restart restart);
    Bridge(std::string window_label, JsonDispatch dispatch, Restart restart);

    // The updater's commands answer later, from its own thread; `post` brings their
    // answers and progress back to the bridge's thread, where `deliver` hands the
    // progress to the page. `updater` must outlive every request handled after this.
    void attach_updater(Updater& updater, Post post, Deliver deliver);

    // From now on, a command's answer of `threshold` bytes or more is kept in `results`
    // and the reply names `address_prefix` followed by its id. Loading a world drops
    // the answers not read yet. `results` must outlive every request handled after this.
    void attach_results(ResultStore& results, std::string address_prefix, std::size_t threshold = kKeptAnswerBytes);
    ResultStore* results() const { return results_; }

    // Answers through `reply`: at once, or later for the updater's commands. Never
    // throws for a bad request: one that cannot be read is answered with an error
    // envelope.
    void handle(std::string_view request_text, const Reply& reply) const;

    // The same for calls that answer at once; an updater command is refused here.
    std::string handle(std::string_view request_text) const;

    // One call, already taken apart, that answers at once.
    DispatchResult call(std::string_view cmd, std::string_view args_json, AnswerForm asked = AnswerForm::Json) const;

private:
    // Starts an updater command; false when `cmd` is not one.
    bool start_update_command(std::string_view cmd, std::string_view args_json, const Reply& reply) const;
    // Runs a call that answers at once and writes its envelope.
    std::string answer_now(std::string_view cmd, std::string_view args_json, AnswerForm asked) const;

    std::string label_;
    Dispatch dispatch_;
    Restart restart_;
    Updater* updater_ = nullptr;
    Post post_;
    Deliver deliver_;
    ResultStore* results_ = nullptr;
    std::string address_prefix_;
    std::size_t threshold_ = kKeptAnswerBytes;
};

std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view message);
// The reply for an answer kept at `address`, in the form its bytes are in; a compact
// answer's reply also tells its length in bytes and how many records it holds.
std::string kept_envelope(std::string_view address, AnswerForm form = AnswerForm::Json, std::size_t length = 0,
                          std::optional<std::uint64_t> items = std::nullopt);
// The media type of a kept answer's bytes.
std::string_view kept_answer_type(AnswerForm form);
inline std::string_view kept_answer_type(const DispatchResult& answer) { return kept_answer_type(answer.form); }

// A threshold for attach_results as the test tools take it: a byte count, or "never"
// (no answer is kept).
std::optional<std::size_t> parse_keep_threshold(std::string_view text);

// The id in a request path under kAnswerPath; nothing for any other path.
std::optional<std::string_view> kept_answer_id(std::string_view path);

// The raw JSON text of member `key` of the JSON object `text` (the last one when the
// key repeats); nothing when `text` is not an object or has no such member. `text`
// must be valid JSON.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

// Script that hands one channel item ({"message":…} or {"end":true}) to the page.
std::string channel_delivery_script(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json);
// The same item as the data of a server-sent event (browser test bridge).
std::string channel_event_data(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json);

}  // namespace velmora::native
