#include "archive_rewrite.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <charconv>
#include <fstream>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_read.h"
#include "archive_rewrite_test.h"
#include "fixtures.h"
#include "realdata.h"
#include "save_archive.h"
#include "text.h"

namespace stationeers {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using Kind = SaveArchiveError::Kind;
using fx::binary_blob;
using fx::dir_names;
using velmora::testing::FileMode;
using velmora::testing::HooksGuard;
using velmora::testing::kFileModes;

// 2026-01-05 09:30:41 UTC.
std::chrono::system_clock::time_point fixed_time() {
    using namespace std::chrono;
    return sys_days{year{2026} / January / 5} + hours{9} + minutes{30} + seconds{41};
}
Clock fixed_clock() {
    return [] { return fixed_time(); };
}
constexpr const char* kStamp = "20260105T0930Z";

// A save with the three members and two other entries around them.
std::vector<fx::ZipEntry> typical_entries() {
    return {
        fx::ZipEntry("readme.txt", "kept first", fx::ZipMethod::Store),
        fx::ZipEntry("world.xml", "<WorldData>old</WorldData>", fx::ZipMethod::Deflate, 9),
        fx::ZipEntry("screenshot/preview.png", binary_blob(70000), fx::ZipMethod::Store),
        fx::ZipEntry("terrain.dat", binary_blob(3000), fx::ZipMethod::Deflate, 1),
        fx::ZipEntry("world_meta.xml", "<WorldMetaData />"),
    };
}

// The names in `names` that are temporary files of the rewrite of a save whose temporary
// archive is called `base`.
std::vector<std::string> temporaries_in(const std::vector<std::string>& names, const std::string& base = "World.save.tmp") {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (n.rfind(base, 0) == 0 && n != base) out.push_back(n);
    return out;
}

// Whether `name` is `base`, a dash and eight lower-case letters or digits.
bool is_temporary_name(const std::string& name, const std::string& base) {
    if (name.size() != base.size() + 9 || name.rfind(base + "-", 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The content of an archive's entry `index`, read with libzip.
std::string entry_at(const fs::path& archive, zip_uint64_t index) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) throw std::runtime_error("zip_open " + archive.string());
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (zf == nullptr) {
        zip_discard(za);
        throw std::runtime_error("zip_fopen_index");
    }
    std::string out;
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(zf, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(zf);
    zip_discard(za);
    return out;
}

// ---------------------------------------------------------------------------------------
// Backup names

TEST(SaveArchiveStamp, UtcToTheMinute) {
    using namespace std::chrono;
    struct Case {
        system_clock::time_point t;
        const char* stamp;
    } cases[] = {
        {fixed_time(), "20260105T0930Z"},
        {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59}, "20240229T2359Z"},
        {sys_days{year{1970} / January / 1} + seconds{59}, "19700101T0000Z"},
        {sys_days{year{1999} / December / 31} + hours{0} + minutes{5}, "19991231T0005Z"},
        // A clock set before 1970 counts as 1970-01-01 00:00.
        {sys_days{year{1969} / December / 31} + hours{23}, "19700101T0000Z"},
        {sys_days{year{1900} / March / 1}, "19700101T0000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::backup_stamp_for(c.t), c.stamp);
}

// ---------------------------------------------------------------------------------------
// replace_members

TEST(SaveArchiveReplace, EmptyListTouchesNothing) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const std::string before = fx::read_file(save);
    auto r = replace_members(save, {}, fixed_clock());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"});
    EXPECT_EQ(fx::read_file(save), before);
    // Not even a missing save is looked at.
    auto missing = replace_members(dir.path() / "none.save", {}, fixed_clock());
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
}

TEST(SaveArchiveReplace, RewritesWithUniformEntryOptionsAndReplacementsLast) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    const auto original_entries = typical_entries();
    fx::write_zip(save, original_entries);
    const std::string original = fx::read_file(save);

    const std::string new_world = fx::make_realistic_world_xml(200000);
    const std::string new_terrain = binary_blob(5000);
    auto r = replace_members(save, {{"world.xml", new_world}, {"terrain.dat", new_terrain}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, dir.path() / (std::string("World.save.bak-") + kStamp));
    EXPECT_EQ(fx::read_file(*r), original);
    EXPECT_EQ(dir_names(dir.path()),
              (std::vector<std::string>{"World.save", std::string("World.save.bak-") + kStamp}));

    const auto listed = fx::list_zip(save);
    std::vector<std::string> names;
    for (const auto& e : listed) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
        EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name;
        EXPECT_EQ(e.made_by_os, 3) << e.name;  // UNIX, so the mode bits count
        EXPECT_EQ(e.external_attributes >> 16, 0100644u) << e.name;
        EXPECT_EQ(e.comment_length, 0) << e.name;
        EXPECT_EQ(e.extra_length, 0) << e.name;
        EXPECT_EQ(e.flags & 1, 0) << e.name;  // not encrypted
    }
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "screenshot/preview.png", "world_meta.xml", "world.xml",
                                               "terrain.dat"}));
    // Kept entries keep their content; replaced ones carry the new bytes.
    for (const auto& e : original_entries) {
        if (e.name == "world.xml" || e.name == "terrain.dat") continue;
        auto got = read_member(save, e.name);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, e.data) << e.name;
    }
    EXPECT_EQ(read_member(save, "world.xml").value(), new_world);
    EXPECT_EQ(read_member(save, "terrain.dat").value(), new_terrain);
}

TEST(SaveArchiveReplace, EveryEntryOfAReplacedNameIsDropped) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_raw_zip(save, {fx::raw_stored("world.xml", "first"), fx::raw_stored("a.txt", "a"),
                             fx::raw_stored("world.xml", "second")});
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> names;
    for (const auto& e : fx::list_zip(save)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "world.xml"}));
    EXPECT_EQ(read_member(save, "world.xml").value(), "new");
}

TEST(SaveArchiveReplace, MissingMemberAfterBackup) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, {fx::ZipEntry("world.xml", "w"), fx::ZipEntry("world_meta.xml", "m")});
    const std::string before = fx::read_file(save);
    // The first name matches, the second does not: the check goes through the list in order.
    auto r = replace_members(save, {{"world.xml", "new"}, {"terrain.dat", "t"}}, fixed_clock());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::MissingMember);
    EXPECT_EQ(r.error().message(), "save archive " + path_display(save) + " does not contain terrain.dat");
    EXPECT_EQ(fx::read_file(save), before);
    const std::string backup = std::string("World.save.bak-") + kStamp;
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", backup}));
    EXPECT_EQ(fx::read_file(dir.path() / backup), before);
}

TEST(SaveArchiveReplace, BackupsWithinOneMinuteAreNeverOverwritten) {
    // Where unnamed files are refused, a complete backup gets its name by a rename that
    // never replaces.
    for (const FileMode& mode : kFileModes) {
        SCOPED_TRACE(mode.name);
        HooksGuard hooks(mode.hooks());
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, {fx::ZipEntry("world.xml", "v1")});
        const std::string v1 = fx::read_file(save);
        std::vector<std::string> saves_before = {v1};
        std::vector<fs::path> backups;
        for (const char* next : {"v2", "v3", "v4"}) {
            auto r = replace_members(save, {{"world.xml", next}}, fixed_clock());
            ASSERT_TRUE(r.ok()) << r.error().message();
            backups.push_back(*r);
            saves_before.push_back(fx::read_file(save));
        }
        const std::string base = std::string("World.save.bak-") + kStamp;
        EXPECT_EQ(backups, (std::vector<fs::path>{dir.path() / base, dir.path() / (base + "-2"),
                                                  dir.path() / (base + "-3")}));
        // Each backup holds the save as it was just before its own rewrite.
        for (std::size_t i = 0; i < backups.size(); ++i) EXPECT_EQ(fx::read_file(backups[i]), saves_before[i]) << i;
        EXPECT_EQ(read_member(backups[1], "world.xml").value(), "v2");
        EXPECT_EQ(read_member(save, "world.xml").value(), "v4");

        // Another minute starts again without a suffix.
        auto later = replace_members(save, {{"world.xml", "v5"}},
                                     [] { return fixed_time() + std::chrono::minutes{1}; });
        ASSERT_TRUE(later.ok());
        EXPECT_EQ(later->filename(), "World.save.bak-20260105T0931Z");
        EXPECT_TRUE(temporaries_in(dir_names(dir.path())).empty());
    }
}

TEST(SaveArchiveReplace, BackupBaseName) {
    fx::ScratchDir dir;
    struct Case {
        std::string file;
        std::string backup;
    } cases[] = {
        {"World.save", std::string("World.save.bak-") + kStamp},
        {"W\xff\xfeorld.save", std::string("save.bak-") + kStamp},  // not UTF-8
        {"Wörld.zip", std::string("Wörld.zip.bak-") + kStamp},
        {"World", std::string("World.bak-") + kStamp},
    };
    for (const auto& c : cases) {
        fx::ScratchDir sub;
        const fs::path save = sub.path() / c.file;
        fx::write_zip(save, {fx::ZipEntry("world.xml", "old")});
        const std::string before = fx::read_file(save);
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, sub.path() / c.backup);
        EXPECT_EQ(fx::read_file(*r), before);
        EXPECT_EQ(read_member(save, "world.xml").value(), "new");
        // Nothing else stays behind: the temporary archive became the save.
        EXPECT_EQ(dir_names(sub.path()).size(), 2u);
    }
    // A relative save path in the current directory gets a relative backup beside it.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    fx::write_zip("Rel.save", {fx::ZipEntry("world.xml", "old")});
    auto r = replace_members("Rel.save", {{"world.xml", "new"}}, fixed_clock());
    fs::current_path(cwd);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, fs::path(std::string("Rel.save.bak-") + kStamp));
    EXPECT_TRUE(fs::exists(dir.path() / r->filename()));
}

TEST(SaveArchiveReplace, PreEpochClockNamesTheBackup1970) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, {fx::ZipEntry("world.xml", "old")});
    auto r = replace_members(save, {{"world.xml", "new"}}, [] {
        using namespace std::chrono;
        return system_clock::time_point{} - hours{24 * 365};
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->filename(), "World.save.bak-19700101T0000Z");
}

// What a hook saw in a folder: its names at the phase asked for.
fs::path g_seen_dir;
detail::RewritePhase g_seen_at;
std::vector<std::string> g_seen_names;
void note_folder(detail::RewritePhase phase) {
    if (phase == g_seen_at) g_seen_names = dir_names(g_seen_dir);
}

// Each rewrite's temporary archive is its own: the save's name with its last extension
// replaced by "save.tmp", a dash and eight random letters or digits, seen here just
// before the rename. A folder at the plain name is no obstacle and stays as it was.
TEST(SaveArchiveReplace, TemporaryArchiveName) {
    struct Case {
        std::string file;
        std::string tmp;
    } cases[] = {
        {"World.save", "World.save.tmp"},
        {"World.zip", "World.save.tmp"},
        {"World", "World.save.tmp"},
        {"my.world.zip", "my.world.save.tmp"},
    };
    for (const FileMode& mode : kFileModes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.file);
            fx::ScratchDir dir;
            const fs::path save = dir.path() / c.file;
            fx::write_zip(save, {fx::ZipEntry("world.xml", "old")});
            fs::create_directory(dir.path() / c.tmp);
            g_seen_dir = dir.path();
            g_seen_at = detail::RewritePhase::TemporaryComplete;
            g_seen_names.clear();
            HooksGuard hooks(mode.hooks(note_folder));
            auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
            ASSERT_TRUE(r.ok()) << r.error().message();
            const auto seen = temporaries_in(g_seen_names, c.tmp);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_TRUE(is_temporary_name(seen[0], c.tmp)) << seen[0];
            std::vector<std::string> after{c.file, c.file + ".bak-" + kStamp, c.tmp};
            std::sort(after.begin(), after.end());
            EXPECT_EQ(dir_names(dir.path()), after);
            EXPECT_TRUE(fs::is_directory(dir.path() / c.tmp));
            EXPECT_EQ(read_member(save, "world.xml").value(), "new");
        }
    }
}

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

int no_locks(detail::RewriteCall call) { return call == detail::RewriteCall::Lock ? ENOLCK : 0; }

// Sets a file's (or a link's own) modification time to `ago` before now.
void age(const fs::path& p, std::chrono::seconds ago) {
    const timespec t{static_cast<time_t>(std::time(nullptr) - ago.count()), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Runs `body(locks, folder, save)` where the file system keeps locks and where it keeps
// none, each time in a fresh folder holding a save World.save of one member.
template <class Body>
void with_and_without_locks(Body body) {
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "locks kept" : "no locks");
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, {fx::ZipEntry("world.xml", "old")});
        body(locks, dir.path(), save);
    }
}

// What rewrites stopped by a crash left under their temporary names (where a folder has
// no unnamed files, or after the new archive got its name) the next rewrite of the save
// removes: regular files of exactly those names, and of no other, that no running rewrite
// holds, such as one of World.zip, whose temporary names are the same. Where the file
// system keeps no locks, only those nothing wrote for a whole day: one written 23 hours
// ago may still be a running rewrite's. Anything else stays as it is.
TEST(SaveArchiveReplace, LeftoversOfStoppedRewritesAreRemovedAndNothingElse) {
    using namespace std::chrono_literals;
    const std::string junk(100000, 'j');
    with_and_without_locks([&](bool locks, const fs::path& d, const fs::path& save) {
        fx::write_file(d / "victim.txt", "must stay");
        struct Planted {
            std::string name;
            std::chrono::hours written_ago;
            bool removed_with_locks, removed_without_locks;
        };
        const std::vector<Planted> regular{
            {"World.save.tmp-abcd1234", 0h, true, false},
            {"World.save.tmp-aged23hr", 23h, true, false},
            {"World.save.tmp-aged25hr", 25h, true, true},
            {"World.save.tmp-0000zzzz", 48h, true, true},
            {"World.save.tmp-heldheld", 0h, false, false},  // held by a running rewrite
            {"World.save.tmp", 48h, false, false},
            {"World.save.tmp-abcd123", 48h, false, false},
            {"World.save.tmp-abcd12345", 48h, false, false},
            {"World.save.tmp-ABCD1234", 48h, false, false},
            {"World.save.tmp-abcd-234", 48h, false, false},
            {"World.save.tmp-abcd1234.zip", 48h, false, false},
            {"World.save.tmp_abcd1234", 48h, false, false},
            {"World.save.bak-abcd1234", 48h, false, false},
            {"Other.save.tmp-abcd1234", 48h, false, false},
        };
        std::vector<std::string> staying{"World.save", "victim.txt", std::string("World.save.bak-") + kStamp};
        for (const auto& p : regular) {
            fx::write_file(d / p.name, junk);
            if (p.written_ago > 0h) age(d / p.name, p.written_ago);
            if (!(locks ? p.removed_with_locks : p.removed_without_locks)) staying.push_back(p.name);
        }
        ASSERT_EQ(::chmod((d / "World.save.tmp-0000zzzz").c_str(), 0400), 0);
        detail::Fd held(::open((d / "World.save.tmp-heldheld").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        // Of the right name but no regular file.
        fs::create_directory(d / "World.save.tmp-folder00");
        fs::create_symlink(d / "victim.txt", d / "World.save.tmp-link0000");
        ASSERT_EQ(::mkfifo((d / "World.save.tmp-fifo0000").c_str(), 0600), 0);
        for (const char* name : {"World.save.tmp-folder00", "World.save.tmp-link0000", "World.save.tmp-fifo0000"}) {
            age(d / name, 48h);
            staying.push_back(name);
        }
        // Of the right name but a second name of a file: of the save (a lock through one
        // name keeps out none through the other on some file systems), or of another file.
        const std::string save_before = fx::read_file(save);
        std::error_code ec;
        fs::create_hard_link(save, d / "World.save.tmp-hardlnk1", ec);
        ASSERT_FALSE(ec) << ec.message();
        fx::write_file(d / "copy.bin", junk);
        fs::create_hard_link(d / "copy.bin", d / "World.save.tmp-hardlnk2", ec);
        ASSERT_FALSE(ec) << ec.message();
        for (const char* name : {"World.save.tmp-hardlnk1", "World.save.tmp-hardlnk2", "copy.bin"}) {
            age(d / name, 48h);
            staying.push_back(name);
        }
        std::sort(staying.begin(), staying.end());

        HooksGuard hooks({nullptr, nullptr, false, locks ? nullptr : no_locks});
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(dir_names(d), staying);
        EXPECT_EQ(read_member(save, "world.xml").value(), "new");
        EXPECT_EQ(fx::read_file(d / "victim.txt"), "must stay");
        EXPECT_TRUE(fs::is_symlink(d / "World.save.tmp-link0000"));
        EXPECT_TRUE(fx::read_file(d / "World.save.tmp-hardlnk1") == save_before);
        EXPECT_TRUE(fx::read_file(d / "World.save.tmp-hardlnk2") == junk);
        for (const auto& p : regular) {
            if (fs::exists(d / p.name)) {
                EXPECT_EQ(fx::read_file(d / p.name), junk) << p.name;
            }
        }
    });

    // A save that is a link: the temporary archives beside its target, named after it, and
    // the backups in the making beside the link.
    fx::ScratchDir dir;
    const fs::path real = dir.path() / "real", links = dir.path() / "links";
    fx::make_dirs(real);
    fx::make_dirs(links);
    fx::write_zip(real / "Target.zip", {fx::ZipEntry("world.xml", "old")});
    fs::create_symlink(real / "Target.zip", links / "World.save");
    fx::write_file(real / "Target.save.tmp-abcd1234", junk);
    fx::write_file(links / "World.save.tmp-abcd1234", junk);
    auto r = replace_members(links / "World.save", {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(dir_names(real), std::vector<std::string>{"Target.zip"});
    EXPECT_EQ(dir_names(links), (std::vector<std::string>{"World.save", r->filename().string()}));
}

// Between the look at a leftover and its removal another rewrite may rename its own file,
// which it holds locked, over the leftover's name: the rewrite looks at the name once
// more just before it removes it, and the other's file stays. Here that rename comes
// while the leftover is being locked (the lock's hook is asked while the rewrite holds the
// leftover open). A rename and not a second link: a file of two names is never taken for
// a leftover anyway.
namespace renamed_over {
fs::path leftover, live;
struct stat leftover_st;
bool locks = true;
bool renamed = false;

// Whether this process holds a descriptor of the leftover as it was planted.
bool leftover_open() {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/fd"), ::closedir);
    if (!d) return false;
    while (const dirent* e = ::readdir(d.get())) {
        struct stat st;
        if (e->d_name[0] != '.' && ::fstatat(::dirfd(d.get()), e->d_name, &st, 0) == 0 &&
            st.st_dev == leftover_st.st_dev && st.st_ino == leftover_st.st_ino)
            return true;
    }
    return false;
}
int rename_while_locking(detail::RewriteCall call) {
    if (call != detail::RewriteCall::Lock) return 0;
    if (!renamed && leftover_open()) {
        renamed = true;
        EXPECT_EQ(::rename(live.c_str(), leftover.c_str()), 0) << std::strerror(errno);
    }
    return locks ? 0 : ENOLCK;
}
}  // namespace renamed_over

TEST(SaveArchiveReplace, AFileRenamedOverALeftoverAsItIsLockedStays) {
    namespace ro = renamed_over;
    using namespace std::chrono_literals;
    with_and_without_locks([](bool locks, const fs::path& d, const fs::path& save) {
        ro::leftover = d / "World.save.tmp-abcd1234";
        ro::live = d / "World.save.tmp-live1234";
        fx::write_file(ro::leftover, "left by a crash");
        age(ro::leftover, 48h);
        ASSERT_EQ(::lstat(ro::leftover.c_str(), &ro::leftover_st), 0);
        fx::write_file(ro::live, "a running rewrite's");
        detail::Fd held(::open(ro::live.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        const struct stat live_st = lstat_of(ro::live);
        ro::locks = locks;
        ro::renamed = false;

        HooksGuard hooks({nullptr, nullptr, false, ro::rename_while_locking});
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_TRUE(ro::renamed);
        ASSERT_EQ(dir_names(d), (std::vector<std::string>{"World.save", std::string("World.save.bak-") + kStamp,
                                                          "World.save.tmp-abcd1234"}));
        const struct stat now = lstat_of(ro::leftover);
        EXPECT_TRUE(now.st_dev == live_st.st_dev && now.st_ino == live_st.st_ino);
        EXPECT_EQ(fx::read_file(ro::leftover), "a running rewrite's");
        EXPECT_EQ(read_member(save, "world.xml").value(), "new");
    });
}

// A rewrite of World.zip, whose temporary names are those of World.save, starts while
// one of World.save is writing its named temporary archive: it leaves that archive alone,
// and both go through.
namespace sharing_names {
fs::path other_save;
bool nested = false;
Result<fs::path, SaveArchiveError> other_result = fs::path{};
void rewrite_the_other(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::TemporaryHalfWritten || nested) return;
    nested = true;
    other_result = replace_members(other_save, {{"world.xml", "other new"}}, fixed_clock());
}
}  // namespace sharing_names

TEST(SaveArchiveReplace, ARunningRewritesTemporaryArchiveIsNoLeftover) {
    namespace sn = sharing_names;
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    sn::other_save = dir.path() / "World.zip";
    fx::write_zip(save, typical_entries());
    fx::write_zip(sn::other_save, {fx::ZipEntry("world.xml", "other old")});
    sn::nested = false;
    HooksGuard hooks(kFileModes[1].hooks(sn::rewrite_the_other));
    ASSERT_TRUE(kFileModes[1].no_unnamed_files);
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(sn::nested);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(sn::other_result.ok()) << sn::other_result.error().message();
    EXPECT_EQ(read_member(save, "world.xml").value(), "new");
    EXPECT_EQ(read_member(sn::other_save, "world.xml").value(), "other new");
    EXPECT_TRUE(temporaries_in(dir_names(dir.path())).empty());
}

// Sets the process umask while it lives.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(SaveArchiveReplace, RewriteAndBackupKeepTheSavesModeAndOwner) {
    struct Case {
        mode_t mode;
        mode_t umask;
    } cases[] = {
        {0600, 022},
        {0640, 022},
        {0644, 077},  // the bits are set, not left to the umask
        {0400, 022},  // a read-only save can still be replaced by its owner
    };
    for (const auto& c : cases) {
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, typical_entries());
        ASSERT_EQ(::chmod(save.c_str(), c.mode), 0);
        Umask umask(c.umask);
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(lstat_of(save).st_mode & 07777, c.mode) << std::oct << c.mode;
        EXPECT_EQ(lstat_of(*r).st_mode & 07777, c.mode) << std::oct << c.mode;
    }

    // Owner and group as far as the process may set them: any for root, else only a
    // group the user belongs to (here the user's own, which the save has already).
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
    ASSERT_EQ(::chown(save.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(save.c_str(), 0660), 0);
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const fs::path& p : {save, *r}) {
        const struct stat st = lstat_of(p);
        EXPECT_EQ(st.st_uid, uid) << p;
        EXPECT_EQ(st.st_gid, gid) << p;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << p;
    }
    if (::geteuid() != 0) std::printf("note: owner kept only as far as an unprivileged process may set it\n");
}

fs::path g_watched_dir;          // what the hook below looks at
std::vector<std::string> g_watched_names;
struct stat g_watched_stat {};   // the temporary archive's state at the hook, when it has a name

void note_temporary(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::TemporaryHalfWritten) return;
    g_watched_names = temporaries_in(dir_names(g_watched_dir));
    if (g_watched_names.size() == 1) ::lstat((g_watched_dir / g_watched_names[0]).c_str(), &g_watched_stat);
}

TEST(SaveArchiveReplace, WhateverStandsAtThePlainTemporaryNameIsNeitherRemovedNorWrittenThrough) {
    const std::string victim_text = "a file the rewrite must not touch";
    enum class Plant { Symlink, DanglingSymlink, HardLink, PlainFile };
    for (const FileMode& mode : kFileModes) {
        for (Plant plant : {Plant::Symlink, Plant::DanglingSymlink, Plant::HardLink, Plant::PlainFile}) {
            SCOPED_TRACE(std::string(mode.name) + ", plant " + std::to_string(static_cast<int>(plant)));
            fx::ScratchDir dir;
            const fs::path save = dir.path() / "World.save";
            const fs::path tmp = dir.path() / "World.save.tmp";
            const fs::path victim = dir.path() / "elsewhere" / "victim.txt";
            fx::write_zip(save, typical_entries());
            fx::write_file(victim, victim_text);
            ASSERT_EQ(::chmod(save.c_str(), 0644), 0);
            switch (plant) {
                case Plant::Symlink: fs::create_symlink(victim, tmp); break;
                case Plant::DanglingSymlink: fs::create_symlink(dir.path() / "elsewhere" / "new.txt", tmp); break;
                case Plant::HardLink: fs::create_hard_link(victim, tmp); break;
                case Plant::PlainFile: fx::write_file(tmp, std::string(100000, 'j')); break;
            }
            const struct stat planted = lstat_of(tmp);

            g_watched_dir = dir.path();
            g_watched_names.clear();
            g_watched_stat = {};
            HooksGuard hooks(mode.hooks(note_temporary));
            Umask umask(0);
            auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
            ASSERT_TRUE(r.ok()) << r.error().message();

            EXPECT_EQ(fx::read_file(victim), victim_text);
            EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "new.txt"));
            EXPECT_TRUE(S_ISREG(lstat_of(save).st_mode));
            EXPECT_EQ(lstat_of(save).st_mode & 07777, 0644u);
            EXPECT_EQ(read_member(save, "world.xml").value(), "new");
            const struct stat still = lstat_of(tmp);
            EXPECT_EQ(still.st_ino, planted.st_ino);
            EXPECT_EQ(still.st_mode, planted.st_mode);
            if (plant == Plant::PlainFile) {
                EXPECT_EQ(fx::read_file(tmp), std::string(100000, 'j'));
            }
            EXPECT_TRUE(temporaries_in(dir_names(dir.path())).empty());
            // While being written, the temporary archive had no name at all, or a new one
            // of its own for a regular file only its owner could read.
            if (!mode.no_unnamed_files) {
                EXPECT_TRUE(g_watched_names.empty());
                continue;
            }
            ASSERT_EQ(g_watched_names.size(), 1u);
            EXPECT_TRUE(is_temporary_name(g_watched_names[0], "World.save.tmp")) << g_watched_names[0];
            EXPECT_TRUE(S_ISREG(g_watched_stat.st_mode));
            EXPECT_EQ(g_watched_stat.st_mode & 07777, 0600u);
            EXPECT_EQ(g_watched_stat.st_nlink, 1u);
        }
    }
}

TEST(SaveArchiveReplace, SymlinkedSaveRewritesItsTargetAndStaysALink) {
    fx::ScratchDir dir;
    const fs::path real_dir = dir.path() / "real";
    const fs::path link_dir = dir.path() / "links";
    fx::make_dirs(real_dir);
    fx::make_dirs(link_dir);
    const fs::path target = real_dir / "Target.zip";
    fx::write_zip(target, typical_entries());
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const std::string before = fx::read_file(target);
    // A relative link to a relative link: each is read against its own folder.
    fs::create_symlink("Hop.save", link_dir / "World.save");
    fs::create_symlink("../real/Target.zip", link_dir / "Hop.save");

    const fs::path save = link_dir / "World.save";
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();

    EXPECT_TRUE(fs::is_symlink(save));
    EXPECT_EQ(fs::read_symlink(save), "Hop.save");
    EXPECT_EQ(fs::read_symlink(link_dir / "Hop.save"), "../real/Target.zip");
    EXPECT_EQ(read_member(target, "world.xml").value(), "new");
    EXPECT_EQ(read_member(target, "readme.txt").value(), "kept first");
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0640u);
    // The backup lies beside the path as given and is named after it.
    EXPECT_EQ(*r, link_dir / (std::string("World.save.bak-") + kStamp));
    EXPECT_EQ(fx::read_file(*r), before);
    EXPECT_EQ(dir_names(link_dir), (std::vector<std::string>{"Hop.save", "World.save", r->filename().string()}));
    EXPECT_EQ(dir_names(real_dir), std::vector<std::string>{"Target.zip"});

    // The temporary archive lies beside the target, named after it, and nothing is made
    // beside the link but the backup.
    g_seen_dir = real_dir;
    g_seen_at = detail::RewritePhase::TemporaryComplete;
    g_seen_names.clear();
    {
        HooksGuard hooks({note_folder, nullptr});
        auto again = replace_members(save, {{"world.xml", "newer"}}, fixed_clock());
        ASSERT_TRUE(again.ok()) << again.error().message();
    }
    const auto seen = temporaries_in(g_seen_names, "Target.save.tmp");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(is_temporary_name(seen[0], "Target.save.tmp")) << seen[0];
    EXPECT_EQ(dir_names(real_dir), std::vector<std::string>{"Target.zip"});
    EXPECT_TRUE(fs::is_symlink(save));
    EXPECT_EQ(read_member(target, "world.xml").value(), "newer");

    // A loop of links is an error of the backup copy, which cannot open the save.
    fs::create_symlink("Loop2.save", link_dir / "Loop1.save");
    fs::create_symlink("Loop1.save", link_dir / "Loop2.save");
    auto loop = replace_members(link_dir / "Loop1.save", {{"world.xml", "new"}}, fixed_clock());
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().kind, Kind::Open);
    EXPECT_EQ(loop.error().path, link_dir / (std::string("Loop1.save.bak-") + kStamp));
    EXPECT_EQ(loop.error().detail, io_error_text(std::error_code(ELOOP, std::generic_category())));
}

// The ways the game, or anything else, changes a save while a rewrite runs.
enum class Change {
    RenamedOver,       // a new file renamed over it, as the game's autosave does
    RewrittenInPlace,  // new bytes of the same length written into it
    OneNanosecond,     // only its modification time, moved by a nanosecond
    Grown,             // a byte appended, its modification time set back
    CutShort,          // cut to half its length
};
fs::path g_changed_save, g_autosave;
detail::RewritePhase g_change_at;
Change g_change;
std::string g_changed_bytes;  // the save as the change left it

void change_the_save(detail::RewritePhase phase) {
    if (phase != g_change_at) return;
    const fs::path& save = g_changed_save;
    struct stat st {};
    ::stat(save.c_str(), &st);
    switch (g_change) {
        case Change::RenamedOver: fs::rename(g_autosave, save); break;
        case Change::RewrittenInPlace: {
            std::string bytes = fx::read_file(save);
            bytes[bytes.size() / 2] ^= 1;
            std::ofstream(save, std::ios::binary | std::ios::in | std::ios::out) << bytes;
            break;
        }
        case Change::OneNanosecond: {
            timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            if (++times[1].tv_nsec == 1000000000) times[1] = {times[1].tv_sec + 1, 0};
            ::utimensat(AT_FDCWD, save.c_str(), times, 0);
            break;
        }
        case Change::Grown: {
            std::ofstream(save, std::ios::binary | std::ios::app) << 'x';
            const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            ::utimensat(AT_FDCWD, save.c_str(), times, 0);
            break;
        }
        case Change::CutShort: ::truncate(save.c_str(), st.st_size / 2); break;
    }
    g_changed_bytes = fx::read_file(save);
}

// A save that changed on disk after it was read is never replaced, however it changed
// and wherever in the rewrite: the backup of what was read stays, nothing else is left.
// One that changed while it was copied to the backup gets no backup, which would be a
// copy of neither. A change after the last check, just before the new archive takes the
// save's place, is seen only where the two can swap names.
TEST(SaveArchiveReplace, ASaveThatChangedOnDiskIsNotReplaced) {
    using Phase = detail::RewritePhase;
    struct Case {
        Phase at;
        Change change;
        const char* name;
        bool backup_kept = true;
        bool needs_swap = false;
    } cases[] = {
        {Phase::BackupWriting, Change::RewrittenInPlace, "rewritten in place while it is backed up", false},
        {Phase::BackupWriting, Change::CutShort, "cut short while it is backed up", false},
        {Phase::BackupDone, Change::RenamedOver, "renamed over after the backup"},
        {Phase::TemporaryHalfWritten, Change::RewrittenInPlace, "rewritten in place while the archive is written"},
        {Phase::TemporaryComplete, Change::RenamedOver, "renamed over just before the check"},
        {Phase::TemporaryComplete, Change::OneNanosecond, "touched by a nanosecond just before the check"},
        {Phase::TemporaryComplete, Change::Grown, "grown, its time kept, just before the check"},
        {Phase::Checked, Change::RenamedOver, "renamed over after the check", true, true},
        {Phase::Checked, Change::RewrittenInPlace, "rewritten in place after the check", true, true},
        {Phase::Checked, Change::OneNanosecond, "touched by a nanosecond after the check", true, true},
    };
    for (const FileMode& mode : kFileModes) {
        for (const auto& c : cases) {
            if (c.needs_swap && !mode.swaps_names()) continue;
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            fx::ScratchDir dir;
            const fs::path save = dir.path() / "World.save";
            fx::write_zip(save, {fx::ZipEntry("world_meta.xml", "<old meta />"), fx::ZipEntry("world.xml", "old")});
            const std::string before = fx::read_file(save);
            g_changed_save = save;
            g_autosave = dir.path() / "autosave.zip";
            g_change_at = c.at;
            g_change = c.change;
            g_changed_bytes.clear();
            fx::write_zip(g_autosave, {fx::ZipEntry("world_meta.xml", "<autosaved meta />"),
                                       fx::ZipEntry("world.xml", "autosaved")});
            // An old modification time, so that a write in place surely changes it.
            const timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, save.c_str(), old_times, 0), 0);

            HooksGuard hooks(mode.hooks(change_the_save));
            auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
            ASSERT_FALSE(g_changed_bytes.empty()) << "the change did not happen";
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, Kind::Changed);
            EXPECT_EQ(r.error().message(),
                      "the save changed on disk while it was being written; nothing was replaced — open it again and "
                      "repeat the edits");
            EXPECT_TRUE(fx::read_file(save) == g_changed_bytes);
            const std::string backup = std::string("World.save.bak-") + kStamp;
            std::vector<std::string> expected{"World.save"};
            if (c.backup_kept) {
                EXPECT_TRUE(fx::read_file(dir.path() / backup) == before);
                expected.push_back(backup);
            }
            if (c.change != Change::RenamedOver) expected.push_back("autosave.zip");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(dir_names(dir.path()), expected);
        }
    }
}

// Two rewrites of one save at once, as two Velmoras would run them: the second begins
// once the first found the save unchanged, before the first's archive takes its place.
// The second waits for the first and then rewrites what the first wrote; nothing either
// wrote is lost, and each backup holds the save as its own rewrite read it.
namespace two_writers {
fs::path save;
std::thread second;
Result<fs::path, SaveArchiveError> second_result = fs::path{};
std::mutex mu;
std::condition_variable cv;
bool second_held_up = false, first_done = false, started = false;
thread_local bool is_second = false;

void interleave(detail::RewritePhase phase) {
    using Phase = detail::RewritePhase;
    if (is_second) {
        if (phase != Phase::Waiting && phase != Phase::Checked) return;
        std::unique_lock lock(mu);
        second_held_up = true;
        cv.notify_all();
        // Not held up by the first: then it is as far as the first, and goes on after it.
        if (phase == Phase::Checked) cv.wait(lock, [] { return first_done; });
        return;
    }
    if (phase != Phase::Checked || started) return;
    started = true;
    second = std::thread([] {
        is_second = true;
        second_result = replace_members(save, {{"world.xml", "second"}}, fixed_clock());
        std::lock_guard lock(mu);
        second_held_up = true;  // should it end before
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return second_held_up; });
}
}  // namespace two_writers

TEST(SaveArchiveReplace, TwoRewritesAtOnceRunOneAfterTheOther) {
    namespace tw = two_writers;
    for (const FileMode& mode : kFileModes) {
        SCOPED_TRACE(mode.name);
        fx::ScratchDir dir;
        tw::save = dir.path() / "World.save";
        fx::write_zip(tw::save, {fx::ZipEntry("big.bin", binary_blob(3u << 20)), fx::ZipEntry("world.xml", "old")});
        const std::string before = fx::read_file(tw::save);
        tw::second_held_up = tw::first_done = tw::started = false;

        Result<fs::path, SaveArchiveError> first = fs::path{};
        std::string after_first;
        {
            HooksGuard hooks(mode.hooks(tw::interleave));
            first = replace_members(tw::save, {{"world.xml", "first"}}, fixed_clock());
            ASSERT_TRUE(tw::started);
            after_first = fx::read_file(tw::save);
            {
                std::lock_guard lock(tw::mu);
                tw::first_done = true;
            }
            tw::cv.notify_all();
            tw::second.join();
        }
        ASSERT_TRUE(first.ok()) << first.error().message();
        ASSERT_TRUE(tw::second_result.ok()) << tw::second_result.error().message();
        EXPECT_EQ(read_member(tw::save, "world.xml").value(), "second");
        EXPECT_TRUE(read_member(tw::save, "big.bin").value() == binary_blob(3u << 20));
        const std::string base = std::string("World.save.bak-") + kStamp;
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", base, base + "-2"}));
        EXPECT_TRUE(fx::read_file(dir.path() / base) == before);
        EXPECT_TRUE(fx::read_file(dir.path() / (base + "-2")) == after_first);
        EXPECT_EQ(read_member(dir.path() / (base + "-2"), "world.xml").value(), "first");
    }
}

// A rewrite waits while another holds the save. One that does not let go in time makes
// it give up before it writes anything. Who holds it is not known: here it is no rewrite
// at all, but another program's lock, and the text names the save, not its backup.
TEST(SaveArchiveReplace, ARewriteGivesUpOnASaveAnotherRewriteKeeps) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const std::string before = fx::read_file(save);
    detail::Fd other(::open(save.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    HooksGuard hooks({nullptr, nullptr, false, nullptr, std::chrono::milliseconds{50}});
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Open);
    EXPECT_EQ(r.error().message(), "could not open save archive " + path_display(save) +
                                       ": the save is held by another program or another Velmora window; nothing "
                                       "was written — try again once it is done");
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"});
    EXPECT_EQ(fx::read_file(save), before);
}

// The rewrite it waited for renames its archive over the save and lets go: the lock this
// rewrite then gets is on a file the save no longer is, which keeps no later rewrite
// out. So it opens and locks the new save, and rewrites and backs up that one.
namespace replaced_while_waiting {
fs::path save, newer;
int holder = -1;
void replace_then_let_go(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::Waiting || holder < 0) return;
    fs::rename(newer, save);
    ::close(std::exchange(holder, -1));
}
}  // namespace replaced_while_waiting

TEST(SaveArchiveReplace, ASaveReplacedWhileARewriteWaitsIsTheOneRewritten) {
    namespace rw = replaced_while_waiting;
    fx::ScratchDir dir;
    rw::save = dir.path() / "World.save";
    rw::newer = dir.path() / "newer.zip";
    fx::write_zip(rw::save, {fx::ZipEntry("readme.txt", "old"), fx::ZipEntry("world.xml", "old")});
    fx::write_zip(rw::newer, {fx::ZipEntry("readme.txt", "newer"), fx::ZipEntry("world.xml", "newer")});
    const std::string newer = fx::read_file(rw::newer);
    rw::holder = ::open(rw::save.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(rw::holder, LOCK_EX), 0);
    HooksGuard hooks({rw::replace_then_let_go});
    auto r = replace_members(rw::save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_EQ(rw::holder, -1) << "the rewrite did not wait";
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(fx::read_file(*r) == newer);
    EXPECT_EQ(read_member(rw::save, "readme.txt").value(), "newer");
    EXPECT_EQ(read_member(rw::save, "world.xml").value(), "new");
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", r->filename().string()}));
}

int g_exchange_error = 0, g_rename_error = 0;
int refuse_renames(detail::RewriteCall call) {
    if (call == detail::RewriteCall::Exchange) return g_exchange_error;
    return call == detail::RewriteCall::Rename ? g_rename_error : 0;
}

// Where the file system cannot swap the new archive with the save, it is renamed over the
// save. Where that fails too (an immutable save, one on a mount point of its own), the
// save stays as it was, and of the rewrite only the backup stays. A save the system does
// not permit to be replaced is one that cannot be written to.
TEST(SaveArchiveReplace, WhereTheNewArchiveCannotBeSwappedOrRenamedIn) {
    struct Case {
        const char* name;
        int exchange, rename;
        int fails_with;
    } cases[] = {
        {"no swapping names on this file system", EINVAL, 0, 0},
        {"no renameat2 in this kernel", ENOSYS, 0, 0},
        {"names swapped in no such way here", EOPNOTSUPP, 0, 0},
        {"an immutable save", EPERM, 0, EPERM},
        {"an immutable save, names not swapped", EINVAL, EPERM, EPERM},
        {"a save on a mount point of its own", EXDEV, EBUSY, EBUSY},
        {"a save removed since the check", ENOENT, 0, ENOENT},
    };
    for (const bool no_unnamed_files : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (no_unnamed_files ? ", named files only" : ", unnamed files"));
            fx::ScratchDir dir;
            const fs::path save = dir.path() / "World.save";
            fx::write_zip(save, typical_entries());
            const std::string before = fx::read_file(save);
            g_exchange_error = c.exchange;
            g_rename_error = c.rename;
            HooksGuard hooks({nullptr, nullptr, no_unnamed_files, refuse_renames});
            auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
            const std::string backup = std::string("World.save.bak-") + kStamp;
            EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", backup}));
            EXPECT_TRUE(fx::read_file(dir.path() / backup) == before);
            if (c.fails_with == 0) {
                ASSERT_TRUE(r.ok()) << r.error().message();
                EXPECT_EQ(read_member(save, "world.xml").value(), "new");
                continue;
            }
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(fx::read_file(save), before);
            if (c.fails_with == ENOENT) {
                EXPECT_EQ(r.error().kind, Kind::Changed);
                continue;
            }
            if (c.fails_with == EPERM) {
                EXPECT_EQ(r.error().kind, Kind::NotWritable);
                EXPECT_EQ(r.error().message(), "the save " + path_display(save) + " cannot be written to; nothing was replaced");
                continue;
            }
            EXPECT_EQ(r.error().kind, Kind::Open);
            EXPECT_EQ(r.error().message(),
                      "could not open save archive " + path_display(save) + ": " +
                          io_error_text(std::error_code(c.fails_with, std::generic_category())));
        }
    }
}

// The immutable attribute set on a file while this lives (chattr +i), where the file
// system and the process's privileges allow it.
class Immutable {
public:
    explicit Immutable(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_.get() < 0) {
            error_ = errno;
            return;
        }
        int flags = 0;
        if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) {
            error_ = errno;
            return;
        }
        flags_ = flags;
        flags |= FS_IMMUTABLE_FL;
        error_ = ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
    }
    ~Immutable() {
        if (error_ == 0) (void)::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    // 0 once set, else why not.
    int error() const { return error_; }

private:
    detail::Fd fd_;
    int flags_ = 0;
    int error_ = 0;
};

// A save with the immutable attribute, as it really is on this machine's file system:
// where names are swapped and where the new archive is renamed in, the save cannot be
// written to, it is left as it was, and of the rewrite only the backup of it stays.
TEST(SaveArchiveReplace, AnImmutableSaveCannotBeWrittenTo) {
    for (const FileMode& mode : kFileModes) {
        SCOPED_TRACE(mode.name);
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, typical_entries());
        const std::string before = fx::read_file(save);
        Immutable immutable(save);
        if (immutable.error() != 0)
            GTEST_SKIP() << "the immutable attribute cannot be set on " << path_display(save)
                         << " (it needs CAP_LINUX_IMMUTABLE and a file system that keeps it, such as ext4): "
                         << io_error_text(std::error_code(immutable.error(), std::generic_category()));
        HooksGuard hooks(mode.hooks());
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::NotWritable);
        EXPECT_EQ(r.error().message(), "the save " + path_display(save) + " cannot be written to; nothing was replaced");
        EXPECT_TRUE(fx::read_file(save) == before);
        const std::string backup = std::string("World.save.bak-") + kStamp;
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", backup}));
        EXPECT_TRUE(fx::read_file(dir.path() / backup) == before);
    }
}

// A small tmpfs of its own mounted on a folder while this lives, where the process may
// mount one (root, or CAP_SYS_ADMIN).
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& folder, std::size_t bytes) : folder_(folder) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        error_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0 ? 0 : errno;
    }
    ~SmallFileSystem() {
        if (error_ == 0) (void)::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // 0 once mounted, else why not.
    int error() const { return error_; }

private:
    fs::path folder_;
    int error_ = 0;
};

// A disk too full for the backup, or for the new archive (unnamed while it is written,
// where the folder allows): the error names the save's folder and says it is full, not a
// file that never had a name or was removed as the rewrite stopped, and the folder is
// left as it was.
TEST(SaveArchiveReplace, AFullDiskNamesTheSavesFolder) {
    constexpr std::size_t kRoom = 512 << 10;
    struct Case {
        const char* name;
        std::size_t save_bytes, replacement_bytes;
    } cases[] = {
        {"no room for the backup", 300 << 10, 10},
        {"no room for the new archive", 100 << 10, 400 << 10},
    };
    for (const FileMode& mode : kFileModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            fx::ScratchDir dir;
            const fs::path folder = dir.path() / "saves";
            fx::make_dirs(folder);
            SmallFileSystem small(folder, kRoom);
            if (small.error() != 0)
                GTEST_SKIP() << "a small tmpfs cannot be mounted here to fill (it needs root or CAP_SYS_ADMIN): "
                             << io_error_text(std::error_code(small.error(), std::generic_category()));
            const fs::path save = folder / "World.save";
            fx::write_zip(save, {fx::ZipEntry("big.bin", binary_blob(c.save_bytes), fx::ZipMethod::Store),
                                 fx::ZipEntry("world.xml", "old")});
            const std::string before = fx::read_file(save);
            HooksGuard hooks(mode.hooks());
            auto r = replace_members(save, {{"world.xml", binary_blob(c.replacement_bytes)}}, fixed_clock());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, Kind::Full);
            EXPECT_EQ(r.error().message(), "the save's folder " + path_display(folder) +
                                               " is full; the save is unchanged — make room there and try again");
            EXPECT_TRUE(fx::read_file(save) == before);
            EXPECT_EQ(dir_names(folder), std::vector<std::string>{"World.save"});
        }
    }
}

int g_mode_error = 0;
int refuse_modes(detail::RewriteCall call) { return call == detail::RewriteCall::SetMode ? g_mode_error : 0; }

// A file system that keeps no modes (FAT through FUSE answers ENOSYS, others EPERM or
// EOPNOTSUPP) does not stop a rewrite; any other failure to set the mode does.
TEST(SaveArchiveReplace, WhereModesCannotBeKeptTheRewriteGoesOn) {
    for (const int err : {ENOSYS, EPERM, EOPNOTSUPP, EIO}) {
        SCOPED_TRACE(err);
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, typical_entries());
        const std::string before = fx::read_file(save);
        g_mode_error = err;
        HooksGuard hooks({nullptr, nullptr, false, refuse_modes});
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        const fs::path backup = dir.path() / (std::string("World.save.bak-") + kStamp);
        if (err != EIO) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(read_member(save, "world.xml").value(), "new");
            EXPECT_TRUE(fx::read_file(backup) == before);
            EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", backup.filename().string()}));
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "could not open save archive " + path_display(backup) + ": Input/output error (os error 5)");
        EXPECT_EQ(fx::read_file(save), before);
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"});
    }
}

// Something that takes the temporary archive's name before the rename: that file is
// not renamed over the save, and it is left where it is.
fs::path g_takeover_dir;
fs::path g_taken;
void take_the_temporary_name(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::TemporaryComplete) return;
    std::vector<std::string> names;
    for (const auto& n : dir_names(g_takeover_dir))
        if (n.rfind("World.save.tmp", 0) == 0) names.push_back(n);
    if (names.size() != 1) return;
    g_taken = g_takeover_dir / names[0];
    fx::write_file(g_takeover_dir / "other", "another writer's half archive");
    fs::rename(g_takeover_dir / "other", g_taken);
}

TEST(SaveArchiveReplace, ATemporaryArchiveWhoseNameWasTakenIsNotRenamed) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const std::string before = fx::read_file(save);
    g_takeover_dir = dir.path();
    g_taken.clear();
    HooksGuard hooks({take_the_temporary_name, nullptr});
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_FALSE(g_taken.empty()) << "no temporary archive was seen";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Open);
    EXPECT_EQ(r.error().path, g_taken);
    EXPECT_EQ(r.error().message(), "could not open save archive " + path_display(g_taken) +
                                       ": another file took its name before it could be renamed over the save; "
                                       "nothing was replaced");
    EXPECT_EQ(fx::read_file(save), before);
    EXPECT_EQ(fx::read_file(g_taken), "another writer's half archive");
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", g_taken.filename().string()}));
}

// A backup has its name only once it is complete: while it is copied it has none, or a
// temporary one.
fs::path g_backup_dir;
std::vector<std::pair<std::string, std::uintmax_t>> g_while_copying;
void note_backup_in_the_making(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::BackupWriting) return;
    for (const auto& name : dir_names(g_backup_dir)) g_while_copying.emplace_back(name, fs::file_size(g_backup_dir / name));
}

TEST(SaveArchiveReplace, ABackupGetsItsNameOnlyWhenComplete) {
    for (const FileMode& mode : kFileModes) {
        SCOPED_TRACE(mode.name);
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, {fx::ZipEntry("big.bin", binary_blob(1u << 20), fx::ZipMethod::Store),
                             fx::ZipEntry("world.xml", "old")});
        const std::string before = fx::read_file(save);
        g_backup_dir = dir.path();
        g_while_copying.clear();
        HooksGuard hooks(mode.hooks(note_backup_in_the_making));
        auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(fx::read_file(*r) == before);

        ASSERT_FALSE(g_while_copying.empty());
        EXPECT_EQ(g_while_copying[0].first, "World.save");
        if (!mode.no_unnamed_files) {
            EXPECT_EQ(g_while_copying.size(), 1u);
            continue;
        }
        ASSERT_EQ(g_while_copying.size(), 2u);
        EXPECT_TRUE(is_temporary_name(g_while_copying[1].first, "World.save.tmp")) << g_while_copying[1].first;
        EXPECT_LT(g_while_copying[1].second, before.size());
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"World.save", r->filename().string()}));
    }
}

int failing_folder_sync(int) { return EIO; }

TEST(SaveArchiveReplace, FailedFolderFlushAfterTheRenameIsAWarning) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const std::string before = fx::read_file(save);
    std::vector<std::string> warnings;
    HooksGuard hooks({nullptr, failing_folder_sync});
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock(),
                             [&](std::string_view m) { warnings.emplace_back(m); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_member(save, "world.xml").value(), "new");
    EXPECT_EQ(fx::read_file(*r), before);
    EXPECT_EQ(warnings, std::vector<std::string>{"the save " + path_display(save) +
                                                 " was replaced, but flushing its folder to disk failed: "
                                                 "Input/output error (os error 5)"});
    // Without a listener the rewrite succeeds all the same.
    auto quiet = replace_members(save, {{"world.xml", "newer"}}, fixed_clock());
    ASSERT_TRUE(quiet.ok()) << quiet.error().message();
}

bool g_writing_begun = false;
void note_writing_begun(detail::RewritePhase phase) {
    if (phase == detail::RewritePhase::TemporaryHalfWritten) g_writing_begun = true;
}

TEST(SaveArchiveReplace, FailuresOfKeptEntries) {
    fx::ScratchDir dir;
    const fs::path d = dir.path();
    const std::string backup_name = std::string(".bak-") + kStamp;

    // Entry 3 cannot be opened (a method the reader does not decode).
    auto odd = fx::raw_stored("odd.bin", "data");
    odd.method = 98;
    fx::write_raw_zip(d / "index.save", {fx::raw_stored("a", "1"), fx::raw_stored("world.xml", "w"),
                                         fx::raw_stored("b", "2"), odd, fx::raw_stored("c", "3")});
    // Content that fails its checksum shows only when read, which happens while the
    // entry is written, after the entry before it: kept entries are streamed, never held
    // whole.
    auto bad_crc = fx::raw_deflated("notes.txt", binary_blob(3u << 20));
    bad_crc.crc32 ^= 1;
    fx::write_raw_zip(d / "crc.save", {fx::raw_stored("world.xml", "w"), fx::raw_stored("a", "1"), bad_crc});
    fx::write_file(d / "text.save", "not a zip");

    struct Case {
        const char* file;
        Kind kind;
        std::string message_start;
        bool found_while_writing;  // then the half-written archive and the backup are removed
    } cases[] = {
        {"index.save", Kind::Read, "could not read <index 3> from " + path_display(d / "index.save") + ": ", false},
        {"text.save", Kind::NotZip, "save archive " + path_display(d / "text.save") + " is not a valid zip: ", false},
        {"crc.save", Kind::Read, "could not read notes.txt from " + path_display(d / "crc.save") + ": ", true},
    };
    HooksGuard hooks({note_writing_begun, nullptr});
    for (const auto& c : cases) {
        const std::string before = fx::read_file(d / c.file);
        g_writing_begun = false;
        auto r = replace_members(d / c.file, {{"world.xml", "new"}}, fixed_clock());
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
        const std::string msg = r.error().message();
        EXPECT_EQ(msg.substr(0, c.message_start.size()), c.message_start);
        EXPECT_GT(msg.size(), c.message_start.size());
        EXPECT_EQ(g_writing_begun, c.found_while_writing) << c.file;
        EXPECT_EQ(fx::read_file(d / c.file), before) << c.file;
        const fs::path backup = d / (std::string(c.file) + backup_name);
        if (c.found_while_writing) {
            EXPECT_FALSE(fs::exists(backup)) << c.file;
        } else {
            EXPECT_EQ(fx::read_file(backup), before) << c.file;
        }
        EXPECT_TRUE(temporaries_in(dir_names(d), fs::path(c.file).stem().string() + ".save.tmp").empty()) << c.file;
    }
}

// The peak resident memory of this process since the last reset, in bytes; 0 when the
// system cannot tell.
std::uint64_t peak_rss_since_reset() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) {
            std::uint64_t kib = 0;
            const char* p = line.data() + 6;
            while (*p == ' ' || *p == '\t') ++p;
            std::from_chars(p, line.data() + line.size(), kib);
            return kib * 1024;
        }
    return 0;
}
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

TEST(SaveArchiveReplace, KeptDeflatedEntriesAreCopiedAsStored) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    // Deflated at level 1, which a rewrite never writes: finding these bytes in the new
    // archive shows they were copied, not deflated again.
    const std::string plain = binary_blob(3u << 20);
    const auto copied = fx::raw_deflated("copied.bin", plain, 1);
    // A stream with bytes after its end, and a stored entry: deflated again, same content.
    auto trailing = fx::raw_deflated("trailing.bin", binary_blob(2u << 20) + std::string(70000, 'z'), 1);
    trailing.payload += std::string(1000, '\x7f');
    const auto stored = fx::raw_stored("stored.txt", "kept as it was");
    fx::write_raw_zip(save, {copied, fx::raw_stored("world.xml", "old"), trailing, stored});
    const std::string trailing_content = fx::read_zip_entry(save, "trailing.bin");

    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string archive = fx::read_file(save);
    EXPECT_NE(archive.find(copied.payload), std::string::npos);
    EXPECT_EQ(archive.find(trailing.payload), std::string::npos);
    EXPECT_TRUE(read_member(save, "copied.bin").value() == plain);
    EXPECT_TRUE(read_member(save, "trailing.bin").value() == trailing_content);
    EXPECT_EQ(read_member(save, "stored.txt").value(), "kept as it was");
    EXPECT_EQ(read_member(save, "world.xml").value(), "new");
    for (const auto& e : fx::list_zip(save)) EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(archive.size(), archive.rfind(std::string("PK\x05\x06", 4)) + 22);
}

TEST(SaveArchiveReplace, KeptEntriesAreStreamedNotHeldTogether) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    // Six kept entries of 48 MiB each, deflated to almost nothing: a crafted save whose
    // inflated members would take 288 MiB if they were held together.
    constexpr std::size_t kMember = 48u << 20;
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    {
        const std::string zeros(kMember, '\0');
        const auto big = fx::raw_deflated("big", zeros);
        std::vector<fx::RawZipEntry> entries{fx::raw_stored("world.xml", "old")};
        for (int i = 0; i < 6; ++i) {
            auto e = big;
            e.name = "big" + std::to_string(i);
            entries.push_back(std::move(e));
        }
        fx::write_raw_zip(save, entries);
    }
    if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    const std::uint64_t before = peak_rss_since_reset();
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    const std::uint64_t peak = peak_rss_since_reset();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_GT(before, 0u);
    EXPECT_LT(peak - before, kMember) << "peak grew by " << (peak - before) << " bytes";
    const std::string back = read_member(save, "big5").value();
    EXPECT_EQ(back.size(), kMember);
    EXPECT_EQ(back.find_first_not_of('\0'), std::string::npos);
}

TEST(SaveArchiveReplace, FailedBackupCopyNamesTheBackup) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "Gone.save";
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Open);
    const fs::path backup = dir.path() / (std::string("Gone.save.bak-") + kStamp);
    EXPECT_EQ(r.error().message(),
              "could not open save archive " + path_display(backup) + ": No such file or directory (os error 2)");
    EXPECT_TRUE(dir_names(dir.path()).empty());

    // A save path naming a folder cannot be copied; nothing is created inside it.
    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    auto f = replace_members(folder, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, Kind::Open);
    EXPECT_TRUE(dir_names(folder).empty());
}

TEST(SaveArchiveReplace, PathWithNulFailsBeforeAnySystemCall) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, {fx::ZipEntry("world.xml", "old")});
    const fs::path with_nul(save.native() + std::string("\0x", 2));
    auto r = replace_members(with_nul, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Open);
    EXPECT_EQ(r.error().detail, io_error_text(std::make_error_code(std::errc::invalid_argument)));
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"});
}

// Kept entries of one name are all kept, in archive order, with their own contents.
TEST(SaveArchiveReplace, DuplicateKeptNamesAreAllKeptInArchiveOrder) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_raw_zip(save, {fx::raw_stored("a.txt", "1"), fx::raw_stored("world.xml", "w"),
                             fx::raw_deflated("a.txt", "2"), fx::raw_stored("terrain.dat", "first terrain"),
                             fx::raw_deflated("terrain.dat", binary_blob(70000))});
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> names;
    for (const auto& e : fx::list_zip(save)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt", "terrain.dat", "terrain.dat", "world.xml"}));
    EXPECT_EQ(entry_at(save, 0), "1");
    EXPECT_EQ(entry_at(save, 1), "2");
    EXPECT_EQ(entry_at(save, 2), "first terrain");
    EXPECT_TRUE(entry_at(save, 3) == binary_blob(70000));
    EXPECT_EQ(entry_at(save, 4), "new");
}

// A kept entry's name comes back byte for byte, whatever its encoding: one that is not
// UTF-8 is not taken for CP437 and re-encoded, one marked UTF-8 stays marked.
TEST(SaveArchiveReplace, KeptNamesAreKeptByteForByte) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    auto utf8 = fx::raw_stored("caf\xc3\xa9/men\xc3\xbc.txt", "marked");
    utf8.flags = 0x800;
    const std::vector<std::string> kept_names{"extra\xff\xfe.txt", "caf\xc3\xa9/men\xc3\xbc.txt", "\x81\x82 cp437.bin",
                                              "plain.txt"};
    fx::write_raw_zip(save, {fx::raw_stored(kept_names[0], "not utf-8"), utf8, fx::raw_deflated(kept_names[2], "cp437"),
                             fx::raw_stored("world.xml", "w"), fx::raw_stored(kept_names[3], "ascii")});
    auto r = replace_members(save, {{"world.xml", "new"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto listed = fx::list_zip(save);
    ASSERT_EQ(listed.size(), 5u);
    for (std::size_t i = 0; i < kept_names.size(); ++i) EXPECT_TRUE(listed[i].name == kept_names[i]) << i;
    EXPECT_EQ(listed[0].flags & 0x800, 0);
    EXPECT_EQ(listed[1].flags & 0x800, 0x800);
    EXPECT_EQ(listed[2].flags & 0x800, 0);
    EXPECT_EQ(entry_at(save, 0), "not utf-8");
    EXPECT_EQ(entry_at(save, 1), "marked");
    EXPECT_EQ(entry_at(save, 2), "cp437");
    EXPECT_EQ(entry_at(save, 4), "new");
}

// Writes past `limit` bytes into any file fail with EFBIG while this lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = limit;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(SaveArchiveReplace, FailedWritesOfTheTemporaryArchiveNameTheirStep) {
    const std::vector<fx::ZipEntry> entries = {fx::ZipEntry("readme.txt", "kept"), fx::ZipEntry("world.xml", "old")};
    const std::string big = binary_blob(300000);  // does not deflate, so the archive is large
    // The new archive's size, from the same rewrite without a limit.
    std::size_t full = 0;
    {
        fx::ScratchDir dry;
        fx::write_zip(dry.path() / "World.save", entries);
        ASSERT_TRUE(replace_members(dry.path() / "World.save", {{"world.xml", big}}, fixed_clock()).ok());
        full = fx::read_file(dry.path() / "World.save").size();
    }
    ASSERT_GT(full, big.size());

    struct Case {
        const char* name;
        std::size_t limit;
        Kind kind;
        std::string message;  // {} for the temporary archive's path
    } cases[] = {
        {"inside the replaced member's data", full / 2, Kind::Write, "could not write {}: File too large (os error 27)"},
        {"inside the central directory", full - 8, Kind::Write, "could not write {}: File too large (os error 27)"},
    };
    for (const Case& c : cases) {
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, entries);
        const std::string before = fx::read_file(save);
        ASSERT_LT(before.size(), c.limit);  // the backup copy itself fits
        Result<fs::path, SaveArchiveError> r = fs::path{};
        {
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.ok());
            r = replace_members(save, {{"world.xml", big}}, fixed_clock());
        }
        ASSERT_FALSE(r.ok()) << c.name;
        // The temporary archive it was writing, whether or not it had a name yet.
        const fs::path tmp = r.error().path;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(tmp.parent_path(), dir.path()) << c.name;
        EXPECT_TRUE(is_temporary_name(tmp.filename().string(), "World.save.tmp")) << tmp;
        EXPECT_EQ(r.error().message(), fill(c.message, {path_display(tmp)})) << c.name;
        EXPECT_EQ(fx::read_file(save), before) << c.name;
        // Nothing half-written is left, nor a backup of the unchanged save.
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"}) << c.name;
    }
}

// A produced member: its bytes in pieces of every size, some larger than the hand-over
// buffer, and the listed replacements after it.
TEST(SaveArchiveReplace, ProducedMemberIsWrittenAsItIsMade) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const std::string before = fx::read_file(save);
    std::string expected;
    const ProducedMember world{"world.xml", [&expected](ByteSink& out) {
                                   for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70000},
                                                         std::size_t{9} << 20, std::size_t{3}, std::size_t{2} << 20}) {
                                       const std::string piece = binary_blob(n) + "|";
                                       expected += piece;
                                       out.append(piece);
                                   }
                                   return true;
                               }};
    bool asked = false;
    auto r = replace_members_produced(save, world, {{"terrain.dat", "new terrain"}}, [&] { return asked = true; },
                                      fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(asked);
    EXPECT_EQ(fx::read_file(*r), before);
    std::vector<std::string> names;
    for (const auto& e : fx::list_zip(save)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "screenshot/preview.png", "world_meta.xml", "world.xml",
                                               "terrain.dat"}));
    EXPECT_TRUE(read_member(save, "world.xml").value() == expected);
    EXPECT_EQ(read_member(save, "terrain.dat").value(), "new terrain");
}

TEST(SaveArchiveReplace, AbandonedRewriteLeavesTheFolderAsItWas) {
    const std::string big = binary_blob(3u << 20);
    struct Case {
        const char* name;
        bool produced_ok;
        bool commit_ok;
    } cases[] = {{"the producer fails", false, true}, {"the commit says no", true, false}};
    for (const auto& c : cases) {
        fx::ScratchDir dir;
        const fs::path save = dir.path() / "World.save";
        fx::write_zip(save, typical_entries());
        const std::string before = fx::read_file(save);
        const ProducedMember world{"world.xml", [&](ByteSink& out) {
                                       out.append(big);  // much written before it gives up
                                       return c.produced_ok;
                                   }};
        auto r = replace_members_produced(save, world, {}, [&] { return c.commit_ok; }, fixed_clock());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_TRUE(r->empty()) << c.name;
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"}) << c.name;
        EXPECT_EQ(fx::read_file(save), before) << c.name;
    }

    // A producer that throws: the exception reaches the caller.
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, typical_entries());
    const ProducedMember throwing{"world.xml", [](ByteSink&) -> bool { throw std::runtime_error("out of memory"); }};
    EXPECT_THROW((void)replace_members_produced(save, throwing, {}, {}, fixed_clock()), std::runtime_error);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"});
}

TEST(SaveArchiveReplace, FailedWriteWhileProducingStopsTheProducer) {
    fx::ScratchDir dir;
    const fs::path save = dir.path() / "World.save";
    fx::write_zip(save, {fx::ZipEntry("world.xml", "old")});
    const std::string before = fx::read_file(save);
    const std::string noise = binary_blob(1u << 20);
    // Far more than the limit, and more than the hand-over holds: the producer would wait
    // for ever if the failed write did not release it.
    const ProducedMember world{"world.xml", [&](ByteSink& out) {
                                   for (int i = 0; i < 64; ++i) out.append(noise);
                                   return true;
                               }};
    Result<fs::path, SaveArchiveError> r = fs::path{};
    {
        FileSizeLimit limit(before.size() + (2u << 20));
        ASSERT_TRUE(limit.ok());
        r = replace_members_produced(save, world, {}, {}, fixed_clock());
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Write);
    EXPECT_TRUE(is_temporary_name(r.error().path.filename().string(), "World.save.tmp")) << r.error().path;
    EXPECT_EQ(r.error().message(), "could not write " + path_display(r.error().path) + ": File too large (os error 27)");
    EXPECT_EQ(fx::read_file(save), before);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"World.save"});
}

// ---------------------------------------------------------------------------------------
// The real save, zipped the way the game does.

TEST(SaveArchiveRealData, EuropaMembersReadBackByteIdentical) {
    VELMORA_REAL_DATA_OR_SKIP(real, "saves/europa");
    const std::string world = fx::read_file(real / "world.xml");
    const std::string meta = fx::read_file(real / "world_meta.xml");

    fx::ScratchDir dir;
    const fs::path save = dir.path() / "Europa.save";
    fx::write_save(save, world, meta);
    EXPECT_EQ(read_member(save, "world.xml").value(), world);
    EXPECT_EQ(read_member(save, "world_meta.xml").value(), meta);
    EXPECT_EQ(read_member(save, "terrain.dat").value(), fx::kPlaceholderTerrain);

    // A rewrite of terrain.dat carries the documents over unchanged.
    auto r = replace_members(save, {{"terrain.dat", "new terrain"}}, fixed_clock());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_member(save, "world.xml").value(), world);
    EXPECT_EQ(read_member(save, "world_meta.xml").value(), meta);
    EXPECT_EQ(read_member(save, "terrain.dat").value(), "new terrain");
}

}  // namespace
}  // namespace stationeers
