// The program's own file and starting it again in place of the running process.
#pragma once

#include <span>
#include <string>

namespace velmora::native {

// The running program's file. Read it once at start-up and keep it: once an update has
// been renamed over the file, /proc/self/exe names the old, deleted image instead.
// Empty when the system does not tell.
std::string own_executable_path();

// Replaces the running process with the program at `path` (its argv[0] is `path`, then
// `args`). Returns only when that failed, with the reason.
std::string exec_program(const std::string& path, std::span<const std::string> args = {});

}  // namespace velmora::native
