#include "run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include <spdlog/spdlog.h>

#include "app_state.h"
#include "bridge.h"
#include "context.h"
#include "dispatcher.h"
#include "logging.h"
#include "window.h"

namespace velmora::native {

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kStartupFailure);
}

// Recorded at start-up, so a restart starts the same program even if the working
// folder has changed since.
std::string executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

}  // namespace

int run(const std::function<void(MainWindow&)>& before_show) {
    // Numbers are written and read the same way whatever the user's locale.
    gtk_disable_setlocale();
    init_logging();
    const std::string exe = executable_path();

    AppState state;

    std::optional<AppContext> context;
    std::string context_error;
    ThreadOutcome outcome = run_on_thread_with_stack(kContextStackSize, [&] {
        auto built = build_context(app_config(), embedded_files());
        if (built) {
            context = *built;
        } else {
            context_error = built.error();
        }
    });
    if (outcome.start_error) fatal("unable to create thread with 8MiB stack: " + *outcome.start_error);
    if (outcome.exception) context_error = *outcome.exception;
    if (!context) fatal("the generated application context failed during its creation: " + context_error);

    if (!gtk_init_check(nullptr, nullptr)) fatal("running the application failed: cannot open a display");

    bool restart = false;
    Bridge bridge(
        std::string(context->config->main_window.label),
        [&state](std::string_view cmd, std::string_view args) { return dispatch(state, cmd, args); },
        [&restart, &exe]() -> std::optional<std::string> {
            if (exe.empty()) return std::string("restart failed: the program's own path is unknown");
            restart = true;
            // Leave the loop first, so the page's storage is written out before the
            // new process reads it.
            gtk_main_quit();
            return std::nullopt;
        });

    {
        MainWindow window(*context, bridge);
        g_signal_connect(window.widget(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        if (before_show) before_show(window);
        window.show();
        gtk_main();
        g_signal_handlers_disconnect_by_func(window.widget(), reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
    }

    if (restart) {
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execv(exe.c_str(), argv);
        fatal("restart failed: " + exe + ": " + std::strerror(errno));
    }
    return 0;
}

}  // namespace velmora::native
