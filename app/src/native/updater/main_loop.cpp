/*
 * Wraps a callable in a one-shot GLib source, so that it runs on the thread iterating the default
 * main context.
 */
#include "main_loop.h"

#include <glib.h>

#include <cstdlib>
#include <exception>

#include <spdlog/spdlog.h>

namespace velmora::native {

// The callable moves to the heap because it outlives this call; GLib runs the deleter once the
// source is removed, which G_SOURCE_REMOVE asks for after one run.
void post_to_main_loop(std::function<void()> work) {
    using Work = std::function<void()>;
    // Idle sources of one priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<Work*>(data))();
            } catch (const std::exception& e) {
                spdlog::critical("posted work failed: {}", e.what());
                std::abort();
            } catch (...) {
                spdlog::critical("posted work failed");
                std::abort();
            }
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace velmora::native
