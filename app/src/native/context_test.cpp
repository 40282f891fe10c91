#include "context.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::native {
namespace {

TEST(ContextThread, RunsWithAnEightMebibyteStackAndIsJoined) {
    std::size_t seen = 0;
    bool done = false;
    ThreadOutcome out = run_on_thread_with_stack(kContextStackSize, [&] {
        seen = current_thread_stack_size();
        // Deep enough to overflow a small default stack, well inside 8 MiB.
        volatile char big[6 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        done = big[0] + big[sizeof big - 1] == 3;
    });
    EXPECT_FALSE(out.start_error);
    EXPECT_FALSE(out.exception);
    EXPECT_TRUE(done);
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
    ThreadOutcome out = run_on_thread_with_stack(1, [] {});
    ASSERT_TRUE(out.start_error);
    EXPECT_FALSE(out.start_error->empty());
}

TEST(AppContext, BuildsFromTheBuiltInValues) {
    auto ctx = build_context(app_config(), embedded_files());
    ASSERT_TRUE(ctx) << ctx.error();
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
    EXPECT_EQ(c.package_description, "Velmora \xe2\x80\x94 cross-platform Stationeers save inspector and editor.");
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/latest.json"));
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
}

TEST(AppContext, RefusesInconsistentValues) {
    EXPECT_FALSE(build_context(app_config(), {}));

    AppConfig plain_http = app_config();
    plain_http.updater.endpoints = {"http://updates.example/latest.json"};
    EXPECT_FALSE(build_context(plain_http, embedded_files()));
    AppConfig other_path = app_config();
    other_path.updater.endpoints = {"https://updates.example/v1/latest.json"};
    EXPECT_FALSE(build_context(other_path, embedded_files()));
    AppConfig no_host = app_config();
    no_host.updater.endpoints = {"https:///latest.json"};
    EXPECT_FALSE(build_context(no_host, embedded_files()));
    AppConfig bad_key = app_config();
    bad_key.updater.pubkey = "not a key";
    EXPECT_FALSE(build_context(bad_key, embedded_files()));
}

}  // namespace
}  // namespace velmora::native
