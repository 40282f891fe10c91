// Writes a ZIP archive into an open file, entry after entry, without holding an entry's
// content whole: each arrives in pieces and is deflated at level 6 as it comes, a large
// one in parallel blocks on the pool. Every entry gets the same options: deflate, the
// time 1980-01-01 00:00:00, a regular file of mode 644, no extra fields, no comments,
// no ZIP64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace stationeers {

struct ZipWriteError {
    enum class Kind {
        Start,    // the entry could not be started (a format limit)
        Source,   // the entry's content could not be read from where it comes from
        Write,    // writing to the file failed: a header, the content or the central directory
        Finish,   // the central directory could not be made (a format limit)
    };
    Kind kind;
    std::string text;
    int os_error = 0;  // Write: the errno value, where the system refused the write
};

// Pulls the next piece of an entry's content into buf (at most cap bytes) and returns
// its length, 0 at the end, or -1 with `error` set.
using ZipPull = std::function<std::int64_t(char* buf, std::size_t cap, std::string& error)>;

class ZipWriter {
public:
    // Writes at the file's offset 0 onwards; the file stays the caller's to close.
    explicit ZipWriter(int fd);

    // The content in pieces, or whole from memory (read in place, not copied). Names are
    // written byte for byte, marked as UTF-8 when they are UTF-8 beyond ASCII; a name may
    // repeat, as in the archive a kept entry comes from.
    Result<Unit, ZipWriteError> add(const std::string& name, const ZipPull& pull);
    Result<Unit, ZipWriteError> add(const std::string& name, std::string_view content);
    // An entry deflated already (a member copied from another archive as it is stored):
    // `pull` gives exactly `compressed` bytes, one raw deflate stream of `size` bytes
    // whose CRC-32 is `crc`. That the stream is one is the caller's to check; a pull
    // that finds it is not fails the entry as a source failure.
    Result<Unit, ZipWriteError> add_deflated(const std::string& name, std::uint32_t crc, std::uint64_t compressed,
                                             std::uint64_t size, const ZipPull& pull);
    // A failed add leaves no entry: the next one is written where it began.
    // Writes the central directory; nothing can be added afterwards.
    Result<Unit, ZipWriteError> finish();

private:
    struct Written {
        std::string name;
        std::uint16_t flags;
        std::uint32_t crc;
        std::uint32_t compressed;
        std::uint32_t size;
        std::uint32_t offset;
    };
    struct Block;
    class Source;
    class MemorySource;
    class PullSource;
    Result<Unit, ZipWriteError> add_from(const std::string& name, Source& source);
    // Checks the name and writes the local header, its checksum and sizes left zero.
    Result<Written, ZipWriteError> start_entry(const std::string& name);
    Result<Unit, ZipWriteError> end_entry(Written entry, std::uint64_t end);

    static constexpr std::size_t kCopyStep = std::size_t{1} << 20;
    int fd_;
    std::uint64_t at_ = 0;  // where the next byte goes
    std::uint64_t high_ = 0;  // the end of everything written, failed entries included
    std::vector<Written> entries_;
};

namespace detail {
// The size of the blocks that are deflated apart; an entry's blocks, and so its bytes,
// do not depend on the number of threads or on how its pieces arrive.
inline constexpr std::size_t kDeflateBlock = std::size_t{1} << 20;
}  // namespace detail

}  // namespace stationeers
