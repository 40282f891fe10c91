// The tour: the real window (the same start-up, window code and back end as velmora)
// at a given size, driven by a script injected into its page. The script opens a save,
// then each tab, and at each step asks this program to take a screenshot; the answer
// comes once the picture is written, so no step waits on a timer. Test-only: never
// installed, never part of velmora.
//
// Usage (under a display, HOME pointing at a fake home):
//   velmora_tour --size WxH --out <folder> --script <steps.js> [--keep-answers-from BYTES|never]
//                [--steps <set>]
// (--keep-answers-from: the answer size from which answers are kept and read from their
// address, "never" for none; the bridge benchmark compares the two paths with it;
// --steps: the set of the script's steps to run, which the script gets as
// window.__velmoraTourSteps)
// Exit status 0 when every step passed, 1 when one failed, 2 on bad usage.
//
// The driver talks to window.webkit.messageHandlers.velmoraTour with JSON texts:
//   {"op":"shot","name":N}            the page as WebKit renders it, to <out>/N.png
//   {"op":"screen","name":N}          the window as the X server shows it (dialogs included)
//   {"op":"dialog","name":N,"answer":A}
//                                     when the next dialog of ours opens: a screen shot N,
//                                     then answer it: A is "key:<name>" (a GDK key name,
//                                     such as Escape or Return) or "click:<label>" (the
//                                     button whose label reads so, mnemonic dropped)
//   {"op":"dialogSeen"}               the title, text and modality of the last dialog answered
//   {"op":"close","expect":E,"during":C,"aside":P,"crash":B}
//                                     the window closed as a window manager closes it (a
//                                     WM_DELETE_WINDOW message to its X window). E "stay"
//                                     (the default): the window must stay; with a dialog
//                                     armed the answer comes once that dialog was answered
//                                     and is gone, as the dialogSeen record. E "exit": the
//                                     window must close, which ends the tour (in time, or
//                                     it fails). C "cmd_apply_edits": the close is sent when
//                                     the page's next call of that command arrives, before
//                                     it runs, and P (a file under HOME) is first renamed to
//                                     P.aside, so the command fails. B true: the page's web
//                                     process is ended first, the close sent once it has.
//   {"op":"keys","keys":[K,…]}        each key pressed and released in the window, as the X
//                                     server sends a player's: K is a GDK key name (Tab,
//                                     Return) or one character, after "Control+" or
//                                     "Shift+" for a key pressed with those held
//   {"op":"textScale","dpi":D}        the desktop's text scaled to D dots per inch while the
//                                     window is open (GTK's gtk-xft-dpi, as a settings daemon
//                                     changes it); answers {"resolution":R,"workArea":[W,H]}
//   {"op":"compare","name":N,"box":[X,Y,W,H]}
//                                     the box (CSS px of the page's viewport) as the X server
//                                     shows it, to <out>/N.png, against the same box as WebKit
//                                     renders the page anew; answers {"differ":D,"pixels":P},
//                                     D of its P pixels differing beyond antialiasing (when
//                                     D > 0 the rendering goes to <out>/N-rendered.png, and
//                                     is removed when it agrees)
//   {"op":"compare","name":N,"box":[X,Y,W,H],"like":M}
//                                     the box as the X server shows it, to <out>/N.png,
//                                     against <out>/M.png (the screen as an earlier
//                                     comparison took it) laid on it within a device pixel;
//                                     answers {"differ":D,"pixels":P} the same way
//   {"op":"pointer","x":X,"y":Y}      the X server's pointer moved to (X, Y), CSS px of the
//                                     page's viewport: the page gets the motion as a person's
//                                     mouse gives it, through GTK and WebKit
//   {"op":"log","text":T}             a line on standard output
//   {"op":"fail","text":T}            a failed check: the tour goes on, and ends with 1
//   {"op":"done"}                     the end of the tour
// Besides the steps, the tour checks the window's first frame: painted in the page's
// background colour, before the page has drawn anything.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "run.h"
#include "window.h"
#include "window_size.h"

namespace fs = std::filesystem;
using namespace velmora::native;

namespace {

// A tour that has not ended by then is stuck; the test fails instead of hanging. On a
// loaded two-core machine the whole tour, its long lists in three fonts included, takes
// about 90 s; the ctest's own limit is 300 s.
constexpr guint kWatchdogSeconds = 240;
constexpr guint kDialogPollMs = 20;
// How long the page may take to show a question once the tour armed its answer.
constexpr int kDialogWaitMs = 60000;
// A close that is to end the tour and has not by then has failed. A close that waits for
// a stuck page's save waits 5 s (kSaveWaitMs) of it.
constexpr guint kCloseWaitSeconds = 60;
// The page background (--bg of the page's style sheet).
constexpr guint8 kBackground[3] = {0x1a, 0x1a, 0x1c};

struct Tour {
    int width = 0, height = 0;
    fs::path out;
    std::string script;
    std::string step_set;
    MainWindow* window = nullptr;
    int failures = 0;
    bool finished = false;
    bool first_frame_checked = false;
    // The armed dialog answer.
    std::optional<std::string> dialog_name, dialog_answer;
    guint dialog_poll = 0;
    int dialog_polls = 0;
    // What the last answered dialog looked like, for the page's checks.
    std::string seen_title, seen_text;
    bool seen_modal = false, seen_transient = false;
    // The close the page asked for: whether it is to end the tour, and the reply that
    // waits for its dialog to be answered and gone.
    bool close_ends_tour = false, window_closed = false;
    WebKitScriptMessageReply* close_reply = nullptr;
    JSCContext* close_context = nullptr;
    int close_polls = 0;
    // A close sent when the page calls this command, after this file is set aside.
    std::string close_during, close_aside;
};

void fail(Tour& t, const std::string& text) {
    ++t.failures;
    std::printf("tour: FAIL %s\n", text.c_str());
    std::fflush(stdout);
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 80) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string png_path(const Tour& t, std::string_view name) { return (t.out / (std::string(name) + ".png")).string(); }

// The window's area as the X server shows it.
GdkPixbuf* grab_window(GtkWidget* window) {
    GdkWindow* gw = gtk_widget_get_window(window);
    if (!gw) return nullptr;
    gdk_display_sync(gdk_window_get_display(gw));
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
}

std::optional<std::string> save_pixbuf(GdkPixbuf* shot, const std::string& path) {
    if (!shot) return std::string("cannot read the screen");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
    if (!ok) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return text;
    }
    return std::nullopt;
}

std::string hex_colour(const guchar* p) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
    return buf;
}

// How many pixels of the picture differ from the background by more than a rounding.
long off_background(GdkPixbuf* shot, std::string& first) {
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    long off = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const guchar* p = px + y * stride + x * n;
            bool same = std::abs(p[0] - kBackground[0]) <= 2 && std::abs(p[1] - kBackground[1]) <= 2 &&
                        std::abs(p[2] - kBackground[2]) <= 2;
            if (!same && off++ == 0) first = hex_colour(p);
        }
    }
    return off;
}

// The first frame the window paints comes before the page has drawn anything (the page
// is still being fetched): it must already be the page's background.
void on_first_paint(GdkFrameClock* clock, gpointer data) {
    auto* t = static_cast<Tour*>(data);
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_first_paint), data);
    if (t->first_frame_checked) return;
    t->first_frame_checked = true;
    GdkPixbuf* shot = grab_window(t->window->widget());
    if (auto err = save_pixbuf(shot, png_path(*t, "first-frame"))) {
        fail(*t, "first frame: " + *err);
    } else {
        std::string first;
        long off = off_background(shot, first);
        if (off > 0) {
            char count[24];
            auto r = std::to_chars(count, count + sizeof count, off);
            fail(*t, "the window's first frame is not the page background: " + std::string(count, r.ptr) +
                         " pixels differ, the first " + first);
        } else {
            std::printf("tour: first frame is the page background\n");
        }
    }
    if (shot) g_object_unref(shot);
}

void on_realize(GtkWidget* widget, gpointer data) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock) g_signal_connect_after(clock, "after-paint", G_CALLBACK(on_first_paint), data);
}

// A snapshot of the page asked for: a shot, or with a box a comparison of that box (CSS
// px of the page's viewport) as the X server shows it and as WebKit renders it anew.
struct ShotJob {
    Tour* tour;
    std::string name;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::optional<std::array<double, 4>> box;
};

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// A channel that differs by more than this counts: the rims of a disc drawn by the
// compositor and by a snapshot differ by up to some 30, a stale text by far more.
constexpr int kPictureTolerance = 64;

// How many pixels of `a` differ beyond antialiasing from `b` laid on it at the best of the
// offsets up to `reach` px each way, counted where the two overlap.
long least_differing(GdkPixbuf* a, GdkPixbuf* b, int reach) {
    const int wa = gdk_pixbuf_get_width(a), ha = gdk_pixbuf_get_height(a);
    const int wb = gdk_pixbuf_get_width(b), hb = gdk_pixbuf_get_height(b);
    const int sa = gdk_pixbuf_get_rowstride(a), sb = gdk_pixbuf_get_rowstride(b);
    const int na = gdk_pixbuf_get_n_channels(a), nb = gdk_pixbuf_get_n_channels(b);
    const guchar* pa = gdk_pixbuf_read_pixels(a);
    const guchar* pb = gdk_pixbuf_read_pixels(b);
    long least = -1;
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            long differ = 0;
            for (int y = std::max(0, -dy); y < std::min(ha, hb - dy); ++y) {
                for (int x = std::max(0, -dx); x < std::min(wa, wb - dx); ++x) {
                    const guchar* ca = pa + y * sa + x * na;
                    const guchar* cb = pb + (y + dy) * sb + (x + dx) * nb;
                    for (int c = 0; c < 3; ++c) {
                        if (std::abs(ca[c] - cb[c]) > kPictureTolerance) {
                            ++differ;
                            break;
                        }
                    }
                }
            }
            if (least < 0 || differ < least) least = differ;
        }
    }
    return least;
}

// How many of the view's pixels a CSS px of the page takes. WebKitGTK zooms the page by the
// screen's font resolution over 96 dpi besides the zoom level it reports (which stays 1 on
// a desktop whose text is scaled), as window_size.h tells.
double view_zoom(Tour& t) {
    return webkit_web_view_get_zoom_level(t.window->view()) *
           page_zoom(gdk_screen_get_resolution(gtk_widget_get_screen(t.window->widget())));
}

// Where the view's pixel (0, 0) is on the screen.
std::optional<std::pair<int, int>> view_origin(Tour& t) {
    GtkWidget* top = t.window->widget();
    GdkWindow* gw = gtk_widget_get_window(top);
    if (!gw) return std::nullopt;
    int vx = 0, vy = 0, ox = 0, oy = 0;
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(t.window->view()), top, 0, 0, &vx, &vy)) return std::nullopt;
    gdk_window_get_origin(gw, &ox, &oy);
    return std::pair{ox + vx, oy + vy};
}

// A box of the page's viewport (CSS px) in the view's pixels, cut to its first `width` by
// `height` of them; nothing where none of it is left.
struct PixelBox {
    int x0, y0, x1, y1;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};
std::optional<PixelBox> pixel_box(Tour& t, const std::array<double, 4>& box, int width, int height) {
    const double zoom = view_zoom(t);
    PixelBox p{std::max(0, static_cast<int>(std::floor(box[0] * zoom))), std::max(0, static_cast<int>(std::floor(box[1] * zoom))),
               std::min(width, static_cast<int>(std::ceil((box[0] + box[2]) * zoom))),
               std::min(height, static_cast<int>(std::ceil((box[1] + box[3]) * zoom)))};
    if (p.x1 <= p.x0 || p.y1 <= p.y0) return std::nullopt;
    return p;
}

// The job's box on the screen against the rendering: sets the answer, or the problem.
void compare_pictures(const ShotJob& job, cairo_surface_t* rendered, std::string& answer, std::string& problem) {
    Tour& t = *job.tour;
    const auto px = pixel_box(t, *job.box, cairo_image_surface_get_width(rendered), cairo_image_surface_get_height(rendered));
    auto origin = view_origin(t);
    if (!px) {
        problem = "the box is not in the view";
        return;
    }
    if (!origin) {
        problem = "the view is not on the screen";
        return;
    }
    gdk_display_sync(gtk_widget_get_display(t.window->widget()));
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), origin->first + px->x0,
                                                   origin->second + px->y0, px->width(), px->height());
    GdkPixbuf* fresh = gdk_pixbuf_get_from_surface(rendered, px->x0, px->y0, px->width(), px->height());
    if (!screen || !fresh) {
        problem = "cannot read the pictures";
    } else if (auto err = save_pixbuf(screen, png_path(t, job.name))) {
        problem = *err;
    } else {
        const long differ = least_differing(screen, fresh, 0);
        const std::string rendering = png_path(t, job.name + "-rendered");
        if (differ > 0) {
            if (auto e = save_pixbuf(fresh, rendering)) problem = *e;
        } else {
            // What an earlier comparison of the same name left is no longer so.
            std::error_code ec;
            fs::remove(rendering, ec);
        }
        answer = nlohmann::json{{"differ", differ}, {"pixels", px->width() * px->height()}}.dump();
    }
    if (screen) g_object_unref(screen);
    if (fresh) g_object_unref(fresh);
}

// The box (CSS px of the page's viewport) on the screen, to <out>/<name>.png, against
// <out>/<like>.png, the screen as an earlier comparison took it, laid on it within a
// device pixel each way: sets the answer, or the problem. WebKitGTK moves an element on a
// compositing layer of its own as the picture it painted of it, to the device pixel,
// where a fresh rendering puts its glyphs at the fraction of a pixel the element now
// stands at; and the box's edges round to the device pixels differently as it moves.
void compare_with_picture(Tour& t, const std::array<double, 4>& box, const std::string& name, const std::string& like,
                          std::string& answer, std::string& problem) {
    GtkWidget* view = GTK_WIDGET(t.window->view());
    const auto px = pixel_box(t, box, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
    auto origin = view_origin(t);
    if (!px) {
        problem = "the box is not in the view";
        return;
    }
    if (!origin) {
        problem = "the view is not on the screen";
        return;
    }
    GError* error = nullptr;
    GdkPixbuf* before = gdk_pixbuf_new_from_file(png_path(t, like).c_str(), &error);
    if (!before) {
        problem = "cannot read " + png_path(t, like) + (error ? std::string(": ") + error->message : std::string());
        if (error) g_error_free(error);
        return;
    }
    gdk_display_sync(gtk_widget_get_display(t.window->widget()));
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), origin->first + px->x0,
                                                   origin->second + px->y0, px->width(), px->height());
    if (!screen) {
        problem = "cannot read the screen";
    } else if (auto err = save_pixbuf(screen, png_path(t, name))) {
        problem = *err;
    } else {
        answer = nlohmann::json{{"differ", least_differing(screen, before, 1)}, {"pixels", px->width() * px->height()}}.dump();
    }
    if (screen) g_object_unref(screen);
    g_object_unref(before);
}

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<ShotJob*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string answer = "ok", problem;
    if (!surface) {
        problem = error ? error->message : "no snapshot";
        if (error) g_error_free(error);
    } else if (!job->box) {
        if (cairo_surface_write_to_png(surface, png_path(*job->tour, job->name).c_str()) != CAIRO_STATUS_SUCCESS) {
            problem = "cannot write " + png_path(*job->tour, job->name);
        } else {
            std::printf("tour: shot %s\n", job->name.c_str());
        }
    } else if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
        problem = "the snapshot is not an image";
    } else {
        compare_pictures(*job, surface, answer, problem);
    }
    if (surface) cairo_surface_destroy(surface);
    if (problem.empty()) {
        reply_text(job->reply, job->context, answer);
    } else {
        webkit_script_message_reply_return_error_message(job->reply, problem.c_str());
    }
    std::fflush(stdout);
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->context);
    delete job;
}

// Nothing may unwind into WebKit: a fault here ends the tour at once.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    try {
        snapshot_taken(source, result, data);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_tour: %s\n", e.what());
        std::abort();
    }
}

// The dialog that is open besides the main window, once it is on screen.
GtkWindow* open_dialog(GtkWidget* main_window) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        if (GTK_WIDGET(w) != main_window && GTK_IS_DIALOG(w) && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
    }
    g_list_free(all);
    return found;
}

struct ButtonSearch {
    std::string_view label;
    GtkWidget* found = nullptr;
};

void find_button(GtkWidget* w, gpointer data) {
    auto* search = static_cast<ButtonSearch*>(data);
    if (GTK_IS_BUTTON(w)) {
        const char* text = gtk_button_get_label(GTK_BUTTON(w));
        std::string plain;
        for (const char* c = text ? text : ""; *c; ++c)
            if (*c != '_') plain += *c;
        if (plain == search->label) search->found = w;
    }
    if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), find_button, data);
}

// The dialog's button whose label reads so (the mnemonic's underscore dropped).
GtkWidget* button_labelled(GtkWindow* dialog, std::string_view label) {
    ButtonSearch search{label};
    gtk_container_forall(GTK_CONTAINER(dialog), find_button, &search);
    return search.found;
}

// A key pressed and released in the window, through the X server.
bool tap_key(GdkWindow* window, guint keyval, GdkModifierType modifiers) {
    return gdk_test_simulate_key(window, -1, -1, keyval, modifiers, GDK_KEY_PRESS) &&
           gdk_test_simulate_key(window, -1, -1, keyval, modifiers, GDK_KEY_RELEASE);
}

void answer_dialog(Tour& t, GtkWindow* dialog) {
    const std::string name = *t.dialog_name, answer = *t.dialog_answer;
    t.dialog_name.reset();
    t.dialog_answer.reset();
    t.seen_title = gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "";
    gchar* text = nullptr;
    if (GTK_IS_MESSAGE_DIALOG(dialog)) g_object_get(dialog, "text", &text, nullptr);
    t.seen_text = text ? text : "";
    g_free(text);
    t.seen_modal = gtk_window_get_modal(dialog);
    t.seen_transient = gtk_window_get_transient_for(dialog) == GTK_WINDOW(t.window->widget());

    GdkPixbuf* shot = grab_window(t.window->widget());
    if (auto err = save_pixbuf(shot, png_path(t, name))) fail(t, "dialog " + name + ": " + *err);
    else std::printf("tour: shot %s\n", name.c_str());
    if (shot) g_object_unref(shot);

    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(dialog));
    if (answer.starts_with("key:")) {
        guint keyval = gdk_keyval_from_name(answer.substr(4).c_str());
        if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return fail(t, "dialog " + name + ": no key " + answer);
        if (!tap_key(gw, keyval, GdkModifierType(0))) fail(t, "dialog " + name + ": the key could not be sent");
    } else if (answer.starts_with("click:")) {
        GtkWidget* button = button_labelled(dialog, answer.substr(6));
        if (!button) return fail(t, "dialog " + name + ": no button " + answer.substr(6));
        GdkWindow* bw = gtk_button_get_event_window(GTK_BUTTON(button));
        GtkAllocation a;
        gtk_widget_get_allocation(button, &a);
        // The button's input window covers its allocation; press in its middle.
        int x = a.width / 2, y = a.height / 2;
        if (!gdk_test_simulate_button(bw, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS) ||
            !gdk_test_simulate_button(bw, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE)) {
            fail(t, "dialog " + name + ": the click could not be sent");
        }
    } else {
        fail(t, "dialog " + name + ": unknown answer " + answer);
    }
    std::fflush(stdout);
}

// The keys of a "keys" message pressed in the window; why not, where they cannot be.
std::optional<std::string> press_keys(GtkWidget* window, const nlohmann::json& msg) {
    if (!msg.contains("keys") || !msg["keys"].is_array()) return "tour: keys needs a list of keys";
    GdkWindow* gw = gtk_widget_get_window(window);
    for (const auto& k : msg["keys"]) {
        if (!k.is_string()) return "tour: a key is not a text";
        std::string key = k;
        const std::string whole = key;
        auto modifiers = GdkModifierType(0);
        for (auto [prefix, mask] : {std::pair{std::string_view("Control+"), GDK_CONTROL_MASK},
                                    std::pair{std::string_view("Shift+"), GDK_SHIFT_MASK}}) {
            if (key.size() > prefix.size() && key.starts_with(prefix)) {
                modifiers = GdkModifierType(modifiers | mask);
                key.erase(0, prefix.size());
            }
        }
        guint keyval = 0;
        const gunichar c = g_utf8_get_char_validated(key.c_str(), static_cast<gssize>(key.size()));
        if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_utf8_strlen(key.c_str(), -1) == 1)
            keyval = gdk_unicode_to_keyval(c);
        else
            keyval = gdk_keyval_from_name(key.c_str());
        if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return "tour: no key " + whole;
        if (!tap_key(gw, keyval, modifiers)) return "tour: the key " + whole + " could not be sent";
    }
    return std::nullopt;
}

gboolean poll_dialog(gpointer data) {
    auto* t = static_cast<Tour*>(data);
    if (!t->dialog_name) {
        t->dialog_poll = 0;
        return G_SOURCE_REMOVE;
    }
    GtkWindow* dialog = open_dialog(t->window->widget());
    if (!dialog) {
        // The page waits for the answer, so a question shown some other way (inside the
        // view, by the web engine) stops the tour here.
        if (++t->dialog_polls * kDialogPollMs < kDialogWaitMs) return G_SOURCE_CONTINUE;
        fail(*t, "no dialog of the window opened for " + *t->dialog_name);
        t->dialog_poll = 0;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    // Once it is mapped, let it paint its first frame before the picture is taken.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(dialog));
    if (!clock) return G_SOURCE_CONTINUE;
    t->dialog_poll = 0;
    g_signal_connect_after(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer d) {
                               auto* tour = static_cast<Tour*>(d);
                               g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
                               GtkWindow* dlg = open_dialog(tour->window->widget());
                               if (dlg && tour->dialog_name) answer_dialog(*tour, dlg);
                           }),
                           t);
    gtk_widget_queue_draw(GTK_WIDGET(dialog));
    return G_SOURCE_REMOVE;
}

// The pointer put on a point of the page, given in its CSS px: the X server sends the
// view the motion as it would for a mouse.
std::optional<std::string> warp_pointer(Tour& t, double x, double y) {
    auto origin = view_origin(t);
    if (!origin) return std::string("the view is not on the screen");
    const double zoom = view_zoom(t);
    GdkDisplay* display = gtk_widget_get_display(t.window->widget());
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::string("the display has no pointer");
    const int px = origin->first + static_cast<int>(std::lround(x * zoom));
    const int py = origin->second + static_cast<int>(std::lround(y * zoom));
    gdk_device_warp(pointer, gtk_widget_get_screen(t.window->widget()), px, py);
    gdk_display_flush(display);
    return std::nullopt;
}

// Nothing may unwind into GLib or WebKit: a fault in a callback of the close ends the
// tour at once.
template <class F>
auto or_abort(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_tour: %s\n", e.what());
        std::abort();
    }
}

std::string seen_record(const Tour& t) {
    nlohmann::json seen = {{"title", t.seen_title}, {"text", t.seen_text}, {"modal", t.seen_modal},
                           {"transient", t.seen_transient}, {"pending", t.dialog_name.has_value()}};
    return seen.dump();
}

// The window closed as a window manager closes it: the WM_PROTOCOLS message
// WM_DELETE_WINDOW sent to its X window. Once this returns the X server has queued it
// for GTK, which reads it when the main loop next runs.
std::optional<std::string> send_close(Tour& t) {
    GdkWindow* gw = gtk_widget_get_window(t.window->widget());
    if (!gw) return std::string("the window is not on the screen");
    Display* display = GDK_WINDOW_XDISPLAY(gw);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gw);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, event.xclient.window, False, NoEventMask, &event)) return std::string("XSendEvent failed");
    XSync(display, False);
    std::printf("tour: close sent\n");
    std::fflush(stdout);
    return std::nullopt;
}

void answer_close(Tour& t, const std::optional<std::string>& problem) {
    if (!t.close_reply) return;
    if (problem) webkit_script_message_reply_return_error_message(t.close_reply, problem->c_str());
    else reply_text(t.close_reply, t.close_context, seen_record(t));
    webkit_script_message_reply_unref(t.close_reply);
    g_object_unref(t.close_context);
    t.close_reply = nullptr;
    t.close_context = nullptr;
}

// A close to stay answers once its dialog was answered and has gone.
gboolean poll_close_answered(gpointer data) {
    return or_abort([&]() -> gboolean {
        auto* t = static_cast<Tour*>(data);
        if (!t->close_reply) return G_SOURCE_REMOVE;
        if (!t->dialog_name && !open_dialog(t->window->widget())) {
            answer_close(*t, std::nullopt);
            return G_SOURCE_REMOVE;
        }
        if (++t->close_polls * kDialogPollMs < kDialogWaitMs) return G_SOURCE_CONTINUE;
        answer_close(*t, std::string("tour: the close's dialog was not answered and gone in time"));
        return G_SOURCE_REMOVE;
    });
}

void send_close_now(Tour& t) {
    if (auto err = send_close(t)) {
        fail(t, "close: " + *err);
        answer_close(t, err);
        gtk_main_quit();
        return;
    }
    if (t.close_reply) {
        t.close_polls = 0;
        g_timeout_add(kDialogPollMs, poll_close_answered, &t);
    }
}

// Before the page's call of the awaited command runs: the close is queued, so GTK
// reads it when the command has returned.
gboolean close_before_command(GSignalInvocationHint*, guint count, const GValue* params, gpointer data) {
    return or_abort([&]() -> gboolean {
        auto* t = static_cast<Tour*>(data);
        if (count < 2 || !G_VALUE_HOLDS_OBJECT(&params[1])) return TRUE;
        auto* value = JSC_VALUE(g_value_get_object(&params[1]));
        char* raw = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        nlohmann::json request = nlohmann::json::parse(raw ? raw : "", nullptr, false);
        g_free(raw);
        if (!request.is_object() || !request.contains("cmd") || request["cmd"] != t->close_during) return TRUE;
        const std::string during = std::exchange(t->close_during, {}), aside = std::exchange(t->close_aside, {});
        if (!aside.empty()) {
            const fs::path file = fs::path(g_get_home_dir()) / aside;
            std::error_code ec;
            fs::rename(file, fs::path(file.string() + ".aside"), ec);
            if (ec) fail(*t, "close: cannot set " + file.string() + " aside: " + ec.message());
            else std::printf("tour: %s set aside\n", aside.c_str());
        }
        std::printf("tour: %s arrived\n", during.c_str());
        send_close_now(*t);
        return FALSE;
    });
}

gboolean close_message(Tour& t, const nlohmann::json& msg, WebKitScriptMessageReply* reply, JSCContext* context) {
    auto text = [&](const char* key) { return msg.contains(key) && msg[key].is_string() ? std::string(msg[key]) : std::string(); };
    const std::string expect = msg.contains("expect") ? text("expect") : "stay";
    const std::string during = text("during"), aside = text("aside");
    const bool crash = msg.contains("crash") && msg["crash"] == true;
    const fs::path aside_path(aside);
    const bool aside_ok = aside.empty() || (aside_path.is_relative() && std::none_of(aside_path.begin(), aside_path.end(),
                                                                                      [](const fs::path& p) { return p == ".."; }));
    std::string problem;
    if (expect != "stay" && expect != "exit") problem = "tour: close expects \"stay\" or \"exit\"";
    else if (!during.empty() && during != "cmd_apply_edits") problem = "tour: close can wait for cmd_apply_edits only";
    else if (!aside_ok || (!aside.empty() && during.empty())) problem = "tour: close sets aside a file under HOME, during a command";
    else if (t.close_reply || !t.close_during.empty()) problem = "tour: a close is under way";
    if (!problem.empty()) {
        webkit_script_message_reply_return_error_message(reply, problem.c_str());
        return TRUE;
    }
    if (expect == "exit") {
        t.close_ends_tour = true;
        g_timeout_add_seconds(kCloseWaitSeconds, +[](gpointer d) -> gboolean {
            return or_abort([&] {
                fail(*static_cast<Tour*>(d), "the window did not close in time");
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            });
        }, &t);
    }
    // A close to stay that a dialog answers tells the page what the dialog was once it is gone.
    if (expect == "stay" && t.dialog_name) {
        t.close_reply = webkit_script_message_reply_ref(reply);
        t.close_context = JSC_CONTEXT(g_object_ref(context));
    } else {
        reply_text(reply, context, "ok");
    }
    if (!during.empty()) {
        t.close_during = during;
        t.close_aside = aside;
        g_signal_add_emission_hook(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
                                   g_quark_from_static_string("velmora"), close_before_command, &t, nullptr);
    } else if (crash) {
        g_signal_connect(t.window->view(), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer d) {
                             or_abort([&] {
                                 g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
                                 std::printf("tour: the web process ended\n");
                                 send_close_now(*static_cast<Tour*>(d));
                             });
                         }),
                         &t);
        webkit_web_view_terminate_web_process(t.window->view());
    } else {
        send_close_now(t);
    }
    return TRUE;
}

gboolean handle_tour_message(JSCValue* value, WebKitScriptMessageReply* reply, Tour* t) {
    JSCContext* context = jsc_value_get_context(value);
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    nlohmann::json msg = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "tour: expected {\"op\":…}");
        return TRUE;
    }
    const std::string op = msg["op"];
    auto text_of = [&](const char* key) { return msg.contains(key) && msg[key].is_string() ? std::string(msg[key]) : std::string(); };
    const std::string name = text_of("name");
    if ((op == "shot" || op == "screen" || op == "dialog" || op == "compare") && !valid_name(name)) {
        webkit_script_message_reply_return_error_message(reply, ("tour: bad picture name '" + name + "'").c_str());
        return TRUE;
    }
    if (op == "shot") {
        auto* job = new ShotJob{t, name, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), {}};
        webkit_web_view_get_snapshot(t->window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, on_snapshot, job);
        return TRUE;
    }
    if (op == "screen") {
        GdkPixbuf* shot = grab_window(t->window->widget());
        auto err = save_pixbuf(shot, png_path(*t, name));
        if (shot) g_object_unref(shot);
        if (err) webkit_script_message_reply_return_error_message(reply, err->c_str());
        else reply_text(reply, context, "ok");
        return TRUE;
    }
    if (op == "dialog") {
        t->dialog_name = name;
        t->dialog_answer = text_of("answer");
        t->dialog_polls = 0;
        if (t->dialog_poll == 0) t->dialog_poll = g_timeout_add(kDialogPollMs, poll_dialog, t);
        reply_text(reply, context, "armed");
        return TRUE;
    }
    if (op == "textScale") {
        if (!msg.contains("dpi") || !msg["dpi"].is_number_integer() || msg["dpi"] < 24 || msg["dpi"] > 960) {
            webkit_script_message_reply_return_error_message(reply, "tour: textScale needs a dpi from 24 to 960");
            return TRUE;
        }
        const int dpi = msg["dpi"];
        g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", dpi * 1024, nullptr);
        GtkWidget* w = t->window->widget();
        GdkDisplay* display = gtk_widget_get_display(w);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w));
        GdkRectangle area{0, 0, 0, 0};
        if (monitor) gdk_monitor_get_workarea(monitor, &area);
        nlohmann::json answer = {{"resolution", gdk_screen_get_resolution(gtk_widget_get_screen(w))},
                                 {"workArea", {area.width, area.height}}};
        reply_text(reply, context, answer.dump());
        return TRUE;
    }
    if (op == "keys") {
        if (auto err = press_keys(t->window->widget(), msg)) {
            webkit_script_message_reply_return_error_message(reply, err->c_str());
            return TRUE;
        }
        reply_text(reply, context, "ok");
        return TRUE;
    }
    if (op == "compare") {
        const auto& box = msg.contains("box") ? msg["box"] : nlohmann::json();
        bool ok = box.is_array() && box.size() == 4;
        for (std::size_t i = 0; ok && i < 4; ++i) ok = box[i].is_number() && (i < 2 || box[i].get<double>() > 0);
        if (!ok) {
            webkit_script_message_reply_return_error_message(reply, "tour: compare needs a box [x, y, width, height]");
            return TRUE;
        }
        std::array<double, 4> page_box{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(),
                                       box[3].get<double>()};
        if (msg.contains("like")) {
            const std::string like = text_of("like");
            std::string answer, problem = valid_name(like) ? "" : "tour: bad picture name '" + like + "'";
            if (problem.empty()) compare_with_picture(*t, page_box, name, like, answer, problem);
            if (problem.empty()) reply_text(reply, context, answer);
            else webkit_script_message_reply_return_error_message(reply, problem.c_str());
            return TRUE;
        }
        auto* job = new ShotJob{t, name, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), page_box};
        webkit_web_view_get_snapshot(t->window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, on_snapshot, job);
        return TRUE;
    }
    if (op == "pointer") {
        if (!msg.contains("x") || !msg["x"].is_number() || !msg.contains("y") || !msg["y"].is_number()) {
            webkit_script_message_reply_return_error_message(reply, "tour: pointer needs numbers x and y");
            return TRUE;
        }
        if (auto err = warp_pointer(*t, msg["x"].get<double>(), msg["y"].get<double>())) {
            webkit_script_message_reply_return_error_message(reply, err->c_str());
        } else {
            reply_text(reply, context, "ok");
        }
        return TRUE;
    }
    if (op == "dialogSeen") {
        reply_text(reply, context, seen_record(*t));
        return TRUE;
    }
    if (op == "close") return close_message(*t, msg, reply, context);
    if (op == "log") {
        std::printf("tour: %s\n", text_of("text").c_str());
    } else if (op == "fail") {
        fail(*t, text_of("text"));
    } else if (op == "done") {
        t->finished = true;
        gtk_main_quit();
    } else {
        webkit_script_message_reply_return_error_message(reply, ("tour: unknown op " + op).c_str());
        return TRUE;
    }
    std::fflush(stdout);
    reply_text(reply, context, "ok");
    return TRUE;
}

// Nothing may unwind into WebKit: a fault here ends the tour at once.
gboolean on_tour_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    try {
        return handle_tour_message(value, reply, static_cast<Tour*>(data));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_tour: %s\n", e.what());
        std::abort();
    }
}

bool parse_size(std::string_view s, int& w, int& h) {
    auto x = s.find('x');
    if (x == std::string_view::npos) return false;
    auto a = std::from_chars(s.data(), s.data() + x, w);
    auto b = std::from_chars(s.data() + x + 1, s.data() + s.size(), h);
    return a.ec == std::errc() && a.ptr == s.data() + x && b.ec == std::errc() && b.ptr == s.data() + s.size() &&
           w > 0 && h > 0;
}

std::optional<std::string> read_file(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

void install(Tour& t, MainWindow& window) {
    t.window = &window;
    // The size asked for is in the window's logical pixels, grown with the page's zoom as
    // the window's own default is.
    window.set_default_size(t.width, t.height);
    g_signal_connect(window.widget(), "realize", G_CALLBACK(on_realize), &t);
    g_signal_connect(window.widget(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Tour*>(d)->window_closed = true; }), &t);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
    g_signal_connect(content, "script-message-with-reply-received::velmoraTour", G_CALLBACK(on_tour_message), &t);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmoraTour", nullptr);
    // The size the tour was asked for goes to the driver, which checks the layout by it.
    std::string prelude = "window.__velmoraTourSize = {width: ";
    prelude += std::to_string(t.width) + ", height: " + std::to_string(t.height) + "};\n";
    // A plain name (valid_name), so it stands in the script as it is.
    if (!t.step_set.empty()) prelude += "window.__velmoraTourSteps = '" + t.step_set + "';\n";
    WebKitUserScript* script =
        webkit_user_script_new((prelude + t.script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    g_timeout_add_seconds(kWatchdogSeconds, +[](gpointer d) -> gboolean {
        fail(*static_cast<Tour*>(d), "the tour did not end in time");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &t);
}

}  // namespace

int main(int argc, char** argv) {
    Tour t;
    std::optional<fs::path> script_path;
    RunOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view key = argv[i], val = argv[i + 1];
        if (key == "--size" && parse_size(val, t.width, t.height)) continue;
        if (key == "--keep-answers-from") {
            if (auto n = parse_keep_threshold(val)) {
                options.keep_answers_from = *n;
                continue;
            }
        }
        if (key == "--out") {
            t.out = val;
            continue;
        }
        if (key == "--script") {
            script_path = fs::path(val);
            continue;
        }
        if (key == "--steps" && valid_name(val)) {
            t.step_set = val;
            continue;
        }
        t.width = 0;
        break;
    }
    if (argc % 2 != 1 || t.width == 0 || t.out.empty() || !script_path) {
        std::fputs("usage: velmora_tour --size WxH --out <folder> --script <steps.js> [--keep-answers-from BYTES|never]"
                   " [--steps <set>]\n",
                   stderr);
        return 2;
    }
    std::error_code ec;
    fs::create_directories(t.out, ec);
    if (ec) {
        std::fprintf(stderr, "velmora_tour: cannot create %s: %s\n", t.out.c_str(), ec.message().c_str());
        return 2;
    }
    auto script = read_file(*script_path);
    if (!script) {
        std::fprintf(stderr, "velmora_tour: cannot read %s\n", script_path->c_str());
        return 2;
    }
    t.script = std::move(*script);

    // The dialogs are answered with key presses and clicks sent through the X server,
    // which GTK reads only as core events, not as the XInput 2 events it uses otherwise.
    setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
    int status = run([&t](MainWindow& window) { install(t, window); }, options);
    if (status != 0) return status;
    if (!t.finished && !t.close_ends_tour) fail(t, "the window closed before the tour ended");
    if (t.dialog_name) fail(t, "the window closed before a dialog of it opened for " + *t.dialog_name);
    if (t.window_closed) std::printf("tour: the window closed\n");
    if (!t.first_frame_checked) fail(t, "the window's first frame was never painted");
    std::printf("tour: %s (%dx%d), %d failure%s\n", t.failures ? "FAILED" : "passed", t.width, t.height, t.failures,
                t.failures == 1 ? "" : "s");
    return t.failures ? 1 : 0;
}
