// Inflating with ISA-L: raw deflate streams (ZIP members), whose CRC-32 is taken as
// the output is made, and gzip members (terrain chunks), whose trailer is checked.
// zlib stays for deflating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct inflate_state;

namespace stationeers {

class Inflater {
public:
    enum class Wrap { Raw, Gzip };
    enum class Step { More, End, Error };

    explicit Inflater(Wrap wrap);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The next piece of compressed input; the previous one must be used up.
    void input(const void* data, std::size_t len);
    std::size_t avail_in() const;

    // Inflates into [out, out + cap) and adds what it made to `produced`. More: it wants
    // more input or more room; End: the stream (and a gzip trailer) is complete.
    Step run(char* out, std::size_t cap, std::size_t& produced);

    // CRC-32 of everything inflated so far.
    std::uint32_t crc() const;

private:
    struct StateDeleter {
        void operator()(inflate_state* s) const;
    };
    std::unique_ptr<inflate_state, StateDeleter> s_;
};

// CRC-32 (the ZIP and gzip one) of a buffer, continuing from `crc`.
std::uint32_t crc32_of(std::uint32_t crc, const void* data, std::size_t len);

}  // namespace stationeers
