#include "archive_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "archive_read.h"
#include "inflate.h"
#include "text.h"
#include "zip_writer.h"

namespace stationeers {

namespace fs = std::filesystem;

namespace {

using detail::decimal;
using detail::errno_text;
using detail::Fd;
using detail::MemberFile;
using detail::nul_path_text;
using detail::too_large_text;
using ArchiveResult = Result<Unit, SaveArchiveError>;

// Two digits, or at least four for the year.
void append_padded(std::string& out, long long v, int width) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    std::size_t n = static_cast<std::size_t>(end - buf);
    if (n < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - n, '0');
    out.append(buf, n);
}

std::string backup_stamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    long long secs = duration_cast<seconds>(now.time_since_epoch()).count();
    if (secs < 0) secs = 0;
    const sys_seconds t{seconds{secs}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    std::string s;
    append_padded(s, static_cast<int>(ymd.year()), 4);
    append_padded(s, static_cast<unsigned>(ymd.month()), 2);
    append_padded(s, static_cast<unsigned>(ymd.day()), 2);
    s += 'T';
    append_padded(s, hms.hours().count(), 2);
    append_padded(s, hms.minutes().count(), 2);
    s += 'Z';
    return s;
}

bool is_ordinary_name(const fs::path& name) {
    return !name.empty() && name != "." && name != "..";
}

// The first backup name of a minute, and the one of its n-th backup (n >= 2).
fs::path backup_path(const fs::path& save, const std::string& stamp, unsigned n) {
    const fs::path last = save.filename();
    const bool ordinary = is_ordinary_name(last);
    const bool usable = ordinary && is_valid_utf8(last.native());
    std::string name = fill("{}.bak-{}", {usable ? std::string_view(last.native()) : "save", stamp});
    if (n >= 2) name.append("-").append(decimal(n));
    if (ordinary) return fs::path(save).replace_filename(name);
    // ".", ".." or a trailing separator: the save path names a directory, and the backup
    // would lie inside it (the copy then fails, as a directory cannot be copied).
    return save / name;
}

fs::path temporary_path(const fs::path& save) { return fs::path(save).replace_extension("save.tmp"); }

// Writes everything. Returns 0 or an errno value.
int write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

detail::RewriteHooks g_hooks;

void reached(detail::RewritePhase phase) {
    if (g_hooks.at) g_hooks.at(phase);
}

// 0 where a test lets the call be made, else the errno value it is to fail with.
int refused(detail::RewriteCall call) { return g_hooks.refuse ? g_hooks.refuse(call) : 0; }

// Takes an exclusive flock on `fd` if no one else holds one. Returns 0, EWOULDBLOCK when
// another holds it, or another errno value where the file system keeps no such locks.
// flock rather than fcntl locks: it belongs to the open file, so the ZIP reader closing
// its own descriptor of the save cannot drop it, and two opens in one process exclude
// each other as two processes do.
int try_lock(int fd) {
    if (int err = refused(detail::RewriteCall::Lock)) return err;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    return 0;
}

fs::path folder_of(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// The error of failing, with `err`, to make or write a file of this rewrite in the folder
// `dir`: `otherwise`, unless the disk is full. Then it names the folder, where room is to
// be made, and not the file: an unnamed one gets its name only once it is complete, and
// a rewrite that stops removes what it wrote.
SaveArchiveError unless_full(int err, const fs::path& dir, SaveArchiveError otherwise) {
    return err == ENOSPC ? SaveArchiveError::full(dir) : std::move(otherwise);
}

// Makes the folder's entries durable. Returns 0 or an errno value.
int fsync_folder(const fs::path& dir, bool after_rename = false) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (after_rename && g_hooks.sync_folder) {
        if (int err = g_hooks.sync_folder(fd.get())) return err;
    } else if (::fsync(fd.get()) != 0) {
        return errno;
    }
    return fd.close_checked();
}

// Gives a new file the original's owner and group where the process may (a group the
// user belongs to, or anything for root), then its permission bits, which the umask
// narrowed at creation. A file system that keeps no modes (FAT through FUSE answers
// ENOSYS, others EPERM or EOPNOTSUPP) leaves the file as it made it. Returns 0 or the
// errno value of setting the bits.
int take_ownership_and_mode(int fd, const struct stat& original) {
    if (::fchown(fd, original.st_uid, original.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    int err = refused(detail::RewriteCall::SetMode);
    if (err == 0 && ::fchmod(fd, original.st_mode & 07777) != 0) err = errno;
    return err == ENOSYS || err == EPERM || err == EOPNOTSUPP ? 0 : err;
}

// Copies everything of `in` from its start into `out`, leaving `in`'s file offset alone,
// and counts it in `copied`. The first step copies about half, so that a crash between
// the steps finds a backup in the making. Returns 0 or an errno value.
int copy_from_start(int in, int out, off_t size, off_t& copied) {
    constexpr off_t kStep = off_t{16} << 20;
    off_t at = 0;
    bool plain = false;  // copy_file_range refused: read and write instead
    std::unique_ptr<char[]> buf;
    bool first = true;
    for (;;) {
        const off_t step = first && size >= 2 ? std::min(size / 2, kStep) : kStep;
        ssize_t n = -1;
        if (!plain) {
            off_t from = at;
            n = ::copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(step), 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EBADF || errno == EPERM)) {
                plain = true;
                buf.reset(new char[1 << 20]);
            }
        }
        if (plain) {
            n = ::pread(in, buf.get(), std::min<std::size_t>(static_cast<std::size_t>(step), 1 << 20), at);
            if (n > 0)
                if (int err = write_all(out, buf.get(), static_cast<std::size_t>(n))) return err;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) {
            copied = at;
            return 0;
        }
        at += n;
        if (first) reached(detail::RewritePhase::BackupWriting);
        first = false;
    }
}

// Can a file made with O_TMPFILE get a name through /proc, as an unprivileged process?
bool proc_fd_links() {
    static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
    return ok;
}

bool unnamed_files_allowed() { return !g_hooks.no_unnamed_files && proc_fd_links(); }

// What a temporary name adds to its base after a dash: this many of these letters.
constexpr std::string_view kSuffixLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 8;

// Random letters that make a temporary name one no other writer picks, another Velmora
// included. Without a random source the clock, the process and a count still differ
// per call; the exclusive creation catches what is left.
std::string unique_suffix() {
    unsigned char raw[kSuffixLength];
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof raw) {
        static std::atomic<std::uint64_t> count{0};
        std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40) ^ (count++ * 0x9E3779B97F4A7C15u);
        for (auto& c : raw) {
            x ^= x >> 29;
            x *= 0xBF58476D1CE4E5B9u;
            c = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string s;
    for (unsigned char c : raw) s += kSuffixLetters[c % kSuffixLetters.size()];
    return s;
}

// Whether `name` is one unique_suffix makes from `base`: the base, a dash and eight of
// the suffix's letters.
bool is_temporary_name(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + 1 + kSuffixLength || name.substr(0, base.size()) != base ||
        name[base.size()] != '-')
        return false;
    return name.substr(base.size() + 1).find_first_not_of(kSuffixLetters) == std::string_view::npos;
}

// A file a rewrite makes beside another: unnamed (O_TMPFILE) while it is written where
// the folder allows, so that a crash leaves nothing, else under a name of its own made
// exclusively. Either way no other writer can reach it by its name while it is written,
// and `path` is the name it has or is to get. It is locked while it is this rewrite's,
// so that the next rewrite of the save, clearing what crashed rewrites left under such
// names, can tell it from those.
struct NewFile {
    Fd fd;
    fs::path base;  // the name a random suffix is added to
    fs::path path;
    bool named = false;
    dev_t dev = 0;
    ino_t ino = 0;

    fs::path fresh_name() const { return fs::path(base.native() + "-" + unique_suffix()); }

    // Returns 0 or an errno value.
    int create(fs::path name_base) {
        base = std::move(name_base);
        path = fresh_name();
        if (unnamed_files_allowed()) {
            fd.adopt(::open(folder_of(base).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (fd.get() >= 0) {
                (void)try_lock(fd.get());  // nobody else can reach it yet
                return remember();
            }
            // File systems without unnamed files get a named one below.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        }
        for (int tries = 0;; ++tries) {
            fd.adopt(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.get() >= 0) {
                named = true;
                if (int err = remember()) return err;
                // Until it is locked, the next rewrite may take it for a crashed one's and
                // remove it; then it is made again under another name.
                if (try_lock(fd.get()) != EWOULDBLOCK && name_is_mine()) return 0;
                fd.reset();
                named = false;
            } else if (errno != EEXIST) {
                return errno;
            }
            if (tries >= 100) return EEXIST;
            path = fresh_name();
        }
    }
    int remember() {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return errno;
        dev = st.st_dev;
        ino = st.st_ino;
        return 0;
    }

    // An unnamed file gets its name, a fresh one where that is taken. Returns 0 or an
    // errno value.
    int give_name() {
        if (named) return 0;
        for (int tries = 0;; ++tries) {
            const int err = link_as(path);
            if (err == 0) return 0;
            if (err != EEXIST || tries >= 100) return err;
            path = fresh_name();
        }
    }
    // Gives the file the name `target` unless that name exists. A named file loses its
    // temporary name. Returns 0, EEXIST or another errno value.
    int link_as(const fs::path& target) {
        if (!named) {
            const std::string self = "/proc/self/fd/" + decimal(static_cast<std::uint64_t>(fd.get()));
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
            named = true;
            path = target;
            return 0;
        }
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            path = target;
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        // No such rename here (some network file systems): a second name, then the first dropped.
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            path = target;
            return 0;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
        // Nor hard links (FAT through FUSE): the name is checked first, which only another
        // rewrite of the same save in the same minute could race.
        struct stat st;
        if (::lstat(target.c_str(), &st) == 0) return EEXIST;
        if (errno != ENOENT) return errno;
        if (::rename(path.c_str(), target.c_str()) != 0) return errno;
        path = target;
        return 0;
    }

    // Whether the name still stands for this file: nothing else removed or replaced it.
    bool name_is_mine() const {
        struct stat st;
        return named && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
    // Drops the file: its name, where it still is this file's, and the descriptor.
    void discard() {
        if (name_is_mine()) ::unlink(path.c_str());
        named = false;
        fd.reset();
    }
};

// Whether `now` is the file `was` describes: the same file, neither grown nor shrunk nor
// written since (the modification time to the nanosecond).
bool same_state(const struct stat& now, const struct stat& was) {
    return now.st_dev == was.st_dev && now.st_ino == was.st_ino && now.st_size == was.st_size &&
           now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
}

// Whether the file at `file` is still the one `was` describes.
bool unchanged_since(const fs::path& file, const struct stat& was) {
    struct stat now;
    return ::lstat(file.c_str(), &now) == 0 && same_state(now, was);
}

// Copies the open save `in` to a backup name beside the save path as given that does not
// exist yet. A backup is the only copy of the save as it was before the edit, so an
// earlier one is never replaced; it is made durable before the save itself is touched,
// and it gets its name only when complete, so that a crash leaves no half backup that
// looks whole: where the folder has no unnamed files, it is written under a temporary
// name first. It must be the save that was read, `st`: one written in place meanwhile
// would give a copy of neither, so then there is no backup and the rewrite stops
// (Changed).
Result<fs::path, SaveArchiveError> write_backup(int in, const struct stat& st, const fs::path& save,
                                                const std::string& stamp) {
    fs::path target = backup_path(save, stamp, 1);
    if (has_nul(target)) return Err{SaveArchiveError::open(target, nul_path_text())};
    const fs::path dir = folder_of(target);

    auto failed = [&](int err) { return unless_full(err, dir, SaveArchiveError::open(target, errno_text(err))); };
    NewFile out;
    if (int err = out.create(dir / temporary_path(save).filename())) return Err{failed(err)};
    // A copy that fails leaves nothing of itself.
    struct Discard {
        NewFile& out;
        bool armed = true;
        ~Discard() {
            if (armed) out.discard();
        }
    } discard{out};

    off_t copied = 0;
    if (int err = copy_from_start(in, out.fd.get(), st.st_size, copied)) return Err{failed(err)};
    struct stat after;
    if (::fstat(in, &after) != 0) return Err{SaveArchiveError::open(target, errno_text(errno))};
    if (copied != st.st_size || !same_state(after, st)) return Err{SaveArchiveError::changed(save)};
    if (int err = take_ownership_and_mode(out.fd.get(), st)) return Err{SaveArchiveError::open(target, errno_text(err))};
    if (::fsync(out.fd.get()) != 0) return Err{failed(errno)};
    for (unsigned n = 2;; ++n) {
        const int err = out.link_as(target);
        if (err == 0) break;
        if (err != EEXIST) return Err{failed(err)};
        target = backup_path(save, stamp, n);
    }
    discard.armed = false;
    if (int err = out.fd.close_checked()) return Err{failed(err)};
    if (int err = fsync_folder(dir)) return Err{failed(err)};
    reached(detail::RewritePhase::BackupDone);
    return target;
}

// Carries a produced member from its producer's thread to the archive writer, holding a
// few MiB at a time.
class BytePipe : public ByteSink {
public:
    BytePipe() : buf_(new char[kCapacity]) {}

    void append(std::string_view bytes) override {
        std::unique_lock lock(m_);
        while (!bytes.empty()) {
            space_.wait(lock, [&] { return cancelled_ || len_ < kCapacity; });
            if (cancelled_) return;
            const std::size_t tail = (head_ + len_) % kCapacity;
            const std::size_t n = std::min({bytes.size(), kCapacity - len_, kCapacity - tail, kStep});
            std::memcpy(buf_.get() + tail, bytes.data(), n);
            len_ += n;
            bytes.remove_prefix(n);
            data_.notify_one();
        }
    }
    // The producer is done (`ok`: it succeeded): the reader gets what is left, then the end.
    void close(bool ok) {
        std::lock_guard lock(m_);
        closed_ = true;
        ok_ = ok;
        data_.notify_all();
    }
    // The reader gives up; whatever the producer still appends is dropped.
    void cancel() {
        std::lock_guard lock(m_);
        cancelled_ = true;
        space_.notify_all();
    }
    // Up to cap bytes; 0 once the producer is done and everything was read, and then
    // `ok` tells whether it succeeded.
    std::size_t read(char* out, std::size_t cap, bool& ok) {
        std::unique_lock lock(m_);
        data_.wait(lock, [&] { return closed_ || len_ > 0; });
        const std::size_t n = std::min({cap, len_, kCapacity - head_, kStep});
        std::memcpy(out, buf_.get() + head_, n);
        head_ = (head_ + n) % kCapacity;
        len_ -= n;
        ok = ok_;
        space_.notify_one();
        return n;
    }

private:
    static constexpr std::size_t kCapacity = std::size_t{8} << 20;
    static constexpr std::size_t kStep = std::size_t{256} << 10;  // copied under the lock at once
    std::unique_ptr<char[]> buf_;
    std::size_t head_ = 0, len_ = 0;
    bool closed_ = false, ok_ = false, cancelled_ = false;
    std::mutex m_;
    std::condition_variable data_, space_;
};

// Runs a producer on its own thread while the archive writer takes its bytes.
class Production {
public:
    explicit Production(const ProducedMember& m)
        : thread_([this, &m] {
              bool ok = false;
              try {
                  ok = m.produce(pipe_);
              } catch (...) {
                  thrown_ = std::current_exception();
              }
              pipe_.close(ok);
          }) {}
    Production(const Production&) = delete;
    Production& operator=(const Production&) = delete;
    ~Production() { finish(); }

    ZipPull pull() {
        return [this](char* buf, std::size_t cap, std::string& error) -> std::int64_t {
            bool ok = false;
            const std::size_t n = pipe_.read(buf, cap, ok);
            if (n == 0 && !ok) {
                abandoned_ = true;
                error = "abandoned by its producer";
                return -1;
            }
            return static_cast<std::int64_t>(n);
        };
    }
    // Waits for the producer; a producer that threw throws here.
    void finish() {
        if (!thread_.joinable()) return;
        pipe_.cancel();
        thread_.join();
    }
    void rethrow() {
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    }
    bool abandoned() const { return abandoned_; }

private:
    BytePipe pipe_;
    std::exception_ptr thrown_;
    bool abandoned_ = false;
    std::thread thread_;  // last: it starts once everything it uses exists
};

// Copies a kept member as it is stored, without inflating and deflating it again, when
// it is a plain deflate stream. It is inflated on the side as it is copied, and it counts
// only if the stream ends exactly at the member's end with the declared size and CRC-32,
// so the entry holds exactly what inflating it gives. Not copied (false): it is no such
// member, or reading it so failed; the caller then writes it the usual way, which
// reports whatever is wrong with it. Copying may leave bytes past the archive's end,
// which the next entry writes over.
Result<bool, ZipWriteError> copy_stored(ZipWriter& writer, zip_t* za, zip_uint64_t index, const std::string& name) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return false;
    constexpr auto kSizes = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
    if (!detail::inflated_here(st) || (st.valid & kSizes) != kSizes || st.size > kMaxMemberBytes) return false;
    MemberFile raw(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
    if (!raw) return false;
    Inflater inflater(Inflater::Wrap::Raw);
    std::unique_ptr<char[]> scratch(new char[std::size_t{1} << 20]);
    std::size_t made = 0;
    bool ended = false;
    const ZipPull pull = [&](char* buf, std::size_t cap, std::string& error) -> std::int64_t {
        const zip_int64_t n = zip_fread(raw.get(), buf, cap);
        if (n < 0) {
            error = zip_file_strerror(raw.get());
            return -1;
        }
        if (n == 0) {
            if (ended && made == st.size && inflater.crc() == st.crc) return 0;
            error = "not one deflate stream of its declared size and CRC-32";
            return -1;
        }
        if (ended) {
            error = "bytes after the end of its deflate stream";
            return -1;
        }
        inflater.input(buf, static_cast<std::size_t>(n));
        for (;;) {
            std::size_t got = 0;
            const std::size_t before = inflater.avail_in();
            const auto step = inflater.run(scratch.get(), std::size_t{1} << 20, got);
            made += got;
            const bool stuck = step == Inflater::Step::More && got == 0 && inflater.avail_in() == before;
            if (step == Inflater::Step::Error || made > st.size || stuck) {
                error = "its deflate stream is broken";
                return -1;
            }
            if (step == Inflater::Step::End) {
                ended = true;
                if (inflater.avail_in() != 0) {
                    error = "bytes after the end of its deflate stream";
                    return -1;
                }
                break;
            }
            if (inflater.avail_in() == 0 && got < (std::size_t{1} << 20)) break;
        }
        return n;
    };
    auto r = writer.add_deflated(name, st.crc, st.comp_size, st.size, pull);
    if (r) return true;
    if (r.error().kind == ZipWriteError::Kind::Source) return false;
    return Err{std::move(r).error()};
}

// The entries of the save that the new archive keeps, by index and name, in archive order.
using KeptEntries = std::vector<std::pair<zip_uint64_t, std::string>>;

// The backup, copied from the snapshot's descriptor. The archive is read from it too, so
// both come from the same bytes as whatever was read through it before, even if the
// game writes a new save in between. Failing to open it fails the backup copy.
Result<fs::path, SaveArchiveError> back_up(SaveSnapshot::Impl& snapshot, const Clock& clock) {
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    const std::string stamp = backup_stamp(now);
    // A save another holds is named as itself: it is not the backup that is held.
    if (int err = snapshot.open_file())
        return Err{SaveArchiveError::open(err == detail::kHeldByAnotherRewrite ? snapshot.save
                                                                             : backup_path(snapshot.save, stamp, 1),
                                          detail::open_failure_text(err))};
    return write_backup(snapshot.in.get(), snapshot.st, snapshot.save, stamp);
}

// Every entry whose name is not replaced, once every replaced name was found among the
// entries. Chosen before the temporary archive exists, so that a replacement the save
// lacks, or a kept entry the reader refuses, fails the rewrite before anything is written.
Result<KeptEntries, SaveArchiveError> kept_entries(zip_t* za, const fs::path& save, const ProducedMember* produced,
                                                   const std::vector<Replacement>& replacements) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    const zip_uint64_t n_entries = count > 0 ? static_cast<zip_uint64_t>(count) : 0;

    // Entry names are taken as the archive holds them, byte for byte: a kept name that is
    // not UTF-8 is neither re-encoded nor guessed at, and comes back as it was.
    std::vector<std::string_view> names;
    if (produced) names.push_back(produced->name);
    for (const auto& r : replacements) names.push_back(r.first);
    for (const std::string_view name : names) {
        bool found = false;
        if (name.find('\0') == std::string::npos) {
            for (zip_uint64_t i = 0; i < n_entries && !found; ++i) {
                const char* entry = zip_get_name(za, i, ZIP_FL_ENC_RAW);
                found = entry != nullptr && name == entry;
            }
        }
        if (!found) return Err{SaveArchiveError::missing_member(save, std::string(name))};
    }
    const std::unordered_set<std::string_view> replaced(names.begin(), names.end());

    // The kept entries, each opened once here so that one the reader refuses fails the
    // rewrite before anything is written. Their content is read later, piece by piece,
    // while it is written. Entries of the same name are all kept, in archive order.
    KeptEntries kept;
    for (zip_uint64_t i = 0; i < n_entries; ++i) {
        const char* entry = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        if (entry == nullptr)
            return Err{SaveArchiveError::read(save, fill("<index {}>", {decimal(i)}), zip_strerror(za))};
        if (replaced.count(entry)) continue;
        if (!MemberFile(zip_fopen_index(za, i, 0)))
            return Err{SaveArchiveError::read(save, fill("<index {}>", {decimal(i)}), zip_strerror(za))};
        kept.emplace_back(i, entry);
    }
    return kept;
}

// The new archive as it is written. It lies beside the file it replaces and is this
// rewrite's own: a file nobody else can reach by its name while it is written, so that
// another rewrite of the same save, or anything else, can neither write into it nor have
// its own renamed in its place. It stays private until it has the save's owner and mode.
struct NewArchive {
    NewArchive(const fs::path& save_path, const fs::path& backup_path) : save(save_path), backup(backup_path) {}
    NewArchive(const NewArchive&) = delete;
    NewArchive& operator=(const NewArchive&) = delete;
    // A rewrite abandoned or failed before the rename (a kept member that turns out broken
    // only as it is written, a full disk, a producer that throws) leaves nothing of its
    // own behind: the save is unchanged, the temporary archive is of no use and the
    // backup only repeats the save.
    ~NewArchive() {
        if (!armed) return;
        out.discard();
        if (!keep_backup) ::unlink(backup.c_str());
    }

    // Creates the file, beside `file`, the one it is to replace.
    ArchiveResult create(const fs::path& file) {
        if (int err = out.create(temporary_path(file)))
            return Err{unless_full(err, folder_of(out.path), SaveArchiveError::open(out.path, errno_text(err)))};
        armed = true;
        writer.emplace(out.fd.get());
        return Unit{};
    }

    // A failure of the ZIP writer as the rewrite reports it.
    ArchiveResult written(const std::string& name, Result<Unit, ZipWriteError> r) const {
        if (r) return Unit{};
        const fs::path& tmp = out.path;
        ZipWriteError& e = r.error();
        switch (e.kind) {
            case ZipWriteError::Kind::Start:
                return Err{SaveArchiveError::not_zip(tmp, fill("start_file {}: {}", {name, e.text}))};
            case ZipWriteError::Kind::Source: return Err{SaveArchiveError::read(save, name, std::move(e.text))};
            case ZipWriteError::Kind::Write:
                return Err{unless_full(e.os_error, folder_of(tmp), SaveArchiveError::write(tmp, std::move(e.text)))};
            case ZipWriteError::Kind::Finish:
                return Err{SaveArchiveError::not_zip(tmp, fill("finish: {}", {e.text}))};
        }
        return Unit{};
    }

    void entry_done() {
        // After the first entry the archive has content but no central directory yet.
        if (first) reached(detail::RewritePhase::TemporaryHalfWritten);
        first = false;
    }

    const fs::path& save;    // the save the kept members come from, for their errors
    const fs::path& backup;  // this rewrite's backup
    NewFile out;
    std::optional<ZipWriter> writer;  // writing into `out`, once it is created
    bool first = true;                // no entry written yet
    bool armed = false;               // from the file's creation until the rename: leftovers to remove
    bool keep_backup = false;         // the rewrite failed, but the backup holds what was read
};

// The kept members in archive order: copied as stored where they are plain deflate
// streams, else read piece by piece and deflated again as they are written.
ArchiveResult write_kept(NewArchive& archive, zip_t* za, const KeptEntries& kept) {
    ZipWriter& writer = *archive.writer;
    for (const auto& [index, name] : kept) {
        auto copied = copy_stored(writer, za, index, name);
        if (!copied) return Err{archive.written(name, Err{std::move(copied).error()}).error()};
        if (*copied) {
            archive.entry_done();
            continue;
        }
        MemberFile zf(zip_fopen_index(za, index, 0));
        if (!zf)
            return Err{SaveArchiveError::read(archive.save, fill("<index {}>", {decimal(index)}), zip_strerror(za))};
        std::uint64_t got = 0;
        const ZipPull pull = [&](char* buf, std::size_t cap, std::string& error) -> std::int64_t {
            const zip_int64_t n = zip_fread(zf.get(), buf, cap);
            if (n < 0) {
                error = zip_file_strerror(zf.get());
                return -1;
            }
            got += static_cast<std::uint64_t>(n);
            if (got > kMaxMemberBytes) {
                error = too_large_text(kMaxMemberBytes);
                return -1;
            }
            return n;
        };
        if (auto r = archive.written(name, writer.add(name, pull)); !r) return Err{std::move(r).error()};
        archive.entry_done();
    }
    return Unit{};
}

// The members this rewrite makes: the produced one first, made while it is written, then
// the listed replacements. False: the producer gave up, and the rewrite is abandoned. A
// producer that threw throws here.
Result<bool, SaveArchiveError> write_produced(NewArchive& archive, const ProducedMember* produced,
                                              const std::vector<Replacement>& replacements) {
    ZipWriter& writer = *archive.writer;
    if (produced) {
        Production production(*produced);
        auto r = archive.written(produced->name, writer.add(produced->name, production.pull()));
        production.finish();
        production.rethrow();
        if (production.abandoned()) return false;
        if (!r) return Err{std::move(r).error()};
        archive.entry_done();
    }
    for (const auto& [name, content] : replacements) {
        if (auto r = archive.written(name, writer.add(name, std::string_view(content))); !r)
            return Err{std::move(r).error()};
        archive.entry_done();
    }
    return true;
}

// Whether a failed swap of two names says that the file system cannot swap names at
// all (FAT and exFAT through FUSE, network file systems, an old kernel).
bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EXDEV; }

// renameat2 as the tests let it be made. Returns 0 or an errno value.
int rename_call(detail::RewriteCall call, const fs::path& from, const fs::path& to, unsigned flags) {
    if (int err = refused(call)) return err;
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

// Puts the complete new archive in the place of the save, last found unchanged. Where
// the file system can swap two names the two swap, and what the archive displaced must
// be the save that was read: a writer that landed after the check (the game's save
// renamed over it, or written in place) is put back, and the save is not replaced
// (Changed). Elsewhere a rename, which replaces whatever stands there by then.
ArchiveResult put_in_place(NewArchive& archive, const SaveSnapshot::Impl& snapshot) {
    const fs::path& tmp = archive.out.path;
    const fs::path& file = snapshot.file;
    int err = rename_call(detail::RewriteCall::Exchange, tmp, file, RENAME_EXCHANGE);
    if (err == 0) {
        reached(detail::RewritePhase::Exchanged);
        if (unchanged_since(tmp, snapshot.st)) {
            // The save as it was read, which its backup holds.
            archive.armed = false;
            ::unlink(tmp.c_str());
            return Unit{};
        }
        if (int back = rename_call(detail::RewriteCall::Exchange, tmp, file, RENAME_EXCHANGE)) {
            archive.armed = false;  // the other program's save is here: nothing may be removed
            return Err{SaveArchiveError::open(
                tmp, fill("the save changed on disk as it was replaced, and this file, the other program's save, "
                          "could not be put back: {}",
                          {errno_text(back)}))};
        }
        return Err{SaveArchiveError::changed(snapshot.save)};
    }
    if (err == ENOENT) return Err{SaveArchiveError::changed(snapshot.save)};  // removed since the check
    if (cannot_exchange(err)) err = rename_call(detail::RewriteCall::Rename, tmp, file, 0);
    // Not permitted (an immutable or append-only save, or one another user owns in a
    // folder only owners may rename in): the save cannot be written to, and a failed
    // rename changed nothing.
    if (err == EPERM) return Err{SaveArchiveError::not_writable(snapshot.save)};
    if (err != 0) return Err{SaveArchiveError::open(snapshot.save, errno_text(err))};
    archive.armed = false;
    return Unit{};
}

// The new archive completed and, once `commit` agrees, put in the save's place: durable
// before that, and only over the save that was read. False: `commit` said no, and the
// rewrite is abandoned.
Result<bool, SaveArchiveError> commit_archive(NewArchive& archive, const SaveSnapshot::Impl& snapshot,
                                              const std::function<bool()>& commit, const Warn& warn) {
    const fs::path& save = snapshot.save;
    const fs::path& file = snapshot.file;
    const struct stat& st = snapshot.st;
    NewFile& out = archive.out;
    const fs::path& tmp = out.path;
    if (auto r = archive.written({}, archive.writer->finish()); !r) return Err{std::move(r).error()};
    if (commit && !commit()) return false;

    if (int e = take_ownership_and_mode(out.fd.get(), st)) return Err{SaveArchiveError::open(tmp, errno_text(e))};
    // Flushed before the rename, so that a crash leaves either the old save or the whole new one.
    if (::fsync(out.fd.get()) != 0) {
        const int e = errno;
        return Err{unless_full(e, folder_of(tmp), SaveArchiveError::write(tmp, errno_text(e)))};
    }
    if (int e = out.give_name()) return Err{unless_full(e, folder_of(tmp), SaveArchiveError::open(tmp, errno_text(e)))};
    // A second descriptor holds the file until it is renamed, so that its inode number
    // cannot pass to another file meanwhile; closing the first reports a delayed write
    // failure.
    Fd held(::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (held.get() < 0) return Err{SaveArchiveError::open(tmp, errno_text(errno))};
    if (int e = out.fd.close_checked())
        return Err{unless_full(e, folder_of(tmp), SaveArchiveError::write(tmp, errno_text(e)))};
    reached(detail::RewritePhase::TemporaryComplete);

    // Only this rewrite's own archive may replace the save, and only the save it read: a
    // save the game wrote meanwhile stays, and so does the backup of what was read.
    if (!out.name_is_mine())
        return Err{SaveArchiveError::open(
            tmp, "another file took its name before it could be renamed over the save; nothing was replaced")};
    if (!unchanged_since(file, st)) {
        archive.keep_backup = true;
        return Err{SaveArchiveError::changed(save)};
    }
    reached(detail::RewritePhase::Checked);
    // From here on the backup stays whatever happens: the save may be replaced, and a
    // rename that failed may have replaced it all the same (a network file system that
    // lost the answer). A failure that leaves the save as it was removes the temporary
    // archive where it still has its name.
    archive.keep_backup = true;
    if (auto r = put_in_place(archive, snapshot); !r) return Err{std::move(r).error()};
    held.reset();
    reached(detail::RewritePhase::Renamed);
    // The save is replaced now: failing to make that durable cannot undo it, and calling
    // the apply failed would invite a second one on top.
    if (int e = fsync_folder(folder_of(file), true); e != 0 && warn)
        warn(fill("the save {} was replaced, but flushing its folder to disk failed: {}",
                  {path_display(save), errno_text(e)}));
    return true;
}

// Removes what rewrites stopped by a crash or a kill left in `dir` under temporary names
// made from `base`: each such regular file of one name that no running rewrite holds
// locked, or, where the file system keeps no locks, that nothing wrote for a day.
// Anything else of a like name stays, and so does a file a running rewrite holds, of this
// save or of another whose temporary names share the base (World.save and World.zip). A
// file of more than one name is never a leftover: a stopped rewrite's file has the one
// name it was made under (one stopped just as a second link gave it its final name keeps
// both, which costs no room), and another name may be the save itself, whose lock taken
// through one name does not keep out one taken through the other everywhere (NTFS
// through ntfs-3g).
void clear_leftovers(const fs::path& dir, const std::string& base) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get()))
        if (is_temporary_name(e->d_name, base)) names.emplace_back(e->d_name);
    const int dfd = ::dirfd(d.get());
    const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours{24};
    for (const auto& name : names) {
        // Looked at before it is opened, so that no FIFO or device is ever opened.
        struct stat named, opened;
        if (::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_nlink > 1)
            continue;
        Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !same_state(opened, named)) continue;
        const int locked = try_lock(fd.get());
        if (locked == EWOULDBLOCK) continue;
        if (locked != 0 && std::chrono::system_clock::from_time_t(opened.st_mtim.tv_sec) > day_ago) continue;
        // Only while the name still stands for the file that was looked at, and is its only one.
        if (::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_state(named, opened) &&
            named.st_nlink <= 1)
            (void)::unlinkat(dfd, name.c_str(), 0);
    }
}

// What crashed rewrites of the snapshot's save left: temporary archives beside the file
// the save path stands for, backups in the making beside the save path.
void clear_leftovers_of(const SaveSnapshot::Impl& snapshot) {
    const fs::path archives = temporary_path(snapshot.file);
    const fs::path backups = folder_of(snapshot.save) / temporary_path(snapshot.save).filename();
    clear_leftovers(folder_of(archives), archives.filename());
    if (folder_of(backups) != folder_of(archives) || backups.filename() != archives.filename())
        clear_leftovers(folder_of(backups), backups.filename());
}

// The rewrite behind every entry point; `produced` may be null.
Result<fs::path, SaveArchiveError> rewrite_archive(SaveSnapshot::Impl& snapshot, const ProducedMember* produced,
                                                   const std::vector<Replacement>& replacements,
                                                   const std::function<bool()>& commit, const Clock& clock,
                                                   const Warn& warn) {
    reached(detail::RewritePhase::Starting);
    if (snapshot.open_file() == 0) clear_leftovers_of(snapshot);
    auto backup = back_up(snapshot, clock);
    if (!backup) return Err{std::move(backup).error()};

    auto za = snapshot.zip();
    if (!za) return Err{std::move(za).error()};
    auto kept = kept_entries(*za, snapshot.save, produced, replacements);
    if (!kept) return Err{std::move(kept).error()};

    NewArchive archive(snapshot.save, *backup);
    if (auto r = archive.create(snapshot.file); !r) return Err{std::move(r).error()};
    if (auto r = write_kept(archive, *za, *kept); !r) return Err{std::move(r).error()};
    // The save is closed here, before the new archive can replace it.
    snapshot.close();
    auto made = write_produced(archive, produced, replacements);
    if (!made) return Err{std::move(made).error()};
    if (!*made) return fs::path{};  // abandoned by the producer

    auto committed = commit_archive(archive, snapshot, commit, warn);
    if (!committed) return Err{std::move(committed).error()};
    if (!*committed) return fs::path{};  // abandoned by the commit
    return std::move(backup).value();
}

}  // namespace

namespace detail {

std::string backup_stamp_for(std::chrono::system_clock::time_point now) { return backup_stamp(now); }

void set_rewrite_hooks(RewriteHooks hooks) { g_hooks = hooks; }

int lock_for_rewrite(int fd, std::chrono::steady_clock::time_point since) {
    using std::chrono::milliseconds;
    // Long enough for another rewrite of a large save to end (a few seconds); short
    // enough that the window, whose commands wait meanwhile, is not taken for hung when
    // the other one is stuck: then the player is told to try again.
    const milliseconds limit = g_hooks.lock_wait.count() > 0 ? g_hooks.lock_wait : milliseconds{30000};
    milliseconds pause{1};
    for (bool first = true;; first = false) {
        if (try_lock(fd) != EWOULDBLOCK) return 0;
        if (first) reached(RewritePhase::Waiting);
        if (std::chrono::steady_clock::now() - since >= limit) return kHeldByAnotherRewrite;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds{50});
    }
}

}  // namespace detail

Result<fs::path, SaveArchiveError> replace_members(const fs::path& save,
                                                   const std::vector<Replacement>& replacements,
                                                   const Clock& clock, const Warn& warn) {
    SaveSnapshot snapshot(save);
    return replace_members(snapshot, replacements, clock, warn);
}

Result<fs::path, SaveArchiveError> replace_members(SaveSnapshot& save, const std::vector<Replacement>& replacements,
                                                   const Clock& clock, const Warn& warn) {
    if (replacements.empty()) return fs::path{};
    return rewrite_archive(save.impl(), nullptr, replacements, {}, clock, warn);
}

Result<fs::path, SaveArchiveError> replace_members_produced(SaveSnapshot& save, const ProducedMember& produced,
                                                            const std::vector<Replacement>& replacements,
                                                            const std::function<bool()>& commit, const Clock& clock,
                                                            const Warn& warn) {
    return rewrite_archive(save.impl(), &produced, replacements, commit, clock, warn);
}

Result<fs::path, SaveArchiveError> replace_members_produced(const fs::path& save, const ProducedMember& produced,
                                                            const std::vector<Replacement>& replacements,
                                                            const std::function<bool()>& commit, const Clock& clock,
                                                            const Warn& warn) {
    SaveSnapshot snapshot(save);
    return replace_members_produced(snapshot, produced, replacements, commit, clock, warn);
}

}  // namespace stationeers
