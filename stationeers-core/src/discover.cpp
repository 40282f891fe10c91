#include "discover.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "text.h"

namespace stationeers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBottles = "Library/Application Support/CrossOver/Bottles";
constexpr const char* kBottleGame = "drive_c/Program Files (x86)/Steam/steamapps/common/Stationeers";
constexpr const char* kBottleSaves = "drive_c/users/{}/My Documents/My Games/Stationeers/saves";
// Linux: the game runs under Steam's compatibility layer (app id 544550), which keeps
// the Windows user's documents inside the app's prefix.
constexpr const char* kLinuxSteamGame = ".local/share/Steam/steamapps/common/Stationeers";
constexpr const char* kLinuxSteamSaves =
    ".local/share/Steam/steamapps/compatdata/544550/pfx/drive_c/users/steamuser/Documents/My "
    "Games/Stationeers/saves";

bool is_dir(const fs::path& p) {
    // A NUL would cut the path short in the system call and test another folder.
    if (has_nul(p)) return false;
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Entry paths of a folder in listing order; nothing when it cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
    std::vector<fs::path> out;
    if (has_nul(dir)) return out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

// One path component for ordering: the root separator first, then "." and "..", then
// names by their bytes.
struct Component {
    int rank;
    std::string_view bytes;
    auto operator<=>(const Component&) const = default;
};

std::vector<Component> components(const fs::path& p) {
    std::vector<Component> out;
    const std::string& s = p.native();
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back({0, {}});
        while (i < s.size() && s[i] == '/') ++i;
    }
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view c(s.data() + i, j - i);
        // "." counts only at the very start of a relative path.
        if (c == ".") {
            if (out.empty()) out.push_back({1, c});
        } else if (c == "..") {
            out.push_back({2, c});
        } else {
            out.push_back({3, c});
        }
        i = j;
        while (i < s.size() && s[i] == '/') ++i;
    }
    return out;
}

bool path_less(const fs::path& a, const fs::path& b) {
    const auto ca = components(a), cb = components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool path_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

fs::path canonical_or_as_written(const fs::path& p) {
    if (has_nul(p)) return p;
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

}  // namespace

std::string_view origin_name(InstallOrigin origin) {
    switch (origin) {
        case InstallOrigin::CrossOverBottle: return "CrossOverBottle";
        case InstallOrigin::NativeSteam: return "NativeSteam";
        case InstallOrigin::SteamLibrary: return "SteamLibrary";
        case InstallOrigin::WindowsSteam: return "WindowsSteam";
    }
    return {};
}

std::vector<StationeersInstall> discover_installs(const fs::path& home) {
    std::vector<std::pair<fs::path, InstallOrigin>> candidates;
    for (const auto& bottle : list_dir(home / kBottles))
        candidates.emplace_back(bottle / kBottleGame, InstallOrigin::CrossOverBottle);
    candidates.emplace_back(home / "Library/Application Support/Steam/steamapps/common/Stationeers",
                            InstallOrigin::NativeSteam);
    candidates.emplace_back(home / "Documents/SteamLibrary/steamapps/common/Stationeers",
                            InstallOrigin::SteamLibrary);
    candidates.emplace_back(home / kLinuxSteamGame, InstallOrigin::NativeSteam);

    std::vector<StationeersInstall> kept;
    for (auto& [root, origin] : candidates) {
        auto sa = root / "rocketstation_Data" / "StreamingAssets";
        if (is_dir(sa)) kept.push_back({std::move(root), std::move(sa), origin});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const StationeersInstall& a, const StationeersInstall& b) { return path_less(a.root, b.root); });

    // Only neighbours are compared, so the first of a run of equal roots stays.
    std::vector<StationeersInstall> out;
    fs::path last_canonical;
    for (auto& inst : kept) {
        auto canon = canonical_or_as_written(inst.root);
        if (!out.empty() && path_equal(canon, last_canonical)) continue;
        last_canonical = std::move(canon);
        out.push_back(std::move(inst));
    }
    return out;
}

std::vector<fs::path> candidate_saves_roots(const fs::path& home) {
    std::vector<fs::path> roots;
    roots.push_back(home / "Documents" / "My Games/Stationeers/saves");
    for (const auto& bottle : list_dir(home / kBottles)) {
        for (std::string_view user : {"crossover", "steamuser"}) {
            auto root = bottle / fill(kBottleSaves, {user});
            if (is_dir(root)) roots.push_back(std::move(root));
        }
    }
    auto linux_root = home / kLinuxSteamSaves;
    if (is_dir(linux_root)) roots.push_back(std::move(linux_root));
    return roots;
}

SaveFolder scan_save_folder(const fs::path& folder, std::string name) {
    SaveFolder s;
    s.folder = folder;
    s.primary_save = folder / fill("{}.save", {name});
    if (auto autosave = folder / "autosave"; is_dir(autosave)) s.autosave_dir = std::move(autosave);
    // The game's own backups, and the ones our rewrite leaves beside the primary save
    // ("{file name}.bak-{stamp}", with "-2", "-3"... for more in one minute).
    const std::string game_prefix = fill("{}.save.backup-", {name});
    const std::string rewrite_prefix = fill("{}.save.bak-", {name});
    std::vector<std::pair<std::string, fs::path>> backups;
    for (auto& entry : list_dir(folder)) {
        std::string entry_name = entry.filename().native();
        if (!is_valid_utf8(entry_name)) continue;
        if (!entry_name.starts_with(game_prefix) && !entry_name.starts_with(rewrite_prefix)) continue;
        backups.emplace_back(std::move(entry_name), std::move(entry));
    }
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& b : backups) s.backups.push_back(std::move(b.second));
    s.name = std::move(name);
    return s;
}

std::vector<SaveFolder> find_save_folders(const std::vector<fs::path>& roots) {
    std::vector<SaveFolder> out;
    // Canonical paths taken so far; equal by components.
    std::set<fs::path, bool (*)(const fs::path&, const fs::path&)> seen(path_less);
    for (const auto& root : roots) {
        for (auto& entry : list_dir(root)) {
            if (!is_dir(entry)) continue;
            auto canon = canonical_or_as_written(entry);
            if (!seen.insert(std::move(canon)).second) continue;
            std::string name = entry.filename().native();
            if (!is_valid_utf8(name)) continue;
            out.push_back(scan_save_folder(entry, std::move(name)));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const SaveFolder& a, const SaveFolder& b) { return a.name < b.name; });
    return out;
}

DiscoveryResult discover_saves() {
    // HOME is taken as the system gives it: any bytes, relative or empty values as they
    // are. It is read afresh before each step, and a step without it finds nothing while
    // the other still runs.
    DiscoveryResult r;
    if (const char* home = std::getenv("HOME")) r.installs = discover_installs(fs::path(home));
    if (const char* home = std::getenv("HOME")) r.saves = find_save_folders(candidate_saves_roots(fs::path(home)));
    return r;
}

DiscoveryResult discover_saves(const fs::path& home) {
    DiscoveryResult r;
    r.installs = discover_installs(home);
    r.saves = find_save_folders(candidate_saves_roots(home));
    return r;
}

}  // namespace stationeers
