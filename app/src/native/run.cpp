#include "run.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include <spdlog/spdlog.h>

#include "app_state.h"
#include "bridge.h"
#include "context.h"
#include "dispatcher.h"
#include "logging.h"
#include "result_store.h"
#include "updater/main_loop.h"
#include "updater/process.h"
#include "updater/updater.h"
#include "window.h"

namespace velmora::native {

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kStartupFailure);
}

}  // namespace

int run(const std::function<void(MainWindow&)>& before_show, const RunOptions& options) {
    // Numbers are written and read the same way whatever the user's locale.
    gtk_disable_setlocale();
    init_logging();
    // Recorded now: a restart after an update must start the file that now holds the
    // update, even if the working folder has changed since.
    const std::string exe = own_executable_path();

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
        [&state](std::string_view cmd, std::string_view args, AnswerForm asked) { return dispatch(state, cmd, args, asked); },
        [&restart, &exe]() -> std::optional<std::string> {
            if (exe.empty()) return std::string("restart failed: the program's own path is unknown");
            restart = true;
            // Leave the loop first, so the page's storage is written out before the
            // new process reads it.
            gtk_main_quit();
            return std::nullopt;
        });

    // Large answers are read by the page from our scheme, at an address of their own.
    ResultStore results({}, &std::chrono::steady_clock::now, encode_kept_answer);
    bridge.attach_results(results, std::string(kPageOrigin) + std::string(kAnswerPath), options.keep_answers_from);

    {
        MainWindow window(*context, bridge);
        // Destroyed before the window: its thread is stopped and joined first.
        Updater updater(program_updater_settings(*context->config, exe));
        bridge.attach_updater(updater, post_to_main_loop,
                              [&window](std::uint32_t channel, std::uint64_t index, std::string_view item) {
                                  window.deliver(channel, index, item);
                              });
        g_signal_connect(window.widget(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        if (before_show) before_show(window);
        window.show();
        gtk_main();
        g_signal_handlers_disconnect_by_func(window.widget(), reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
    }

    if (restart) fatal("restart failed: " + exec_program(exe));
    return 0;
}

}  // namespace velmora::native
