/*
 * Wraps ISA-L's incremental inflate: the caller lends compressed bytes through input(), then calls
 * run() with output room until it reports End or Error. The ISA-L state carries the position,
 * remaining input and running CRC between calls.
 */
#include "inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>

namespace stationeers {

void Inflater::StateDeleter::operator()(inflate_state* s) const { delete s; }

Inflater::Inflater(Wrap wrap) : s_(new inflate_state) {
    isal_inflate_init(s_.get());
    // Raw streams still get their CRC-32 taken; gzip checks its own trailer.
    s_->crc_flag = wrap == Wrap::Gzip ? ISAL_GZIP : ISAL_GZIP_NO_HDR;
}

Inflater::~Inflater() = default;

void Inflater::input(const void* data, std::size_t len) {
    // Only the pointer is kept here: the buffer must stay alive and unchanged until avail_in() is
    // 0.
    s_->next_in = static_cast<std::uint8_t*>(const_cast<void*>(data));
    s_->avail_in = static_cast<std::uint32_t>(len);
}

std::size_t Inflater::avail_in() const { return s_->avail_in; }

Inflater::Step Inflater::run(char* out, std::size_t cap, std::size_t& produced) {
    // avail_out is 32 bits wide, so one call fills at most 1 GiB, even when cap is larger.
    const std::uint32_t room = static_cast<std::uint32_t>(std::min<std::size_t>(cap, std::size_t{1} << 30));
    s_->next_out = reinterpret_cast<std::uint8_t*>(out);
    s_->avail_out = room;
    const int rc = isal_inflate(s_.get());
    produced += room - s_->avail_out;
    if (rc < 0) return Step::Error;
    if (s_->block_state == ISAL_BLOCK_FINISH) return Step::End;
    return Step::More;
}

std::uint32_t Inflater::crc() const { return s_->crc; }

std::uint32_t crc32_of(std::uint32_t crc, const void* data, std::size_t len) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

}  // namespace stationeers
