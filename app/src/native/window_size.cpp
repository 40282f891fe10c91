#include "window_size.h"

#include <algorithm>
#include <cmath>

namespace velmora::native {

double page_zoom(double screen_resolution) {
    if (!(screen_resolution > 0) || !std::isfinite(screen_resolution)) return 1.0;
    return screen_resolution / 96.0;
}

namespace {

// The configured size grown by the zoom, no more than the room, no less than `floor`.
int scaled(double configured, double zoom, std::optional<int> room, double floor) {
    // Less a hair, so that 1280 × 1.1 is 1408 and not 1409 for the rounding of the product.
    double grown = std::ceil(configured * std::max(1.0, zoom) - 1e-6);
    if (room) grown = std::min(grown, static_cast<double>(*room));
    return static_cast<int>(std::max(std::ceil(floor), grown));
}

}  // namespace

WindowSizes scaled_window_sizes(const WindowConfig& config, double zoom, std::optional<Area> work_area) {
    if (!(zoom > 0) || !std::isfinite(zoom)) zoom = 1.0;
    std::optional<int> room_w, room_h;
    if (work_area && work_area->width > 0 && work_area->height > 0) {
        room_w = work_area->width;
        room_h = work_area->height;
    }
    WindowSizes s{};
    s.min_width = scaled(config.min_width, zoom, room_w, config.min_width);
    s.min_height = scaled(config.min_height, zoom, room_h, config.min_height);
    // A screen smaller than the default opens the window as large as it holds.
    s.width = scaled(config.width, zoom, room_w, s.min_width);
    s.height = scaled(config.height, zoom, room_h, s.min_height);
    return s;
}

}  // namespace velmora::native
