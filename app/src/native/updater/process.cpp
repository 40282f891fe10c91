/*
 * Finds the running program's file through /proc and replaces the process with a program, handing
 * failure back as an empty string or a reason text.
 */
#include "process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::native {

std::string own_executable_path() {
    std::string buf(4096, '\0');
    // readlink writes no closing NUL; its returned count alone gives the length.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    // Already replaced or removed: that name cannot be started again.
    if (buf.ends_with(" (deleted)")) return {};
    return buf;
}

std::string exec_program(const std::string& path, std::span<const std::string> args) {
    if (path.empty()) return "the program's own path is unknown";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    return path + ": " + std::strerror(errno);
}

}  // namespace velmora::native
