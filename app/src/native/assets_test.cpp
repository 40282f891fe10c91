/*
 * Checks the asset lookup, decoding and content types, first on small tables made in memory and
 * then on the table compiled into the program. The in-memory tables are packed with the real
 * brotli encoder, so decompression runs on true streams. The last test walks the page's build
 * folder and compares it with the embedded table in both directions, or skips that part when there
 * is no build.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::native {
namespace {

// A table like the generated one, built from chosen files.
class Table {
public:
    // Returns void because gtest's ASSERT macros need that; a failed one leaves only this
    // function, not the test that called it.
    void add(std::string path, const std::string& content) {
        std::string packed(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
        size_t size = packed.size();
        ASSERT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                          reinterpret_cast<const uint8_t*>(content.data()), &size,
                                          reinterpret_cast<uint8_t*>(packed.data())));
        // The encoder has replaced the buffer's capacity in size with the packed length, so the
        // unused tail is cut off here.
        packed.resize(size);
        paths_.push_back(std::move(path));
        bytes_.push_back(std::move(packed));
        // The views are taken from the stored strings, after the moves, since the parameters are
        // gone once this returns.
        files_.push_back({paths_.back(), {reinterpret_cast<const unsigned char*>(bytes_.back().data()),
                                          bytes_.back().size()},
                          content.size()});
    }
    // Valid until the next add, which may reallocate the vector.
    std::span<const EmbeddedFile> span() const { return files_; }

private:
    // A deque keeps its elements in place when it grows at the end. In a vector the strings would
    // move, and views of short ones, stored inside the string object, would dangle.
    std::deque<std::string> paths_, bytes_;
    std::vector<EmbeddedFile> files_;
};

// Covers each lookup step: "/about" is found by adding ".html", "/docs" by adding "/index.html",
// and "/%61ssets/..." only after decoding, as 6 * 16 + 1 = 97 is 'a'.
TEST(AssetLookup, FollowsTheLookupRules) {
    Table t;
    t.add("/index.html", "<p>page</p>");
    t.add("/assets/index-AbCd1234.js", "export {}");
    t.add("/assets/index-AbCd1234.css", "body{}");
    t.add("/about.html", "about");
    t.add("/docs/index.html", "docs");
    t.add("/a b.txt", "spaced");

    struct Case {
        const char* request;
        const char* expected;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"index.html", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
        {"assets/index-AbCd1234.css", "/assets/index-AbCd1234.css"},
        {"/assets/index-AbCd1234.js/", "/assets/index-AbCd1234.js"},
        {"/assets%2Findex-AbCd1234.js", "/assets/index-AbCd1234.js"},
        {"/%61ssets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
        {"/a%20b.txt", "/a b.txt"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/assets/index-Gone0000.js", "/index.html"},  // a stale hash gets the page, not an error
        {"/assets/", "/index.html"},
        {"//", "/index.html"},
        {"/%zz", "/index.html"},
        {"/INDEX.HTML", "/index.html"},  // keys are case-sensitive: falls back to the page
    };
    for (const auto& c : cases) {
        const EmbeddedFile* f = resolve_asset(t.span(), c.request);
        // Stops the test on null, because the next line reads through the pointer.
        ASSERT_NE(f, nullptr) << c.request;
        EXPECT_EQ(f->path, c.expected) << "request " << c.request;
    }
}

// With no "/index.html" even the last lookup step fails, while "/other" still succeeds through the
// added ".html".
TEST(AssetLookup, NoPageInTheTableGivesNothing) {
    Table t;
    t.add("/other.html", "x");
    EXPECT_EQ(resolve_asset(t.span(), "/missing"), nullptr);
    EXPECT_NE(resolve_asset(t.span(), "/other"), nullptr);
}

TEST(AssetLookup, PercentDecoding) {
    EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
    EXPECT_EQ(percent_decode("%e2%80%94"), "\xe2\x80\x94");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1x"), "%g1x");
    EXPECT_EQ(percent_decode("%2541"), "%41");  // decoded once, not twice
    EXPECT_EQ(percent_decode(""), "");
}

TEST(AssetLookup, DecompressesWholeAndRejectsDamage) {
    Table t;
    std::string big;
    // Stepping by 7 through 26 letters visits them all before repeating, which gives a long text
    // that packs small.
    for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
    t.add("/big.js", big);
    t.add("/empty.css", "");
    EXPECT_EQ(decompress(t.span()[0]), big);
    EXPECT_EQ(decompress(t.span()[1]), std::string());

    EmbeddedFile wrong_size = t.span()[0];
    // One byte less than the real length leaves the decoder without enough room, so it does not
    // report success.
    wrong_size.size -= 1;
    EXPECT_EQ(decompress(wrong_size), std::nullopt);
    EmbeddedFile truncated = t.span()[0];
    // Half a stream ends while the decoder still wants input, which is also not a success.
    truncated.brotli = truncated.brotli.first(truncated.brotli.size() / 2);
    EXPECT_EQ(decompress(truncated), std::nullopt);
}

TEST(AssetLookup, ContentTypes) {
    EXPECT_EQ(content_type("/index.html"), "text/html");
    EXPECT_EQ(content_type("/assets/index-DGrZcQHH.js"), "text/javascript");
    EXPECT_EQ(content_type("/assets/index-Ls8axA0M.css"), "text/css");
    EXPECT_EQ(content_type("/favicon.svg"), "image/svg+xml");
    EXPECT_EQ(content_type("/blob"), "application/octet-stream");
}

// Binary mode keeps line endings unchanged, so the bytes can be compared exactly. A file that does
// not open reads as an empty string.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table compiled into the program is the page's build folder, file for file.
TEST(EmbeddedPage, MatchesTheBuildFolder) {
    auto table = embedded_files();
    ASSERT_FALSE(table.empty());
    const EmbeddedFile* page = resolve_asset(table, "/");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->path, "/index.html");
    for (const auto& f : table) EXPECT_TRUE(decompress(f).has_value()) << f.path;

    const std::filesystem::path dist = VELMORA_DIST_DIR;
    std::error_code ec;
    // Without a build on disk, the embedded page must carry the notice text, and the comparison of
    // files is skipped.
    if (!std::filesystem::is_regular_file(dist / "index.html", ec)) {
        EXPECT_NE(decompress(*page)->find("The page was not built"), std::string::npos);
        GTEST_SKIP() << "no page build in " << dist;
    }
    std::size_t on_disk = 0;
    // The error_code forms do not throw for file system errors: a failure ends the walk, and files
    // left unvisited lower the count compared at the end.
    for (auto it = std::filesystem::recursive_directory_iterator(dist, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        ++on_disk;
        // generic_string writes forward slashes on every platform, as the table's keys have them.
        const std::string key = "/" + it->path().lexically_relative(dist).generic_string();
        const EmbeddedFile* f = resolve_asset(table, key);
        ASSERT_NE(f, nullptr);
        // A non-null result is not enough, since a file missing from the table would be answered
        // with the page.
        EXPECT_EQ(f->path, key);
        EXPECT_EQ(decompress(*f), read(it->path())) << key;
    }
    // Each file on disk was found under its own key, so equal counts mean that the table holds
    // nothing extra.
    EXPECT_EQ(on_disk, table.size());
}

}  // namespace
}  // namespace velmora::native
