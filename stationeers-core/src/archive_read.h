// What the readers of save members share: the archive opened, the ZIP reader's error
// texts, and zlib's word on a deflated member that ISA-L refused. Internal to the core.
#pragma once

#include <zip.h>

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

}  // namespace stationeers::detail
