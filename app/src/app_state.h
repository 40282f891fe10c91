// The one piece of mutable state of the native side: at most one loaded world with its
// caches, behind one lock, plus the environment the commands see (home folder, clocks,
// log sink), which tests replace so that many fake homes can run in one process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "discover.h"
#include "master_cluster.h"
#include "mineables.h"
#include "ore_catalog.h"
#include "terrain_archive.h"
#include "vein_simulator.h"
#include "world_data.h"
#include "world_meta.h"

namespace velmora {

// Name of the back end's logger; the process registers it at start-up.
inline constexpr const char* kLoggerName = "velmora_lib";

struct Environment {
    // The user's home folder, or nothing when it is not known.
    std::function<std::optional<std::filesystem::path>()> home;
    // UTC wall clock (backup names) and monotonic clock (elapsed times).
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
    // Where log records go; null means the process logger named kLoggerName, when one
    // is registered, else nowhere.
    std::shared_ptr<spdlog::logger> logger;
    // Ends the process after a fault inside a command. The process default writes the
    // message to standard error and exits with status 101; a replacement that returns
    // lets a test look at the state the fault left behind.
    std::function<void(const std::string& message)> fatal;

    // $HOME as the system gives it, the system clocks, the registered logger.
    static Environment process();

    std::optional<std::filesystem::path> home_folder() const;
    std::chrono::system_clock::time_point now_utc() const;
    std::chrono::steady_clock::time_point now_monotonic() const;
    void log(spdlog::level::level_enum level, std::string_view message) const;
};

// Discovery below the environment's home folder (nothing found when it has none).
stationeers::DiscoveryResult discover(const Environment& env);
// Only its installations, for the commands that use nothing else.
std::vector<stationeers::StationeersInstall> discover_installs(const Environment& env);

struct PredictedVeinKinds;
struct PredictedVeinsText;
struct PredictedVeinPatterns;

// The predicted veins of the loaded world and, once an answer has been written, what
// later answers share: their definitions' slots, and their JSON text or their compact
// patterns (each made when an answer in its form is first asked for). All are dropped
// together.
struct SimulatedVeinsCache {
    SimulatedVeinsCache(std::vector<stationeers::SimVein> v) : veins(std::move(v)) {}
    std::vector<stationeers::SimVein> veins;
    std::shared_ptr<const PredictedVeinKinds> kinds;
    std::shared_ptr<const PredictedVeinsText> text;
    std::shared_ptr<const PredictedVeinPatterns> patterns;
};

struct LoadedWorld {
    std::string save_path;  // exactly as the page passed it
    stationeers::WorldMeta meta;
    std::optional<std::filesystem::path> install_root;
    std::optional<std::filesystem::path> streaming_assets;  // present exactly with install_root

    // Caches, absent until a command first needs them. The master cluster cannot move,
    // so it is held by pointer; null means absent.
    std::unique_ptr<stationeers::MasterCluster> master_cluster;
    std::optional<stationeers::MineablesData> mineables;
    std::optional<stationeers::WorldOverlay> overlay;
    std::optional<stationeers::TerrainArchive> terrain;
    std::optional<SimulatedVeinsCache> simulated_veins;
    std::optional<stationeers::OreCatalogMap> ore_catalog;
};

// Thrown by a command that finds the state lock poisoned: a fault of the command, which
// the dispatcher turns into the process's end.
struct PoisonedLock : std::runtime_error {
    PoisonedLock() : std::runtime_error("the application state lock is poisoned") {}
};

class AppState {
public:
    AppState();  // the process environment, no world
    explicit AppState(Environment env);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const Environment& env() const { return env_; }

    // Holds the state lock. Leaving its scope by an exception marks the lock poisoned,
    // since the world may then be half changed.
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        std::optional<LoadedWorld>& world() { return state_.world_; }
        bool poisoned() const { return state_.poisoned_; }

    private:
        friend class AppState;
        Guard(AppState& state, bool require_unpoisoned);
        AppState& state_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_at_entry_;
    };

    // Takes the lock whatever its poisoned mark; the caller decides what the mark means.
    Guard lock();
    // Takes the lock and throws PoisonedLock when it is poisoned.
    Guard lock_unpoisoned();

private:
    Environment env_;
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    std::optional<LoadedWorld> world_;  // guarded by mutex_
};

}  // namespace velmora
