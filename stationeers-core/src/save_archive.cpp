#include "save_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "archive_read.h"
#include "inflate.h"
#include "text.h"

namespace stationeers {

namespace fs = std::filesystem;

std::string SaveArchiveError::message() const {
    const std::string shown = path_display(path);
    switch (kind) {
        case Kind::Open:
            return fill("could not open save archive {}: {}", {shown, detail});
        case Kind::NotZip:
            return fill("save archive {} is not a valid zip: {}", {shown, detail});
        case Kind::MissingMember:
            return fill("save archive {} does not contain {}", {shown, member});
        case Kind::Read:
            return fill("could not read {} from {}: {}", {member, shown, detail});
        case Kind::Write:
            return fill("could not write {}: {}", {shown, detail});
        case Kind::Changed:
            return "the save changed on disk while it was being written; nothing was replaced — open it "
                   "again and repeat the edits";
        case Kind::Full:
            return fill("the save's folder {} is full; the save is unchanged — make room there and try again",
                        {shown});
        case Kind::NotWritable:
            return fill("the save {} cannot be written to; nothing was replaced", {shown});
    }
    return {};
}

SaveArchiveError SaveArchiveError::open(fs::path p, std::string io) {
    return {Kind::Open, std::move(p), {}, std::move(io)};
}
SaveArchiveError SaveArchiveError::not_zip(fs::path p, std::string msg) {
    return {Kind::NotZip, std::move(p), {}, std::move(msg)};
}
SaveArchiveError SaveArchiveError::missing_member(fs::path p, std::string member) {
    return {Kind::MissingMember, std::move(p), std::move(member), {}};
}
SaveArchiveError SaveArchiveError::read(fs::path p, std::string member, std::string io) {
    return {Kind::Read, std::move(p), std::move(member), std::move(io)};
}
SaveArchiveError SaveArchiveError::write(fs::path p, std::string io) {
    return {Kind::Write, std::move(p), {}, std::move(io)};
}
SaveArchiveError SaveArchiveError::changed(fs::path save) { return {Kind::Changed, std::move(save), {}, {}}; }
SaveArchiveError SaveArchiveError::full(fs::path folder) { return {Kind::Full, std::move(folder), {}, {}}; }
SaveArchiveError SaveArchiveError::not_writable(fs::path save) { return {Kind::NotWritable, std::move(save), {}, {}}; }

namespace {

using detail::Archive;
using detail::errno_text;
using detail::MemberFile;
using detail::open_archive;
using detail::ReadFailure;
using detail::too_large_text;
using detail::zip_code_text;

// For compression methods whose expansion has no useful bound, the most reserved up front.
constexpr std::uint64_t kMaxInitialReserve = std::uint64_t{64} << 20;

// Reads the central directory of a save already open as `fd`, which stays the caller's.
Result<Archive, SaveArchiveError> open_archive_fd(int fd, const fs::path& save) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Err{SaveArchiveError::open(save, errno_text(errno))};
    FILE* fp = ::fdopen(own, "rb");
    if (fp == nullptr) {
        int err = errno;
        ::close(own);
        return Err{SaveArchiveError::open(save, errno_text(err))};
    }

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_filep_create(fp, 0, -1, &error);
    if (src == nullptr) {
        std::fclose(fp);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return Err{SaveArchiveError::not_zip(save, std::move(text))};
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (za == nullptr) {
        zip_source_free(src);  // closes fp
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return Err{SaveArchiveError::not_zip(save, std::move(text))};
    }
    zip_error_fini(&error);
    return Archive(za);
}

// How much to allocate before reading. The declared size is the archive's claim, not a
// promise: it is bounded by what the compressed data could expand to (stored data not at
// all, deflate at most about 1032 to 1) and, for other methods, by a fixed amount.
std::uint64_t initial_capacity(const zip_stat_t& st, std::uint64_t max_bytes) {
    if (!(st.valid & ZIP_STAT_SIZE)) return 0;
    std::uint64_t bound = kMaxInitialReserve;
    if ((st.valid & ZIP_STAT_COMP_SIZE) && (st.valid & ZIP_STAT_COMP_METHOD)) {
        if (st.comp_method == ZIP_CM_STORE)
            bound = st.comp_size;
        else if (st.comp_method == ZIP_CM_DEFLATE)
            bound = st.comp_size < (std::uint64_t{1} << 40) ? st.comp_size * 1032 + 1024 : max_bytes;
    }
    return std::min({st.size, bound, max_bytes});
}

// Inflates a deflated member with ISA-L rather than the ZIP reader, its CRC-32 taken as
// it goes, into out[0, cap); what comes past that is inflated into a scratch buffer only
// to be counted. `total` becomes the whole inflated size. The checks are the reader's:
// the content must inflate completely, stay within max_bytes and match the archive's
// CRC-32; no more than one byte past the bound is ever inflated.
ReadFailure inflate_counting(zip_t* za, zip_uint64_t index, const zip_stat_t& st, std::uint64_t max_bytes, char* out,
                             std::size_t cap, std::uint64_t& total, std::string& error_text) {
    MemberFile raw(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
    if (!raw) {
        error_text = zip_strerror(za);
        return ReadFailure::Reader;
    }
    Inflater inflater(Inflater::Wrap::Raw);
    std::vector<unsigned char> in(std::size_t{1} << 20);
    constexpr std::size_t kScratch = std::size_t{1} << 20;
    std::unique_ptr<char[]> scratch;
    std::uint64_t len = 0;
    bool input_done = false;
    for (;;) {
        if (inflater.avail_in() == 0 && !input_done) {
            const zip_int64_t n = zip_fread(raw.get(), in.data(), in.size());
            if (n < 0) {
                error_text = zip_file_strerror(raw.get());
                return ReadFailure::Reader;
            }
            input_done = n == 0;
            inflater.input(in.data(), static_cast<std::size_t>(n));
        }
        char* dst;
        std::size_t room;
        if (len < cap) {
            dst = out + len;
            room = cap - static_cast<std::size_t>(len);
        } else {
            if (!scratch) scratch.reset(new char[kScratch]);
            dst = scratch.get();
            room = kScratch;
        }
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, max_bytes - len + 1));
        std::size_t made = 0;
        const auto step = inflater.run(dst, room, made);
        len += made;
        if (len > max_bytes) {
            error_text = too_large_text(max_bytes);
            return ReadFailure::TooLarge;
        }
        if (step == Inflater::Step::End) break;
        // Input used up with nothing more made: the stream stops short.
        const bool stuck = input_done && inflater.avail_in() == 0 && made == 0;
        if (step == Inflater::Step::Error || stuck) return detail::zlib_verdict(za, index, st, max_bytes, error_text);
    }
    if ((st.valid & ZIP_STAT_CRC) && inflater.crc() != st.crc)
        return detail::zlib_verdict(za, index, st, max_bytes, error_text);
    total = len;
    return ReadFailure::None;
}

// A deflated member whole. It is inflated into a buffer of the size it declares; one
// that is larger is inflated a second time into a buffer of the size the first pass
// found, the first buffer let go before, so that a member never costs more than its size
// (nor, when it passes the bound, more than the bound) plus a small constant.
ReadFailure read_deflated(zip_t* za, zip_uint64_t index, const zip_stat_t& st, std::uint64_t max_bytes,
                          Bytes& out, std::string& error_text) {
    out.clear();
    out.resize(static_cast<std::size_t>(initial_capacity(st, max_bytes)));
    std::uint64_t total = 0;
    ReadFailure f = inflate_counting(za, index, st, max_bytes, out.data(), out.size(), total, error_text);
    if (f == ReadFailure::None && total > out.size()) {
        Bytes().swap(out);
        out.resize(static_cast<std::size_t>(total));
        std::uint64_t again = 0;
        f = inflate_counting(za, index, st, max_bytes, out.data(), out.size(), again, error_text);
        if (f == ReadFailure::None && again != total) {
            error_text = zip_code_text(ZIP_ER_INCONS);
            f = ReadFailure::Reader;
        }
    }
    if (f != ReadFailure::None) {
        out.clear();
        return f;
    }
    out.resize(static_cast<std::size_t>(total));
    return ReadFailure::None;
}

// Reads an opened member whole. The content read is what counts, and it may not grow
// past max_bytes. As for a deflated member, one larger than it declares is read a second
// time into a buffer of the size found.
ReadFailure read_whole(zip_t* za, zip_uint64_t index, zip_file_t* zf, std::uint64_t max_bytes, Bytes& out,
                       std::string& error_text) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) zip_stat_init(&st);

    if (detail::inflated_here(st)) return read_deflated(za, index, st, max_bytes, out, error_text);

    // Reads everything of `file`, the first `cap` bytes into out, the rest only counted.
    char probe[1 << 14];
    auto read_counting = [&](zip_file_t* file, std::size_t cap, std::uint64_t& len) {
        len = 0;
        for (;;) {
            // Once the buffer is full, reading goes on into the probe: usually it only meets
            // the end of the member (where the reader checks the CRC).
            const bool full = len >= cap;
            char* dst = full ? probe : out.data() + len;
            const std::size_t room = full ? sizeof probe : cap - static_cast<std::size_t>(len);
            const zip_int64_t n = zip_fread(file, dst, room);
            if (n < 0) {
                error_text = zip_file_strerror(file);
                return ReadFailure::Reader;
            }
            if (n == 0) return ReadFailure::None;
            len += static_cast<std::uint64_t>(n);
            if (len > max_bytes) {
                error_text = too_large_text(max_bytes);
                return ReadFailure::TooLarge;
            }
        }
    };
    out.clear();
    out.resize(static_cast<std::size_t>(initial_capacity(st, max_bytes)));
    std::uint64_t len = 0;
    ReadFailure f = read_counting(zf, out.size(), len);
    if (f == ReadFailure::None && len > out.size()) {
        Bytes().swap(out);
        out.resize(static_cast<std::size_t>(len));
        MemberFile again(zip_fopen_index(za, index, 0));
        std::uint64_t got = 0;
        if (!again) {
            error_text = zip_strerror(za);
            f = ReadFailure::Reader;
        } else {
            f = read_counting(again.get(), out.size(), got);
            if (f == ReadFailure::None && got != len) {
                error_text = zip_code_text(ZIP_ER_INCONS);
                f = ReadFailure::Reader;
            }
        }
    }
    if (f != ReadFailure::None) {
        out.clear();
        return f;
    }
    out.resize(static_cast<std::size_t>(len));
    return ReadFailure::None;
}

// The file a save path stands for. A symbolic link is followed link by link, as the
// system would, so that the rewrite can replace the link's target and leave the link
// itself alone. Returns 0 or an errno value.
int resolve_links(const fs::path& save, fs::path& file) {
    file = save;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0) return errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
        const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        // A link that changed length since lstat is read again.
        if (static_cast<std::size_t>(n) == target.size()) continue;
        target.resize(static_cast<std::size_t>(n));
        const fs::path next(target);
        file = next.is_absolute() ? next : file.parent_path() / next;
    }
    return ELOOP;
}

}  // namespace

namespace detail {

// read_member of an archive already open.
Result<Bytes, SaveArchiveError> read_member_in(zip_t* za, const fs::path& save, const std::string& member,
                                               std::uint64_t max_bytes);

std::string errno_text(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

std::string nul_path_text() { return io_error_text(std::make_error_code(std::errc::invalid_argument)); }

std::string decimal(std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, end);
}

Result<Archive, SaveArchiveError> open_archive(const fs::path& save) {
    if (has_nul(save)) return Err{SaveArchiveError::open(save, nul_path_text())};
    Fd fd(::open(save.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Err{SaveArchiveError::open(save, errno_text(errno))};
    return open_archive_fd(fd.get(), save);
}

std::string too_large_text(std::uint64_t max_bytes) {
    return "member is larger than " + decimal(max_bytes) + " bytes";
}

std::string zip_code_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return text;
}

ReadFailure zlib_verdict(zip_t* za, zip_uint64_t index, const zip_stat_t& st, std::uint64_t max_bytes,
                         std::string& error_text) {
    MemberFile raw(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
    if (!raw) {
        error_text = zip_strerror(za);
        return ReadFailure::Reader;
    }
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) {
        error_text = zip_code_text(ZIP_ER_MEMORY);
        return ReadFailure::Reader;
    }
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    std::vector<unsigned char> in(std::size_t{1} << 20);
    std::vector<unsigned char> scratch(std::size_t{1} << 20);
    std::uint64_t len = 0;
    uLong crc = 0;
    bool input_done = false;
    for (;;) {
        if (zs.avail_in == 0 && !input_done) {
            const zip_int64_t n = zip_fread(raw.get(), in.data(), in.size());
            if (n < 0) {
                error_text = zip_file_strerror(raw.get());
                return ReadFailure::Reader;
            }
            input_done = n == 0;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        if (len >= max_bytes) {
            // Whatever is still to come would pass the bound.
            unsigned char probe;
            zs.next_out = &probe;
            zs.avail_out = 1;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (zs.avail_out == 0) {
                error_text = too_large_text(max_bytes);
                return ReadFailure::TooLarge;
            }
            if (rc == Z_STREAM_END) break;
            if (rc == Z_OK || (rc == Z_BUF_ERROR && !(input_done && zs.avail_in == 0))) continue;
            error_text = zip_code_text(rc == Z_BUF_ERROR ? ZIP_ER_EOF : ZIP_ER_COMPRESSED_DATA);
            return ReadFailure::Reader;
        }
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), max_bytes - len));
        zs.next_out = scratch.data();
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t made = room - zs.avail_out;
        crc = crc32_z(crc, scratch.data(), made);
        len += made;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && !(input_done && zs.avail_in == 0)) continue;
        // The texts the ZIP reader gives for the same faults.
        error_text = zip_code_text(rc == Z_BUF_ERROR ? ZIP_ER_EOF : ZIP_ER_COMPRESSED_DATA);
        return ReadFailure::Reader;
    }
    if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) {
        error_text = zip_code_text(ZIP_ER_CRC);
        return ReadFailure::Reader;
    }
    // zlib takes the stream ISA-L refused; the ZIP reader's word for a broken stream.
    error_text = zip_code_text(ZIP_ER_COMPRESSED_DATA);
    return ReadFailure::Reader;
}

bool inflated_here(const zip_stat_t& st) {
    constexpr auto kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    return (st.valid & kNeeded) == kNeeded && st.comp_method == ZIP_CM_DEFLATE && st.encryption_method == ZIP_EM_NONE;
}

Result<Bytes, SaveArchiveError> read_member_capped(const fs::path& save, const std::string& member,
                                                   std::uint64_t max_bytes) {
    auto opened = open_archive(save);
    if (!opened) return Err{std::move(opened).error()};
    return read_member_in(opened->get(), save, member, max_bytes);
}

Result<Bytes, SaveArchiveError> read_member_in(zip_t* za, const fs::path& save, const std::string& member,
                                               std::uint64_t max_bytes) {
    // Entry names cannot hold a NUL byte, so such a name matches nothing.
    if (member.find('\0') != std::string::npos) return Err{SaveArchiveError::missing_member(save, member)};
    zip_int64_t index = zip_name_locate(za, member.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return Err{SaveArchiveError::missing_member(save, member)};
    MemberFile zf(zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0));
    if (!zf) return Err{SaveArchiveError::missing_member(save, member)};

    Bytes bytes;
    std::string error_text;
    if (read_whole(za, static_cast<zip_uint64_t>(index), zf.get(), max_bytes, bytes, error_text) !=
        ReadFailure::None)
        return Err{SaveArchiveError::read(save, member, std::move(error_text))};
    return bytes;
}

}  // namespace detail

Result<Bytes, SaveArchiveError> read_member(const fs::path& save, const std::string& member) {
    return detail::read_member_capped(save, member, kMaxMemberBytes);
}

namespace {

// Whether the save path, its links followed again, still stands for the open file `fd`.
bool still_stands_for(const fs::path& save, int fd) {
    fs::path file;
    struct stat open_st, named_st;
    return resolve_links(save, file) == 0 && ::fstat(fd, &open_st) == 0 && ::lstat(file.c_str(), &named_st) == 0 &&
           open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

// Opens the file the save path stands for and takes the rewrite lock on it. Returns 0,
// an errno value or kHeldByAnotherRewrite.
int open_locked(const fs::path& save, fs::path& file, detail::Fd& in, struct stat& st) {
    const auto since = std::chrono::steady_clock::now();
    for (int tries = 0;; ++tries) {
        if (tries == 1000) return EAGAIN;  // replaced faster than it can be opened
        if (int err = resolve_links(save, file)) return err;
        in.adopt(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0) return errno;
        if (::fstat(in.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (int err = detail::lock_for_rewrite(in.get(), since)) return err;
        // A rewrite this one waited for renamed its archive over the save meanwhile: the
        // lock is on a file the save no longer is, so the new one is opened and locked.
        if (still_stands_for(save, in.get())) break;
    }
    // As it is now the lock is held: an earlier rewrite may have changed it in place.
    return ::fstat(in.get(), &st) != 0 ? errno : 0;
}

}  // namespace

namespace detail {

std::string open_failure_text(int err) {
    // The lock is one any program may take, as Velmora does while it applies edits: all
    // that is known is that someone holds it.
    if (err == kHeldByAnotherRewrite)
        return "the save is held by another program or another Velmora window; nothing was written — try again "
               "once it is done";
    return errno_text(err);
}

}  // namespace detail

int SaveSnapshot::Impl::open_file() {
    if (in.get() >= 0) return 0;
    if (spent) return EBADF;
    if (failed) return failed;
    if (has_nul(save)) return EINVAL;
    failed = open_locked(save, file, in, st);
    if (failed) in.reset();
    return failed;
}

Result<zip_t*, SaveArchiveError> SaveSnapshot::Impl::zip() {
    if (!archive) {
        auto opened = open_archive_fd(in.get(), save);
        if (!opened) return Err{std::move(opened).error()};
        archive = std::move(*opened);
    }
    return archive.get();
}

void SaveSnapshot::Impl::close() {
    archive.reset();
    if (in.get() >= 0) locked.adopt(in.release());
    spent = true;
}

void SaveSnapshot::Impl::release() {
    close();
    locked.reset();
}

void SaveSnapshot::release() { impl_->release(); }

SaveSnapshot::SaveSnapshot(fs::path save) : impl_(std::make_unique<Impl>()) { impl_->save = std::move(save); }
SaveSnapshot::~SaveSnapshot() = default;

Result<Bytes, SaveArchiveError> SaveSnapshot::read_member(const std::string& member) {
    Impl& s = *impl_;
    if (int err = s.open_file()) return Err{SaveArchiveError::open(s.save, detail::open_failure_text(err))};
    auto za = s.zip();
    if (!za) return Err{std::move(za).error()};
    return detail::read_member_in(*za, s.save, member, kMaxMemberBytes);
}

struct GrowingMember::Impl {
    std::string compressed;
    std::uint32_t crc = 0;
    std::unique_ptr<char[]> buf;
    std::size_t cap = 0;
    std::mutex m;
    std::condition_variable cv;
    std::size_t ready = 0;
    bool complete = false, failed = false;
    std::atomic<bool> stop{false};
    std::thread thread;

    void publish(std::size_t len, bool done, bool bad) {
        std::lock_guard lock(m);
        ready = len;
        complete = done;
        failed = bad;
        cv.notify_all();
    }
    void run() {
        // Published a step at a time, so a reader can start on the first bytes at once.
        constexpr std::size_t kStep = std::size_t{1} << 20;
        Inflater inflater(Inflater::Wrap::Raw);
        inflater.input(compressed.data(), compressed.size());
        std::size_t len = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t before = len;
            const auto step = inflater.run(buf.get() + len, std::min(kStep, cap - len), len);
            if (step == Inflater::Step::End) {
                publish(len, inflater.crc() == crc, inflater.crc() != crc);
                return;
            }
            // A broken stream, one cut short, or one larger than its declared size.
            if (step == Inflater::Step::Error || len == before) {
                publish(len, false, true);
                return;
            }
            publish(len, false, false);
        }
        publish(len, false, true);
    }
};

GrowingMember::GrowingMember(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    Impl* s = impl_.get();
    s->thread = std::thread([s] {
        try {
            s->run();
        } catch (...) {
            // Out of memory for the inflater's state: reading the member whole tells.
            s->publish(0, false, true);
        }
    });
}

GrowingMember::~GrowingMember() {
    impl_->stop = true;
    impl_->thread.join();
}

GrowingMember::SoFar GrowingMember::wait(std::size_t n) {
    Impl& s = *impl_;
    std::unique_lock lock(s.m);
    s.cv.wait(lock, [&] { return s.ready >= n || s.complete || s.failed; });
    return {std::string_view(s.buf.get(), s.ready), s.complete, s.failed};
}

bool GrowingMember::failed() {
    std::lock_guard lock(impl_->m);
    return impl_->failed;
}

std::unique_ptr<GrowingMember> SaveSnapshot::inflate_in_background(const std::string& member) {
    Impl& s = *impl_;
    if (member.find('\0') != std::string::npos || s.open_file() != 0) return nullptr;
    auto za = s.zip();
    if (!za) return nullptr;
    const zip_int64_t index = zip_name_locate(*za, member.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(*za, static_cast<zip_uint64_t>(index), 0, &st) != 0) return nullptr;
    constexpr auto kSizes = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
    // The compressed bytes cannot be more than the file holds, whatever the directory says.
    if (!detail::inflated_here(st) || (st.valid & kSizes) != kSizes || st.size == 0 ||
        st.comp_size > static_cast<std::uint64_t>(s.st.st_size))
        return nullptr;
    MemberFile raw(zip_fopen_index(*za, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED));
    if (!raw) return nullptr;
    auto g = std::make_unique<GrowingMember::Impl>();
    g->compressed.resize(static_cast<std::size_t>(st.comp_size));
    std::size_t got = 0;
    while (got < g->compressed.size()) {
        const zip_int64_t n = zip_fread(raw.get(), g->compressed.data() + got, g->compressed.size() - got);
        if (n <= 0) return nullptr;
        got += static_cast<std::size_t>(n);
    }
    g->crc = st.crc;
    g->cap = static_cast<std::size_t>(initial_capacity(st, kMaxMemberBytes));
    g->buf.reset(new char[g->cap]);
    return std::make_unique<GrowingMember>(std::move(g));
}

}  // namespace stationeers
