// Large command answers, kept natively until the page reads them once from an address
// of their own. Passing hundreds of megabytes through the script-message reply costs
// the window seconds and gigabytes (a JavaScript string made on this side, copied to
// the web process); read from an address, the bytes stream to the page as they are.
//
// An id is 128 random bits (libsodium), written as 32 lowercase hex digits: a page
// cannot guess one it was not given. Used on the bridge's thread only; a store given an
// encoder runs it on a thread of its own for each answer it keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace velmora::native {

// The page reads each answer as soon as its reply arrives, so only an answer whose page
// went away (a reload mid-answer) is ever left unread. These bound what such answers can
// hold on to; both are far beyond what a running page needs.
struct ResultStoreLimits {
    std::size_t max_kept = 8;  // beyond it, the oldest unread answer is dropped
    std::chrono::steady_clock::duration max_age = std::chrono::minutes(10);
};

// An answer as the page reads it: the bytes an encoder made of it, the form and length
// of the answer they stand for.
struct EncodedAnswer {
    AnswerForm form = AnswerForm::Json;
    std::size_t length = 0;
    std::string bytes;
};

class ResultStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Makes the bytes an answer is sent as (the window gzips them). It runs as soon as
    // the answer is kept, while the reply that gives its address travels to the page and
    // the page asks for it, instead of after that; the answer itself is freed once it ran.
    using Encoder = std::function<std::string(const DispatchResult&)>;

    explicit ResultStore(ResultStoreLimits limits = {}, Clock clock = &std::chrono::steady_clock::now,
                         Encoder encoder = {});

    // Keeps an answer for one read and answers its id. An answer made of shared parts
    // is kept as it is, its bytes not copied.
    std::string keep(std::string text);
    std::string keep(DispatchResult answer);

    // The answer kept under `id`, handed out once: nothing when the id is unknown, was
    // read already, or its answer was dropped or has expired, and nothing from a store
    // with an encoder (its answers are taken encoded).
    std::optional<DispatchResult> take_answer(std::string_view id);
    // The same from a store with an encoder: the answer's bytes as encoded, waiting for
    // the encoder if it still runs, and throwing what it threw.
    std::optional<EncodedAnswer> take_encoded(std::string_view id);
    // The same, as one text.
    std::optional<std::string> take(std::string_view id);

    // Drops every unread answer (a new world is being loaded: they belong to the old one).
    void clear();

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string id;
        DispatchResult answer;            // without an encoder
        std::future<EncodedAnswer> encoded;  // with one
        std::chrono::steady_clock::time_point kept_at;
    };

    void drop_expired();
    // The entry kept under `id`, taken out of the store.
    std::optional<Entry> take_entry(std::string_view id);

    ResultStoreLimits limits_;
    Clock clock_;
    Encoder encoder_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace velmora::native
