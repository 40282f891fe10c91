// The application context, built once at start-up on a thread of its own: the fixed
// settings, the embedded page and the window's grant, checked before the window opens.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app_config.h"
#include "assets.h"
#include "result.h"

namespace velmora::native {

struct AppContext {
    const AppConfig* config = nullptr;
    std::span<const EmbeddedFile> assets;
};

// Checks the built-in values against each other; an error text when they do not hold.
stationeers::Result<AppContext, std::string> build_context(const AppConfig& config,
                                                           std::span<const EmbeddedFile> assets);

inline constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

struct ThreadOutcome {
    std::optional<std::string> start_error;  // the system's text when the thread did not start
    std::optional<std::string> exception;    // what an exception leaving the work said
};

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it
// (std::thread cannot choose its stack). An exception leaving `work` is caught on that
// thread, so it never crosses into the caller's.
ThreadOutcome run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

// The stack size of the calling thread as the system reports it (0 when unknown).
std::size_t current_thread_stack_size();

}  // namespace velmora::native
