/*
 * Checks the two functions that size the window, page_zoom and scaled_window_sizes, as plain
 * arithmetic with no window or screen. Resolutions go into the first and must come back as a zoom;
 * zooms and work areas go into the second together with one fixed configuration. The cases cover
 * growth, the work area's limit, the configured minimum and unusable input.
 */
#include "window_size.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::native {
namespace {

// The default is 1280 by 800 and the minimum 900 by 600; the sizes expected below are worked out
// from these.
const WindowConfig kConfig{"main", "Velmora", "index.html", 1280.0, 800.0, 900.0, 600.0};

TEST(WindowSize, PageZoomIsTheResolutionOver96) {
    EXPECT_DOUBLE_EQ(page_zoom(96.0), 1.0);
    EXPECT_DOUBLE_EQ(page_zoom(120.0), 1.25);
    EXPECT_DOUBLE_EQ(page_zoom(144.0), 1.5);
    EXPECT_DOUBLE_EQ(page_zoom(72.0), 0.75);
    // GDK's "not known".
    EXPECT_DOUBLE_EQ(page_zoom(-1.0), 1.0);
    // Zero and NaN are both caught by the `!(x > 0)` test: a comparison with NaN is false, so its
    // negation holds.
    EXPECT_DOUBLE_EQ(page_zoom(0.0), 1.0);
    EXPECT_DOUBLE_EQ(page_zoom(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(WindowSize, GrowsByTheZoomWithinTheWorkArea) {
    struct Case {
        const char* what;
        double zoom;
        std::optional<Area> area;
        WindowSizes want;
    };
    // At 1.5 the minimum grows to 1350 by 900 and the default to 1920 by 1200. A 1600 by 1000 area
    // cuts only the default; a 1024 by 700 area cuts both. At 800 by 500 the cut would go below
    // 900 by 600, so the configured minimum wins for both.
    const Case cases[] = {
        {"unscaled", 1.0, Area{1600, 1000}, {1280, 800, 900, 600}},
        {"unscaled, no work area known", 1.0, std::nullopt, {1280, 800, 900, 600}},
        {"1.25 fits whole", 1.25, Area{1600, 1000}, {1600, 1000, 1125, 750}},
        {"1.5: the default held to the work area, the minimum whole", 1.5, Area{1600, 1000}, {1600, 1000, 1350, 900}},
        {"1.5 without a work area", 1.5, std::nullopt, {1920, 1200, 1350, 900}},
        {"1.5 on a small screen: both held to it", 1.5, Area{1024, 700}, {1024, 700, 1024, 700}},
        {"unscaled on a screen smaller than the default", 1.0, Area{1024, 700}, {1024, 700, 900, 600}},
        {"a screen smaller than the minimum keeps the minimum", 1.5, Area{800, 500}, {900, 600, 900, 600}},
        {"a zoom below 1 leaves the sizes", 0.75, Area{1600, 1000}, {1280, 800, 900, 600}},
        {"an unusable zoom counts as 1", std::numeric_limits<double>::infinity(), Area{1600, 1000}, {1280, 800, 900, 600}},
        {"an empty work area counts as unknown", 1.5, Area{0, 0}, {1920, 1200, 1350, 900}},
        {"a fraction rounds up", 1.1, Area{4000, 4000}, {1408, 880, 990, 660}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WindowSizes got = scaled_window_sizes(kConfig, c.zoom, c.area);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_EQ(got.min_width, c.want.min_width);
        EXPECT_EQ(got.min_height, c.want.min_height);
    }
}

}  // namespace
}  // namespace velmora::native
