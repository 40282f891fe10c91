// The window "main": a GTK window holding one WebKit view that shows the embedded page
// on the velmora:// scheme and carries the page's command bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge.h"
#include "close_guard.h"
#include "context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::native {

// The bytes the window's scheme sends a kept answer as: gzipped, a compact answer at the
// smaller level. The window's result store runs it as each answer is kept.
std::string encode_kept_answer(const DispatchResult& answer);

// How long a close waits for the page to say that its save ended before it decides
// without it: the page hears of the end a moment after the save returns, unless it has
// stopped answering.
inline constexpr unsigned kSaveWaitMs = 5000;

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

    // Closing the window (its close button, the window manager's close): true when it may
    // close now; otherwise it waits for the page's save to end or asks first, and closes
    // itself once it may.
    bool close_requested();
    // The page's report of its pending edits (parse_page_edits' text).
    void edits_reported(std::string_view text);
    // The bridge answered the page's cmd_apply_edits; `written`: the save was written.
    void save_answered(bool written);
    // The page is gone (loaded anew, or its web process ended), and its edits with it.
    void page_gone();

    GtkWidget* widget() const { return window_; }
    const AppContext& context() const { return context_; }
    std::string title() const { return std::string(context_.config->main_window.title); }
    WebKitWebView* view() const { return view_; }

private:
    const AppContext& context_;
    const Bridge& bridge_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    double default_width_ = 0, default_height_ = 0;
    unsigned long resolution_handler_ = 0;

    // A close that waits for a save (wait_source_ ends the wait) or asks first.
    enum class Closing { No, Waiting, Asking };
    void decide(bool waited_out);
    void ask_before_closing(std::uint32_t edits);
    void stop_waiting();
    void stop_closing();
    EditsSeen edits_;
    Closing closing_ = Closing::No;
    unsigned wait_source_ = 0, close_source_ = 0;
};

// Whether `uri` belongs to the page's own origin (or the development server's, in a
// development build).
bool is_own_origin(std::string_view uri, const AppConfig& config);

}  // namespace velmora::native
