// The save archive: read one member whole, or rewrite the archive with chosen members
// replaced, after first copying the save to a timestamped backup beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace stationeers {

struct SaveArchiveError {
    enum class Kind { Open, NotZip, MissingMember, Read };
    Kind kind;
    std::filesystem::path path;
    std::string member;   // MissingMember, Read
    std::string detail;   // Open, Read: the I/O error text; NotZip: the reader's message

    std::string message() const;

    static SaveArchiveError open(std::filesystem::path p, std::string io);
    static SaveArchiveError not_zip(std::filesystem::path p, std::string msg);
    static SaveArchiveError missing_member(std::filesystem::path p, std::string member);
    static SaveArchiveError read(std::filesystem::path p, std::string member, std::string io);
};

// Member contents are raw bytes held in a std::string.
using Bytes = std::string;
using Replacement = std::pair<std::string, Bytes>;

// Largest member the readers accept; a crafted archive cannot make us allocate more.
inline constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{1} << 30;

Result<Bytes, SaveArchiveError> read_member(const std::filesystem::path& save, const std::string& member);

// The wall clock used for backup names; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Rewrites the archive with the listed members replaced and returns the backup's path
// (empty, touching nothing, for an empty list).
Result<std::filesystem::path, SaveArchiveError> replace_members(
    const std::filesystem::path& save, const std::vector<Replacement>& replacements,
    const Clock& clock = {});

namespace detail {
// read_member with a chosen size bound, so the bound can be exercised without a 1 GiB member.
Result<Bytes, SaveArchiveError> read_member_capped(const std::filesystem::path& save, const std::string& member,
                                                   std::uint64_t max_bytes);
// The stamp of a backup name taken at `now`: UTC to the minute, e.g. 20260105T0930Z.
std::string backup_stamp_for(std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace stationeers
