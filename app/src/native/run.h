// The native program: start-up, the window "main" and the event loop.
#pragma once

namespace velmora::native {

// Exit status of a failed start-up.
inline constexpr int kStartupFailure = 101;

// Starts the application and runs it until its window closes; answers the process's
// exit status.
int run();

}  // namespace velmora::native
