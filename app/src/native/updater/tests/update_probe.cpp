// Test-only: a tiny program that the updater's tests install over a copy of itself.
// It prints "velmora-probe <version>"; with --restart-on-line it then waits for one
// line on standard input and starts the file it was started from again, as the
// application's restart does.

#include <cstdio>
#include <string>
#include <string_view>

#include "updater/process.h"

#ifndef VELMORA_PROBE_VERSION
#error "VELMORA_PROBE_VERSION must be set by the build"
#endif

// Bulk, so a download of the probe comes in several progress steps.
#ifdef VELMORA_PROBE_PADDING
volatile unsigned char padding[VELMORA_PROBE_PADDING] = {1};
#endif

int main(int argc, char** argv) {
    const std::string self = velmora::native::own_executable_path();
    std::fputs("velmora-probe " VELMORA_PROBE_VERSION "\n", stdout);
    std::fflush(stdout);
    if (argc > 1 && std::string_view(argv[1]) == "--restart-on-line") {
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) return 0;
        const std::string args[] = {"--restart-on-line"};
        std::string err = velmora::native::exec_program(self, args);
        std::fprintf(stderr, "restart failed: %s\n", err.c_str());
        return 1;
    }
#ifdef VELMORA_PROBE_PADDING
    return padding[0] == 1 ? 0 : 2;
#else
    return 0;
#endif
}
