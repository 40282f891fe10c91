/*
 * Writes a ZIP archive to a file descriptor at explicit offsets, one entry after another, with
 * every entry stored as raw deflate. Each add writes a local header, then the data, then patches
 * the header, and only a completed entry moves the archive end at_ and joins entries_, so a failed
 * entry's space is reused by the next one. Plain content is cut into blocks that a TBB pipeline
 * reads in order, compresses in parallel and writes in order, while already deflated data is
 * copied through. finish writes the central directory from entries_ and has to come after the last
 * add. Sizes and offsets are limited to 32 bits and larger archives are refused.
 */
#include "zip_writer.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "inflate.h"
#include "text.h"

namespace stationeers {

namespace {

constexpr std::size_t kWindow = 32768;  // what a deflate block may refer back to
// The largest value the 32-bit size and offset fields can hold. Sizes and offsets are compared
// with it before they are narrowed.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

constexpr std::uint16_t kVersionNeeded = 20;              // deflate
// The high byte 3 names the host system and the low byte 63 stands for version 6.3 of the format,
// which together give 0x033F.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 63;   // UNIX, so the mode bits count
// General purpose bit 11, 0x0800, tells readers that the entry name is UTF-8.
constexpr std::uint16_t kUtf8Name = 1 << 11;
constexpr std::uint16_t kDosTime = 0;                     // 00:00:00
// Day in bits 0 to 4, month in bits 5 to 8, years since 1980 above, so this is 33. Day and month
// count from 1, so an all-zero field would not be a real date. With a fixed date and time the
// headers don't depend on when the archive is written.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// The Unix mode sits in the upper 16 bits of the external attributes: octal 0100644 is 0x81A4, so
// the field is 0x81A40000.
constexpr std::uint32_t kRegularFile644 = 0100644u << 16;

// A final empty block with fixed codes; after byte-aligned blocks it ends the stream.
constexpr char kFinalBlock[2] = {0x03, 0x00};

// ZIP fields are little-endian whatever the host order is. With put32, 0x04034b50 comes out as 50
// 4B 03 04, the familiar "PK" signature.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string errno_text(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

// Writes everything at `at`. Returns 0 or an errno value.
int write_at(int fd, const char* data, std::size_t len, std::uint64_t at) {
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. It leaves
    // the descriptor's own file position alone, which lets end_entry go back to patch a header
    // without any seeking.
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// ASCII names read the same either way and need no flag. A name holding the bytes C3 A9 gets it,
// while a lone E9 is not valid UTF-8 and is stored unflagged, since the flag would be a false
// claim.
bool needs_utf8_flag(const std::string& name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && is_valid_utf8(name);
}

// One deflate state per thread, reset for every block.
struct Deflater {
    z_stream zs{};
    // Set only once deflateInit2 has succeeded, so the destructor never ends an uninitialized
    // stream and a failed init is tried again with the thread's next block.
    bool ready = false;
    Deflater() = default;
    // A copy would share zlib's internal state, and both destructors would then free it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready) deflateEnd(&zs);
    }
};

// One set of states serves all writers in the process. The states stay allocated between entries,
// so a thread pays for zlib's setup once.
tbb::enumerable_thread_specific<Deflater>& deflaters() {
    static tbb::enumerable_thread_specific<Deflater> d;
    return d;
}

}  // namespace

// A stretch of one entry's content, deflated on its own: it starts from the 32 KiB
// before it as its dictionary and ends byte-aligned with a sync flush, so that the
// blocks of an entry, joined in order and closed by a final empty block, are one
// deflate stream.
struct ZipWriter::Block {
    // The dictionary only primes the compressor: its bytes are in neither the output nor the
    // checksum, because the block before already carries them.
    std::string_view dict;
    std::string_view data;
    std::unique_ptr<char[]> own;  // dict and data, when they are not read in place
    std::unique_ptr<unsigned char[]> out;
    std::size_t out_len = 0;
    uLong crc = 0;
    // Set instead of throwing from a pipeline thread. The writing stage of add_from turns it into
    // an error.
    bool failed = false;

    void deflate() {
        crc = crc32_of(0, data.data(), data.size());
        Deflater& d = deflaters().local();
        if (!d.ready) {
            // Negative window bits give raw deflate without a zlib header or trailer, as ZIP
            // stores it, and 15 means a window of 2^15 = 32768 bytes, matching kWindow.
            if (deflateInit2(&d.zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                failed = true;
                return;
            }
            d.ready = true;
        } else if (deflateReset(&d.zs) != Z_OK) {
            failed = true;
            return;
        }
        z_stream& zs = d.zs;
        // This has to come after the init or reset and before the first deflate call. An entry's
        // first block has no dictionary.
        if (!dict.empty() &&
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) != Z_OK) {
            failed = true;
            return;
        }
        // The bound of a whole stream, plus room for the flush's empty stored block.
        std::size_t cap = deflateBound(&zs, data.size()) + 64;
        out.reset(new unsigned char[cap]);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        out_len = 0;
        for (;;) {
            zs.next_out = out.get() + out_len;
            zs.avail_out = static_cast<uInt>(cap - out_len);
            // Z_SYNC_FLUSH rather than Z_FINISH: the output ends on a byte boundary without a
            // final-block mark, so the next block can follow directly.
            const int rc = ::deflate(&zs, Z_SYNC_FLUSH);
            out_len = cap - zs.avail_out;
            // Z_BUF_ERROR only means that no progress was possible. It comes up when the flush
            // ended exactly at the end of the buffer and the next call, with new room, finds
            // nothing left to write; the check below then ends the loop.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                failed = true;
                return;
            }
            // The flush is complete once it did not fill the room it had.
            if (zs.avail_in == 0 && zs.avail_out > 0) break;
            // A full buffer may hide pending output, so the capacity doubles and the bytes so far
            // are kept. With 1000 bytes filled, the next call gets 1000 more, starting at out_len.
            std::unique_ptr<unsigned char[]> grown(new unsigned char[cap * 2]);
            std::memcpy(grown.get(), out.get(), out_len);
            out = std::move(grown);
            cap *= 2;
        }
        // The state outlives this block, so it must not keep pointers into buffers that are freed
        // with it.
        zs.next_in = nullptr;
        zs.next_out = nullptr;
    }
};

// Cuts an entry's content into blocks for add_from. The pipeline's input stage calls next
// serially, so implementations need no locking, though successive calls may run on different
// threads.
class ZipWriter::Source {
public:
    virtual ~Source() = default;
    // The next block, or null at the end or on a failure (then `error` is set).
    virtual std::unique_ptr<Block> next(std::string& error) = 0;
};

class ZipWriter::MemorySource : public ZipWriter::Source {
public:
    // Only views are kept, here and in the blocks, so the content must stay valid until add
    // returns.
    explicit MemorySource(std::string_view content) : content_(content) {}
    std::unique_ptr<Block> next(std::string&) override {
        if (at_ >= content_.size()) return nullptr;
        auto b = std::make_unique<Block>();
        // The dictionary reaches back at most 32 KiB and never before the start: offset 0 gives
        // none, and an offset of 40000 would give bytes 7232 to 39999.
        const std::size_t back = std::min(at_, kWindow);
        b->dict = content_.substr(at_ - back, back);
        b->data = content_.substr(at_, detail::kDeflateBlock);
        at_ += b->data.size();
        return b;
    }

private:
    std::string_view content_;
    std::size_t at_ = 0;
};

class ZipWriter::PullSource : public ZipWriter::Source {
public:
    // Holds a reference to the callback, which must therefore outlive the source. Both last for
    // the whole of add.
    explicit PullSource(const ZipPull& pull) : pull_(pull) {}
    std::unique_ptr<Block> next(std::string& error) override {
        if (ended_) return nullptr;
        auto b = std::make_unique<Block>();
        // The first 32 KiB are room for the dictionary, which is copied so that it ends right
        // where the data begins.
        b->own.reset(new char[kWindow + detail::kDeflateBlock]);
        char* data = b->own.get() + kWindow;
        std::size_t len = 0;
        // The callback may return short counts, so it is asked again until the block is full or it
        // returns 0. A negative count drops what was gathered for this block.
        while (len < detail::kDeflateBlock) {
            const std::int64_t n = pull_(data + len, detail::kDeflateBlock - len, error);
            if (n < 0) return nullptr;
            if (n == 0) {
                ended_ = true;
                break;
            }
            len += static_cast<std::size_t>(n);
        }
        if (len == 0) return nullptr;
        std::memcpy(data - tail_len_, tail_, tail_len_);
        b->dict = std::string_view(data - tail_len_, tail_len_);
        b->data = std::string_view(data, len);
        // The window for the next block: the last 32 KiB of everything so far.
        if (len >= kWindow) {
            std::memcpy(tail_, data + len - kWindow, kWindow);
            tail_len_ = kWindow;
        } else {
            // A short block leaves room for part of the old window. With a full window and len
            // 1000, keep is 31768: those bytes move from offset 1000 to the front and the new 1000
            // follow, making 32768 again. The ranges can overlap, hence memmove.
            const std::size_t keep = std::min(tail_len_, kWindow - len);
            std::memmove(tail_, tail_ + tail_len_ - keep, keep);
            std::memcpy(tail_ + keep, data, len);
            tail_len_ = keep + len;
        }
        return b;
    }

private:
    const ZipPull& pull_;
    // A copy of the window, because the previous block may already be written and freed when the
    // next one is read.
    char tail_[kWindow];
    std::size_t tail_len_ = 0;
    // Remembers the end seen while filling a last, partial block, so that the callback is not
    // called again after it returned 0.
    bool ended_ = false;
};

ZipWriter::ZipWriter(int fd) : fd_(fd) {}

Result<Unit, ZipWriteError> ZipWriter::add(const std::string& name, const ZipPull& pull) {
    PullSource source(pull);
    return add_from(name, source);
}

Result<Unit, ZipWriteError> ZipWriter::add(const std::string& name, std::string_view content) {
    MemorySource source(content);
    return add_from(name, source);
}

// Checks the limits and writes the local header at at_, but moves neither at_ nor entries_. The
// caller computes where the data starts from the unchanged at_, and end_entry commits the entry.
Result<ZipWriter::Written, ZipWriteError> ZipWriter::start_entry(const std::string& name) {
    using Kind = ZipWriteError::Kind;
    // The end record counts entries in 16 bits, so 65535 is the highest count accepted here.
    if (entries_.size() >= 0xFFFF)
        return Err{ZipWriteError{Kind::Start, "more than 65535 entries need ZIP64, which is not written"}};
    if (at_ > kMax32)
        return Err{ZipWriteError{Kind::Start, "an archive beyond 4 GiB needs ZIP64, which is not written"}};
    if (name.size() > 0xFFFF) return Err{ZipWriteError{Kind::Start, "entry name longer than 65535 bytes"}};

    Written entry{name, static_cast<std::uint16_t>(needs_utf8_flag(name) ? kUtf8Name : 0), 0, 0, 0,
                  static_cast<std::uint32_t>(at_)};
    // The local header goes first with zero checksum and sizes, filled in at the end.
    std::string header;
    put32(header, 0x04034b50u);
    put16(header, kVersionNeeded);
    put16(header, entry.flags);
    put16(header, 8);
    put16(header, kDosTime);
    put16(header, kDosDate);
    put32(header, 0);
    put32(header, 0);
    put32(header, 0);
    put16(header, static_cast<std::uint16_t>(name.size()));
    put16(header, 0);
    header += name;
    if (int err = write_at(fd_, header.data(), header.size(), at_))
        return Err{ZipWriteError{Kind::Write, errno_text(err), err}};
    // Unlike at_, high_ keeps its value when an entry fails later on. finish compares the two to
    // decide whether to truncate.
    high_ = std::max(high_, at_ + header.size());
    return entry;
}

// Fills in the local header's checksum and sizes and takes the entry, whose data ends at `end`.
Result<Unit, ZipWriteError> ZipWriter::end_entry(Written entry, std::uint64_t end) {
    std::string sizes;
    put32(sizes, entry.crc);
    put32(sizes, entry.compressed);
    put32(sizes, entry.size);
    // The checksum sits 14 bytes into the header, after the signature (4) and five 16-bit fields
    // (10), with the two sizes right behind it. The offset is widened first, since adding 14 to a
    // 32-bit value near 4 GiB would wrap.
    if (int err = write_at(fd_, sizes.data(), sizes.size(), std::uint64_t{entry.offset} + 14))
        return Err{ZipWriteError{ZipWriteError::Kind::Write, errno_text(err), err}};
    // Reached only once the header is patched. Until then the entry is in no directory and its
    // space is still free.
    at_ = end;
    entries_.push_back(std::move(entry));
    return Unit{};
}

// Copies a raw deflate stream as it is. The stream must carry its own final block, and crc and
// size, which describe the inflated content, are stored as given; only the compressed length is
// checked here.
Result<Unit, ZipWriteError> ZipWriter::add_deflated(const std::string& name, std::uint32_t crc,
                                                    std::uint64_t compressed, std::uint64_t size,
                                                    const ZipPull& pull) {
    using Kind = ZipWriteError::Kind;
    if (compressed > kMax32 || size > kMax32)
        return Err{ZipWriteError{Kind::Start, "an entry beyond 4 GiB needs ZIP64, which is not written"}};
    auto started = start_entry(name);
    if (!started) return Err{std::move(started).error()};
    Written entry = std::move(started).value();
    // The local header has 30 fixed bytes before the name, so a 5-byte name at offset 0 puts the
    // data at 35.
    const std::uint64_t data_start = at_ + 30 + name.size();
    std::uint64_t pos = data_start;
    std::unique_ptr<char[]> buf(new char[kCopyStep]);
    for (;;) {
        std::string error;
        const std::int64_t n = pull(buf.get(), kCopyStep, error);
        if (n < 0) return Err{ZipWriteError{Kind::Source, std::move(error)}};
        if (n == 0) break;
        // Checked before the write, so no byte beyond the declared length reaches the file.
        if (pos - data_start + static_cast<std::uint64_t>(n) > compressed)
            return Err{ZipWriteError{Kind::Source, "more deflated bytes than the entry declares"}};
        if (int err = write_at(fd_, buf.get(), static_cast<std::size_t>(n), pos))
            return Err{ZipWriteError{Kind::Write, errno_text(err), err}};
        pos += static_cast<std::uint64_t>(n);
        high_ = std::max(high_, pos);
    }
    if (pos - data_start != compressed)
        return Err{ZipWriteError{Kind::Source, "fewer deflated bytes than the entry declares"}};
    entry.crc = crc;
    entry.compressed = static_cast<std::uint32_t>(compressed);
    entry.size = static_cast<std::uint32_t>(size);
    return end_entry(std::move(entry), pos);
}

Result<Unit, ZipWriteError> ZipWriter::add_from(const std::string& name, Source& source) {
    using Kind = ZipWriteError::Kind;
    auto started = start_entry(name);
    if (!started) return Err{std::move(started).error()};
    Written entry = std::move(started).value();
    const std::size_t header_size = 30 + name.size();

    // Blocks are read in order, deflated on the pool and written in order; the tokens
    // bound how many are in memory at once.
    const std::uint64_t data_start = at_ + header_size;
    std::uint64_t pos = data_start;
    std::uint64_t size = 0;
    uLong crc = 0;
    // Both serial stages set this and the parallel stage reads it, hence atomic. source_error
    // belongs to the first stage and failure to the last, and both are read after the pipeline has
    // returned, so they need no lock.
    std::atomic<bool> stop{false};
    std::string source_error;
    std::optional<ZipWriteError> failure;
    // Two blocks per thread keep the workers busy while others wait for their turn to be written:
    // 8 threads allow 16 blocks in flight.
    const std::size_t tokens = static_cast<std::size_t>(std::max(2, 2 * tbb::this_task_arena::max_concurrency()));
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Block*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Block* {
                                           if (stop.load()) {
                                               fc.stop();
                                               return nullptr;
                                           }
                                           std::string error;
                                           std::unique_ptr<Block> b = source.next(error);
                                           if (!b) {
                                               // An empty error text means the normal end of the
                                               // content. Blocks already under way are then still
                                               // compressed and written.
                                               if (!error.empty()) {
                                                   source_error = std::move(error);
                                                   stop = true;
                                               }
                                               fc.stop();
                                           }
                                           // The pipeline carries raw pointers, and the last stage
                                           // takes ownership back. That is why blocks keep passing
                                           // through all stages after a stop instead of being
                                           // dropped midway.
                                           return b.release();
                                       }) &
            tbb::make_filter<Block*, Block*>(tbb::filter_mode::parallel,
                                             [&](Block* b) {
                                                 if (!stop.load()) b->deflate();
                                                 return b;
                                             }) &
            tbb::make_filter<Block*, void>(tbb::filter_mode::serial_in_order, [&](Block* raw) {
                std::unique_ptr<Block> b(raw);
                // This check must come before the block is used: a block skipped by the parallel
                // stage has no output and no failed mark. stop is never cleared within a run, so
                // such a block is always caught here.
                if (stop.load()) return;
                if (b->failed) {
                    failure = ZipWriteError{Kind::Write, "deflate failed"};
                    stop = true;
                    return;
                }
                size += b->data.size();
                // Joins the checksums of two adjacent pieces using the length of the second, so
                // the blocks can be summed in parallel. It depends on order, which this stage
                // keeps. The start value 0 is the checksum of no bytes.
                crc = crc32_combine(crc, b->crc, static_cast<z_off_t>(b->data.size()));
                if (size > kMax32) {
                    failure = ZipWriteError{Kind::Write, "an entry beyond 4 GiB needs ZIP64, which is not written"};
                    stop = true;
                    return;
                }
                if (int err = write_at(fd_, reinterpret_cast<const char*>(b->out.get()), b->out_len, pos)) {
                    failure = ZipWriteError{Kind::Write, errno_text(err), err};
                    stop = true;
                    return;
                }
                pos += b->out_len;
                high_ = std::max(high_, pos);
            }));
    if (!source_error.empty()) return Err{ZipWriteError{Kind::Source, std::move(source_error)}};
    if (failure) return Err{std::move(*failure)};

    // Empty content yields no blocks, so its whole stream is these two bytes, with size and
    // checksum 0.
    if (int err = write_at(fd_, kFinalBlock, sizeof kFinalBlock, pos)) return Err{ZipWriteError{Kind::Write, errno_text(err), err}};
    pos += sizeof kFinalBlock;
    high_ = std::max(high_, pos);
    // Checked apart from the plain size, because data that does not compress comes out slightly
    // larger than it went in.
    if (pos - data_start > kMax32)
        return Err{ZipWriteError{Kind::Write, "an entry beyond 4 GiB needs ZIP64, which is not written"}};

    entry.crc = static_cast<std::uint32_t>(crc);
    entry.compressed = static_cast<std::uint32_t>(pos - data_start);
    entry.size = static_cast<std::uint32_t>(size);
    return end_entry(std::move(entry), pos);
}

// Builds the directory and the end record in memory and writes them at at_, over whatever a failed
// entry left there. at_ then moves past them, so an entry added later would land behind the
// directory.
Result<Unit, ZipWriteError> ZipWriter::finish() {
    using Kind = ZipWriteError::Kind;
    if (at_ > kMax32) return Err{ZipWriteError{Kind::Finish, "an archive beyond 4 GiB needs ZIP64, which is not written"}};
    std::string dir;
    for (const Written& e : entries_) {
        put32(dir, 0x02014b50u);
        put16(dir, kVersionMadeBy);
        put16(dir, kVersionNeeded);
        put16(dir, e.flags);
        put16(dir, 8);
        put16(dir, kDosTime);
        put16(dir, kDosDate);
        put32(dir, e.crc);
        put32(dir, e.compressed);
        put32(dir, e.size);
        put16(dir, static_cast<std::uint16_t>(e.name.size()));
        put16(dir, 0);  // extra field
        put16(dir, 0);  // comment
        put16(dir, 0);  // disk
        put16(dir, 0);  // internal attributes
        put32(dir, kRegularFile644);
        put32(dir, e.offset);
        dir += e.name;
    }
    // The subtraction can't wrap, because at_ was checked against kMax32 above.
    if (dir.size() > kMax32 - at_)
        return Err{ZipWriteError{Kind::Finish, "an archive beyond 4 GiB needs ZIP64, which is not written"}};
    put32(dir, 0x06054b50u);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, static_cast<std::uint16_t>(entries_.size()));
    put16(dir, static_cast<std::uint16_t>(entries_.size()));
    // The end record's first 12 bytes are already in dir and don't count as directory. One entry
    // with a 5-byte name takes 46 + 5 = 51 bytes; dir holds 63 here, and 51 is stored.
    put32(dir, static_cast<std::uint32_t>(dir.size() - 12));
    put32(dir, static_cast<std::uint32_t>(at_));
    put16(dir, 0);  // archive comment
    if (int err = write_at(fd_, dir.data(), dir.size(), at_)) return Err{ZipWriteError{Kind::Write, errno_text(err), err}};
    at_ += dir.size();
    // What a failed entry wrote past the end would hide the directory's end record.
    if (high_ > at_ && ::ftruncate(fd_, static_cast<off_t>(at_)) != 0) {
        // Saved at once, since building the message could change errno.
        const int err = errno;
        return Err{ZipWriteError{Kind::Write, errno_text(err), err}};
    }
    return Unit{};
}

}  // namespace stationeers
