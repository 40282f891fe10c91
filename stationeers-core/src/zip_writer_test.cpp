#include "zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"

namespace stationeers {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using Kind = ZipWriteError::Kind;
constexpr std::size_t kBlock = detail::kDeflateBlock;

std::string noise(std::size_t n, std::uint32_t seed = 12345) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

std::string text(std::size_t n) {
    std::string s;
    for (std::uint32_t i = 0; s.size() < n; ++i)
        s += "<Thing><ReferenceId>" + std::to_string(i * 2654435761u) + "</ReferenceId></Thing>\n";
    s.resize(n);
    return s;
}

struct Content {
    const char* label;
    std::string bytes;
};

std::vector<Content> contents() {
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"just under the window", text(32767)},
        {"exactly one block", text(kBlock)},
        {"one block and a byte", text(kBlock + 1)},
        {"several blocks of text", text(3 * kBlock + kBlock / 2)},
        {"incompressible", noise(2 * kBlock + 999)},
    };
}

class File {
public:
    explicit File(const fs::path& p) : fd_(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Feeds `content` in pieces of `piece` bytes.
ZipPull pieces_of(const std::string& content, std::size_t piece, std::size_t& at) {
    return [&content, piece, &at](char* buf, std::size_t cap, std::string&) -> std::int64_t {
        const std::size_t n = std::min({cap, piece, content.size() - at});
        std::copy_n(content.data() + at, n, buf);
        at += n;
        return static_cast<std::int64_t>(n);
    };
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at])} | std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8 |
           std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16 |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The stored data of the archive's first entry, from its local header.
std::string first_entry_data(const std::string& archive) {
    const std::size_t data = 30 + le16(archive, 26) + le16(archive, 28);
    return archive.substr(data, le32(archive, 18));
}

std::string write_one(const fs::path& p, const std::string& name, const std::string& content, std::size_t piece) {
    File f(p);
    ZipWriter w(f.fd());
    std::size_t at = 0;
    auto added = piece == 0 ? w.add(name, std::string_view(content)) : w.add(name, pieces_of(content, piece, at));
    EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().text);
    EXPECT_TRUE(w.finish().ok());
    return fx::read_file(p);
}

TEST(ZipWriter, EntriesInflateToTheirContentAsOneDeflateStream) {
    fx::ScratchDir dir;
    for (const auto& c : contents()) {
        SCOPED_TRACE(c.label);
        const std::string from_memory = write_one(dir.path() / "m.zip", "e.bin", c.bytes, 0);
        // Pieces of odd sizes, and a pull that hands over one byte at a time, give the
        // same blocks and so the same archive.
        for (std::size_t piece : {std::size_t{7777}, std::size_t{1}}) {
            if (piece == 1 && c.bytes.size() > 2 * kBlock) continue;
            EXPECT_TRUE(write_one(dir.path() / "p.zip", "e.bin", c.bytes, piece) == from_memory) << piece;
        }
        // libzip reads it, checking the CRC-32 and sizes.
        EXPECT_TRUE(fx::read_zip_entry(dir.path() / "m.zip", "e.bin") == c.bytes);
        // One inflate pass over the stored data, with nothing before or after the stream.
        std::string inflated(c.bytes.size(), '\0');
        ASSERT_TRUE(fx::inflate_raw(first_entry_data(from_memory), inflated));
        EXPECT_TRUE(inflated == c.bytes);
    }
}

TEST(ZipWriter, BlocksReachBackIntoTheBlockBefore) {
    // A 20 KiB pattern repeated: a block that may refer to the 32 KiB before it costs
    // almost nothing after the first; one that started afresh would cost the pattern.
    const std::string pattern = noise(20000, 7);
    std::string content;
    while (content.size() < 6 * kBlock) content += pattern;
    fx::ScratchDir dir;
    const std::string archive = write_one(dir.path() / "a.zip", "r", content, 0);
    const std::size_t stored = first_entry_data(archive).size();
    const std::size_t single = fx::deflate_raw(content, 6).size();
    // Each of the five later blocks may cost its flush and a little lost matching.
    EXPECT_LT(stored, single + 5 * 1000) << "single stream " << single;
}

TEST(ZipWriter, BytesDoNotDependOnTheNumberOfThreads) {
    fx::ScratchDir dir;
    const std::string content = text(5 * kBlock + 12345);
    std::vector<std::string> archives;
    for (int threads : {1, 2, 8}) {
        tbb::task_arena arena(threads);
        arena.execute([&] { archives.push_back(write_one(dir.path() / "t.zip", "world.xml", content, 0)); });
    }
    EXPECT_TRUE(archives[0] == archives[1]);
    EXPECT_TRUE(archives[0] == archives[2]);
}

TEST(ZipWriter, EntryOptionsAndNames) {
    fx::ScratchDir dir;
    const fs::path p = dir.path() / "n.zip";
    {
        File f(p);
        ZipWriter w(f.fd());
        for (const char* name : {"a.txt", "w\xc3\xb6rld.xml", "dir/raw\xff", "empty"})
            ASSERT_TRUE(w.add(name, std::string_view(std::string(name) == "empty" ? "" : "content")).ok());
        // A name may repeat, as it does in archives whose entries are carried over.
        ASSERT_TRUE(w.add("a.txt", std::string_view("again")).ok());
        ASSERT_TRUE(w.finish().ok());
    }
    const auto listed = fx::list_zip(p);
    ASSERT_EQ(listed.size(), 5u);
    // Names are written byte for byte; only a UTF-8 name beyond ASCII is marked.
    const char* names[] = {"a.txt", "w\xc3\xb6rld.xml", "dir/raw\xff", "empty", "a.txt"};
    const std::uint16_t utf8_flags[] = {0, 0x800, 0, 0, 0};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& e = listed[i];
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
        EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name;
        EXPECT_EQ(e.made_by_os, 3) << e.name;
        EXPECT_EQ(e.external_attributes >> 16, 0100644u) << e.name;
        EXPECT_EQ(e.extra_length, 0) << e.name;
        EXPECT_EQ(e.comment_length, 0) << e.name;
        EXPECT_EQ(e.flags, utf8_flags[i]) << e.name;
        EXPECT_EQ(e.name, names[i]);
    }
    EXPECT_EQ(fx::read_zip_entry(p, "empty"), "");
    EXPECT_EQ(fx::read_zip_entry(p, "w\xc3\xb6rld.xml"), "content");
}

TEST(ZipWriter, DeflatedEntriesAreWrittenAsGivenAndAFailedOneLeavesNoTrace) {
    fx::ScratchDir dir;
    const fs::path p = dir.path() / "d.zip";
    const std::string content = noise(3 * kBlock);
    const std::string stream = fx::deflate_raw(content, 1);
    const std::uint32_t crc = fx::raw_deflated("x", content).crc32;
    {
        File f(p);
        ZipWriter w(f.fd());
        // A copy that fails after most of the stream was written (as when it turns out
        // broken at its end): the next entry starts where it began.
        std::size_t at = 0;
        const ZipPull broken = [&](char* buf, std::size_t cap, std::string& error) -> std::int64_t {
            if (at + cap >= stream.size()) {
                error = "broken at its end";
                return -1;
            }
            std::copy_n(stream.data() + at, cap, buf);
            at += cap;
            return static_cast<std::int64_t>(cap);
        };
        auto failed = w.add_deflated("gone", crc, stream.size(), content.size(), broken);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind, Kind::Source);
        EXPECT_EQ(failed.error().text, "broken at its end");
        std::size_t from = 0;
        ASSERT_TRUE(w.add_deflated("copied", crc, stream.size(), content.size(), pieces_of(stream, 70000, from)).ok());
        // A stream shorter or longer than declared is refused.
        std::size_t a = 0, b = 0;
        EXPECT_EQ(w.add_deflated("short", crc, stream.size() + 1, content.size(), pieces_of(stream, kBlock, a)).error().kind,
                  Kind::Source);
        EXPECT_EQ(w.add_deflated("long", crc, stream.size() - 1, content.size(), pieces_of(stream, kBlock, b)).error().kind,
                  Kind::Source);
        ASSERT_TRUE(w.add("small", std::string_view("tiny")).ok());
        ASSERT_TRUE(w.finish().ok());
    }
    const std::string archive = fx::read_file(p);
    EXPECT_TRUE(first_entry_data(archive) == stream);
    const auto listed = fx::list_zip(p);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "copied");
    EXPECT_EQ(listed[0].method, 8);
    EXPECT_TRUE(fx::read_zip_entry(p, "copied") == content);
    EXPECT_EQ(fx::read_zip_entry(p, "small"), "tiny");
    // Nothing of the failed attempts lies behind the directory's end record.
    EXPECT_EQ(archive.size(), archive.rfind(std::string("PK\x05\x06", 4)) + 22);
}

TEST(ZipWriter, FailuresNameTheirStep) {
    fx::ScratchDir dir;
    {
        // The source fails after its first block.
        File f(dir.path() / "s.zip");
        ZipWriter w(f.fd());
        std::size_t calls = 0;
        const ZipPull failing = [&calls](char* buf, std::size_t cap, std::string& error) -> std::int64_t {
            if (++calls > 3) {
                error = "the member is damaged";
                return -1;
            }
            std::fill_n(buf, cap, 'a');
            return static_cast<std::int64_t>(cap);
        };
        auto r = w.add("m", failing);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::Source);
        EXPECT_EQ(r.error().text, "the member is damaged");
    }
    {
        // A file that cannot be written fails at the first header, as a write.
        fx::write_file(dir.path() / "ro.zip", "");
        const int fd = ::open((dir.path() / "ro.zip").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ZipWriter w(fd);
        auto r = w.add("m", std::string_view("x"));
        ::close(fd);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::Write);
        EXPECT_EQ(r.error().text, "Bad file descriptor (os error 9)");
    }
    {
        // A full disk, at whichever write it shows.
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "no /dev/full here";
        ZipWriter w(fd);
        auto r = w.add("m", std::string_view("x"));
        auto f = w.finish();
        ::close(fd);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::Write);
        EXPECT_EQ(r.error().text, "No space left on device (os error 28)");
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().kind, Kind::Write);
        EXPECT_EQ(f.error().text, "No space left on device (os error 28)");
    }
}

}  // namespace
}  // namespace stationeers
