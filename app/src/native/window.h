// The window "main": a GTK window holding one WebKit view that shows the embedded page
// on the velmora:// scheme and carries the page's command bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge.h"
#include "context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::native {

// The bytes the window's scheme sends a kept answer as: gzipped, a compact answer at the
// smaller level. The window's result store runs it as each answer is kept.
std::string encode_kept_answer(const DispatchResult& answer);

class MainWindow {
public:
    // Needs GTK initialised. `context` and `bridge` must outlive the window.
    MainWindow(const AppContext& context, const Bridge& bridge);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Shows the window and starts loading the page.
    void show();
    // Hands one channel item ({"message":…} or {"end":true}) to the page.
    void deliver(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json);

    // The inner size the window opens at, in the configured sizes' logical pixels: it grows
    // with the page's zoom as the configured one does. Before show().
    void set_default_size(double width, double height);
    // Sets the default and smallest sizes for the screen's text scaling and work area (the
    // default only before the window is shown); again whenever the scaling changes.
    void apply_sizes();

    GtkWidget* widget() const { return window_; }
    std::string title() const { return std::string(context_.config->main_window.title); }
    WebKitWebView* view() const { return view_; }

private:
    const AppContext& context_;
    const Bridge& bridge_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    double default_width_ = 0, default_height_ = 0;
    unsigned long resolution_handler_ = 0;
};

// Whether `uri` belongs to the page's own origin (or the development server's, in a
// development build).
bool is_own_origin(std::string_view uri, const AppConfig& config);

}  // namespace velmora::native
