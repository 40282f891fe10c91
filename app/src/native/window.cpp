#include "window.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include "body_stream.h"
#include "fast_gzip.h"
#include "result_store.h"
#include "window_size.h"

namespace velmora::native {

namespace {

// Nothing may unwind into GTK or WebKit: a fault in a callback ends the process.
template <class F>
void guarded(const char* where, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        spdlog::critical("{}: {}", where, e.what());
        std::abort();
    } catch (...) {
        spdlog::critical("{}: unknown exception", where);
        std::abort();
    }
}

// The development server's origin ("http://localhost:5173"), in a development build.
std::optional<std::string_view> dev_origin(const AppConfig& config) {
    if (!config.dev_url) return std::nullopt;
    std::string_view dev = *config.dev_url;
    return dev.substr(0, dev.find('/', dev.find("//") + 2));
}

std::string page_uri(const AppConfig& config) {
    if (config.dev_url) return std::string(*config.dev_url);
    return std::string(kPageOrigin) + "/" + std::string(config.main_window.page);
}

// What the scheme's requests are answered from. `view` is the window's, set once it exists.
struct SchemeTarget {
    const AppContext* context;
    const Bridge* bridge;
    WebKitWebView* view = nullptr;
};

// Answers a request with `body`, which the response streams from without a copy and
// frees once WebKit has read it. `headers`, when given, are the response's (taken).
void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
                    std::string body, SoupMessageHeaders* headers = nullptr) {
    gsize size = body.size();
    auto* owned = new std::string(std::move(body));
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = body_stream_new(gbytes);
    g_bytes_unref(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Headers of a kept answer's response (refusals included): never cached. In a
// development build the page comes from the development server, another origin: it
// may read its answers from our scheme, and no other origin may.
SoupMessageHeaders* kept_answer_headers(const AppConfig& config, std::size_t length) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_set_content_length(headers, static_cast<goffset>(length));
    if (auto dev = dev_origin(config)) {
        const std::string origin(*dev);
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin.c_str());
        soup_message_headers_replace(headers, "Access-Control-Expose-Headers",
                                     "Content-Length, X-Velmora-Encoding, X-Velmora-Length");
    }
    return headers;
}

std::string decimal(std::size_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// A kept command answer, read once by the page that was given its address.
void serve_kept_answer(WebKitURISchemeRequest* request, const SchemeTarget& target, std::string_view id) {
    const AppConfig& config = *target.context->config;
    auto finish = [&](int status, const char* reason, std::string_view type, std::string body) {
        SoupMessageHeaders* headers = kept_answer_headers(config, body.size());
        finish_request(request, status, reason, type, std::move(body), headers);
    };
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    const char* shown = from ? webkit_web_view_get_uri(from) : nullptr;
    if (from != target.view || !shown || !is_own_origin(shown, config)) {
        spdlog::warn("kept answer refused: the view shows {}", shown ? shown : "nothing");
        return finish(403, "Forbidden", "text/plain", "refused: kept answers are read only by Velmora's own page");
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) != "GET")
        return finish(405, "Method Not Allowed", "text/plain", "a kept answer is read with GET");
    ResultStore* results = target.bridge->results();
    const auto asked = std::chrono::steady_clock::now();
    std::optional<EncodedAnswer> answer;
    try {
        answer = results ? results->take_encoded(id) : std::nullopt;
    } catch (const std::exception& e) {
        spdlog::error("kept answer could not be sent: {}", e.what());
        return finish(500, "Internal Server Error", "text/plain", std::string("the answer could not be sent: ") + e.what());
    }
    if (!answer) return finish(410, "Gone", "text/plain", "this answer was read already or is no longer kept");
    spdlog::debug("kept answer read: {} bytes, gzipped to {}, after a wait of {} ms", answer->length, answer->bytes.size(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    SoupMessageHeaders* headers = kept_answer_headers(config, answer->bytes.size());
    soup_message_headers_replace(headers, "X-Velmora-Encoding", "gzip");
    soup_message_headers_replace(headers, "X-Velmora-Length", decimal(answer->length).c_str());
    const std::string type(kept_answer_type(answer->form));
    finish_request(request, 200, "OK", type, std::move(answer->bytes), headers);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    guarded("serving the page", [&] {
        const auto* target = static_cast<const SchemeTarget*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        GError* error = nullptr;
        GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, &error);
        if (!parsed) {
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
        std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
        g_uri_unref(parsed);
        if (host == "localhost") {
            if (auto id = kept_answer_id(path)) return serve_kept_answer(request, *target, *id);
        }
        const EmbeddedFile* file = host == "localhost" ? resolve_asset(target->context->assets, path) : nullptr;
        std::optional<std::string> bytes = file ? decompress(*file) : std::nullopt;
        if (!bytes) {
            GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri);
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        spdlog::debug("serving {} for {}", file->path, path);
        finish_request(request, 200, "OK", content_type(file->path), std::move(*bytes));
    });
}

struct BridgeTarget {
    const AppContext* context;
    const Bridge* bridge;
    WebKitWebView* view;
    MainWindow* window;
};

// A page call's reply handle, kept until the bridge answers (at once, or later for the
// updater's commands). Used and released on the main thread only.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const std::string& envelope) {
        JSCValue* answer = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, answer);
        g_object_unref(answer);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    guarded("answering a bridge call", [&] {
        const auto* target = static_cast<const BridgeTarget*>(data);
        const char* shown = webkit_web_view_get_uri(target->view);
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        if (!shown || !is_own_origin(shown, *target->context->config)) {
            spdlog::warn("bridge call refused: the view shows {}", shown ? shown : "nothing");
            pending->send(error_envelope("refused: the command bridge answers only Velmora's own page"));
        } else if (!jsc_value_is_string(value)) {
            pending->send(error_envelope("malformed IPC request: expected the request as text"));
        } else {
            char* text = jsc_value_to_string(value);
            std::string request(text ? text : "");
            g_free(text);
            auto cmd = raw_member(request, "cmd");
            std::string name(cmd ? *cmd : std::string_view("?"));
            const auto asked = std::chrono::steady_clock::now();
            MainWindow* window = target->window;
            target->bridge->handle(request, [pending, name, asked, window](std::string envelope) {
                const auto answered = std::chrono::steady_clock::now();
                const bool ok = envelope.starts_with("{\"ok\":true");
                pending->send(envelope);
                // A close that waits for the save hears of its end here too, should the
                // page not tell it. (`name` is the request's raw JSON text.)
                if (name == R"("cmd_apply_edits")") window->save_answered(ok);
                using ms = std::chrono::milliseconds;
                spdlog::debug("bridge call {} answered {} after {} ms, {} bytes replied in {} ms", name,
                              ok ? "ok" : "with an error",
                              std::chrono::duration_cast<ms>(answered - asked).count(), envelope.size(),
                              std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - answered).count());
            });
        }
    });
    return TRUE;
}

// The page's report of its pending edits, kept for a close; taken from its own origin only.
void on_edits_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    guarded("reading the page's pending edits", [&] {
        auto* window = static_cast<MainWindow*>(data);
        const char* shown = webkit_web_view_get_uri(window->view());
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!shown || !is_own_origin(shown, *window->context().config)) {
            spdlog::warn("pending edits' report refused: the view shows {}", shown ? shown : "nothing");
        } else if (!jsc_value_is_string(value)) {
            spdlog::warn("pending edits' report ignored: not a text");
        } else {
            char* text = jsc_value_to_string(value);
            window->edits_reported(text ? text : "");
            g_free(text);
        }
    });
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    gboolean keep = TRUE;
    guarded("closing the window", [&] { keep = static_cast<MainWindow*>(data)->close_requested() ? FALSE : TRUE; });
    return keep;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    guarded("loading the page", [&] {
        if (event == WEBKIT_LOAD_STARTED) static_cast<MainWindow*>(data)->page_gone();
    });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    guarded("losing the page", [&] {
        spdlog::error("the page's web process ended ({})", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                               ? "out of memory"
                                                               : "ended by the program");
        static_cast<MainWindow*>(data)->page_gone();
    });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    gboolean handled = FALSE;
    guarded("deciding a navigation", [&] {
        const auto* context = static_cast<const AppContext*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            spdlog::warn("refused to open a new window");
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
        } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!uri || !is_own_origin(uri, *context->config)) {
                spdlog::warn("refused to navigate to {}", uri ? uri : "nothing");
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
            }
        }
    });
    return handled;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A yes/no question in a dialog of our own window, titled as the window is; Return
// answers `on_return`, Escape and closing the dialog answer no.
GtkWidget* question_dialog(const MainWindow& window, const char* text, GtkResponseType on_return) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window.widget()),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), window.title().c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), on_return);
    return dialog;
}

// The page's yes/no questions (confirm()) are asked in a dialog of our own window, not
// in the engine's, which would be titled after the page's address. The page waits for
// the answer; the window keeps running meanwhile.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* question, gpointer data) {
    gboolean handled = FALSE;
    guarded("asking the page's question", [&] {
        if (webkit_script_dialog_get_dialog_type(question) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return;
        const auto* window = static_cast<const MainWindow*>(data);
        // Return answers yes, as the question's own button does.
        GtkWidget* dialog = question_dialog(*window, webkit_script_dialog_get_message(question), GTK_RESPONSE_YES);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer q) {
                             auto* asked = static_cast<WebKitScriptDialog*>(q);
                             webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_YES);
                             webkit_script_dialog_close(asked);
                             webkit_script_dialog_unref(asked);
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         webkit_script_dialog_ref(question));
        gtk_widget_show(dialog);
        handled = TRUE;
    });
    return handled;
}

// The page's background (--bg of web/src/app.css): the window and the view show it from
// their first frame, so the window never flashes white while the page loads.
constexpr GdkRGBA kPageBackground = {0x1a / 255.0, 0x1a / 255.0, 0x1c / 255.0, 1.0};
constexpr const char* kWindowCss = "window { background-color: #1a1a1c; }";

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// The default window icon: 32×32 opaque RGBA, a dark tile with a light diagonal band.
GdkPixbuf* default_icon() {
    constexpr int n = 32;
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
    guchar* px = gdk_pixbuf_get_pixels(icon);
    int stride = gdk_pixbuf_get_rowstride(icon);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            guchar* p = px + y * stride + x * 4;
            bool band = std::abs(x - y) < 5;
            p[0] = band ? 0xe8 : 0x1e;
            p[1] = band ? 0x8f : 0x2a;
            p[2] = band ? 0x3c : 0x38;
            p[3] = 0xff;
        }
    }
    return icon;
}

}  // namespace

std::string encode_kept_answer(const DispatchResult& answer) {
    // Sent gzipped (the page inflates it, knowing the length it inflates to): WebKit
    // passes a scheme's body on in small pieces (body_stream.h) at a cost per piece, so
    // the smaller body reaches the page far sooner than the answer's own bytes would.
    const auto start = std::chrono::steady_clock::now();
    std::string gz = fast_gzip(answer.pieces(), kGzipBlockBytes,
                               answer.form == AnswerForm::Compact ? GzipLevel::Smaller : GzipLevel::Fastest);
    spdlog::debug("kept answer gzipped: {} bytes to {} in {} ms", answer.size(), gz.size(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return gz;
}

bool is_own_origin(std::string_view uri, const AppConfig& config) {
    auto under = [&](std::string_view origin) {
        return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
    };
    if (auto dev = dev_origin(config); dev && under(*dev)) return true;
    return under(kPageOrigin);
}

MainWindow::MainWindow(const AppContext& context, const Bridge& bridge) : context_(context), bridge_(bridge) {
    const AppConfig& config = *context.config;
    const std::string id(config.identifier);
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    // A persistent store, so the page's local storage (its settings) survives a restart.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                      "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    const std::string scheme(kSchemeName);
    auto* scheme_target = new SchemeTarget{&context_, &bridge_};
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, scheme_target,
                                           [](gpointer p) { delete static_cast<SchemeTarget*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    // The page's console goes to standard output: the one place its errors show.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, config.dev_url.has_value());

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(web_context);
    scheme_target->view = view_;

    // The bridge exists on this view only, and only with a reply.
    auto* target = new BridgeTarget{&context_, &bridge_, view_, this};
    g_signal_connect_data(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message),
                          target, [](gpointer p, GClosure*) { delete static_cast<BridgeTarget*>(p); },
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmora", nullptr);
    // The page's pending edits, which it reports as they change and a close asks about:
    // told, never answered, so the page never waits on the window for it.
    g_signal_connect(content, "script-message-received::velmoraEdits", G_CALLBACK(on_edits_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "velmoraEdits");
    g_object_unref(content);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<AppContext*>(&context_));
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    webkit_web_view_set_background_color(view_, &kPageBackground);

    const WindowConfig& wc = config.main_window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(wc.title), label(wc.label);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), label.c_str());
    gtk_widget_set_name(window_, label.c_str());
    // Our dialogs match the dark page.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    default_width_ = wc.width;
    default_height_ = wc.height;
    apply_sizes();
    // A change of the desktop's text scaling changes the page's zoom at once (WebKit follows
    // it): the smallest size follows too.
    resolution_handler_ = g_signal_connect(gtk_widget_get_screen(window_), "notify::resolution",
                                           G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                               static_cast<MainWindow*>(self)->apply_sizes();
                                           }),
                                           this);
    GdkPixbuf* icon = default_icon();
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_object_ref(window_);
}

MainWindow::~MainWindow() {
    stop_closing();
    if (resolution_handler_ != 0) g_signal_handler_disconnect(gtk_widget_get_screen(window_), resolution_handler_);
    // Destroying a window the user already closed does nothing more.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

void MainWindow::set_default_size(double width, double height) {
    default_width_ = width;
    default_height_ = height;
    apply_sizes();
}

void MainWindow::apply_sizes() {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkDisplay* display = gdk_screen_get_display(screen);
    GdkWindow* shown = gtk_widget_get_window(window_);
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    std::optional<Area> work_area;
    if (monitor) {
        GdkRectangle r;
        gdk_monitor_get_workarea(monitor, &r);
        work_area = Area{r.width, r.height};
    }
    WindowConfig wc = context_.config->main_window;
    wc.width = default_width_;
    wc.height = default_height_;
    const double zoom = page_zoom(gdk_screen_get_resolution(screen));
    const WindowSizes sizes = scaled_window_sizes(wc, zoom, work_area);
    spdlog::debug("window sizes for a page zoom of {}: {}x{}, at least {}x{}", zoom, sizes.width, sizes.height,
                  sizes.min_width, sizes.min_height);
    if (!shown) gtk_window_set_default_size(GTK_WINDOW(window_), sizes.width, sizes.height);
    // The minimum is the view's, so it holds for the inner size whatever the decorations.
    gtk_widget_set_size_request(GTK_WIDGET(view_), sizes.min_width, sizes.min_height);
}

void MainWindow::show() {
    gtk_widget_show_all(window_);
    const std::string uri = page_uri(*context_.config);
    webkit_web_view_load_uri(view_, uri.c_str());
}

void MainWindow::deliver(std::uint32_t channel_id, std::uint64_t index, std::string_view item_json) {
    const std::string script = channel_delivery_script(channel_id, index, item_json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool MainWindow::close_requested() {
    // A second close while the first waits or asks is the same close.
    if (closing_ != Closing::No) return false;
    const CloseDecision d = decide_close(edits_, false);
    if (d.step == CloseStep::Close) return true;
    if (d.step == CloseStep::Ask) {
        ask_before_closing(d.edits);
        return false;
    }
    // The save runs on this thread: a close that came while it ran is read once it has
    // returned, and the page hears of its end a moment later. Past the limit the page is
    // taken to be stuck.
    spdlog::info("closing: waiting for the page's save to end");
    closing_ = Closing::Waiting;
    wait_source_ = g_timeout_add(kSaveWaitMs, +[](gpointer self) -> gboolean {
        guarded("waiting for the save", [&] {
            auto* window = static_cast<MainWindow*>(self);
            window->wait_source_ = 0;
            spdlog::warn("closing: the page did not say its save ended; deciding without it");
            window->decide(true);
        });
        return G_SOURCE_REMOVE;
    }, this);
    return false;
}

void MainWindow::decide(bool waited_out) {
    if (closing_ != Closing::Waiting) return;
    const CloseDecision d = decide_close(edits_, waited_out);
    if (d.step == CloseStep::Wait) return;
    stop_waiting();
    closing_ = Closing::No;
    if (d.step == CloseStep::Ask) return ask_before_closing(d.edits);
    spdlog::info("closing: nothing left unsaved");
    // Not from inside the page's or the bridge's callback, which the view runs.
    close_source_ = g_idle_add(+[](gpointer self) -> gboolean {
        auto* window = static_cast<MainWindow*>(self);
        window->close_source_ = 0;
        gtk_widget_destroy(window->window_);
        return G_SOURCE_REMOVE;
    }, this);
}

void MainWindow::ask_before_closing(std::uint32_t edits) {
    spdlog::info("closing: asking before {} pending edit(s) are dropped", edits);
    closing_ = Closing::Asking;
    // Return answers no: the safe answer is the one a hurried key gives.
    GtkWidget* dialog = question_dialog(*this, close_question(edits).c_str(), GTK_RESPONSE_NO);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                         guarded("answering the close question", [&] {
                             auto* window = static_cast<MainWindow*>(self);
                             window->closing_ = Closing::No;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             if (response != GTK_RESPONSE_YES) return;
                             spdlog::info("closing: the pending edits dropped as asked");
                             gtk_widget_destroy(window->window_);
                         });
                     }),
                     this);
    gtk_widget_show(dialog);
}

void MainWindow::stop_waiting() {
    if (wait_source_ != 0) g_source_remove(wait_source_);
    wait_source_ = 0;
}

void MainWindow::stop_closing() {
    stop_waiting();
    if (close_source_ != 0) g_source_remove(close_source_);
    close_source_ = 0;
}

void MainWindow::edits_reported(std::string_view text) {
    auto report = parse_page_edits(text);
    if (!report) {
        spdlog::warn("pending edits' report ignored: {}", text);
        return;
    }
    spdlog::debug("the page reports {} pending edit(s){}", report->pending, report->saving ? ", saving" : "");
    edits_ = after_report(edits_, *report);
    decide(false);
}

void MainWindow::save_answered(bool written) {
    spdlog::debug("the page's save {}", written ? "was written" : "failed");
    edits_ = after_save_answered(edits_, written);
    decide(false);
}

void MainWindow::page_gone() {
    edits_ = {};
    decide(false);
}

}  // namespace velmora::native
