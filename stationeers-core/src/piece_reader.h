// Reading world.xml in pieces on the pool. The document is cut just before thing
// records ("<ThingSaveData"), the pieces are read at once, each from the reader state
// the first piece ended in, and joined in document order. At every join the state the
// piece before really ended in must be the one the next piece assumed; where it is not
// (a cut inside a comment, a record left open), the caller reads the document again in
// one pass. So the result is always the single pass's result.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grow_buffer.h"
#include "member_stream.h"
#include "result.h"
#include "world_data.h"
#include "xml.h"

namespace stationeers::pieces {

inline constexpr std::size_t kPieceBytes = std::size_t{512} << 10;

// A growing buffer that is not zero-filled, since the source overwrites it at once.
struct Buffer {
    GrowBuffer bytes;
    std::size_t size = 0;
    std::size_t cap() const { return bytes.capacity(); }
    void reserve(std::size_t n) { bytes.grow_to(n); }
    char* data() const { return bytes.data(); }
    std::string_view view() const { return {bytes.data(), size}; }
};

// Buffers of the pieces in flight, handed back once read: the same few are filled
// again, without fresh pages for each piece. One that had to grow far for a large record
// is let go, so that it does not stay besides the buffers of the pieces after it.
class BufferPool {
public:
    explicit BufferPool(std::size_t keep_up_to) : keep_up_to_(keep_up_to) {}
    Buffer take() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return Buffer{};
        Buffer b = std::move(free_.back());
        free_.pop_back();
        b.size = 0;
        return b;
    }
    void give(Buffer b) {
        if (b.cap() > keep_up_to_) return;
        std::lock_guard lock(mu_);
        free_.push_back(std::move(b));
    }

private:
    std::size_t keep_up_to_;
    std::mutex mu_;
    std::vector<Buffer> free_;
};

// Reading must offer:
//   using Output; using Key (equality-comparable);
//   Result<Unit, WorldDataError> feed(xml::Reader&): every event up to the end of input;
//   std::optional<Key> key() const: the state to resume from, none when it cannot be
//     resumed (inside a record, say);
//   void resume(const Key&): take up that state in a fresh Reading;
//   void absorb(Reading&& later): append the later piece's results, or
//   void absorb_all(const std::vector<Reading*>& later): append them all, in order;
//   Output finish(): what the end of the document makes of it all.
// None: read the document again in one pass.
//
// A piece grows by `piece_bytes` at a time until it holds a cut point, so that what is
// carried into the next piece stays small, and its buffer never grows past what the
// source can still deliver: a document with nothing to cut at (a crafted one that
// inflates far past the member's size bound, say) is held once, up to the bound.
template <class Reading>
std::optional<Result<typename Reading::Output, WorldDataError>> read_in_pieces(xml::Source& src, xml::Options opts,
                                                                                std::size_t piece_bytes = kPieceBytes) {
    using Key = typename Reading::Key;
    constexpr std::string_view kCut = "<ThingSaveData";
    piece_bytes = std::max<std::size_t>(piece_bytes, 64);
    bool eof = false;
    std::uint64_t delivered = 0;
    const std::uint64_t src_limit = src.limit();
    // Reads up to `want` more bytes into b (fewer at the end of the source).
    auto fill = [&](Buffer& b, std::size_t want) {
        // One byte past the source's limit is room enough to meet its end.
        const std::uint64_t left = src_limit > delivered ? src_limit - delivered : 0;
        if (left < want) want = static_cast<std::size_t>(left) + 1;
        const std::size_t end = b.size + want;
        if (end > b.cap()) {
            const std::size_t most = left < SIZE_MAX - b.size - 1 ? b.size + static_cast<std::size_t>(left) + 1 : SIZE_MAX;
            b.reserve(std::min(std::max(end, b.cap() * 2), most));
        }
        while (!eof && b.size < end) {
            const std::size_t n = src.read(b.data() + b.size, end - b.size);
            if (n == 0) eof = true;
            b.size += n;
            delivered += n;
        }
    };
    // The next piece: what was carried over plus fresh bytes, up to the last cut
    // point after its first byte; the rest is carried into the piece after it.
    BufferPool pool(piece_bytes * 4);
    Buffer carry;
    auto next_piece = [&](Buffer& piece) {
        piece = pool.take();
        piece.reserve(std::max(piece_bytes, carry.size + piece_bytes));
        if (carry.size) std::copy(carry.data(), carry.data() + carry.size, piece.data());
        piece.size = carry.size;
        carry.size = 0;
        // A cut may be found from the second byte on; each step looks only at what it
        // added, and at the start of a cut point the step before ended in.
        std::size_t searched = 1;
        fill(piece, piece.size < piece_bytes ? piece_bytes - piece.size : piece_bytes);
        for (;;) {
            if (eof) return;
            const std::size_t from = std::max<std::size_t>(searched, kCut.size() - 1) - (kCut.size() - 1);
            const std::size_t found = piece.view().substr(std::max<std::size_t>(from, 1)).rfind(kCut);
            if (found != std::string_view::npos) {
                const std::size_t cut = std::max<std::size_t>(from, 1) + found;
                carry.reserve(piece.size - cut);
                std::copy(piece.data() + cut, piece.data() + piece.size, carry.data());
                carry.size = piece.size - cut;
                piece.size = cut;
                return;
            }
            searched = piece.size;
            fill(piece, piece_bytes);  // one record larger than a piece: take more
        }
    };

    Buffer first;
    next_piece(first);
    Reading head;
    std::vector<std::string> open;
    std::optional<Key> key;
    {
        xml::Reader reader(first.view(), opts);
        auto fed = head.feed(reader);
        if (!fed) {
            if (reader.failed_at_end() && !eof) return std::nullopt;
            return Result<typename Reading::Output, WorldDataError>(Err{std::move(fed).error()});
        }
        if (eof) return Result<typename Reading::Output, WorldDataError>(head.finish());
        key = head.key();
        if (!key) return std::nullopt;
        for (std::size_t i = 0; i < reader.depth(); ++i) open.emplace_back(reader.open_name(i));
    }
    std::size_t base = first.size;
    pool.give(std::move(first));

    struct Part {
        Reading reading;
        std::optional<WorldDataError> error;
        bool cut_at_end = false;
        bool resumable = false;  // ended in the state every piece starts from
    };
    std::vector<std::unique_ptr<Part>> parts;
    tbb::task_group group;
    const int threads = tbb::this_task_arena::max_concurrency();
    const std::size_t limit = static_cast<std::size_t>(threads) * 2 + 2;
    std::mutex flight_mu;
    std::condition_variable flight_cv;
    std::size_t in_flight = 0;
    while (!eof) {
        auto piece = std::make_shared<Buffer>();
        next_piece(*piece);
        if (piece->size == 0 && eof) break;
        parts.push_back(std::make_unique<Part>());
        Part* part = parts.back().get();
        const std::size_t at = base;
        base += piece->size;
        {
            std::lock_guard lock(flight_mu);
            ++in_flight;
        }
        group.run([part, piece, at, opts, &open, &key, &pool, &flight_mu, &flight_cv, &in_flight] {
            struct Landed {
                std::mutex& mu;
                std::condition_variable& cv;
                std::size_t& n;
                ~Landed() {
                    std::lock_guard lock(mu);
                    --n;
                    cv.notify_one();
                }
            } landed{flight_mu, flight_cv, in_flight};
            part->reading.resume(*key);
            {
                // The reader's names of open elements lie in the piece: it is handed back
                // only once they have been compared.
                xml::Reader reader(piece->view(), opts, at, open);
                auto fed = part->reading.feed(reader);
                if (!fed) {
                    part->error = std::move(fed).error();
                    part->cut_at_end = reader.failed_at_end();
                } else {
                    const auto end_key = part->reading.key();
                    bool same = end_key && *end_key == *key && reader.depth() == open.size();
                    for (std::size_t i = 0; same && i < open.size(); ++i) same = reader.open_name(i) == open[i];
                    part->resumable = same;
                }
            }
            pool.give(std::move(*piece));
        });
        // Pieces in flight are bounded. The pool's threads read them meanwhile; a pool of
        // one has only this thread, which reads them while it waits for the group.
        if (threads <= 1) {
            std::unique_lock lock(flight_mu);
            if (in_flight >= limit) {
                lock.unlock();
                group.wait();
            }
        } else {
            std::unique_lock lock(flight_mu);
            flight_cv.wait(lock, [&] { return in_flight < limit; });
        }
    }
    group.wait();

    std::vector<Reading*> later;
    later.reserve(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        Part& part = *parts[k];
        const bool last = k + 1 == parts.size();
        if (part.error) {
            // Cut off only by the end of its piece: the single pass would have read on.
            if (part.cut_at_end && !last) return std::nullopt;
            return Result<typename Reading::Output, WorldDataError>(Err{std::move(*part.error)});
        }
        if (!last && !part.resumable) return std::nullopt;
        later.push_back(&part.reading);
    }
    if constexpr (requires { head.absorb_all(later); }) {
        head.absorb_all(later);
    } else {
        for (Reading* r : later) head.absorb(std::move(*r));
    }
    return Result<typename Reading::Output, WorldDataError>(head.finish());
}

// Appends the list `list(*r)` of every later reading to `to`, in order: sized once, each
// reading's moved on the pool into its own stretch and left empty. For the long lists
// of an absorb_all.
template <class T, class Reading, class List>
void move_lists_in(std::vector<T>& to, const std::vector<Reading*>& later, List&& list) {
    std::vector<std::size_t> at(later.size());
    std::size_t n = to.size();
    for (std::size_t k = 0; k < later.size(); ++k) {
        at[k] = n;
        n += list(*later[k]).size();
    }
    to.resize(n);
    tbb::parallel_for(std::size_t{0}, later.size(), [&](std::size_t k) {
        std::vector<T>& from = list(*later[k]);
        std::move(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(at[k]));
        std::vector<T>().swap(from);
    });
}

// world.xml read out of a save in pieces: inflated on this thread straight into the
// pieces, which the pool reads meanwhile. Where the pieces do not join, `one_pass`
// (xml::Reader& -> Result<Output, WorldDataError>) reads it again, inflated on another
// core as it goes. A member that fails to inflate is the archive's fault, whatever the
// parse made of it.
template <class Reading, class OnePass>
Result<typename Reading::Output, OverlayLoadError> read_save_in_pieces(const std::filesystem::path& save,
                                                                       OnePass&& one_pass) {
    constexpr xml::Options kOptions{.trim_text = true};
    auto stream = MemberStream::open(save, "world.xml", kMaxMemberBytes, false);
    if (!stream) return Err{OverlayLoadError{std::move(stream).error()}};
    auto read = read_in_pieces<Reading>(**stream, kOptions);
    if (auto bad = (*stream)->finish()) return Err{OverlayLoadError{std::move(*bad)}};
    if (!read) {
        auto again = MemberStream::open(save, "world.xml");
        if (!again) return Err{OverlayLoadError{std::move(again).error()}};
        xml::Reader reader(**again, kOptions);
        read = one_pass(reader);
        if (auto bad = (*again)->finish()) return Err{OverlayLoadError{std::move(*bad)}};
    }
    if (!*read) return Err{OverlayLoadError{std::move(*read).error()}};
    return std::move(*read).value();
}

// A document held in memory, handed over as a source.
class ViewSource : public xml::Source {
public:
    explicit ViewSource(std::string_view doc) : doc_(doc) {}
    std::size_t read(char* dst, std::size_t cap) override {
        const std::size_t n = std::min(cap, doc_.size() - at_);
        std::copy(doc_.data() + at_, doc_.data() + at_ + n, dst);
        at_ += n;
        return n;
    }
    std::uint64_t limit() const override { return doc_.size(); }

private:
    std::string_view doc_;
    std::size_t at_ = 0;
};

}  // namespace stationeers::pieces
