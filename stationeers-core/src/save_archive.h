// The save archive, read: one member whole into memory, or inflating in the background.
// A save is a ZIP archive the game may rewrite at any moment, and a crafted one may
// claim any size; so every read opens the save per call and closes it before it
// returns, nothing is cached, and no member costs more than a fixed bound however large
// it inflates or claims to be. A whole edit reads through one opened save instead
// (SaveSnapshot), so that what it reads, backs up and keeps comes from one file even if
// the game writes a new save meanwhile. Rewriting the archive is archive_rewrite.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"

namespace stationeers {

// The error of reading a member and of rewriting the archive; its message is what the
// user sees.
struct SaveArchiveError {
    // Write: writing a file the rewrite makes failed. Changed: the save is no longer the
    // file that was read, so replacing it would throw away what was written meanwhile.
    // Full: the disk holding the save's folder (the path) had no room for what the
    // rewrite writes there. NotWritable: the system did not permit replacing the save.
    enum class Kind { Open, NotZip, MissingMember, Read, Write, Changed, Full, NotWritable };
    Kind kind;
    std::filesystem::path path;
    std::string member;   // MissingMember, Read
    std::string detail;   // Open, Read, Write: the I/O error text; NotZip: the reader's message

    std::string message() const;

    static SaveArchiveError open(std::filesystem::path p, std::string io);
    static SaveArchiveError not_zip(std::filesystem::path p, std::string msg);
    static SaveArchiveError missing_member(std::filesystem::path p, std::string member);
    static SaveArchiveError read(std::filesystem::path p, std::string member, std::string io);
    static SaveArchiveError write(std::filesystem::path p, std::string io);
    static SaveArchiveError changed(std::filesystem::path save);
    static SaveArchiveError full(std::filesystem::path folder);
    static SaveArchiveError not_writable(std::filesystem::path save);
};

// Member contents are raw bytes held in a std::string.
using Bytes = std::string;

// Largest member the readers accept; a crafted archive cannot make us allocate more.
inline constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{1} << 30;

// One member's whole decompressed content, for the readers that take a member at once.
Result<Bytes, SaveArchiveError> read_member(const std::filesystem::path& save, const std::string& member);

// A member inflated into memory on a thread of its own, so that its first bytes can be
// used while the rest is still inflating. The bytes never move once inflated.
class GrowingMember {
public:
    struct SoFar {
        std::string_view bytes;  // everything inflated so far
        bool complete = false;   // the whole member, its CRC-32 checked
        bool failed = false;     // inflating it failed: reading it whole tells why
    };
    // Waits until at least `n` bytes are inflated, or the member is complete or failed.
    SoFar wait(std::size_t n);
    // Whether inflating failed; final once a wait returned complete or failed.
    bool failed();
    ~GrowingMember();  // stops inflating

    struct Impl;
    explicit GrowingMember(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// A save opened once for a whole edit: the members read through it, the backup and the
// members a rewrite through it keeps all come from one descriptor, so a save the game
// writes meanwhile (a new file renamed over it) cannot mix its members into the new
// archive. The save is opened at the first read, or by the rewrite, which closes it.
// From the opening until the snapshot is released or dropped, another snapshot of the
// same save, in this process or another, waits at its own opening: two edits of one
// save run one after the other, the second on what the first wrote.
class SaveSnapshot {
public:
    explicit SaveSnapshot(std::filesystem::path save);
    ~SaveSnapshot();
    SaveSnapshot(const SaveSnapshot&) = delete;
    SaveSnapshot& operator=(const SaveSnapshot&) = delete;

    // read_member of this save, with its errors.
    Result<Bytes, SaveArchiveError> read_member(const std::string& member);
    // The member inflated in the background, when it is one deflate stream of a declared
    // size and its compressed bytes could be read (they are read here, so the archive is
    // free for other reads meanwhile); none otherwise. Its bytes are read_member's; where
    // it fails, read_member is to report the failure (or, where the declared size is
    // wrong, to read it after all).
    std::unique_ptr<GrowingMember> inflate_in_background(const std::string& member);
    // Closes the save and lets the next rewrite of it, waiting for this one, go on.
    void release();

    // The opened save, for the archive rewrite (archive_read.h).
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// read_member with a chosen size bound, so the bound can be exercised without a 1 GiB member.
Result<Bytes, SaveArchiveError> read_member_capped(const std::filesystem::path& save, const std::string& member,
                                                   std::uint64_t max_bytes);
}  // namespace detail

}  // namespace stationeers
