/*
 * Runs a callable on a joined pthread of a chosen stack size, and checks the built-in
 * configuration before handing out an AppContext. The caller's std::function travels by pointer
 * through a ThreadJob into thread_main, which writes the text of an exception back into the same
 * job. build_context tests the page first, then the update endpoints, then the public key, and
 * returns the text of the first check that fails.
 */
#include "context.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "text.h"
#include "updater/minisign.h"

namespace velmora::native {

namespace {

struct ThreadJob {
    const std::function<void()>* work;
    std::optional<std::string> exception;
};

void* thread_main(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        (*job->work)();
    } catch (const std::exception& e) {
        job->exception = e.what();
    } catch (...) {
        job->exception = "unknown exception";
    }
    return nullptr;
}

bool is_base64(std::string_view s) {
    if (s.empty() || s.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // '=' passes only in the last two positions: in a text of 8 characters, at index 6 or 7.
        bool pad = c == '=' && i + 2 >= s.size();
        if (!alnum && !pad) return false;
    }
    return true;
}

}  // namespace

ThreadOutcome run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return {std::string(std::strerror(rc)), std::nullopt};
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
        pthread_attr_destroy(&attr);
        return {std::string(std::strerror(rc)), std::nullopt};
    }
    ThreadJob job{&work, std::nullopt};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, &job);
    // The attributes are needed only while the thread is created, so freeing them before rc is
    // looked at covers both outcomes.
    pthread_attr_destroy(&attr);
    if (rc != 0) return {std::string(std::strerror(rc)), std::nullopt};
    // job lives in this stack frame and the new thread writes to it, so the join must come before
    // the read of job.exception and before the return.
    pthread_join(thread, nullptr);
    return {std::nullopt, std::move(job.exception)};
}

std::size_t current_thread_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

stationeers::Result<AppContext, std::string> build_context(const AppConfig& config,
                                                           std::span<const EmbeddedFile> assets) {
    using stationeers::Err;
    const EmbeddedFile* page = nullptr;
    for (const auto& f : assets)
        if (f.path == "/index.html") page = &f;
    if (!page) return Err{std::string("the embedded files hold no /index.html")};
    if (!decompress(*page)) return Err{std::string("the embedded /index.html does not decompress")};

    // No endpoint at all is a build without an update feed.
    for (std::string_view endpoint : config.updater.endpoints) {
        constexpr std::string_view scheme = "https://";
        auto slash = endpoint.starts_with(scheme) ? endpoint.find('/', scheme.size()) : std::string_view::npos;
        if (slash == std::string_view::npos || slash == scheme.size() || endpoint.substr(slash) != "/latest.json")
            return Err{stationeers::fill("the update endpoint {} is not https://<host>/latest.json", {endpoint})};
    }
    if (config.updater.pubkey.size() != 152 || !is_base64(config.updater.pubkey) ||
        !minisign::parse_public_key_base64(config.updater.pubkey))
        return Err{std::string("the updater public key is not the base64 text of a minisign public key file")};

    // The context keeps the address of config and a view of the assets, so both must outlive it.
    return AppContext{&config, assets};
}

}  // namespace velmora::native
