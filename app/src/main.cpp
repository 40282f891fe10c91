#include <cstdio>

// The window and the command back end are not built yet; the executable exists so
// the build and the set-up command have something to run.
int main() {
    std::fputs("Velmora: the window is not built yet; the core library and its tests are.\n", stdout);
    return 0;
}
