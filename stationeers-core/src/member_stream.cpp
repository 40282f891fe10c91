#include "member_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "archive_read.h"
#include "inflate.h"

namespace stationeers {

namespace {
// Small enough to stay in the caches of both cores, large enough that handing a buffer
// over costs nothing next to filling it.
constexpr std::size_t kSlotBytes = std::size_t{256} << 10;
constexpr std::size_t kSlots = 4;
constexpr std::size_t kInputBytes = std::size_t{256} << 10;
}  // namespace

struct MemberStream::Impl {
    std::filesystem::path save;
    std::string member;
    std::uint64_t max_bytes = 0;
    detail::Archive archive;
    zip_uint64_t index = 0;
    zip_stat_t st{};
    detail::MemberFile file;  // the ZIP reader's own inflating view, for other methods

    struct Slot {
        std::unique_ptr<char[]> data;  // made only when a worker fills the slots
        std::size_t len = 0;
    };
    Slot slots[kSlots];
    std::mutex mu;
    std::condition_variable cv;
    // Slots [head, tail) are filled and not yet read; the producer fills slot tail.
    std::size_t head = 0, tail = 0;
    bool produced_all = false;  // no slot will follow those filled
    bool stop = false;          // the reader is gone: stop inflating
    detail::ReadFailure failure = detail::ReadFailure::None;
    std::string error_text;
    std::size_t read_at = 0;  // in slot head
    std::thread worker;

    // The inflating state, used by one thread at a time.
    bool here = false;
    std::unique_ptr<Inflater> inflater;
    std::vector<unsigned char> in;
    bool input_done = false, ended = false, threaded = true;
    std::uint64_t total = 0;

    bool start_inflating();
    void produce();
    bool fill(char* out, std::size_t cap, std::size_t& len);
    bool fill_deflated(char* out, std::size_t cap, std::size_t& len);
    bool fill_other(char* out, std::size_t cap, std::size_t& len);
    void fail(detail::ReadFailure f, std::string text) {
        failure = f;
        error_text = std::move(text);
    }
    // Of `room`, what may still be filled: up to one byte past the bound, which tells that
    // the member passes it.
    std::size_t room_left(std::size_t room) const {
        const std::uint64_t left = total <= max_bytes ? max_bytes - total + 1 : 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    }
};

// Each fill appends up to `cap - len` bytes at out + len; false once the member has
// failed (a failed fill's bytes never reach the reader), and `ended` once it is done.
// It never makes more than one byte past the size bound, whatever room it is given, so
// that a member inflating far past the bound costs no more memory than one at the bound.
bool MemberStream::Impl::fill_deflated(char* out, std::size_t cap, std::size_t& len) {
    cap = len + room_left(cap - len);
    while (len < cap) {
        if (inflater->avail_in() == 0 && !input_done) {
            const zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
            if (n < 0) {
                fail(detail::ReadFailure::Reader, zip_file_strerror(file.get()));
                return false;
            }
            input_done = n == 0;
            inflater->input(in.data(), static_cast<std::size_t>(n));
        }
        const std::size_t before = len;
        const auto step = inflater->run(out + len, cap - len, len);
        total += len - before;
        if (total > max_bytes) {
            fail(detail::ReadFailure::TooLarge, detail::too_large_text(max_bytes));
            return false;
        }
        if (step == Inflater::Step::End) {
            ended = true;
            break;
        }
        const bool stuck = input_done && inflater->avail_in() == 0 && len == before;
        if (step == Inflater::Step::Error || stuck) {
            std::string text;
            const auto f = detail::zlib_verdict(archive.get(), index, st, max_bytes, text);
            fail(f, std::move(text));
            return false;
        }
    }
    if (ended && (st.valid & ZIP_STAT_CRC) && inflater->crc() != st.crc) {
        std::string text;
        const auto f = detail::zlib_verdict(archive.get(), index, st, max_bytes, text);
        fail(f, std::move(text));
        return false;
    }
    return true;
}

// Stored or other methods: the ZIP reader inflates and checks them itself.
bool MemberStream::Impl::fill_other(char* out, std::size_t cap, std::size_t& len) {
    cap = len + room_left(cap - len);
    while (len < cap) {
        const zip_int64_t n = zip_fread(file.get(), out + len, cap - len);
        if (n < 0) {
            fail(detail::ReadFailure::Reader, zip_file_strerror(file.get()));
            return false;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        len += static_cast<std::size_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes) {
            fail(detail::ReadFailure::TooLarge, detail::too_large_text(max_bytes));
            return false;
        }
    }
    return true;
}

bool MemberStream::Impl::fill(char* out, std::size_t cap, std::size_t& len) {
    return here ? fill_deflated(out, cap, len) : fill_other(out, cap, len);
}

bool MemberStream::Impl::start_inflating() {
    here = detail::inflated_here(st);
    if (!here) return true;
    // The raw bytes replace the ZIP reader's inflating view.
    file.reset(zip_fopen_index(archive.get(), index, ZIP_FL_COMPRESSED));
    if (!file) {
        fail(detail::ReadFailure::Reader, zip_strerror(archive.get()));
        return false;
    }
    inflater = std::make_unique<Inflater>(Inflater::Wrap::Raw);
    in.resize(kInputBytes);
    return true;
}

void MemberStream::Impl::produce() {
    bool more = start_inflating();
    while (more && !ended) {
        std::size_t slot_index;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stop || tail - head < kSlots; });
            if (stop) break;
            slot_index = tail % kSlots;
        }
        Slot& slot = slots[slot_index];
        slot.len = 0;
        more = fill(slot.data.get(), kSlotBytes, slot.len);
        std::lock_guard lock(mu);
        if (more) ++tail;
        cv.notify_all();
    }
    std::lock_guard lock(mu);
    produced_all = true;
    cv.notify_all();
}

MemberStream::MemberStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MemberStream::~MemberStream() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stop = true;
    }
    impl_->cv.notify_all();
    if (impl_->worker.joinable()) impl_->worker.join();
}

Result<std::unique_ptr<MemberStream>, SaveArchiveError> MemberStream::open(const std::filesystem::path& save,
                                                                           const std::string& member,
                                                                           std::uint64_t max_bytes, bool threaded) {
    auto impl = std::make_unique<Impl>();
    impl->save = save;
    impl->member = member;
    impl->max_bytes = max_bytes;
    auto opened = detail::open_archive(save);
    if (!opened) return Err{std::move(opened).error()};
    impl->archive = std::move(*opened);
    zip_t* za = impl->archive.get();
    // Entry names cannot hold a NUL byte, so such a name matches nothing.
    if (member.find('\0') != std::string::npos) return Err{SaveArchiveError::missing_member(save, member)};
    const zip_int64_t index = zip_name_locate(za, member.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return Err{SaveArchiveError::missing_member(save, member)};
    impl->index = static_cast<zip_uint64_t>(index);
    impl->file.reset(zip_fopen_index(za, impl->index, 0));
    if (!impl->file) return Err{SaveArchiveError::missing_member(save, member)};
    zip_stat_init(&impl->st);
    if (zip_stat_index(za, impl->index, 0, &impl->st) != 0) zip_stat_init(&impl->st);
    Impl* raw = impl.get();
    raw->threaded = threaded;
    if (threaded) {
        for (auto& slot : raw->slots) slot.data.reset(new char[kSlotBytes]);
        // From here on only the worker touches the archive.
        raw->worker = std::thread([raw] { raw->produce(); });
    } else if (!raw->start_inflating()) {
        raw->produced_all = true;
    }
    return std::unique_ptr<MemberStream>(new MemberStream(std::move(impl)));
}

std::size_t MemberStream::read(char* dst, std::size_t cap) {
    Impl& m = *impl_;
    if (!m.threaded) {
        // Inflated straight into the caller's buffer.
        if (m.produced_all) return 0;
        std::size_t len = 0;
        if (!m.fill(dst, cap, len)) {
            m.produced_all = true;
            return 0;
        }
        if (m.ended) m.produced_all = true;
        return len;
    }
    std::size_t copied = 0;
    std::unique_lock lock(m.mu);
    while (copied < cap) {
        m.cv.wait(lock, [&] { return m.head < m.tail || m.produced_all; });
        if (m.head == m.tail) break;  // all produced and read
        Impl::Slot& slot = m.slots[m.head % kSlots];
        lock.unlock();
        const std::size_t n = std::min(cap - copied, slot.len - m.read_at);
        std::memcpy(dst + copied, slot.data.get() + m.read_at, n);
        copied += n;
        m.read_at += n;
        lock.lock();
        if (m.read_at == slot.len) {
            m.read_at = 0;
            ++m.head;
            m.cv.notify_all();
        }
    }
    return copied;
}

std::uint64_t MemberStream::limit() const { return impl_->max_bytes; }

std::optional<SaveArchiveError> MemberStream::finish() {
    Impl& m = *impl_;
    if (!m.threaded) {
        std::vector<char> scratch(kSlotBytes);
        while (read(scratch.data(), scratch.size()) > 0) {
        }
    } else {
        std::unique_lock lock(m.mu);
        for (;;) {
            m.cv.wait(lock, [&] { return m.head < m.tail || m.produced_all; });
            if (m.head == m.tail) break;
            m.read_at = 0;
            m.head = m.tail;
            m.cv.notify_all();
        }
    }
    if (m.worker.joinable()) m.worker.join();
    if (m.failure == detail::ReadFailure::None) return std::nullopt;
    return SaveArchiveError::read(m.save, m.member, m.error_text);
}

}  // namespace stationeers
