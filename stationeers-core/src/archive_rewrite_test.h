// Tests' own shorthands for the archive rewrite: the two kinds of file system it meets,
// and its hooks installed for one test. The rewrite's tests use them, and so do the tests
// of applying edits, which run a whole apply on either kind.
#pragma once

#include <cerrno>

#include "archive_rewrite.h"

namespace velmora::testing {

inline int cannot_swap_names(stationeers::detail::RewriteCall call) {
    return call == stationeers::detail::RewriteCall::Exchange ? EINVAL : 0;
}

// How a rewrite makes its files and puts the new archive in place: unnamed until
// complete (O_TMPFILE) and swapped with the save (RENAME_EXCHANGE), as on ext4; or, where
// a folder allows neither (FAT and exFAT through FUSE, some network file systems), under
// names of their own and renamed over the save after a check.
struct FileMode {
    const char* name;
    bool no_unnamed_files;
    int (*refuse)(stationeers::detail::RewriteCall);

    bool swaps_names() const { return refuse == nullptr; }
    stationeers::detail::RewriteHooks hooks(void (*at)(stationeers::detail::RewritePhase) = nullptr) const {
        return {at, nullptr, no_unnamed_files, refuse};
    }
};
inline constexpr FileMode kFileModes[] = {{"unnamed files, names swapped", false, nullptr},
                                          {"named files only, renamed", true, cannot_swap_names}};

// Installs rewrite hooks for one test and removes them after it.
class HooksGuard {
public:
    explicit HooksGuard(stationeers::detail::RewriteHooks hooks) { stationeers::detail::set_rewrite_hooks(hooks); }
    ~HooksGuard() { stationeers::detail::set_rewrite_hooks({}); }
    HooksGuard(const HooksGuard&) = delete;
    HooksGuard& operator=(const HooksGuard&) = delete;
};

}  // namespace velmora::testing
