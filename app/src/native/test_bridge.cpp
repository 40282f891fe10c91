// Browser test bridge (test-only, never installed): serves the embedded page and the
// command bridge over HTTP on 127.0.0.1, so a plain browser runs the real page against
// the real back end. The page then POSTs its calls to /__ipc, reads channel items from
// the server-sent events at /__ipc/events and large answers, once each, from
// /__ipc/answer/<id>.
//
// Usage: velmora_test_bridge <fake-home> [--port N] [--keep-answers-from BYTES|never]
// Prints "listening on http://127.0.0.1:PORT/" once it accepts connections.
// --keep-answers-from: the answer size from which answers are kept and read from their
// address ("never": every answer comes in its reply, for comparing the two paths).
//
// The updater's commands reach a feed only when a test feed is named in the environment
// (never the built-in feed, so no test reaches the network); without one, the updater is
// that of a build without a feed. The feed is VELMORA_TEST_UPDATER_ENDPOINT
// (https://127.0.0.1:PORT/latest.json), VELMORA_TEST_UPDATER_PUBKEY (base64 of a
// minisign public key file), VELMORA_TEST_UPDATER_CA (a PEM file of the one authority
// trusted) and VELMORA_TEST_UPDATER_TARGET (the file an update is installed over).
// A restart prints "restart requested" and answers null.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include "app_config.h"
#include "app_state.h"
#include "assets.h"
#include "bridge.h"
#include "dispatcher.h"
#include "logging.h"
#include "result_store.h"
#include "updater/main_loop.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::native;

namespace {

// The largest request body the bridge takes; a larger one is answered 413 without being
// held in memory (a page's calls are far smaller).
constexpr goffset kMaxRequestBody = goffset{64} << 20;
constexpr const char* kTooLarge = "velmora-body-too-large";

struct Server {
    Bridge* bridge = nullptr;
    ResultStore* results = nullptr;
    unsigned port = 0;
    std::set<SoupServerMessage*> streams;  // open /__ipc/events responses
};

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string port_text(unsigned port) {
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, port);
    return std::string(buf, r.ptr);
}

// Only requests addressed to this server by name are answered (a page on some other
// site that resolves its own name to 127.0.0.1 must not reach the commands).
bool host_ok(const Server& s, SoupMessageHeaders* headers) {
    const char* host = soup_message_headers_get_one(headers, "Host");
    if (!host) return false;
    const std::string p = port_text(s.port);
    std::string_view h = host;
    return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

bool origin_ok(const Server& s, SoupMessageHeaders* headers) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (!origin) return true;
    const std::string p = port_text(s.port);
    std::string_view o = origin;
    return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

bool json_content(SoupMessageHeaders* headers) {
    const char* type = soup_message_headers_get_one(headers, "Content-Type");
    if (!type) return false;
    std::string_view t = type;
    return lower_trimmed(t.substr(0, t.find(';'))) == "application/json";
}

void respond(SoupServerMessage* msg, unsigned status, std::string_view type, std::string_view body) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    soup_server_message_set_response(msg, std::string(type).c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

// Runs once the headers are in, before the body is read: the body is counted as it
// arrives and no longer kept once it passes the cap (at once when its declared length
// does); the handler then answers 413.
void too_large(SoupServerMessage* msg) {
    g_object_set_data(G_OBJECT(msg), kTooLarge, GINT_TO_POINTER(1));
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    soup_message_body_truncate(body);
}

void on_ipc_headers(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_content_length(headers) > kMaxRequestBody) {
        return too_large(msg);
    }
    auto* seen = new goffset(0);
    g_object_set_data_full(G_OBJECT(msg), "velmora-body-seen", seen, [](gpointer p) { delete static_cast<goffset*>(p); });
    g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer counted) {
                         auto* n = static_cast<goffset*>(counted);
                         *n += static_cast<goffset>(g_bytes_get_size(chunk));
                         if (*n > kMaxRequestBody && !g_object_get_data(G_OBJECT(m), kTooLarge)) too_large(m);
                     }),
                     seen);
}

void on_ipc(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* s = static_cast<Server*>(data);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (!host_ok(*s, headers) || !origin_ok(*s, headers)) return respond(msg, 403, "text/plain", "forbidden");
    std::string_view method = soup_server_message_get_method(msg);

    if (std::string_view(path) == "/__ipc/events") {
        if (method != "GET") return respond(msg, 405, "text/plain", "method not allowed");
        soup_server_message_set_status(msg, 200, nullptr);
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(out, "Content-Type", "text/event-stream");
        soup_message_headers_replace(out, "Cache-Control", "no-store");
        soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        soup_message_body_set_accumulate(body, FALSE);
        soup_message_body_append(body, SOUP_MEMORY_STATIC, ": open\n\n", 8);
        s->streams.insert(msg);
        g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer d) {
                             static_cast<Server*>(d)->streams.erase(m);
                         }),
                         s);
        return;
    }
    if (auto id = kept_answer_id(path)) {
        if (method != "GET") return respond(msg, 405, "text/plain", "a kept answer is read with GET");
        std::optional<DispatchResult> answer = s->results->take_answer(*id);
        if (!answer) return respond(msg, 410, "text/plain", "this answer was read already or is no longer kept");
        // The body streams from the kept answer's own pieces, none copied; the answer is
        // freed once the response has sent its last piece.
        soup_server_message_set_status(msg, 200, nullptr);
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(out, "Content-Type", std::string(kept_answer_type(*answer)).c_str());
        soup_message_headers_replace(out, "Cache-Control", "no-store");
        auto owner = std::make_shared<const DispatchResult>(std::move(*answer));
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        for (std::string_view piece : owner->pieces()) {
            auto* hold = new std::shared_ptr<const DispatchResult>(owner);
            GBytes* bytes = g_bytes_new_with_free_func(piece.data(), piece.size(), [](gpointer p) {
                delete static_cast<std::shared_ptr<const DispatchResult>*>(p);
            }, hold);
            soup_message_body_append_bytes(body, bytes);
            g_bytes_unref(bytes);
        }
        return;
    }
    if (std::string_view(path) != "/__ipc") return respond(msg, 404, "text/plain", "not found");
    if (method != "POST") return respond(msg, 405, "text/plain", "method not allowed");
    if (!json_content(headers)) return respond(msg, 415, "text/plain", "the request must be application/json");
    if (g_object_get_data(G_OBJECT(msg), kTooLarge)) {
        return respond(msg, 413, "text/plain", "the request body is larger than 64 MiB");
    }

    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string request(text ? text : "", size);
    g_bytes_unref(bytes);

    // An answer may come later (the updater's): the message waits, paused, until then.
    struct Pending {
        SoupServerMessage* msg;
        bool answered = false, paused = false, gone = false;
    };
    auto pending = std::make_shared<Pending>(Pending{SOUP_SERVER_MESSAGE(g_object_ref(msg))});
    auto* keep = new std::shared_ptr<Pending>(pending);
    g_signal_connect_data(
        msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { (*static_cast<std::shared_ptr<Pending>*>(d))->gone = true; }),
        keep, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(d); }, GConnectFlags(0));
    auto cmd = raw_member(request, "cmd");
    std::string name(cmd ? *cmd : std::string_view("?"));
    const auto asked = std::chrono::steady_clock::now();
    s->bridge->handle(request, [pending, name, asked](std::string envelope) {
        spdlog::debug("bridge call {} answered {} after {} ms, {} bytes", name,
                      envelope.starts_with("{\"ok\":true") ? "ok" : "with an error",
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count(),
                      envelope.size());
        pending->answered = true;
        if (!pending->gone) {
            respond(pending->msg, 200, "application/json", envelope);
            if (pending->paused) soup_server_message_unpause(pending->msg);
        }
        g_object_unref(pending->msg);
    });
    if (!pending->answered) {
        pending->paused = true;
        soup_server_message_pause(msg);
    }
}

void on_asset(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* s = static_cast<Server*>(data);
    if (!host_ok(*s, soup_server_message_get_request_headers(msg))) return respond(msg, 403, "text/plain", "forbidden");
    std::string_view method = soup_server_message_get_method(msg);
    if (method != "GET" && method != "HEAD") return respond(msg, 405, "text/plain", "method not allowed");
    // The path as sent, still percent-encoded: the lookup decodes it itself.
    GUri* uri = soup_server_message_get_uri(msg);
    const char* raw = g_uri_get_path(uri);
    const EmbeddedFile* file = resolve_asset(embedded_files(), raw ? raw : "");
    std::optional<std::string> content = file ? decompress(*file) : std::nullopt;
    if (!content) return respond(msg, 500, "text/plain", "the page is not embedded");
    respond(msg, 200, content_type(file->path), *content);
}

}  // namespace

// Pushes one channel item to every open event stream.
static void push_event(Server& s, std::uint32_t channel, std::uint64_t index, std::string_view item) {
    std::string event = "data: " + channel_event_data(channel, index, item) + "\n\n";
    for (SoupServerMessage* m : s.streams) {
        soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY, event.data(), event.size());
        soup_server_message_unpause(m);
    }
}

// The test feed from the environment; no feed when none is named; nothing when it is
// incomplete (then the reason is printed).
static std::optional<UpdaterSettings> test_updater_settings() {
    const char* endpoint = std::getenv("VELMORA_TEST_UPDATER_ENDPOINT");
    if (!endpoint) {
        UpdaterSettings none;
        none.current_version = std::string(app_config().version);
        return none;
    }
    const char* pubkey = std::getenv("VELMORA_TEST_UPDATER_PUBKEY");
    const char* ca = std::getenv("VELMORA_TEST_UPDATER_CA");
    const char* target = std::getenv("VELMORA_TEST_UPDATER_TARGET");
    if (!pubkey || !ca || !target) {
        std::fputs("velmora_test_bridge: the test feed needs VELMORA_TEST_UPDATER_PUBKEY, _CA and _TARGET\n", stderr);
        return std::nullopt;
    }
    auto key = minisign::parse_public_key_base64(pubkey);
    if (!key) {
        std::fprintf(stderr, "velmora_test_bridge: VELMORA_TEST_UPDATER_PUBKEY: %s\n", key.error().c_str());
        return std::nullopt;
    }
    std::ifstream in(ca, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    if (pem.empty()) {
        std::fprintf(stderr, "velmora_test_bridge: cannot read %s\n", ca);
        return std::nullopt;
    }
    UpdaterSettings s;
    s.endpoint = endpoint;
    s.key = *key;
    s.current_version = std::string(app_config().version);
    s.executable = target;
    s.test_ca_pem = std::move(pem);
    s.connect_timeout_ms = 5000;
    s.manifest_timeout_ms = 10000;
    s.package_timeout_ms = 10000;
    return s;
}

int main(int argc, char** argv) {
    unsigned port = 0;
    std::size_t keep_from = kKeptAnswerBytes;
    bool usage_ok = argc >= 2 && argc % 2 == 0;
    for (int i = 2; usage_ok && i + 1 < argc; i += 2) {
        const std::string_view key = argv[i], value = argv[i + 1];
        if (key == "--port") {
            auto r = std::from_chars(value.data(), value.data() + value.size(), port);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || port > 65535) {
                std::fputs("velmora_test_bridge: --port needs a number from 0 to 65535\n", stderr);
                return 2;
            }
        } else if (key == "--keep-answers-from") {
            auto n = parse_keep_threshold(value);
            if (!n) {
                std::fputs("velmora_test_bridge: --keep-answers-from needs a byte count or \"never\"\n", stderr);
                return 2;
            }
            keep_from = *n;
        } else {
            usage_ok = false;
        }
    }
    if (!usage_ok) {
        std::fputs("usage: velmora_test_bridge <fake-home> [--port N] [--keep-answers-from BYTES|never]\n", stderr);
        return 2;
    }
    std::error_code ec;
    fs::path home = fs::absolute(argv[1], ec);
    if (ec || !fs::is_directory(home, ec)) {
        std::fprintf(stderr, "velmora_test_bridge: %s is not a folder\n", argv[1]);
        return 2;
    }

    init_logging();
    Environment env = Environment::process();
    env.home = [home]() -> std::optional<fs::path> { return home; };
    AppState state(std::move(env));
    Bridge bridge(
        "main", [&state](std::string_view cmd, std::string_view args, AnswerForm asked) { return dispatch(state, cmd, args, asked); },
        []() -> std::optional<std::string> {
            std::puts("restart requested");
            std::fflush(stdout);
            return std::nullopt;
        });

    ResultStore results;
    bridge.attach_results(results, std::string(kAnswerPath), keep_from);
    Server s;
    s.bridge = &bridge;
    s.results = &results;
    std::unique_ptr<Updater> updater;
    if (auto settings = test_updater_settings()) {
        updater = std::make_unique<Updater>(std::move(*settings));
        bridge.attach_updater(*updater, post_to_main_loop,
                              [&s](std::uint32_t channel, std::uint64_t index, std::string_view item) {
                                  push_event(s, channel, index, item);
                              });
    }
    SoupServer* server = soup_server_new("server-header", "velmora-test-bridge", nullptr);
    soup_server_add_early_handler(server, "/__ipc", on_ipc_headers, &s, nullptr);
    soup_server_add_handler(server, "/__ipc", on_ipc, &s, nullptr);
    soup_server_add_handler(server, nullptr, on_asset, &s, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::fprintf(stderr, "velmora_test_bridge: cannot listen: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GSList* uris = soup_server_get_uris(server);
    if (!uris) {
        std::fputs("velmora_test_bridge: listening on no address\n", stderr);
        return 1;
    }
    s.port = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    std::printf("listening on http://127.0.0.1:%s/\n", port_text(s.port).c_str());
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    soup_server_disconnect(server);
    g_object_unref(server);
    return 0;
}
