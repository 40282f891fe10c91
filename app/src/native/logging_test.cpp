/*
 * Checks the filter parser against a table, then the logger's output through a string stream in
 * place of standard error. The second test feeds the parser's result into make_logger, so it
 * covers the path from filter to printed line without touching the environment or the process
 * default.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace velmora::native {
namespace {

using spdlog::level::level_enum;

// The later rows fix the precedence: a directive for another target is ignored even when it is the
// only one, and "velmora_lib=bogus,info" falls back to the bare info because bogus names no level.
TEST(Logging, LevelFromTheFilter) {
    struct Case {
        std::optional<std::string_view> filter;
        level_enum level;
    } cases[] = {
        {std::nullopt, spdlog::level::err},
        {"", spdlog::level::err},
        {"nonsense", spdlog::level::err},
        {"trace", spdlog::level::trace},
        {"debug", spdlog::level::debug},
        {"INFO", spdlog::level::info},
        {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},
        {"off", spdlog::level::off},
        {"velmora_lib=debug", spdlog::level::debug},
        {"warn,velmora_lib=trace", spdlog::level::trace},
        {"velmora_lib=info, debug", spdlog::level::info},
        {"other_crate=trace", spdlog::level::err},
        {"other_crate=trace,warn", spdlog::level::warn},
        {"velmora_lib=bogus,info", spdlog::level::info},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_level_from(c.filter), c.level) << (c.filter ? *c.filter : "<unset>");
}

TEST(Logging, UnsetShowsOnlyErrorsUnderTheBackEndsTarget) {
    std::ostringstream out;
    auto logger = make_logger(std::make_shared<spdlog::sinks::ostream_sink_mt>(out), log_level_from(std::nullopt));
    logger->info("an informational line");
    logger->warn("falling back to builtin ore catalog (x)");
    logger->error("a failure");
    // Flushed before the stream is read, so the text does not depend on when the sink writes
    // through.
    logger->flush();
    const std::string text = out.str();
    EXPECT_EQ(text.find("informational"), std::string::npos);
    EXPECT_EQ(text.find("falling back"), std::string::npos);
    EXPECT_NE(text.find("a failure"), std::string::npos);
    // The name reaches the text through %n in the pattern, so this also guards the pattern.
    EXPECT_NE(text.find("velmora_lib"), std::string::npos);
    EXPECT_EQ(logger->name(), "velmora_lib");

    std::ostringstream verbose;
    // Debug lies just above trace in severity, so one line on each side shows where the cut falls.
    auto debug = make_logger(std::make_shared<spdlog::sinks::ostream_sink_mt>(verbose), log_level_from("debug"));
    debug->debug("a debug line");
    debug->trace("a trace line");
    debug->flush();
    EXPECT_NE(verbose.str().find("a debug line"), std::string::npos);
    EXPECT_EQ(verbose.str().find("a trace line"), std::string::npos);
}

}  // namespace
}  // namespace velmora::native
