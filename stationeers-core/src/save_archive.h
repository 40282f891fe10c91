// The save archive: read one member whole, or rewrite the archive with chosen members
// replaced, after first copying the save to a timestamped backup beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace stationeers {

struct SaveArchiveError {
    // Write: writing a file the rewrite makes failed. Changed: the save is no longer the
    // file that was read, so replacing it would throw away what was written meanwhile.
    enum class Kind { Open, NotZip, MissingMember, Read, Write, Changed };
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
};

// Member contents are raw bytes held in a std::string.
using Bytes = std::string;
using Replacement = std::pair<std::string, Bytes>;

// Largest member the readers accept; a crafted archive cannot make us allocate more.
inline constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{1} << 30;

Result<Bytes, SaveArchiveError> read_member(const std::filesystem::path& save, const std::string& member);

// The wall clock used for backup names; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where a rewrite reports what went wrong without failing it, for the caller's log.
using Warn = std::function<void(std::string_view message)>;

// Rewrites the archive with the listed members replaced and returns the backup's path
// (empty, touching nothing, for an empty list). A save that is a symbolic link keeps
// being one: its target is rewritten, in the target's folder. Each rewrite writes a
// temporary archive of its own, so two at once cannot rename each other's. A failure
// once the temporary archive exists and before it is renamed removes it and this call's
// backup; a save that changed on disk since it was read is not replaced (Changed), and
// then the backup, which holds what was read, stays.
Result<std::filesystem::path, SaveArchiveError> replace_members(
    const std::filesystem::path& save, const std::vector<Replacement>& replacements,
    const Clock& clock = {}, const Warn& warn = {});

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

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// replace_members of the snapshot's save; the rewrite closes it.
Result<std::filesystem::path, SaveArchiveError> replace_members(SaveSnapshot& save,
                                                                const std::vector<Replacement>& replacements,
                                                                const Clock& clock = {}, const Warn& warn = {});

// Takes a member's bytes in order, piece by piece.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void append(std::string_view bytes) = 0;
};

// A member of the new archive whose bytes are made while the archive is written, so
// that making them overlaps compressing them: `produce` runs on a thread of its own,
// writes the bytes to its sink in order and returns whether it succeeded.
struct ProducedMember {
    std::string name;
    std::function<bool(ByteSink& out)> produce;
};

// replace_members with the produced member first among the replacements, then the
// listed ones. Once the new archive is complete `commit` says whether it may replace
// the save. A producer or a commit saying no abandons the rewrite: the temporary archive
// and the backup that this call made are removed, the save is untouched, and the result
// is an empty path.
Result<std::filesystem::path, SaveArchiveError> replace_members_produced(
    SaveSnapshot& save, const ProducedMember& produced, const std::vector<Replacement>& replacements,
    const std::function<bool()>& commit, const Clock& clock = {}, const Warn& warn = {});
Result<std::filesystem::path, SaveArchiveError> replace_members_produced(
    const std::filesystem::path& save, const ProducedMember& produced, const std::vector<Replacement>& replacements,
    const std::function<bool()>& commit, const Clock& clock = {}, const Warn& warn = {});

namespace detail {
// read_member with a chosen size bound, so the bound can be exercised without a 1 GiB member.
Result<Bytes, SaveArchiveError> read_member_capped(const std::filesystem::path& save, const std::string& member,
                                                   std::uint64_t max_bytes);
// The stamp of a backup name taken at `now`: UTC to the minute, e.g. 20260105T0930Z.
std::string backup_stamp_for(std::chrono::system_clock::time_point now);

// The points of a rewrite at which a crash must still leave a usable save.
enum class RewritePhase {
    Starting,              // the rewrite begun, nothing written yet
    BackupWriting,         // part of the backup copied
    BackupDone,            // the backup complete and durable, nothing else written
    TemporaryHalfWritten,  // the temporary archive begun but incomplete
    TemporaryComplete,     // the temporary archive complete and durable, not yet renamed
    Renamed,               // the save replaced, its folder not yet flushed
};
// Test-only: `at` is called as every later rewrite of this process reaches each phase;
// `sync_folder`, when set, stands in for the fsync of the save's folder after the rename
// and returns 0 or an errno value; `no_unnamed_files` makes every folder refuse O_TMPFILE,
// as FAT and some network file systems do.
struct RewriteHooks {
    void (*at)(RewritePhase) = nullptr;
    int (*sync_folder)(int fd) = nullptr;
    bool no_unnamed_files = false;
};
void set_rewrite_hooks(RewriteHooks hooks);
}  // namespace detail

}  // namespace stationeers
