// Test-only: a loopback HTTPS update feed for the browser scenarios. Serves the files
// of a folder by name over HTTPS on 127.0.0.1, certified by a test authority made on
// the spot, whose certificate it writes to <folder>/ca.pem first.
//
// Usage: velmora_test_feed <folder>
// Prints "listening on https://127.0.0.1:PORT/" once it accepts connections, and runs
// until its standard input closes.

#include <cstdio>
#include <filesystem>
#include <string>

#include "https_server.h"
#include "test_signing.h"

namespace fs = std::filesystem;
using namespace velmora::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: velmora_test_feed <folder>\n", stderr);
        return 2;
    }
    const fs::path folder = argv[1];
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "velmora_test_feed: %s is not a folder\n", argv[1]);
        return 2;
    }
    TestAuthority authority = make_test_authority();
    write_file(folder / "ca.pem", authority.ca_pem);
    HttpsServer server(authority, [&folder](const std::string& path) {
        // Only plain names directly inside the folder.
        std::string name = path;
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos || name == "ca.pem")
            return Response::with_body("not here", 404);
        std::error_code e;
        if (!fs::is_regular_file(folder / name, e)) return Response::with_body("not here", 404);
        return Response::with_body(read_file(folder / name));
    });
    std::printf("listening on %s/\n", server.origin().c_str());
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
