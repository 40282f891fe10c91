/*
 * Checks a manifest for a newer version, downloads the package beside the running executable,
 * verifies its signature and renames it into place. The public calls queue jobs that one worker
 * thread runs in order, so the jobs use found_, packages_ and next_rid_ without the mutex, which
 * guards the queue. A check files the address and signature under a number; a download takes that
 * number, and a separate install takes the update's number and the package's. A package reaches
 * installation only after its whole file has passed verification. Setting the stop flag ends both
 * the worker's wait and a running transfer.
 */
#include "updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>

#include <spdlog/spdlog.h>

#include "json_writer.h"
#include "text.h"

namespace velmora::native {

namespace {

using Kind = DispatchResult::Kind;
using stationeers::Err;
using stationeers::fill;

// Progress is reported in steps of at least this many bytes: one message per network
// read would flood the page's console with thousands of lines per package.
constexpr std::uint64_t kProgressStep = 64 * 1024;

// The largest 64-bit value has 20 digits, so 24 bytes always hold the result and the conversion's
// error code needs no check.
std::string decimal(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Only exact multiples are shortened, so the figure is never rounded: 3145728 gives "3 MiB",
// 1500000 gives "1500000 bytes".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes % mib == 0) return decimal(bytes / mib) + " MiB";
    return decimal(bytes) + " bytes";
}

// The static runs the global initialisation once and remembers the outcome, so a failure is
// reported by each later fetch instead of being retried.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The state of one fetch, shared with the libcurl callbacks through their user pointer. The
// counters and flags are not reset, so each fetch needs a fresh Transfer. `stop` and `sink` are
// used without a null check and must be set; `on_start` may stay empty.
struct Transfer {
    CURL* handle = nullptr;
    std::uint64_t cap = 0;
    const std::atomic<bool>* stop = nullptr;
    std::function<bool(const char*, std::size_t)> sink;
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;

    std::uint64_t received = 0;
    bool started = false;
    bool too_large = false;
    bool sink_failed = false;
    long status = 0;

    // The first body bytes: the answer's status and announced size are known now.
    bool start() {
        started = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return false;
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl gives -1 when the server announced no length; such an answer passes here and is
        // bounded by the count in on_body. With a cap of 100, an announced 101 is refused before
        // any byte is stored.
        if (length >= 0 && static_cast<std::uint64_t>(length) > cap) {
            too_large = true;
            return false;
        }
        if (on_start) on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
        return true;
    }
};

// Returning fewer bytes than were handed over makes libcurl end the transfer with a write error.
// That code is the same for each refusal, so the flags set here and in start() tell fetch() the
// real reason.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        if (!t->started && !t->start()) return 0;
        // `received` never passes `cap`, so this subtraction cannot wrap, while adding `n` to
        // `received` might. With a cap of 100 and 90 received, 10 more bytes are taken and 11 are
        // refused.
        if (n > t->cap - t->received) {
            t->too_large = true;
            return 0;
        }
        t->received += n;
        if (!t->sink(data, n)) {
            t->sink_failed = true;
            return 0;
        }
    } catch (...) {
        // Nothing may unwind through libcurl.
        t->sink_failed = true;
        return 0;
    }
    return n;
}

// libcurl calls this regularly during a transfer, also while no data arrives; a nonzero answer
// aborts it, which is how the destructor avoids waiting for a long download.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Fetches `url` into `t.sink`; the reason when it failed.
std::optional<std::string> fetch(const UpdaterSettings& s, const std::string& url, long timeout_ms, Transfer& t,
                                 std::string_view what) {
    if (!url.starts_with("https://")) return fill("{} address is not https://", {what});
    if (!curl_ready()) return std::string("libcurl could not be initialised");
    CURL* h = curl_easy_init();
    if (!h) return std::string("libcurl could not be initialised");
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // The check above sees only the first address; this holds each redirect to https too.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts in a process with several threads. It also
    // leaves SIGPIPE to the application, which is why work() blocks it.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    // A connection that stalls is given up long before the total timeout of a package.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    // This stops an answer whose size is known up front; on_body counts the bytes for the others.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Velmora updater");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // The progress callback is off by default; without this line `stop` would not be looked at
    // during a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (!s.test_ca_pem.empty()) {
        // libcurl takes its own copy of the certificates, since `ca` is gone at the end of this
        // block, before the transfer runs.
        curl_blob ca{const_cast<char*>(s.test_ca_pem.data()), s.test_ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
        // Clears the default bundle file and folder, so that they do not add their certificates to
        // the given ones.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    CURLcode rc = curl_easy_perform(h);
    // on_body has seen no data then, so the status is read here; otherwise an empty 404 would pass
    // as a success.
    if (rc == CURLE_OK && !t.started) t.start();  // an empty body
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    curl_easy_cleanup(h);
    t.handle = nullptr;

    // The causes recorded by the callbacks come before libcurl's own code, which would only say
    // that writing failed. The order matters: a 404 page stops the transfer with a write error and
    // must be reported as HTTP 404.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fill("{} is larger than {}", {what, size_text(t.cap)});
    if (t.status != 0 && t.status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR))
        return fill("the server answered HTTP {} for {}", {decimal(static_cast<std::uint64_t>(t.status)), what});
    if (t.sink_failed) return fill("{} could not be stored", {what});
    if (rc == CURLE_OK) return std::nullopt;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop->load()) return std::string("cancelled");
    // The first address was already checked for https, so this code is reported as a redirect to
    // another scheme.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
        return fill("the server redirected {} to an address that is not https:// ({})", {what, detail});
    if (rc == CURLE_OPERATION_TIMEDOUT) return fill("{} did not arrive in time ({})", {what, detail});
    return detail;
}

// write() may take only part of the data: if 600 of 1000 bytes go out, the next round starts at
// byte 600 with 400 left. A call interrupted by a signal is repeated, and other errors are left in
// errno.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// An empty key leaves out "data" altogether, as for "Finished"; a key without a value writes null,
// as for a "Started" whose length is unknown.
std::string progress_json(std::string_view event, std::string_view key, std::optional<std::uint64_t> value) {
    std::string out;
    stationeers::JsonWriter w(out);
    w.begin_object();
    w.key("event");
    w.string(event);
    if (!key.empty()) {
        w.key("data");
        w.begin_object();
        w.key(key);
        if (value)
            w.u64(*value);
        else
            w.null();
        w.end_object();
    }
    w.end_object();
    return out;
}

// The file's bytes checked against the key; nothing when they pass.
std::optional<std::string> verify_file(int fd, const minisign::PublicKey& key, const minisign::Signature& sig) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::string("the downloaded file cannot be read: ") + std::strerror(errno);
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is verified as an empty message.
    if (size == 0) return minisign::verify(key, sig, {});
    // Mapping starts at offset 0 whatever the descriptor's position, which is at the end after the
    // download, and spares a heap buffer of the package's size.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::string("the downloaded file cannot be read: ") + std::strerror(errno);
    auto result = minisign::verify(key, sig, std::span(static_cast<const std::uint8_t*>(map), size));
    munmap(map, size);
    return result;
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// A version that does not parse becomes a default SemVer here; run_check() refuses it before
// current_ is ever compared.
Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)), current_(parse_semver(settings_.current_version).value_or(SemVer{})) {
    curl_ready();  // before any thread exists, as libcurl asks
    // Started last, when settings_ and current_, which the jobs read, are already set.
    worker_ = std::thread([this] { work(); });
}

// Waits for the running job, whose transfer the stop flag aborts. Jobs still queued are dropped
// and their `done` is not called. Packages that were downloaded but not installed lose their
// temporary files; after the join no other thread uses the map.
Updater::~Updater() {
    {
        // The flag is atomic, yet it is set under the lock: otherwise the worker could test it,
        // miss the notification and then sleep for good.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (auto& [rid, package] : packages_) discard(package);
}

void Updater::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void Updater::work() {
    // A write to a connection the server has closed raises SIGPIPE in the writing
    // thread; blocked here, the write fails with EPIPE and the transfer reports it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_.load() || !jobs_.empty(); });
            // Stopping wins over jobs that are still waiting.
            if (stop_) return;
            // Moved out under the lock but run after it is released, so post() does not block for
            // the length of a download.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("the updater failed: {}", e.what());
        } catch (...) {
            spdlog::error("the updater failed");
        }
    }
}

// `done` is called on the worker thread, as are the callbacks of the other jobs; code bound to
// another thread has to pass the result on.
void Updater::check(Done done) {
    post([this, done = std::move(done)] { done(run_check()); });
}

void Updater::download_and_install(std::uint64_t rid, Progress progress, Done done) {
    post([this, rid, progress = std::move(progress), done = std::move(done)] {
        auto package = fetch_package(rid, progress);
        if (!package) return done({Kind::Error, std::move(package.error())});
        if (auto err = install_package(*package)) return done({Kind::Error, std::move(*err)});
        done({Kind::Ok, "null"});
    });
}

void Updater::download(std::uint64_t rid, Progress progress, Done done) {
    post([this, rid, progress = std::move(progress), done = std::move(done)] {
        auto package = fetch_package(rid, progress);
        if (!package) return done({Kind::Error, std::move(package.error())});
        // Updates and packages draw from one counter, so a number never names both: after a check
        // that answered 7, a download answers 8.
        const std::uint64_t package_rid = next_rid_++;
        packages_.emplace(package_rid, std::move(*package));
        done({Kind::Ok, decimal(package_rid)});
    });
}

void Updater::install(std::uint64_t update_rid, std::uint64_t package_rid, Done done) {
    post([this, update_rid, package_rid, done = std::move(done)] {
        auto it = packages_.find(package_rid);
        // Both numbers must fit, so a package cannot be installed under another update's number.
        if (it == packages_.end() || it->second.update_rid != update_rid)
            return done({Kind::Error, fill("no downloaded package {} of update {}: download it again",
                                           {decimal(package_rid), decimal(update_rid)})});
        // Taken out of the map before the attempt, because install_package() uses up the package
        // even when it fails. A second try needs a new download.
        Package package = std::move(it->second);
        packages_.erase(it);
        if (auto err = install_package(package)) return done({Kind::Error, std::move(*err)});
        done({Kind::Ok, "null"});
    });
}

DispatchResult Updater::run_check() {
    if (!parse_semver(settings_.current_version))
        return {Kind::Error, fill("update check failed: the running version {} is not a semantic version",
                                  {settings_.current_version})};
    std::string body;
    Transfer t;
    t.cap = settings_.manifest_cap;
    t.stop = &stop_;
    t.sink = [&body](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
    };
    if (auto err = fetch(settings_, settings_.endpoint, settings_.manifest_timeout_ms, t, "the update manifest"))
        return {Kind::Error, "update check failed: " + *err};

    auto manifest = parse_manifest(body, settings_.platform);
    if (!manifest) return {Kind::Error, std::move(manifest.error())};
    // Equal and older versions both count as no update: running 1.4.0, a manifest with 1.4.0 or
    // 1.3.9 answers null and 1.5.0 goes on.
    if (compare_semver(manifest->version, current_) <= 0) return {Kind::Ok, "null"};

    const std::uint64_t rid = next_rid_++;
    // The address and signature stay on this side; the caller gets a number and cannot substitute
    // either of them when it asks for the download.
    found_[rid] = Found{manifest->version_text, manifest->url, manifest->signature};

    std::string_view raw = body;
    if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);  // the reader skips a BOM; the page would not
    std::string out;
    stationeers::JsonWriter w(out);
    w.begin_object();
    w.key("rid");
    w.u64(rid);
    w.key("currentVersion");
    w.string(settings_.current_version);
    w.key("version");
    w.string(manifest->version_text);
    w.key("date");
    if (manifest->pub_date)
        w.string(*manifest->pub_date);
    else
        w.null();
    w.key("body");
    if (manifest->notes)
        w.string(*manifest->notes);
    else
        w.null();
    w.key("rawJson");
    // Inserted as it came, not as a quoted string; parse_manifest() has accepted the text by now.
    w.raw(raw);
    w.end_object();
    return {Kind::Ok, std::move(out)};
}

// Returns a package whose bytes have passed verification, with its descriptor still open. Each
// failure after the temporary file exists discards it, so a refused download leaves nothing
// behind.
stationeers::Result<Updater::Package, std::string> Updater::fetch_package(std::uint64_t rid, const Progress& progress) {
    auto found = found_.find(rid);
    if (found == found_.end())
        return Err{fill("no update has the number {}: check for updates again", {decimal(rid)})};
    // What can be refused before a byte is fetched is refused before.
    auto sig = minisign::parse_signature(found->second.signature);
    if (!sig) return Err{"the update package was refused: " + sig.error()};
    // verify() repeats this check later; made here, it saves a download that could not pass.
    if (auto err = minisign::check_key_id(settings_.key, *sig)) return Err{"the update package was refused: " + *err};
    if (settings_.executable.empty())
        return Err{std::string("the update cannot be installed: the program's own path is unknown")};

    Package package;
    package.update_rid = rid;
    const std::filesystem::path& exe = settings_.executable;
    // The file lies in the executable's own folder because rename() cannot cross file systems. For
    // /opt/app/tool the template is /opt/app/.tool.update-XXXXXX, and mkostemp writes the final
    // name into `path` itself.
    std::string path = (exe.parent_path() / ("." + exe.filename().string() + ".update-XXXXXX")).string();
    package.fd = mkostemp(path.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (package.fd < 0)
        return Err{"update download failed: cannot create a file beside " + stationeers::path_display(exe) + ": " +
                   std::strerror(errno)};
    package.path = path;

    std::uint64_t unreported = 0;
    Transfer t;
    t.cap = settings_.package_cap;
    t.stop = &stop_;
    t.on_start = [&](std::optional<std::uint64_t> length) {
        if (progress) progress(progress_json("Started", "contentLength", length));
    };
    t.sink = [&](const char* data, std::size_t n) {
        if (!write_all(package.fd, data, n)) return false;
        // Counted after the write, so progress covers stored bytes only. With reads of 16384
        // bytes, the fourth reaches 65536, sends one message and resets the count.
        unreported += n;
        if (unreported >= kProgressStep) {
            if (progress) progress(progress_json("Progress", "chunkLength", unreported));
            unreported = 0;
        }
        return true;
    };
    if (auto err = fetch(settings_, found->second.url, settings_.package_timeout_ms, t, "the update package")) {
        discard(package);
        return Err{"update download failed: " + *err};
    }
    // The remainder below one step goes out first, so the chunk lengths add up to the package's
    // size. "Finished" means that the bytes have arrived; the signature check below may still
    // refuse them.
    if (progress) {
        if (unreported > 0) progress(progress_json("Progress", "chunkLength", unreported));
        progress(progress_json("Finished", {}, std::nullopt));
    }

    // Reads through the descriptor that was written, not by opening the path again.
    if (auto err = verify_file(package.fd, settings_.key, *sig)) {
        discard(package);
        return Err{"the update package was refused: " + *err};
    }
    return package;
}

// Uses up the package: whether it succeeds or fails, the descriptor is closed and the path cleared
// on return.
std::optional<std::string> Updater::install_package(Package& package) {
    const std::string exe = settings_.executable.string();
    auto fail = [&](std::string_view what) {
        // The text is built before discard(), whose close and unlink may change errno.
        std::string text = "installing the update failed: " + errno_text(what);
        discard(package);
        return text;
    };
    // The mode first, so the flush below makes it durable with the bytes.
    struct stat st {};
    // The temporary file has mode 0600 and could not be run as it is. It takes the old
    // executable's permission bits, 0100755 & 07777 giving 0755, or this default when there is no
    // regular file to copy them from.
    mode_t mode = 0755;
    if (::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    if (fchmod(package.fd, mode) != 0) return fail("cannot set the mode of " + package.path);
    // Must come before the rename, or a crash could leave the program's name on a file whose bytes
    // never reached the disk.
    if (fsync(package.fd) != 0) return fail("cannot flush " + package.path);
    // Replaces the name in one step, so the path holds either the old program or the new one; a
    // process already running keeps the old file.
    if (::rename(package.path.c_str(), exe.c_str()) != 0) return fail("cannot replace " + exe);
    ::close(package.fd);
    package.fd = -1;
    package.path.clear();

    // The rename is recorded in the folder, which needs its own flush. The new program is already
    // in place by then, so a failure here is only a warning. A bare file name has an empty parent,
    // hence ".".
    const std::string dir = settings_.executable.parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0)
        spdlog::warn("the update is installed, but its folder could not be flushed: {}", std::strerror(errno));
    if (dfd >= 0) ::close(dfd);
    spdlog::info("update installed over {}", exe);
    return std::nullopt;
}

// Resetting both fields makes a second call do nothing, and a package that never got a file is
// accepted too.
void Updater::discard(Package& package) {
    if (package.fd >= 0) ::close(package.fd);
    if (!package.path.empty()) ::unlink(package.path.c_str());
    package.fd = -1;
    package.path.clear();
}

}  // namespace velmora::native
