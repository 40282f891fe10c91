/*
 * Builds the process logger from two environment variables. init_logging reads them,
 * log_level_from turns the filter into a level, and make_logger joins that level to a coloured
 * standard error sink before the result becomes spdlog's default. Bad settings never stop
 * start-up: unreadable level names are skipped and exceptions are swallowed.
 */
#include "logging.h"

#include <cstdlib>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "app_state.h"

namespace velmora::native {

namespace {

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    struct Name {
        std::string_view text;
        spdlog::level::level_enum level;
    };
    static constexpr Name names[] = {
        {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},    {"warning", spdlog::level::warn},      {"error", spdlog::level::err},
        {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
    };
    // Lowers ASCII letters only, independent of the locale, so "INFO" matches "info". An unknown
    // name gives nullopt, which lets the caller keep what it had.
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& n : names)
        if (n.text == lower) return n.level;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

spdlog::level::level_enum log_level_from(std::optional<std::string_view> filter) {
    // Kept apart so that the order of directives does not matter between the two kinds:
    // "velmora_lib=info, debug" sets ours to info and bare to debug, and ours wins. Within one
    // kind the last readable directive counts.
    std::optional<spdlog::level::level_enum> bare, ours;
    if (filter) {
        std::string_view rest = *filter;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view directive = trim(rest.substr(0, comma));
            // Without a further comma rest becomes empty, which ends the loop; otherwise it starts
            // just after the comma.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = level_named(directive)) bare = l;
            } else if (trim(directive.substr(0, eq)) == kLoggerName) {
                if (auto l = level_named(trim(directive.substr(eq + 1)))) ours = l;
            }
        }
    }
    if (ours) return *ours;
    if (bare) return *bare;
    return spdlog::level::err;
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
    logger->set_level(level);
    // The colour covers only the level name, between %^ and %$; %n is the logger's name and %v the
    // message.
    logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%e] %^%l%$ %n: %v");
    return logger;
}

void init_logging() {
    try {
        const char* filter = std::getenv(kLogLevelVariable);
        const char* style = std::getenv(kLogStyleVariable);
        auto mode = spdlog::color_mode::automatic;
        // Matched exactly, case included; any other value leaves the choice to spdlog's automatic
        // mode.
        if (style && std::string_view(style) == "always") mode = spdlog::color_mode::always;
        if (style && std::string_view(style) == "never") mode = spdlog::color_mode::never;
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
        auto logger = make_logger(sink, log_level_from(filter ? std::optional<std::string_view>(filter) : std::nullopt));
        // Frees the name first, so that a repeated call replaces the earlier logger.
        spdlog::drop(kLoggerName);
        spdlog::set_default_logger(logger);  // also registers it under its name
    } catch (...) {
        // Running without a logger is better than not running.
    }
}

}  // namespace velmora::native
