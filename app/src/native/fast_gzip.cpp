#include "fast_gzip.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <isa-l/igzip_lib.h>

namespace velmora::native {

std::string fast_gzip(std::string_view data) { return fast_gzip(std::vector<std::string_view>{data}); }

std::string fast_gzip(const std::vector<std::string_view>& pieces) {
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    std::vector<unsigned char> level_buffer(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream s;
    isal_deflate_init(&s);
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
