/*
 * Keeps answers in a deque, oldest at the front, and hands each out once under a random id. Both
 * keeping and taking first drop what has expired; keeping then evicts from the front until there
 * is room. The reading calls all end in one lookup that moves the entry out of the deque. Whether
 * an encoder was given decides which of them can succeed.
 */
#include "result_store.h"

#include <stdexcept>
#include <utility>

#include <sodium.h>

namespace velmora::native {

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIdDigits = 2 * kIdBytes;

// The length check also keeps the fixed 32-byte comparison in take_entry within the caller's id.
bool well_formed(std::string_view id) {
    if (id.size() != kIdDigits) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

ResultStore::ResultStore(ResultStoreLimits limits, Clock clock, Encoder encoder)
    : limits_(limits), clock_(std::move(clock)), encoder_(std::move(encoder)) {
    // The generator must be ready before the first id is drawn.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string ResultStore::keep(std::string text) { return keep(DispatchResult{DispatchResult::Kind::Ok, std::move(text)}); }

std::string ResultStore::keep(DispatchResult answer) {
    // A limit of 0 means no bound on the count. With a limit of 3 and three entries left, one is
    // dropped before the new one is added.
    drop_expired();
    while (limits_.max_kept > 0 && entries_.size() >= limits_.max_kept) entries_.pop_front();

    unsigned char bytes[kIdBytes];
    randombytes_buf(bytes, sizeof bytes);
    // One more than the digits, for the terminating zero sodium_bin2hex writes.
    char hex[kIdDigits + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    std::string id(hex, kIdDigits);
    Entry entry{id, {}, {}, clock_()};
    if (encoder_) {
        // Where no thread can be had, it runs when the answer is taken.
        entry.encoded = std::async(std::launch::async | std::launch::deferred,
                                   [encoder = encoder_, answer = std::move(answer)] {
                                       // The length is that of the answer before encoding.
                                       return EncodedAnswer{answer.form, answer.size(), encoder(answer)};
                                   });
    } else {
        entry.answer = std::move(answer);
    }
    entries_.push_back(std::move(entry));
    return id;
}

std::optional<std::string> ResultStore::take(std::string_view id) {
    auto answer = take_answer(id);
    if (!answer) return std::nullopt;
    if (answer->parts.empty()) return std::move(answer->text);
    return answer->whole();
}

std::optional<DispatchResult> ResultStore::take_answer(std::string_view id) {
    // Refused before the lookup, so the entry stays for take_encoded.
    if (encoder_) return std::nullopt;
    auto entry = take_entry(id);
    if (!entry) return std::nullopt;
    return std::move(entry->answer);
}

std::optional<EncodedAnswer> ResultStore::take_encoded(std::string_view id) {
    if (!encoder_) return std::nullopt;
    auto entry = take_entry(id);
    if (!entry) return std::nullopt;
    // The entry has already left the deque, so an id whose encoder threw is used up too.
    return entry->encoded.get();
}

std::optional<ResultStore::Entry> ResultStore::take_entry(std::string_view id) {
    drop_expired();
    if (!well_formed(id)) return std::nullopt;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // Compared in constant time: how long a refusal takes tells nothing about an id.
        if (sodium_memcmp(it->id.data(), id.data(), kIdDigits) != 0) continue;
        Entry entry = std::move(*it);
        entries_.erase(it);
        return entry;
    }
    return std::nullopt;
}

void ResultStore::clear() { entries_.clear(); }

// Entries are in order of keeping, so the first one young enough ends the search. An age equal to
// the limit still counts as young enough.
void ResultStore::drop_expired() {
    const auto now = clock_();
    while (!entries_.empty() && now - entries_.front().kept_at > limits_.max_age) entries_.pop_front();
}

}  // namespace velmora::native
