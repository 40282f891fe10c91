/*
 * Compresses generated data with fast_gzip and inflates it again with zlib, an independent
 * decoder, expecting the same bytes back. The inputs are sized and cut to reach both the single
 * stream and the blocks compressed in parallel, at both levels. The data comes from a fixed-seed
 * generator, so a failure repeats on the next run.
 */
#include "fast_gzip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::native {
namespace {

// Inflated by zlib, which checks the gzip header, the CRC-32 and the length.
std::string gunzip(const std::string& gz) {
    z_stream z{};
    // 15 is the largest deflate window and the added 16 makes zlib accept a gzip wrapper only, so
    // raw deflate or zlib data would fail here.
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int r = Z_OK;
    // Z_OK means there is more to do. A truncated member ends the loop with an error code instead
    // of Z_STREAM_END, which the check below catches.
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(r, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

TEST(FastGzip, MakesOneMemberThatInflatesToTheSameBytes) {
    std::string veins = "{\"veins\":[";
    std::uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1664525u + 1013904223u;
        veins += "{\"world_x\":" + std::to_string(static_cast<int>(x % 4096) - 2048) +
                 ",\"ore_name\":\"" + (x & 1 ? "Iron" : "Eisenerz \xc3\xa9") + "\",\"is_surface\":false},";
    }
    // Overwrites the comma after the last entry, so the list closes as valid JSON.
    veins.back() = ']';
    veins += '}';
    // The three small inputs take the single-stream path. An entry of veins has over 50 bytes, so
    // the 200000 of them exceed 10 MB, well past the two 2 MiB blocks from which compression runs
    // in parallel.
    for (const std::string& data : {std::string(), std::string("null"), std::string(100000, '\0'), veins}) {
        const std::string gz = fast_gzip(data);
        // A gzip member has at least 10 bytes of header and 8 of trailer, even around empty data.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
        EXPECT_TRUE(gunzip(gz) == data) << data.size() << " bytes";
    }
    EXPECT_LT(fast_gzip(veins).size(), veins.size() / 4);
}

TEST(FastGzip, PiecesMakeTheMemberOfTheirBytesOneAfterTheOther) {
    std::string data;
    for (int i = 0; i < 50000; ++i) data += "{\"world_x\":" + std::to_string(i * 7 % 4096) + "},";
    const std::string_view all(data);
    // Cut into uneven pieces, empty ones among them.
    std::vector<std::string_view> pieces{all.substr(0, 0), all.substr(0, 1)};
    // at moves by the old n before n changes, so the pieces abut: bytes 1 to 3, 4 to 25, then 155
    // from byte 26. As 155 is divisible by 5, an empty piece follows that one.
    for (std::size_t at = 1, n = 3; at < all.size(); at += n, n = n * 7 % 100003 + 1) {
        pieces.push_back(all.substr(at, n));
        if (n % 5 == 0) pieces.push_back(all.substr(at, 0));
    }
    EXPECT_TRUE(gunzip(fast_gzip(pieces)) == data);
    EXPECT_TRUE(gunzip(fast_gzip(std::vector<std::string_view>{})).empty());
    // Compressed side by side in blocks that cut across the pieces, the last block short
    // or whole; and bytes that do not shrink.
    for (std::size_t block : {std::size_t(4096), std::size_t(65536), data.size() / 2, data.size() / 3 + 1}) {
        const std::string gz = fast_gzip(pieces, block);
        EXPECT_TRUE(gunzip(gz) == data) << block;
        EXPECT_LT(gz.size(), data.size() / 3) << block;
    }
    std::string noise(300000, '\0');
    std::uint32_t x = 99;
    // Takes the top byte, because the low bits of such a generator repeat after short periods and
    // would compress.
    for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    // Six whole blocks of 50000. The first output buffer of 50000 / 4 + 4096 = 16596 bytes is too
    // small for such data, which sends each block through the second attempt with 57221.
    EXPECT_TRUE(gunzip(fast_gzip(std::vector<std::string_view>{noise}, 50000)) == noise);
}

TEST(FastGzip, TheSmallerLevelMakesOneMemberOfTheSameBytesInBlocksAlways) {
    // Bytes like the compact form's: a byte per value, runs of small steps that recur
    // among others.
    std::uint32_t x = 7;
    auto next = [&x] { return (x = x * 1664525u + 1013904223u) >> 8; };
    std::vector<std::string> runs(64);
    for (std::string& run : runs)
        for (int i = 0; i < 150; ++i) run += static_cast<char>(next() % 60);
    std::string columns;
    while (columns.size() < 3000000) {
        columns += runs[next() % runs.size()];
        for (int i = next() % 8; i > 0; --i) columns += static_cast<char>(next() % 60);
    }
    const std::string_view all(columns);
    for (const std::string& data : {std::string(), std::string("x"), std::string(100000, '\0'), columns}) {
        for (std::size_t block : {kGzipBlockBytes, std::size_t(65536)}) {
            const std::string gz = fast_gzip(std::vector<std::string_view>{data}, block, GzipLevel::Smaller);
            EXPECT_TRUE(gunzip(gz) == data) << data.size() << " bytes in blocks of " << block;
        }
    }
    // In uneven pieces, across blocks.
    const std::vector<std::string_view> pieces{all.substr(0, 5), all.substr(5, 2500000), all.substr(2500005)};
    EXPECT_TRUE(gunzip(fast_gzip(pieces, kGzipBlockBytes, GzipLevel::Smaller)) == columns);
}

}  // namespace
}  // namespace velmora::native
