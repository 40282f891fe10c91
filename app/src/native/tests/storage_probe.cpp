// Checks that the window's page storage persists: opens the real window with a tiny
// page that reports what local storage held under "probe" and then writes "written"
// there, prints the report ("before=<value>") and closes. Run twice over the same data
// folder, the second run must print "before=written".
//
// Usage (under a display): velmora_storage_probe

#include <cstdio>
#include <string>

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "bridge.h"
#include "context.h"
#include "window.h"

using namespace velmora;
using namespace velmora::native;

namespace {

// The read must come before the write: the other way round, even a first run would report
// "written". getItem gives null for a key that was never set, and JSON carries that null on to the
// handler in main.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>probe</title></head><body><script>\n"
    "const before = localStorage.getItem('probe');\n"
    "localStorage.setItem('probe', 'written');\n"
    "window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({cmd: 'cmd_probe', args: {before,"
    " origin: location.origin}}));\n"
    "</script></body></html>\n";

}  // namespace

int main() {
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("velmora_storage_probe: cannot open the display\n", stderr);
        return 1;
    }
    const std::string page = kPage;
    // Sized for the encoder's worst case, because size goes in as the room available and comes
    // back as the length written; the resize below then cuts the unused tail.
    std::string packed(BrotliEncoderMaxCompressedSize(page.size()) + 16, '\0');
    size_t size = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const uint8_t*>(page.data()), &size, reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(size);
    // The entry points into packed's buffer and gives both the compressed and the plain length, so
    // packed must stay alive and unchanged from here on.
    const EmbeddedFile files[] = {
        {"/index.html", {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()}, page.size()}};
    AppContext context{&app_config(), files};

    std::string report;
    Bridge bridge(
        "main",
        [&report](std::string_view cmd, std::string_view args) -> DispatchResult {
            if (cmd != "cmd_probe") return {DispatchResult::Kind::NotOurs, ""};
            auto j = nlohmann::json::parse(args, nullptr, false);
            // Anything but a string becomes "null", so a first run gives "before=null" and a
            // second over the same data "before=written".
            report = "before=" + (j.is_object() && j["before"].is_string() ? j["before"].get<std::string>() : "null") +
                     " origin=" + (j.is_object() && j["origin"].is_string() ? j["origin"].get<std::string>() : "?");
            // Quitting from an idle callback lets this handler return its result before the main
            // loop ends.
            g_idle_add(
                +[](gpointer) -> gboolean {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
            return {DispatchResult::Kind::Ok, "null"};
        },
        nullptr);

    {
        // The inner scope destroys the window before the result is printed, and before the bridge
        // and context it was given.
        MainWindow window(context, bridge);
        window.show();
        guint timeout = g_timeout_add_seconds(
            30,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        gtk_main();
        g_source_remove(timeout);
    }
    // Any cmd_probe call leaves at least "before=" in the report, so empty means none arrived
    // before the loop ended, by the 30 s timeout for instance.
    if (report.empty()) {
        std::fputs("velmora_storage_probe: the page never reported\n", stderr);
        return 1;
    }
    std::printf("%s\n", report.c_str());
    return 0;
}
