#include "updater.h"

#include <curl/curl.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include <spdlog/spdlog.h>

#include "app_config.h"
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

std::string decimal(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes % mib == 0) return decimal(bytes / mib) + " MiB";
    return decimal(bytes) + " bytes";
}

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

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
        if (length >= 0 && static_cast<std::uint64_t>(length) > cap) {
            too_large = true;
            return false;
        }
        if (on_start) on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
        return true;
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        if (!t->started && !t->start()) return 0;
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Sets every option of a transfer, stopping at the first that libcurl refuses: a
// transfer missing any of them could go where it must not, or never end.
class Options {
public:
    explicit Options(CURL* h) : h_(h) {}
    template <typename T>
    Options& set(CURLoption option, const char* name, T value) {
        if (rc_ == CURLE_OK) {
            rc_ = curl_easy_setopt(h_, option, value);
            if (rc_ != CURLE_OK) refused_ = name;
        }
        return *this;
    }
    // The reason when an option was refused.
    std::optional<std::string> refusal() const {
        if (rc_ == CURLE_OK) return std::nullopt;
        const std::string_view name = refused_;
        if (name == "CURLOPT_PROTOCOLS_STR" || name == "CURLOPT_REDIR_PROTOCOLS_STR")
            return fill("this libcurl cannot limit transfers to https:// ({}: {}); libcurl 7.85 or newer is needed",
                        {name, curl_easy_strerror(rc_)});
        return fill("libcurl refused the transfer setting {}: {}", {name, curl_easy_strerror(rc_)});
    }

private:
    CURL* h_;
    CURLcode rc_ = CURLE_OK;
    const char* refused_ = "";
};

#define VELMORA_OPTION(option) option, #option

// Fetches `url` into `t.sink`; the reason when it failed.
std::optional<std::string> fetch(const UpdaterSettings& s, const std::string& url, long timeout_ms, Transfer& t,
                                 std::string_view what) {
    if (!url.starts_with("https://")) return fill("{} address is not https://", {what});
    if (!curl_ready()) return std::string("libcurl could not be initialised");
    CURL* h = curl_easy_init();
    if (!h) return std::string("libcurl could not be initialised");
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Options o(h);
    o.set(VELMORA_OPTION(CURLOPT_URL), url.c_str())
        .set(VELMORA_OPTION(CURLOPT_ERRORBUFFER), errbuf)
        .set(VELMORA_OPTION(CURLOPT_PROTOCOLS_STR), "https")
        .set(VELMORA_OPTION(CURLOPT_REDIR_PROTOCOLS_STR), "https")
        .set(VELMORA_OPTION(CURLOPT_FOLLOWLOCATION), 1L)
        .set(VELMORA_OPTION(CURLOPT_MAXREDIRS), 5L)
        .set(VELMORA_OPTION(CURLOPT_NOSIGNAL), 1L)
        .set(VELMORA_OPTION(CURLOPT_CONNECTTIMEOUT_MS), s.connect_timeout_ms)
        .set(VELMORA_OPTION(CURLOPT_TIMEOUT_MS), timeout_ms)
        // Given up once its speed, as libcurl averages it over the last few seconds, has
        // stayed under the limit for the whole window.
        .set(VELMORA_OPTION(CURLOPT_LOW_SPEED_LIMIT), s.low_speed_bytes_per_second)
        .set(VELMORA_OPTION(CURLOPT_LOW_SPEED_TIME), s.low_speed_seconds)
        .set(VELMORA_OPTION(CURLOPT_MAXFILESIZE_LARGE), static_cast<curl_off_t>(t.cap))
        .set(VELMORA_OPTION(CURLOPT_USERAGENT), "Velmora updater")
        .set(VELMORA_OPTION(CURLOPT_WRITEFUNCTION), on_body)
        .set(VELMORA_OPTION(CURLOPT_WRITEDATA), static_cast<void*>(&t))
        .set(VELMORA_OPTION(CURLOPT_NOPROGRESS), 0L)
        .set(VELMORA_OPTION(CURLOPT_XFERINFOFUNCTION), on_progress)
        .set(VELMORA_OPTION(CURLOPT_XFERINFODATA), static_cast<void*>(&t));
    curl_blob ca{const_cast<char*>(s.test_ca_pem.data()), s.test_ca_pem.size(), CURL_BLOB_COPY};
    if (!s.test_ca_pem.empty())
        o.set(VELMORA_OPTION(CURLOPT_CAINFO_BLOB), &ca)
            .set(VELMORA_OPTION(CURLOPT_CAINFO), static_cast<char*>(nullptr))
            .set(VELMORA_OPTION(CURLOPT_CAPATH), static_cast<char*>(nullptr));
    if (auto refused = o.refusal()) {
        curl_easy_cleanup(h);
        t.handle = nullptr;
        return refused;
    }
#undef VELMORA_OPTION

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && !t.started) t.start();  // an empty body
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    curl_easy_cleanup(h);
    t.handle = nullptr;

    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fill("{} is larger than {}", {what, size_text(t.cap)});
    if (t.status != 0 && t.status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR))
        return fill("the server answered HTTP {} for {}", {decimal(static_cast<std::uint64_t>(t.status)), what});
    if (t.sink_failed) return fill("{} could not be stored", {what});
    if (rc == CURLE_OK) return std::nullopt;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop->load()) return std::string("cancelled");
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
        return fill("the server redirected {} to an address that is not https:// ({})", {what, detail});
    if (rc == CURLE_OPERATION_TIMEDOUT) return timed_out_reason(what, errbuf, s);
    return detail;
}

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

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A downloaded file's bytes, mapped read-only while this lives.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    // Maps `fd`; the reason when it cannot.
    std::optional<std::string> map(int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return errno_text("the downloaded file cannot be read");
        if (st.st_size == 0) return std::nullopt;
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return errno_text("the downloaded file cannot be read");
        data_ = static_cast<const std::uint8_t*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
        return std::nullopt;
    }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The file's bytes checked against the key; nothing when they pass.
std::optional<std::string> verify_file(int fd, const minisign::PublicKey& key, const minisign::Signature& sig) {
    MappedFile file;
    if (auto err = file.map(fd)) return err;
    return minisign::verify(key, sig, file.bytes());
}

#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
constexpr std::string_view kMachineName = "x86-64";
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
constexpr std::string_view kMachineName = "AArch64";
#else
#error "no ELF machine for this target"
#endif

// Whether `size` bytes from `offset` lie inside `file`, without overflowing.
bool inside(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
}

// The T at `offset`, which the caller has checked lies inside `file`.
template <typename T>
T read_at(std::span<const std::uint8_t> file, std::uint64_t offset) {
    T value;
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

// Nothing when the file is a program this machine runs (a 64-bit little-endian ELF
// executable for this architecture, position-dependent or position-independent); else
// why not. A file signed with the release key that is no program (notes, a checksum
// list, a shared library) would otherwise replace the program, which then never starts
// again. Every offset in the file is checked against its size before it is followed.
std::optional<std::string> check_program(std::span<const std::uint8_t> file) {
    if (!inside(file, 0, sizeof(Elf64_Ehdr)) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return std::string("it is not a program (it has no ELF header)");
    const auto h = read_at<Elf64_Ehdr>(file, 0);
    if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != kMachine)
        return fill("it is a program for another kind of machine, not for {}", {kMachineName});
    if (h.e_ident[EI_VERSION] != EV_CURRENT || (h.e_type != ET_EXEC && h.e_type != ET_DYN))
        return std::string("it is an ELF file but not an executable program");

    auto damaged = [](std::string_view why) { return fill("it is a damaged or truncated ELF file: {}", {why}); };
    if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 ||
        !inside(file, h.e_phoff, std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr)))
        return damaged("its program headers are missing or lie beyond its end");
    std::optional<Elf64_Phdr> interpreter, dynamic;
    for (std::uint64_t i = 0; i < h.e_phnum; ++i) {
        const auto ph = read_at<Elf64_Phdr>(file, h.e_phoff + i * sizeof(Elf64_Phdr));
        if (ph.p_filesz > 0 && !inside(file, ph.p_offset, ph.p_filesz)) return damaged("a segment lies beyond its end");
        if (ph.p_type == PT_INTERP && !interpreter) interpreter = ph;
        if (ph.p_type == PT_DYNAMIC && !dynamic) dynamic = ph;
    }
    if (h.e_type == ET_EXEC) return std::nullopt;

    // An ET_DYN is a position-independent program when its dynamic section marks it PIE,
    // as linkers mark every PIE they make, static-pie ones included. One from a linker
    // that did not mark them names the program that loads it and has no library name. A
    // shared library has a library name, even one that names an interpreter so that it
    // can be run (libc.so.6 prints its version).
    if (interpreter && (interpreter->p_filesz < 2 || file[interpreter->p_offset + interpreter->p_filesz - 1] != 0))
        return damaged("its program interpreter is not a path");
    bool pie = false, soname = false;
    if (dynamic) {
        // The segment lies inside the file (checked above), so every entry read does.
        for (std::uint64_t at = 0; dynamic->p_filesz - at >= sizeof(Elf64_Dyn); at += sizeof(Elf64_Dyn)) {
            const auto d = read_at<Elf64_Dyn>(file, dynamic->p_offset + at);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0) pie = true;
            if (d.d_tag == DT_SONAME) soname = true;
        }
    }
    if (pie || (interpreter && !soname)) return std::nullopt;
    return std::string("it is a shared library, not a program");
}

std::optional<std::string> check_program(int fd) {
    MappedFile file;
    if (auto err = file.map(fd)) return err;
    return check_program(file.bytes());
}

// What each job answers when it throws, built before it runs: when memory has run out,
// building the text then might fail too.
struct FailureTexts {
    std::string out_of_memory, failed, unknown;
    explicit FailureTexts(const std::string& failure)
        : out_of_memory(failure + ": out of memory"), failed(failure + ": "), unknown(failure) {}
};

}  // namespace

std::string timed_out_reason(std::string_view what, std::string_view curl_text, const UpdaterSettings& s) {
    // libcurl's speed check writes this, and nothing else it writes begins so. How long
    // the transfer took is no guide: libcurl ends one at its total timeout by its own
    // reading of the clock, which can fall a fraction of a millisecond short of ours.
    if (curl_text.starts_with("Operation too slow."))
        return fill("{} arrived too slowly (under {} bytes a second for {} s)",
                    {what, decimal(static_cast<std::uint64_t>(s.low_speed_bytes_per_second)),
                     decimal(static_cast<std::uint64_t>(s.low_speed_seconds))});
    const std::string_view detail = curl_text.empty() ? curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) : curl_text;
    return fill("{} did not arrive in time ({})", {what, detail});
}

UpdaterSettings program_updater_settings(const AppConfig& config, std::string executable) {
    UpdaterSettings s;
    if (!config.updater.endpoints.empty()) s.endpoint = std::string(config.updater.endpoints[0]);
    // The context has checked the key already.
    if (auto key = minisign::parse_public_key_base64(config.updater.pubkey)) s.key = *key;
    s.current_version = std::string(config.version);
    s.executable = std::move(executable);
    return s;
}

Updater::Package::Package(Package&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::exchange(other.path, {})), update_rid(other.update_rid) {}

Updater::Package& Updater::Package::operator=(Package&& other) noexcept {
    if (this != &other) {
        discard();
        fd = std::exchange(other.fd, -1);
        path = std::exchange(other.path, {});
        update_rid = other.update_rid;
    }
    return *this;
}

void Updater::Package::discard() noexcept {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    fd = -1;
    path.clear();
}

Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)), current_(parse_semver(settings_.current_version).value_or(SemVer{})) {
    curl_ready();  // before any thread exists, as libcurl asks
    // The first job: it never delays the window's start.
    enqueue([this] { remove_stale_packages(); });
    worker_ = std::thread([this] { work(); });
}

Updater::~Updater() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    packages_.clear();  // each removes its file
}

void Updater::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void Updater::post(std::string failure, Done done, std::function<DispatchResult()> job) {
    enqueue([texts = FailureTexts(failure), done = std::move(done), job = std::move(job)]() mutable {
        std::optional<DispatchResult> answer;
        // Whatever the job held (a half-downloaded file above all) is released as the
        // exception leaves it.
        try {
            answer.emplace(job());
        } catch (const std::bad_alloc&) {
            answer.emplace(DispatchResult{Kind::Error, std::move(texts.out_of_memory)});
        } catch (const std::exception& e) {
            answer.emplace(DispatchResult{Kind::Error, texts.failed + e.what()});
        } catch (...) {
            answer.emplace(DispatchResult{Kind::Error, std::move(texts.unknown)});
        }
        done(std::move(*answer));
    });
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
            if (stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Only what answering itself threw arrives here: nothing is left to answer with.
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("the updater could not answer: {}", e.what());
        } catch (...) {
            spdlog::error("the updater could not answer");
        }
    }
}

void Updater::remove_stale_packages() const {
    if (settings_.executable.empty()) return;
    const std::string prefix = "." + settings_.executable.filename().string() + ".update-";
    const std::string dir = settings_.executable.parent_path().string();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime < kStalePackageSeconds) continue;
        if (::unlinkat(dfd, e->d_name, 0) == 0)
            spdlog::info("removed {}, a package an earlier run left behind", e->d_name);
        else
            spdlog::warn("cannot remove {}, a package an earlier run left behind: {}", e->d_name, std::strerror(errno));
    }
    ::closedir(d);
}

void Updater::check(Done done) {
    post("update check failed", std::move(done), [this] { return run_check(); });
}

void Updater::download_and_install(std::uint64_t rid, Progress progress, Done done) {
    post("the update failed", std::move(done), [this, rid, progress = std::move(progress)]() -> DispatchResult {
        auto package = fetch_package(rid, progress);
        if (!package) return {Kind::Error, std::move(package.error())};
        if (auto err = install_package(*package)) return {Kind::Error, std::move(*err)};
        return {Kind::Ok, "null"};
    });
}

void Updater::download(std::uint64_t rid, Progress progress, Done done) {
    post("update download failed", std::move(done), [this, rid, progress = std::move(progress)]() -> DispatchResult {
        auto package = fetch_package(rid, progress);
        if (!package) return {Kind::Error, std::move(package.error())};
        const std::uint64_t package_rid = next_rid_++;
        std::string answer = decimal(package_rid);
        packages_.emplace(package_rid, std::move(*package));
        return {Kind::Ok, std::move(answer)};
    });
}

void Updater::install(std::uint64_t update_rid, std::uint64_t package_rid, Done done) {
    post("installing the update failed", std::move(done), [this, update_rid, package_rid]() -> DispatchResult {
        auto it = packages_.find(package_rid);
        if (it == packages_.end() || it->second.update_rid != update_rid)
            return {Kind::Error, fill("no downloaded package {} of update {}: download it again",
                                      {decimal(package_rid), decimal(update_rid)})};
        Package package = std::move(it->second);
        packages_.erase(it);
        if (auto err = install_package(package)) return {Kind::Error, std::move(*err)};
        return {Kind::Ok, "null"};
    });
}

DispatchResult Updater::run_check() {
    if (settings_.endpoint.empty()) return {Kind::Error, std::string(kNoFeedText)};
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
    if (compare_semver(manifest->version, current_) <= 0) return {Kind::Ok, "null"};

    const std::uint64_t rid = next_rid_++;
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
    w.raw(raw);
    w.end_object();
    return {Kind::Ok, std::move(out)};
}

stationeers::Result<Updater::Package, std::string> Updater::fetch_package(std::uint64_t rid, const Progress& progress) {
    auto found = found_.find(rid);
    if (found == found_.end())
        return Err{fill("no update has the number {}: check for updates again", {decimal(rid)})};
    // What can be refused before a byte is fetched is refused before.
    auto sig = minisign::parse_signature(found->second.signature);
    if (!sig) return Err{"the update package was refused: " + sig.error()};
    if (auto err = minisign::check_key_id(settings_.key, *sig)) return Err{"the update package was refused: " + *err};
    // The signature must be for this release on this platform: the key has signed other
    // files (older releases, other platforms' programs) that must never be installed as
    // this one. The comment is only read here; the global signature, checked with the
    // package, proves it was signed.
    const std::string expected = "velmora " + found->second.version + " " + settings_.platform;
    if (sig->trusted_comment != expected)
        return Err{fill("the update package was refused: its signature is for \"{}\", not for \"{}\"",
                        {sig->trusted_comment, expected})};
    if (settings_.executable.empty())
        return Err{std::string("the update cannot be installed: the program's own path is unknown")};

    Package package;
    package.update_rid = rid;
    const std::filesystem::path& exe = settings_.executable;
    std::string path = (exe.parent_path() / ("." + exe.filename().string() + ".update-XXXXXX")).string();
    package.fd = mkostemp(path.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (package.fd < 0)
        return Err{"update download failed: cannot create a file beside " + stationeers::path_display(exe) + ": " +
                   std::strerror(errno)};
    package.path = std::move(path);

    std::uint64_t unreported = 0;
    Transfer t;
    t.cap = settings_.package_cap;
    t.stop = &stop_;
    t.on_start = [&](std::optional<std::uint64_t> length) {
        if (progress) progress(progress_json("Started", "contentLength", length));
    };
    t.sink = [&](const char* data, std::size_t n) {
        if (!write_all(package.fd, data, n)) return false;
        unreported += n;
        if (unreported >= kProgressStep) {
            if (progress) progress(progress_json("Progress", "chunkLength", unreported));
            unreported = 0;
        }
        return true;
    };
    if (auto err = fetch(settings_, found->second.url, settings_.package_timeout_ms, t, "the update package"))
        return Err{"update download failed: " + *err};
    if (progress) {
        if (unreported > 0) progress(progress_json("Progress", "chunkLength", unreported));
        progress(progress_json("Finished", {}, std::nullopt));
    }

    if (auto err = verify_file(package.fd, settings_.key, *sig)) return Err{"the update package was refused: " + *err};
    return package;
}

std::optional<std::string> Updater::install_package(Package& package) {
    const std::string exe = settings_.executable.string();
    auto fail = [&](std::string text) {
        package.discard();
        return text;
    };
    if (auto err = check_program(package.fd)) return fail("the update package was refused: " + *err);
    // The mode first, so the flush below makes it durable with the bytes.
    struct stat st {};
    mode_t mode = 0755;
    if (::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    if (fchmod(package.fd, mode) != 0)
        return fail("installing the update failed: " + errno_text("cannot set the mode of " + package.path));
    if (fsync(package.fd) != 0) return fail("installing the update failed: " + errno_text("cannot flush " + package.path));
    if (::rename(package.path.c_str(), exe.c_str()) != 0)
        return fail("installing the update failed: " + errno_text("cannot replace " + exe));
    ::close(package.fd);
    package.fd = -1;
    package.path.clear();

    const std::string dir = settings_.executable.parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0)
        spdlog::warn("the update is installed, but its folder could not be flushed: {}", std::strerror(errno));
    if (dfd >= 0) ::close(dfd);
    spdlog::info("update installed over {}", exe);
    return std::nullopt;
}

}  // namespace velmora::native
