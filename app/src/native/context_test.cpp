/*
 * Tests the thread runner and build_context, the first with work that needs, breaks or never gets
 * its stack, the second with the built-in values and altered copies of them. Each altered case
 * changes one input and leaves the others at values that pass, so the error text shows which check
 * refused it. The built-in configuration itself is only read; changes go into a local AppConfig.
 */
#include "context.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::native {
namespace {

TEST(ContextThread, RunsWithAnEightMebibyteStackAndIsJoined) {
    std::size_t seen = 0;
    bool done = false;
    // The work writes to locals of this test by reference. That needs no lock, because the call
    // returns only after the thread has been joined.
    ThreadOutcome out = run_on_thread_with_stack(kContextStackSize, [&] {
        seen = current_thread_stack_size();
        // Deep enough to overflow a small default stack, well inside 8 MiB.
        volatile char big[6 * 1024 * 1024];
        // Writing both ends makes the thread touch addresses 6 MiB apart, and volatile keeps the
        // accesses from being optimised away. The sum 1 + 2 = 3 shows that both writes held.
        big[0] = 1;
        big[sizeof big - 1] = 2;
        done = big[0] + big[sizeof big - 1] == 3;
    });
    EXPECT_FALSE(out.start_error);
    EXPECT_FALSE(out.exception);
    EXPECT_TRUE(done);
    // At least the size asked for, since the system may round a stack up.
    EXPECT_GE(seen, kContextStackSize);
    EXPECT_EQ(kContextStackSize, 8388608u);
}

TEST(ContextThread, AnExceptionStaysOnItsThread) {
    ThreadOutcome out = run_on_thread_with_stack(kContextStackSize, [] { throw std::runtime_error("broken table"); });
    EXPECT_FALSE(out.start_error);
    ASSERT_TRUE(out.exception);
    EXPECT_EQ(*out.exception, "broken table");
}

TEST(ContextThread, AStackTheSystemRefusesIsReported) {
    // One byte is below the smallest stack pthreads accept, so setting the attribute fails and the
    // empty work never runs.
    ThreadOutcome out = run_on_thread_with_stack(1, [] {});
    ASSERT_TRUE(out.start_error);
    EXPECT_FALSE(out.start_error->empty());
}

TEST(AppContext, BuildsFromTheBuiltInValues) {
    auto ctx = build_context(app_config(), embedded_files());
    ASSERT_TRUE(ctx) << ctx.error();
    // Compares addresses: the context must point at the configuration it was given, not at a copy.
    EXPECT_EQ(ctx->config, &app_config());
    const AppConfig& c = app_config();
    EXPECT_EQ(c.product_name, "Velmora");
    EXPECT_EQ(c.version, "0.1.2");
    EXPECT_EQ(c.main_window.label, "main");
    EXPECT_EQ(c.main_window.title, "Velmora");
    EXPECT_EQ(c.main_window.page, "index.html");
    EXPECT_EQ(c.main_window.width, 1280.0);
    EXPECT_EQ(c.main_window.height, 800.0);
    EXPECT_EQ(c.main_window.min_width, 900.0);
    EXPECT_EQ(c.main_window.min_height, 600.0);
    // The three escaped bytes are the UTF-8 form of an em dash.
    EXPECT_EQ(c.package_description, "Velmora \xe2\x80\x94 cross-platform Stationeers save inspector and editor.");
    // The build's feed setting, or none: a build without one has no endpoint at all.
#ifdef VELMORA_UPDATER_ENDPOINT
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_EQ(c.updater.endpoints[0], VELMORA_UPDATER_ENDPOINT);
#else
    EXPECT_TRUE(c.updater.endpoints.empty());
#endif
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
}

TEST(AppContext, BuildsWithOrWithoutAnUpdateFeed) {
    const std::string_view feed[] = {"https://updates.example/latest.json"};
    using Endpoints = std::span<const std::string_view>;
    // An empty span skips the endpoint loop in build_context altogether, so it must pass just as
    // the well-formed address does.
    for (Endpoints endpoints : {Endpoints(), Endpoints(feed)}) {
        AppConfig config = app_config();
        config.updater.endpoints = endpoints;
        auto ctx = build_context(config, embedded_files());
        EXPECT_TRUE(ctx) << endpoints.size() << " endpoints: " << ctx.error();
    }
}

TEST(AppContext, RefusesInconsistentValuesAndNamesEach) {
    // A 152-character key that is not base64, and base64 of the wrong length.
    const std::string not_base64 = std::string(151, 'A') + "*";
    // 148 is still a multiple of four, so this key meets the length rule of is_base64 and is
    // refused for not having 152 characters. The key above has 151 + 1 = 152 and fails on its '*'
    // instead.
    const std::string short_key(app_config().updater.pubkey.substr(0, 148));
    static const unsigned char kGarbage[] = {0x01, 0x02, 0x03};
    const EmbeddedFile broken_page[] = {{"/index.html", kGarbage, 10}};
    const EmbeddedFile other_file[] = {{"/app.js", kGarbage, 10}};
    const std::string key_text = "the updater public key is not the base64 text of a minisign public key file";
    struct Case {
        const char* name;
        std::string endpoint;  // empty: the built-in one
        std::string pubkey;    // empty: the built-in one
        std::span<const EmbeddedFile> files;
        std::string message;
    };
    // The order of the checks matters here: endpoint and key cases pass the real embedded files,
    // because a missing page would be reported before either of them was looked at.
    const Case cases[] = {
        {"no files", "", "", {}, "the embedded files hold no /index.html"},
        {"no page among the files", "", "", other_file, "the embedded files hold no /index.html"},
        {"a page that does not decompress", "", "", broken_page, "the embedded /index.html does not decompress"},
        {"plain http", "http://updates.example/latest.json", "", embedded_files(),
         "the update endpoint http://updates.example/latest.json is not https://<host>/latest.json"},
        {"another path", "https://updates.example/v1/latest.json", "", embedded_files(),
         "the update endpoint https://updates.example/v1/latest.json is not https://<host>/latest.json"},
        {"no host", "https:///latest.json", "", embedded_files(),
         "the update endpoint https:///latest.json is not https://<host>/latest.json"},
        {"a key that is no key", "", "not a key", embedded_files(), key_text},
        {"a key of the right length that is not base64", "", not_base64, embedded_files(), key_text},
        {"a base64 key of the wrong length", "", short_key, embedded_files(), key_text},
    };
    for (const Case& c : cases) {
        AppConfig config = app_config();
        // The configuration holds only views, so this array and the strings in the case must stay
        // alive until build_context has returned.
        const std::string_view endpoint[] = {c.endpoint};
        if (!c.endpoint.empty()) config.updater.endpoints = endpoint;
        if (!c.pubkey.empty()) config.updater.pubkey = c.pubkey;
        auto ctx = build_context(config, c.files);
        ASSERT_FALSE(ctx) << c.name;
        EXPECT_EQ(ctx.error(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace velmora::native
