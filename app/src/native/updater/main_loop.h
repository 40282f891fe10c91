// Moving work onto the GLib main loop from any thread: how the updater's answers and
// progress reach the window (or the browser test bridge) on the thread that owns it.
#pragma once

#include <functional>

namespace velmora::native {

// Runs `work` on the default main context, after the work posted before it. A fault
// inside `work` ends the process: nothing may unwind into GLib.
void post_to_main_loop(std::function<void()> work);

}  // namespace velmora::native
