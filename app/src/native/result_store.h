// Large command answers, kept natively until the page reads them once from an address
// of their own. Passing hundreds of megabytes through the script-message reply costs
// the window seconds and gigabytes (a JavaScript string made on this side, copied to
// the web process); read from an address, the bytes stream to the page as they are.
//
// An id is 128 random bits (libsodium), written as 32 lowercase hex digits: a page
// cannot guess one it was not given. Used on the bridge's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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

class ResultStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ResultStore(ResultStoreLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);

    // Keeps an answer for one read and answers its id. An answer made of shared parts
    // is kept as it is, its bytes not copied.
    std::string keep(std::string text);
    std::string keep(DispatchResult answer);

    // The answer kept under `id`, handed out once: nothing when the id is unknown, was
    // read already, or its answer was dropped or has expired.
    std::optional<DispatchResult> take_answer(std::string_view id);
    // The same, as one text.
    std::optional<std::string> take(std::string_view id);

    // Drops every unread answer (a new world is being loaded: they belong to the old one).
    void clear();

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string id;
        DispatchResult answer;
        std::chrono::steady_clock::time_point kept_at;
    };

    void drop_expired();

    ResultStoreLimits limits_;
    Clock clock_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace velmora::native
