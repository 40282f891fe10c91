#include "discover.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive_rewrite.h"
#include "fixtures.h"
#include "install_fixtures.h"

namespace stationeers {
namespace {

namespace fs = std::filesystem;
using velmora::fixtures::make_dirs;
using velmora::fixtures::make_install;
using velmora::fixtures::ScratchDir;
using velmora::fixtures::write_file;

const char* kBottles = "Library/Application Support/CrossOver/Bottles";
const char* kGameInBottle = "drive_c/Program Files (x86)/Steam/steamapps/common/Stationeers";
const char* kNative = "Library/Application Support/Steam/steamapps/common/Stationeers";
const char* kLibrary = "Documents/SteamLibrary/steamapps/common/Stationeers";
const char* kLinux = ".local/share/Steam/steamapps/common/Stationeers";
const char* kLinuxSaves =
    ".local/share/Steam/steamapps/compatdata/544550/pfx/drive_c/users/steamuser/Documents/My Games/Stationeers/saves";

void symlink_to(const fs::path& target, const fs::path& link) {
    make_dirs(link.parent_path());
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    ASSERT_FALSE(ec) << ec.message();
}

std::vector<std::pair<std::string, InstallOrigin>> summary(const fs::path& home,
                                                           const std::vector<StationeersInstall>& list) {
    std::vector<std::pair<std::string, InstallOrigin>> out;
    for (const auto& i : list) {
        EXPECT_EQ(i.streaming_assets, i.root / "rocketstation_Data" / "StreamingAssets");
        out.emplace_back(i.root.lexically_relative(home).string(), i.origin);
    }
    return out;
}

using Summary = std::vector<std::pair<std::string, InstallOrigin>>;

TEST(DiscoverInstalls, AllLocationsInPathOrder) {
    ScratchDir tmp("discover");
    const fs::path home = tmp.path();
    const fs::path bottles = home / kBottles;
    make_install(home / kNative);
    make_install(home / kLibrary);
    make_install(bottles / "Zeta" / kGameInBottle);
    make_install(bottles / "Alpha" / kGameInBottle);
    make_dirs(bottles / "NoGame" / "drive_c");
    write_file(bottles / "plain-file", "not a bottle");
    // A bottle whose StreamingAssets is a link to a directory elsewhere counts.
    make_dirs(home / "elsewhere" / "SA");
    symlink_to(home / "elsewhere" / "SA", bottles / "Linked" / kGameInBottle / "rocketstation_Data" / "StreamingAssets");
    // rocketstation_Data without StreamingAssets is no installation.
    make_dirs(bottles / "Half" / kGameInBottle / "rocketstation_Data");

    const std::string b = kBottles;
    const std::string g = kGameInBottle;
    EXPECT_EQ(summary(home, discover_installs(home)),
              (Summary{{kLibrary, InstallOrigin::SteamLibrary},
                       {b + "/Alpha/" + g, InstallOrigin::CrossOverBottle},
                       {b + "/Linked/" + g, InstallOrigin::CrossOverBottle},
                       {b + "/Zeta/" + g, InstallOrigin::CrossOverBottle},
                       {kNative, InstallOrigin::NativeSteam}}));
}

TEST(DiscoverInstalls, EmptyHomeAndUnlistableBottles) {
    ScratchDir tmp("discover");
    EXPECT_TRUE(discover_installs(tmp.path()).empty());
    EXPECT_TRUE(discover_installs(tmp.path() / "missing").empty());
    // A file in the bottles folder's place: rows 2 and 3 still follow.
    write_file(tmp.path() / kBottles, "");
    make_install(tmp.path() / kNative);
    EXPECT_EQ(summary(tmp.path(), discover_installs(tmp.path())), (Summary{{kNative, InstallOrigin::NativeSteam}}));
}

TEST(DiscoverInstalls, LinkedLibraryCollapsesOnlyWhenNeighbours) {
    ScratchDir tmp("discover");
    const fs::path home = tmp.path();
    make_install(home / kNative);
    symlink_to(home / kNative, home / kLibrary);
    EXPECT_EQ(summary(home, discover_installs(home)), (Summary{{kLibrary, InstallOrigin::SteamLibrary}}));

    make_install(home / kBottles / "B" / kGameInBottle);
    EXPECT_EQ(summary(home, discover_installs(home)),
              (Summary{{kLibrary, InstallOrigin::SteamLibrary},
                       {std::string(kBottles) + "/B/" + kGameInBottle, InstallOrigin::CrossOverBottle},
                       {kNative, InstallOrigin::NativeSteam}}));
}

TEST(DiscoverInstalls, LinuxSteamFolderIsANativeSteamInstall) {
    ScratchDir tmp("discover");
    const fs::path home = tmp.path();
    make_install(home / kLinux);
    make_install(home / kLibrary);
    // ".local" sorts before "Documents" by its bytes.
    EXPECT_EQ(summary(home, discover_installs(home)),
              (Summary{{kLinux, InstallOrigin::NativeSteam}, {kLibrary, InstallOrigin::SteamLibrary}}));
    // The Documents library linked to the Linux Steam folder is one installation.
    ScratchDir tmp2("discover");
    make_install(tmp2.path() / kLinux);
    symlink_to(tmp2.path() / kLinux, tmp2.path() / kLibrary);
    EXPECT_EQ(summary(tmp2.path(), discover_installs(tmp2.path())), (Summary{{kLinux, InstallOrigin::NativeSteam}}));
}

TEST(DiscoverInstalls, OriginNames) {
    EXPECT_EQ(origin_name(InstallOrigin::CrossOverBottle), "CrossOverBottle");
    EXPECT_EQ(origin_name(InstallOrigin::NativeSteam), "NativeSteam");
    EXPECT_EQ(origin_name(InstallOrigin::SteamLibrary), "SteamLibrary");
    EXPECT_EQ(origin_name(InstallOrigin::WindowsSteam), "WindowsSteam");
}

TEST(DiscoverSaves, CandidateRootsInSearchOrder) {
    ScratchDir tmp("discover");
    const fs::path home = tmp.path();
    const fs::path bottles = home / kBottles;
    const auto saves_of = [&](const char* bottle, const char* user) {
        return bottles / bottle / "drive_c/users" / user / "My Documents/My Games/Stationeers/saves";
    };
    EXPECT_EQ(candidate_saves_roots(home), (std::vector<fs::path>{home / "Documents/My Games/Stationeers/saves"}));

    make_dirs(saves_of("One", "steamuser"));
    make_dirs(saves_of("One", "crossover"));
    make_dirs(bottles / "Two");
    write_file(saves_of("Three", "crossover"), "a file, not a folder");
    make_dirs(home / kLinuxSaves);
    auto roots = candidate_saves_roots(home);
    EXPECT_EQ(roots, (std::vector<fs::path>{home / "Documents/My Games/Stationeers/saves",
                                            saves_of("One", "crossover"), saves_of("One", "steamuser"),
                                            home / kLinuxSaves}));
}

TEST(DiscoverSaves, SaveFolderContents) {
    ScratchDir tmp("discover");
    const fs::path base = tmp.path() / "Base";
    for (const char* f : {"Base.save", "Base.save.backup-2", "Base.save.backup-10", "base.save.backup-1",
                          "Base.save.bak", "Base.save.backup-\xFF"})
        write_file(base / f, "x");
    make_dirs(base / "Base.save.backup-x");
    make_dirs(base / "autosave");
    const auto s = scan_save_folder(base, "Base");
    EXPECT_EQ(s.name, "Base");
    EXPECT_EQ(s.folder, base);
    EXPECT_EQ(s.primary_save, base / "Base.save");
    EXPECT_EQ(s.autosave_dir, base / "autosave");
    EXPECT_EQ(s.backups, (std::vector<fs::path>{base / "Base.save.backup-10", base / "Base.save.backup-2",
                                                base / "Base.save.backup-x"}));

    const fs::path empty = tmp.path() / "Empty";
    make_dirs(empty);
    write_file(empty / "autosave", "a file");
    const auto e = scan_save_folder(empty, "Empty");
    EXPECT_EQ(e.primary_save, empty / "Empty.save");
    EXPECT_EQ(e.autosave_dir, std::nullopt);
    EXPECT_TRUE(e.backups.empty());
    EXPECT_TRUE(scan_save_folder(tmp.path() / "gone", "gone").backups.empty());
}

TEST(DiscoverSaves, BackupsOfTheGameAndOfTheRewriteShareOneList) {
    ScratchDir tmp("discover");
    const fs::path base = tmp.path() / "Base";
    for (const char* f : {"Base.save", "Base.save.bak-20260105T0930Z", "Base.save.bak-20260105T0930Z-2",
                          "Base.save.bak-20260105T0930Z-10", "Base.save.backup-3", "Base.save.bak-20251231T2359Z",
                          // Not backups of this save: another case, another save, no dash, no ".save".
                          "base.save.bak-20260105T0930Z", "Other.save.bak-20260105T0930Z", "Base.save.bakx",
                          "Base.bak-20260105T0930Z", "Base.save.tmp"})
        write_file(base / f, "x");
    const auto s = scan_save_folder(base, "Base");
    std::vector<std::string> names;
    for (const auto& b : s.backups) names.push_back(b.filename().string());
    // One list in byte order of the entry names, whichever form a name has.
    EXPECT_EQ(names, (std::vector<std::string>{"Base.save.backup-3", "Base.save.bak-20251231T2359Z",
                                               "Base.save.bak-20260105T0930Z", "Base.save.bak-20260105T0930Z-10",
                                               "Base.save.bak-20260105T0930Z-2"}));
}

TEST(DiscoverSaves, BackupsTheRewriteLeavesAreCounted) {
    ScratchDir tmp("discover");
    const fs::path folder = tmp.path() / "Mars Base";
    const fs::path save = folder / "Mars Base.save";
    make_dirs(folder);
    velmora::fixtures::write_save(save, "<WorldData/>", "<WorldMetaData/>");
    ASSERT_TRUE(scan_save_folder(folder, "Mars Base").backups.empty());

    // Two rewrites in one minute: the second backup gets a name of its own.
    const Clock clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767605400)); };
    std::vector<fs::path> written;
    for (const char* xml : {"<WorldData><A/></WorldData>", "<WorldData><B/></WorldData>"}) {
        auto backup = replace_members(save, {{"world.xml", xml}}, clock);
        ASSERT_TRUE(backup.ok()) << backup.error().message();
        written.push_back(*backup);
    }
    ASSERT_NE(written[0], written[1]);
    EXPECT_EQ(scan_save_folder(folder, "Mars Base").backups, written);
}

TEST(DiscoverSaves, FoldersAcrossRoots) {
    ScratchDir tmp("discover");
    const fs::path home = tmp.path();
    const fs::path docs = home / "Documents/My Games/Stationeers/saves";
    const fs::path cross = home / kBottles / "B/drive_c/users/crossover/My Documents/My Games/Stationeers/saves";
    const fs::path steam = home / kBottles / "B/drive_c/users/steamuser/My Documents/My Games/Stationeers/saves";
    make_dirs(docs / "Mars");
    make_dirs(docs / ".hidden");
    make_dirs(docs / "Zulu");
    make_dirs(docs / "bad\xFFname");
    write_file(docs / "loose.save", "not a folder");
    make_dirs(home / "elsewhere" / "Linked");
    symlink_to(home / "elsewhere" / "Linked", docs / "Linked");
    // The bottle's crossover root is a link to the Documents root: its folders count once.
    symlink_to(docs, cross);
    make_dirs(steam / "Mars");
    make_dirs(home / kLinuxSaves / "Alpha");

    const auto saves = find_save_folders(candidate_saves_roots(home));
    std::vector<std::pair<std::string, fs::path>> got;
    for (const auto& s : saves) got.emplace_back(s.name, s.folder);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, fs::path>>{{".hidden", docs / ".hidden"},
                                                                  {"Alpha", home / kLinuxSaves / "Alpha"},
                                                                  {"Linked", docs / "Linked"},
                                                                  {"Mars", docs / "Mars"},
                                                                  {"Mars", steam / "Mars"},
                                                                  {"Zulu", docs / "Zulu"}}));
    EXPECT_EQ(saves[3].primary_save, docs / "Mars" / "Mars.save");
}

// Folder permissions do not bind the superuser, which CI runs as: the case runs in a
// child process that first gives up root for the unprivileged user 65534. The child
// reports the first check that fails on its standard error and in its exit status.
[[noreturn]] void unlistable_folders_case() {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::fputs("could not drop to uid 65534\n", stderr);
        std::_Exit(3);
    }
    int status = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok && status == 0) {
            std::fprintf(stderr, "failed: %s\n", what);
            status = 1;
        }
    };
    {
        ScratchDir tmp("discover");
        const fs::path docs = tmp.path() / "Documents/My Games/Stationeers/saves";
        make_dirs(docs / "Locked");
        write_file(docs / "Locked" / "Locked.save.backup-1", "x");
        check(::chmod((docs / "Locked").c_str(), 0) == 0, "chmod of Locked");
        const auto saves = find_save_folders(candidate_saves_roots(tmp.path()));
        check(saves.size() == 1, "the locked save folder is listed once");
        check(!saves.empty() && saves[0].name == "Locked", "by its name");
        check(!saves.empty() && saves[0].backups.empty(), "without the backups it cannot list");
        check(::chmod(docs.c_str(), 0) == 0, "chmod of saves");
        check(find_save_folders(candidate_saves_roots(tmp.path())).empty(), "an unlistable saves folder lists nothing");
    }
    std::exit(status);
}

TEST(DiscoverSaves, UnlistableFoldersAreLeftOut) {
    // The child re-runs only this test, so no other test's threads are copied into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unlistable_folders_case(), ::testing::ExitedWithCode(0), "^$");
}

// Sets or unsets HOME for one test and puts the old value back.
class HomeOverride {
public:
    explicit HomeOverride(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
    }
    ~HomeOverride() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

TEST(DiscoverSaves, ReadsHomeFromTheEnvironment) {
    ScratchDir tmp("discover");
    const fs::path home = tmp.path();
    make_install(home / kLibrary);
    make_dirs(home / "Documents/My Games/Stationeers/saves/Moon");
    {
        HomeOverride h(home.c_str());
        const auto r = discover_saves();
        ASSERT_EQ(r.installs.size(), 1u);
        EXPECT_EQ(r.installs[0].root, home / kLibrary);
        ASSERT_EQ(r.saves.size(), 1u);
        EXPECT_EQ(r.saves[0].name, "Moon");
    }
    {
        HomeOverride h(nullptr);
        const auto r = discover_saves();
        EXPECT_TRUE(r.installs.empty());
        EXPECT_TRUE(r.saves.empty());
    }
}

}  // namespace
}  // namespace stationeers
