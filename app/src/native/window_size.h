// The window's sizes on a desktop whose text is scaled. WebKitGTK zooms the whole page by
// the screen's font resolution over 96 dpi (Xft.dpi, GDK_DPI_SCALE: what a desktop's text
// scaling sets), so a window of the configured logical size would give the page fewer CSS
// pixels than the layout is made for. The window grows by that zoom instead, as far as the
// monitor's work area lets it.
#pragma once

#include <optional>

#include "app_config.h"

namespace velmora::native {

struct WindowSizes {
    int width, height;          // the default inner size
    int min_width, min_height;  // the smallest inner size
};

struct Area {
    int width, height;
};

// The zoom WebKit gives the page for a screen resolution in dots per inch; 1 where the
// resolution is unknown (GDK says -1).
double page_zoom(double screen_resolution);

// The configured sizes grown by the zoom, each kept within the work area where one is
// known. A zoom below 1 leaves them as configured. The configured minimum always stands,
// even on a work area smaller than it; the default is at most the work area and at least
// the minimum.
WindowSizes scaled_window_sizes(const WindowConfig& config, double zoom, std::optional<Area> work_area);

}  // namespace velmora::native
