// The native program: start-up, the window "main" and the event loop.
#pragma once

#include <cstddef>
#include <functional>

#include "bridge.h"

namespace velmora::native {

class MainWindow;

// Exit status of a failed start-up.
inline constexpr int kStartupFailure = 101;

// What the test tools may set differently from the program.
struct RunOptions {
    // Answers from this size up are kept and read from their address.
    std::size_t keep_answers_from = kKeptAnswerBytes;
};

// Starts the application and runs it until its window closes; answers the process's
// exit status. `before_show`, when given, sees the window before it is shown and its
// page loaded: the test tools drive the real window through it.
int run(const std::function<void(MainWindow&)>& before_show = {}, const RunOptions& options = {});

}  // namespace velmora::native
