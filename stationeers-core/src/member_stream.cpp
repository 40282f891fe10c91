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
        std::unique_ptr<char[]> data{new char[kSlotBytes]};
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

    void produce();
    bool fill_deflated(Inflater& inflater, std::vector<unsigned char>& in, bool& input_done, Slot& slot,
                       std::uint64_t& total, bool& ended);
    void fail(detail::ReadFailure f, std::string text) {
        failure = f;
        error_text = std::move(text);
    }
};

// Fills one slot; false once the member is done or has failed.
bool MemberStream::Impl::fill_deflated(Inflater& inflater, std::vector<unsigned char>& in, bool& input_done,
                                       Slot& slot, std::uint64_t& total, bool& ended) {
    slot.len = 0;
    while (slot.len < kSlotBytes) {
        if (inflater.avail_in() == 0 && !input_done) {
            const zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
            if (n < 0) {
                fail(detail::ReadFailure::Reader, zip_file_strerror(file.get()));
                return false;
            }
            input_done = n == 0;
            inflater.input(in.data(), static_cast<std::size_t>(n));
        }
        const std::size_t before = slot.len;
        const auto step = inflater.run(slot.data.get() + slot.len, kSlotBytes - slot.len, slot.len);
        total += slot.len - before;
        if (total > max_bytes) {
            fail(detail::ReadFailure::TooLarge, detail::too_large_text(max_bytes));
            return false;
        }
        if (step == Inflater::Step::End) {
            ended = true;
            return true;
        }
        const bool stuck = input_done && inflater.avail_in() == 0 && slot.len == before;
        if (step == Inflater::Step::Error || stuck) {
            std::string text;
            const auto f = detail::zlib_verdict(archive.get(), index, st, max_bytes, text);
            fail(f, std::move(text));
            return false;
        }
    }
    return true;
}

void MemberStream::Impl::produce() {
    const bool here = detail::inflated_here(st);
    std::unique_ptr<Inflater> inflater;
    std::vector<unsigned char> in;
    if (here) {
        // The raw bytes replace the ZIP reader's inflating view.
        file.reset(zip_fopen_index(archive.get(), index, ZIP_FL_COMPRESSED));
        if (!file) {
            std::lock_guard lock(mu);
            fail(detail::ReadFailure::Reader, zip_strerror(archive.get()));
            produced_all = true;
            cv.notify_all();
            return;
        }
        inflater = std::make_unique<Inflater>(Inflater::Wrap::Raw);
        in.resize(kInputBytes);
    }
    bool input_done = false, ended = false;
    std::uint64_t total = 0;
    for (;;) {
        std::size_t slot_index;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stop || tail - head < kSlots; });
            if (stop) break;
            slot_index = tail % kSlots;
        }
        Slot& slot = slots[slot_index];
        bool more;
        if (here) {
            more = fill_deflated(*inflater, in, input_done, slot, total, ended);
            if (more && ended && (st.valid & ZIP_STAT_CRC) && inflater->crc() != st.crc) {
                std::string text;
                const auto f = detail::zlib_verdict(archive.get(), index, st, max_bytes, text);
                fail(f, std::move(text));
                more = false;
            }
        } else {
            // Stored or other methods: the ZIP reader inflates and checks them itself.
            slot.len = 0;
            more = true;
            while (slot.len < kSlotBytes) {
                const zip_int64_t n = zip_fread(file.get(), slot.data.get() + slot.len, kSlotBytes - slot.len);
                if (n < 0) {
                    fail(detail::ReadFailure::Reader, zip_file_strerror(file.get()));
                    more = false;
                    break;
                }
                if (n == 0) {
                    ended = true;
                    break;
                }
                slot.len += static_cast<std::size_t>(n);
                total += static_cast<std::uint64_t>(n);
                if (total > max_bytes) {
                    fail(detail::ReadFailure::TooLarge, detail::too_large_text(max_bytes));
                    more = false;
                    break;
                }
            }
        }
        std::lock_guard lock(mu);
        if (more) ++tail;  // a failed slot's bytes never reach the reader
        if (!more || ended) {
            produced_all = true;
            cv.notify_all();
            return;
        }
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
                                                                           std::uint64_t max_bytes) {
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
    // From here on only the worker touches the archive.
    Impl* raw = impl.get();
    raw->worker = std::thread([raw] { raw->produce(); });
    return std::unique_ptr<MemberStream>(new MemberStream(std::move(impl)));
}

std::size_t MemberStream::read(char* dst, std::size_t cap) {
    Impl& m = *impl_;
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

std::optional<SaveArchiveError> MemberStream::finish() {
    Impl& m = *impl_;
    {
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
