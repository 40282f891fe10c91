#include "fast_gzip.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <oneapi/tbb/parallel_for.h>
#include <zlib.h>

namespace velmora::native {

std::string fast_gzip(std::string_view data) { return fast_gzip(std::vector<std::string_view>{data}); }

namespace {

// `in` deflated on its own (raw, no header): byte-aligned at its end, final only when `last`.
std::string deflate_isal(std::string& in, bool last, GzipLevel level) {
    const std::size_t n = in.size();
    const bool smaller = level == GzipLevel::Smaller;
    std::vector<unsigned char> level_buffer(smaller ? ISAL_DEF_LVL3_DEFAULT : ISAL_DEF_LVL1_DEFAULT);
    // JSON shrinks far more than fourfold, the compact form about fivefold; a block that
    // does not is done again with room for its bytes stored as they are.
    for (std::size_t room : {n / 4 + 4096, n + n / 16 + 4096}) {
        std::string out(room, '\0');
        isal_zstream s;
        isal_deflate_init(&s);
        s.level = smaller ? 3 : 1;
        s.level_buf = level_buffer.data();
        s.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
        s.gzip_flag = IGZIP_DEFLATE;
        s.flush = FULL_FLUSH;
        s.end_of_stream = last ? 1 : 0;
        s.next_in = reinterpret_cast<std::uint8_t*>(in.data());
        s.avail_in = static_cast<std::uint32_t>(in.size());
        s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
        s.avail_out = static_cast<std::uint32_t>(out.size());
        const int r = isal_deflate_stateless(&s);
        if (r == COMP_OK) {
            out.resize(out.size() - s.avail_out);
            return out;
        }
        if (r != STATELESS_OVERFLOW) break;
    }
    throw std::runtime_error("gzip: the compressor failed");
}

// Block `b` of the bytes of `pieces`, deflated on its own (raw, no header): byte-aligned
// at its end, final only when `last`. Its CRC-32 goes to `crc`.
std::string deflate_block(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t n, bool last,
                          GzipLevel level, std::uint32_t& crc) {
    std::string in;
    in.reserve(n);
    std::size_t at = 0;
    for (std::string_view p : pieces) {
        if (in.size() == n) break;
        if (at + p.size() > from) {
            const std::size_t skip = from > at ? from - at : 0;
            in.append(p.substr(skip, std::min(p.size() - skip, n - in.size())));
        }
        at += p.size();
    }
    crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    return deflate_isal(in, last, level);
}

void append_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string gzip_in_blocks(const std::vector<std::string_view>& pieces, std::size_t total, std::size_t block_bytes,
                           GzipLevel level) {
    // At least one block, which ends the stream even when there is nothing to compress.
    const std::size_t blocks = std::max<std::size_t>(1, (total + block_bytes - 1) / block_bytes);
    std::vector<std::string> out(blocks);
    std::vector<std::uint32_t> crcs(blocks);
    oneapi::tbb::parallel_for(std::size_t(0), blocks, [&](std::size_t b) {
        const std::size_t from = b * block_bytes;
        out[b] = deflate_block(pieces, from, std::min(block_bytes, total - from), b + 1 == blocks, level, crcs[b]);
    });
    std::size_t size = 18;
    for (const std::string& o : out) size += o.size();
    std::string gz;
    gz.reserve(size);
    gz.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    uLong crc = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        gz += out[b];
        std::string().swap(out[b]);
        const std::size_t n = std::min(block_bytes, total - b * block_bytes);
        crc = crc32_combine64(crc, crcs[b], static_cast<z_off64_t>(n));
    }
    append_le32(gz, static_cast<std::uint32_t>(crc));
    append_le32(gz, static_cast<std::uint32_t>(total & 0xffffffffu));
    return gz;
}

}  // namespace

std::string fast_gzip(const std::vector<std::string_view>& pieces, std::size_t block_bytes, GzipLevel level) {
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    if (level == GzipLevel::Smaller)
        return gzip_in_blocks(pieces, total, block_bytes > 0 ? block_bytes : kGzipBlockBytes, level);
    if (block_bytes > 0 && total >= 2 * block_bytes) return gzip_in_blocks(pieces, total, block_bytes, level);

    std::vector<unsigned char> level_buffer(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream s;
    isal_deflate_init(&s);
    // The initialisation leaves the input unset: nothing is fed yet.
    s.next_in = nullptr;
    s.avail_in = 0;
    s.level = 1;
    s.level_buf = level_buffer.data();
    s.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
    s.gzip_flag = IGZIP_GZIP;
    s.flush = NO_FLUSH;

    // Fed in pieces that fit the stream's 32-bit counts; the output grows as needed.
    std::string out;
    out.resize(total / 8 + 4096);
    std::size_t piece = 0, in_at = 0, fed = 0, out_at = 0;
    constexpr std::size_t kPiece = std::size_t(1) << 30;
    for (;;) {
        while (s.avail_in == 0 && piece < pieces.size()) {
            const std::string_view data = pieces[piece];
            if (in_at == data.size()) {
                ++piece;
                in_at = 0;
                continue;
            }
            const std::size_t n = std::min(kPiece, data.size() - in_at);
            s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data() + in_at));
            s.avail_in = static_cast<std::uint32_t>(n);
            in_at += n;
            fed += n;
        }
        s.end_of_stream = fed == total ? 1 : 0;
        if (out.size() - out_at < 4096) out.resize(out.size() * 2);
        const std::size_t room = std::min(kPiece, out.size() - out_at);
        s.next_out = reinterpret_cast<std::uint8_t*>(out.data() + out_at);
        s.avail_out = static_cast<std::uint32_t>(room);
        if (isal_deflate(&s) != COMP_OK) throw std::runtime_error("gzip: the compressor failed");
        out_at += room - s.avail_out;
        if (s.internal_state.state == ZSTATE_END) break;
    }
    out.resize(out_at);
    return out;
}

}  // namespace velmora::native
