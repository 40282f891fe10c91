/*
 * Builds the environment backed by the real process, runs discovery under its home folder, and
 * hands out the lock that guards the loaded world. The accessors tolerate unset members: no home
 * means nothing found, and a missing clock falls back to the system one. A command holds a Guard
 * while it works on the world, and the guard records on its way out whether an exception cut that
 * work short. Nothing clears that mark, so it lasts as long as the AppState.
 */
#include "app_state.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

Environment Environment::process() {
    Environment env;
    // Taken raw, as discovery always has: any bytes, relative or empty values as they are.
    env.home = []() -> std::optional<fs::path> {
        if (const char* home = std::getenv("HOME")) return fs::path(home);
        return std::nullopt;
    };
    env.wall_clock = [] { return std::chrono::system_clock::now(); };
    env.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
    env.fatal = [](const std::string& message) {
        std::fprintf(stderr, "velmora: fatal: %s\n", message.c_str());
        std::fflush(stderr);
        if (auto logger = spdlog::get(kLoggerName)) logger->flush();
        // Runs no destructors or exit handlers, so the log has to be flushed before it.
        std::_Exit(101);
    };
    return env;
}

std::optional<fs::path> Environment::home_folder() const {
    if (!home) return std::nullopt;
    return home();
}

std::chrono::system_clock::time_point Environment::now_utc() const {
    return wall_clock ? wall_clock() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point Environment::now_monotonic() const {
    return monotonic_clock ? monotonic_clock() : std::chrono::steady_clock::now();
}

void Environment::log(spdlog::level::level_enum level, std::string_view message) const {
    std::shared_ptr<spdlog::logger> sink = logger ? logger : spdlog::get(kLoggerName);
    if (sink) sink->log(level, message);
}

stationeers::DiscoveryResult discover(const Environment& env) {
    if (auto home = env.home_folder()) return stationeers::discover_saves(*home);
    return {};
}

std::vector<stationeers::StationeersInstall> discover_installs(const Environment& env) {
    if (auto home = env.home_folder()) return stationeers::discover_installs(*home);
    return {};
}

AppState::AppState() : AppState(Environment::process()) {}

AppState::AppState(Environment env) : env_(std::move(env)) {}

AppState::Guard::Guard(AppState& state, bool require_unpoisoned)
    : state_(state), lock_(state.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
    // Thrown before the guard exists, so the lock is released by its member alone.
    if (require_unpoisoned && state.poisoned_) throw PoisonedLock();
}

// This body runs before lock_ is destroyed, so the mark is written under the mutex. Comparing
// counts rather than testing for zero lets a guard be used during unwinding: entered at 1 and left
// at 1 marks nothing, left at 2 does.
AppState::Guard::~Guard() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) state_.poisoned_ = true;
}

AppState::Guard AppState::lock() { return Guard(*this, false); }

AppState::Guard AppState::lock_unpoisoned() { return Guard(*this, true); }

}  // namespace velmora
