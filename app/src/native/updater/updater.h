// The updater: checks the update manifest, downloads the package of a newer release,
// verifies its minisign signature and installs it over the program's own file.
//
// All of its work runs on one worker thread of its own, so the page's commands never
// wait for a transfer and a transfer never waits for them. Every answer and progress
// message is handed to the caller's callbacks on that thread; the caller moves them to
// wherever they belong (the window's main loop).
//
// Transfers are HTTPS only, redirects included, with a connect and a total timeout, a
// lowest speed, and a size cap enforced while the bytes arrive. What a check found is
// kept here under a fresh number (`rid`), so the page names an update by that number
// and never hands an address back. A package is streamed into a private file beside the
// program (created exclusively, mode 0600) and verified before anything else happens to
// it: its signature by the release key, whose trusted comment must name the manifest's
// version and this build's platform ("velmora 0.1.3 linux-x86_64"), so that no other
// file ever signed with the key is installed in its place. Installing it is write,
// fsync, a check that it is a program for this machine, the program's mode, rename over
// the program, fsync of the folder.
//
// Every job answers: a job that throws (out of memory, say) answers with an error and
// leaves no file behind. At start, packages that an earlier run left beside the program
// (a crash mid-download) are removed once they are a day old.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dispatcher.h"
#include "minisign.h"
#include "update_manifest.h"

namespace velmora::native {

inline constexpr std::size_t kManifestCap = std::size_t{1} << 20;      // 1 MiB
inline constexpr std::uint64_t kPackageCap = std::uint64_t{512} << 20;  // 512 MiB

// What a check answers, at once, in a build without an update feed.
inline constexpr std::string_view kNoFeedText = "Updates are not set up for this build.";

// Packages left beside the program are removed at start once they are this old: a
// younger one may still be written by another running copy.
inline constexpr std::int64_t kStalePackageSeconds = 24 * 60 * 60;

struct UpdaterSettings {
    std::string endpoint;  // https://<host>/latest.json; empty in a build without a feed
    minisign::PublicKey key;
    std::string current_version;
    // The file an update replaces: the program's own, as recorded at start-up.
    std::filesystem::path executable;
    std::string platform{platform_key()};
    std::size_t manifest_cap = kManifestCap;
    std::uint64_t package_cap = kPackageCap;
    long connect_timeout_ms = 15'000;
    long manifest_timeout_ms = 60'000;
    long package_timeout_ms = 60L * 60'000;
    // A transfer that stays under this speed for this long is given up: one that stalls
    // or trickles ends long before the total timeout of a package.
    long low_speed_bytes_per_second = 1024;
    long low_speed_seconds = 60;
    // Test builds only: the one certificate authority trusted instead of the system's.
    std::string test_ca_pem;
};

// Why libcurl gave up a transfer it timed out, in the player's words. It times out with
// one code for both the lowest speed and the total timeout; only the text it wrote for
// it (`curl_text`, empty when it wrote none) tells which limit ended the transfer.
std::string timed_out_reason(std::string_view what, std::string_view curl_text, const UpdaterSettings& s);

struct AppConfig;

// The settings the program runs its updater with: the feed and key fixed when it was
// built (no endpoint in a build without a feed, which then makes no network attempt),
// its version and its own file, and every cap, timeout and lowest speed as above.
UpdaterSettings program_updater_settings(const AppConfig& config, std::string executable);

class Updater {
public:
    // The answer of one command: JSON text, or the rejection text. Called once.
    using Done = std::function<void(DispatchResult)>;
    // One progress message of a download ({"event":…,"data":…}), in order.
    using Progress = std::function<void(std::string message_json)>;

    explicit Updater(UpdaterSettings settings);
    // Stops a running transfer, waits for the worker and removes downloaded packages
    // that were never installed.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // null when the manifest offers nothing newer than the running version, else
    // {"rid","currentVersion","version","date","body","rawJson"}.
    void check(Done done);
    // Downloads, verifies and installs the update `rid` named; answers null.
    void download_and_install(std::uint64_t rid, Progress progress, Done done);
    // Downloads and verifies it; answers the number of the verified package.
    void download(std::uint64_t rid, Progress progress, Done done);
    // Installs a package that `download` verified for update `update_rid`; answers null.
    void install(std::uint64_t update_rid, std::uint64_t package_rid, Done done);

private:
    struct Found {
        std::string version;
        std::string url;
        std::string signature;
    };
    // A downloaded file beside the program, removed with this object unless it was
    // installed.
    struct Package {
        int fd = -1;
        std::string path;
        std::uint64_t update_rid = 0;

        Package() = default;
        Package(Package&& other) noexcept;
        Package& operator=(Package&& other) noexcept;
        ~Package() { discard(); }
        void discard() noexcept;
    };

    // Queues `job`; `done` gets its answer, or an error starting with `failure` when the
    // job throws.
    void post(std::string failure, Done done, std::function<DispatchResult()> job);
    void enqueue(std::function<void()> job);
    void work();
    void remove_stale_packages() const;
    DispatchResult run_check();
    stationeers::Result<Package, std::string> fetch_package(std::uint64_t rid, const Progress& progress);
    std::optional<std::string> install_package(Package& package);

    const UpdaterSettings settings_;
    const SemVer current_;

    // Touched only on the worker thread.
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, Found> found_;
    std::map<std::uint64_t, Package> packages_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace velmora::native
