// What the readers of save members and the archive rewrite share, all of it reading the
// save: the archive opened, the opened save a whole edit reads through, the ZIP reader's
// error texts, and zlib's word on a deflated member that ISA-L refused. Internal to the
// core; the save archive module defines it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "result.h"
#include "save_archive.h"

namespace stationeers::detail {

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using MemberFile = std::unique_ptr<zip_file_t, FileCloser>;

// A file descriptor owned once, closed when dropped.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void adopt(int fd) { reset(); fd_ = fd; }
    // Closes now and reports the close's own error, which can carry a delayed write failure.
    int close_checked() {
        int fd = release();
        if (fd >= 0 && ::close(fd) != 0) return errno;
        return 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The display text of an errno value, as the I/O errors in SaveArchiveError show it.
std::string errno_text(int err);
// The error of a path that carries a NUL byte, which no system call may be given.
std::string nul_path_text();
// An unsigned number in decimal, for the texts that name an index, a size or a count.
std::string decimal(std::uint64_t v);

// Opens the save and reads its central directory.
Result<Archive, SaveArchiveError> open_archive(const std::filesystem::path& save);

std::string zip_code_text(int code);
std::string too_large_text(std::uint64_t max_bytes);

enum class ReadFailure { None, Reader, TooLarge };

// Inflates a deflated member with zlib, keeping nothing, to learn how it fails: the
// fault and the ZIP reader's text for it. ISA-L and zlib may notice a broken stream at
// different places; the message is zlib's, as it always was.
ReadFailure zlib_verdict(zip_t* za, zip_uint64_t index, const zip_stat_t& st, std::uint64_t max_bytes,
                         std::string& error_text);

// Whether a member is one ISA-L inflates here rather than the ZIP reader.
bool inflated_here(const zip_stat_t& st);

// What open_file gives when another rewrite of the save held it for longer than a
// rewrite waits; any other result is 0 or an errno value.
inline constexpr int kHeldByAnotherRewrite = -1;
// The text of an open_file failure, as the I/O errors in SaveArchiveError show it.
std::string open_failure_text(int err);

// Takes the lock that keeps rewrites of one save apart on the open save `fd`, waiting
// while another rewrite holds it, up to a while after `since`. Returns 0 once it is held
// or where the file system keeps no such locks (a rewrite then relies on its checks
// alone), else kHeldByAnotherRewrite. Defined with the archive rewrite.
int lock_for_rewrite(int fd, std::chrono::steady_clock::time_point since);

}  // namespace stationeers::detail

namespace stationeers {

// The save a snapshot stands for, opened once: the archive rewrite backs it up and keeps
// members from the same descriptor that the reads went through. It holds the rewrite
// lock on that file from the opening until the snapshot is released.
struct SaveSnapshot::Impl {
    std::filesystem::path save;
    std::filesystem::path file;  // what the save path stands for, links followed: the file a rewrite replaces
    detail::Fd in;
    detail::Fd locked;  // `in` once closed, still holding the lock
    struct stat st{};   // taken once the lock was held
    detail::Archive archive;
    bool spent = false;  // closed by a rewrite
    int failed = 0;      // the opening's failure, given again rather than waited for twice

    // Opens and locks the save unless it is open already. Returns 0, an errno value or
    // kHeldByAnotherRewrite.
    int open_file();
    // The central directory, read once from the open save.
    Result<zip_t*, SaveArchiveError> zip();
    // Done reading; the lock stays until release.
    void close();
    void release();
};

}  // namespace stationeers
