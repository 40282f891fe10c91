// The save archive, rewritten: a new archive with chosen members replaced takes the
// save's place, after the save was first copied to a timestamped backup beside it. A
// player's save is never to be lost or half-written, whatever else happens meanwhile: a
// second rewrite, the game writing the save, a crash or a full disk. So two rewrites of
// one save run one after the other (a lock on the save, held from the first read to the
// rename); the backup is kept only when it is exactly the save that was read, complete
// and durable before anything else is written, and never replaces an earlier one; the
// new archive is written into a file of this rewrite's own and put in the save's place
// only when complete and durable, and only if the save is still the file that was read:
// where the file system can swap two names, by swapping them and checking what it
// displaced, else by a check and a rename. A rewrite that stops before that leaves
// nothing of its own behind, and one that a crash stopped is cleared by the next. Kept
// members stream from the save into the new archive, and a produced member is made while
// it is written, so that a rewrite holds no kept member whole and making the largest
// member overlaps compressing it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "save_archive.h"

namespace stationeers {

// A member to replace and its new content, held whole; a member too large for that is
// produced instead (ProducedMember). The rewrite writes them in list order.
using Replacement = std::pair<std::string, Bytes>;

// The wall clock used for backup names; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where a rewrite reports what went wrong without failing it, for the caller's log.
using Warn = std::function<void(std::string_view message)>;

// Rewrites the archive with the listed members replaced and returns the backup's path
// (empty, touching nothing, for an empty list). A save that is a symbolic link keeps
// being one: its target is rewritten, in the target's folder. Each rewrite writes a
// temporary archive of its own, so two at once cannot rename each other's. A failure
// once the temporary archive exists and before the save is replaced removes it and this
// call's backup; a save that changed on disk since it was read is not replaced
// (Changed), and then the backup, which holds what was read, stays, as it does when the
// final rename fails. A save that changed while it was backed up gets no backup.
Result<std::filesystem::path, SaveArchiveError> replace_members(
    const std::filesystem::path& save, const std::vector<Replacement>& replacements,
    const Clock& clock = {}, const Warn& warn = {});

// replace_members of the snapshot's save; the rewrite closes it.
Result<std::filesystem::path, SaveArchiveError> replace_members(SaveSnapshot& save,
                                                                const std::vector<Replacement>& replacements,
                                                                const Clock& clock = {}, const Warn& warn = {});

// Takes a member's bytes in order, piece by piece, so that whoever makes them never
// holds them whole.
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
// The stamp of a backup name taken at `now`: UTC to the minute, e.g. 20260105T0930Z.
std::string backup_stamp_for(std::chrono::system_clock::time_point now);

// The points of a rewrite at which a crash must still leave a usable save.
enum class RewritePhase {
    Waiting,               // held up by another rewrite of the same save, nothing read yet
    Starting,              // the rewrite begun, nothing written yet
    BackupWriting,         // part of the backup copied
    BackupDone,            // the backup complete and durable, nothing else written
    TemporaryHalfWritten,  // the temporary archive begun but incomplete
    TemporaryComplete,     // the temporary archive complete and durable, not yet renamed
    Checked,               // the save found unchanged, the new archive not yet in its place
    Exchanged,             // names swapped: the new archive is the save, the old one beside it
    Renamed,               // the save replaced, its folder not yet flushed
};
// The calls a test may make fail, as some file systems do.
enum class RewriteCall {
    Lock,      // flock of the save or of a temporary file
    SetMode,   // fchmod of a new file
    Exchange,  // renameat2 with RENAME_EXCHANGE of the new archive and the save
    Rename,    // the plain rename of the new archive over the save
};
// Test-only: `at` is called as every later rewrite of this process reaches each phase;
// `sync_folder`, when set, stands in for the fsync of the save's folder after the rename
// and returns 0 or an errno value; `no_unnamed_files` makes every folder refuse O_TMPFILE,
// as FAT and some network file systems do; `refuse`, when set, is asked before each of
// the calls above and returns 0 to let it be made or the errno value it fails with
// instead; `lock_wait`, when not zero, is how long a rewrite waits for another one of the
// same save before it gives up.
struct RewriteHooks {
    void (*at)(RewritePhase) = nullptr;
    int (*sync_folder)(int fd) = nullptr;
    bool no_unnamed_files = false;
    int (*refuse)(RewriteCall) = nullptr;
    std::chrono::milliseconds lock_wait{0};
};
void set_rewrite_hooks(RewriteHooks hooks);
}  // namespace detail

}  // namespace stationeers
