/*
 * Checks MemberStream by comparing it with reading the same member whole, over small archives
 * written to a scratch directory. Two helpers do the comparing: one drains a stream and asks
 * finish() for the verdict, the other flattens bytes or error into a string, so success and
 * failure go through the same equality check. Other tests cover the size bound, a stream destroyed
 * before its end, and the world readers, whose result out of a save must match the one from
 * memory. Most of these run both threaded and unthreaded, since the two modes take different paths
 * through read().
 */
#include "member_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "text.h"
#include "world_data.h"
#include "world_detail_json.h"

namespace stationeers {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;

// The member as a stream gives it: bytes in reads of varied size, then the verdict.
Result<std::string, SaveArchiveError> streamed(const fs::path& save, const std::string& member,
                                               std::uint64_t max_bytes = kMaxMemberBytes, bool threaded = true) {
    auto stream = MemberStream::open(save, member, max_bytes, threaded);
    if (!stream) return Err{std::move(stream).error()};
    // The fixed seed repeats the read sizes from run to run. They reach 300000, above the 262144
    // bytes of a slot, so some reads end inside a slot and others span several.
    std::mt19937 rng(5);
    std::string out, buf(300000, '\0');
    for (;;) {
        const std::size_t want = std::uniform_int_distribution<std::size_t>(1, buf.size())(rng);
        const std::size_t n = (*stream)->read(buf.data(), want);
        // Zero means the end or a failure alike; only finish() tells them apart.
        if (n == 0) break;
        out.append(buf.data(), n);
    }
    // A fault found here discards everything gathered in out, because bytes read earlier count
    // only if the whole member proves sound.
    if (auto bad = (*stream)->finish()) return Err{std::move(*bad)};
    return out;
}

// Size and hash stand in for the content, so a mismatch prints one short line rather than
// megabytes of XML.
std::string outcome(const Result<std::string, SaveArchiveError>& r) {
    if (!r.ok()) return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().message();
    return "bytes " + std::to_string(r->size()) + " " + std::to_string(std::hash<std::string>{}(*r));
}

std::string varied_text(std::size_t n) {
    std::string s;
    // The unsigned product wraps modulo 2^32, scattering the ids: i = 1 gives 2654435761 and i = 2
    // gives 1013904226. Whole lines are appended, so the result may run slightly past n.
    for (std::uint32_t i = 0; s.size() < n; ++i) s += "<Thing><Id>" + std::to_string(i * 2654435761u) + "</Id></Thing>\n";
    return s;
}

// Every kind of member, sound or broken, streams to exactly what reading it whole gives.
TEST(MemberStream, GivesWhatReadingTheMemberWholeGives) {
    fx::ScratchDir dir;
    const fs::path d = dir.path();
    // Three MiB is twelve slots' worth against a ring of four, so the threaded stream has to reuse
    // its slots.
    const std::string big = varied_text(3u << 20);
    fx::write_zip(d / "ok.save", {fx::ZipEntry("world.xml", big)});
    fx::write_zip(d / "stored.save", {fx::ZipEntry("world.xml", big, fx::ZipMethod::Store)});
    // In threaded mode the last fill is published even with no bytes in it, so read() must step
    // over a slot of length 0 before it reports the end.
    fx::write_zip(d / "empty_member.save", {fx::ZipEntry("world.xml", "")});
    fx::write_file(d / "text.save", "not a zip");
    fx::write_zip(d / "encrypted.save", {fx::ZipEntry("world.xml", "secret", fx::ZipMethod::Deflate, 6, "pw")});
    auto bad_crc = fx::raw_deflated("world.xml", big);
    // Only the recorded checksum changes; the payload still inflates to its end, which leaves the
    // CRC comparison as the one thing that can catch it.
    bad_crc.crc32 ^= 0x80000000u;
    fx::write_raw_zip(d / "crc.save", {bad_crc});
    auto bad_stored_crc = fx::raw_stored("world.xml", big);
    // Stored data bypasses the Inflater, so here the mismatch must come from the ZIP reader
    // through zip_fread.
    bad_stored_crc.crc32 ^= 1;
    fx::write_raw_zip(d / "stored_crc.save", {bad_stored_crc});
    auto cut = fx::raw_deflated("world.xml", big);
    // The input runs out before the deflate stream ends. Without the stuck check in fill_deflated,
    // its loop would spin with no input and no progress.
    cut.payload.resize(cut.payload.size() / 2);
    fx::write_raw_zip(d / "cut.save", {cut});
    auto garbled = fx::raw_deflated("world.xml", big);
    for (std::size_t i = 100; i < 200; ++i) garbled.payload[i] = static_cast<char>(0xFF);
    fx::write_raw_zip(d / "garbled.save", {garbled});
    auto late_garble = fx::raw_deflated("world.xml", big);
    // Damage this close to the end lets slots be delivered before the fault is met, so the error
    // has to override bytes already read.
    for (std::size_t i = late_garble.payload.size() - 300; i < late_garble.payload.size() - 200; ++i)
        late_garble.payload[i] = static_cast<char>(0x5A);
    fx::write_raw_zip(d / "late_garble.save", {late_garble});
    auto claims_huge = fx::raw_deflated("world.xml", big);
    claims_huge.uncompressed_size = 0xFFFFFFF0u;
    fx::write_raw_zip(d / "claim.save", {claims_huge});
    // Exactly 4194304 zero bytes: the cases below cap it at 4194303, one byte short, and at
    // 4194304, which it just fits.
    fx::write_zip(d / "bomb.save", {fx::ZipEntry("world.xml", std::string(4u << 20, '\0'), fx::ZipMethod::Deflate, 9)});

    // missing.save is never written and ok.save holds no terrain.dat, so those rows exercise the
    // errors of open() itself.
    struct Case {
        const char* file;
        const char* member;
        std::uint64_t cap;
    } cases[] = {
        {"ok.save", "world.xml", kMaxMemberBytes},        {"stored.save", "world.xml", kMaxMemberBytes},
        {"empty_member.save", "world.xml", kMaxMemberBytes}, {"ok.save", "terrain.dat", kMaxMemberBytes},
        {"missing.save", "world.xml", kMaxMemberBytes},   {"text.save", "world.xml", kMaxMemberBytes},
        {"encrypted.save", "world.xml", kMaxMemberBytes}, {"crc.save", "world.xml", kMaxMemberBytes},
        {"stored_crc.save", "world.xml", kMaxMemberBytes}, {"cut.save", "world.xml", kMaxMemberBytes},
        {"garbled.save", "world.xml", kMaxMemberBytes},   {"late_garble.save", "world.xml", kMaxMemberBytes},
        {"claim.save", "world.xml", kMaxMemberBytes},     {"bomb.save", "world.xml", (4u << 20) - 1},
        {"bomb.save", "world.xml", 4u << 20},             {"stored.save", "world.xml", big.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.member + " cap " + std::to_string(c.cap));
        const auto whole = detail::read_member_capped(d / c.file, c.member, c.cap);
        EXPECT_EQ(outcome(streamed(d / c.file, c.member, c.cap)), outcome(whole));
        EXPECT_EQ(outcome(streamed(d / c.file, c.member, c.cap, false)), outcome(whole)) << "inflated by the reads";
    }
    // The sound ones really are the content.
    EXPECT_TRUE(*streamed(d / "ok.save", "world.xml") == big);
    // Agreement with the whole read would not show a mistake common to both, hence this comparison
    // with the source text.
    EXPECT_TRUE(*streamed(d / "stored.save", "world.xml") == big);
}

// A member that inflates far past its bound is inflated no more than a byte past it,
// however much room the reader offers, stored or deflated.
TEST(MemberStream, NothingIsInflatedMoreThanABytePastTheBound) {
    constexpr std::size_t kBound = 1u << 20;
    const std::string blank(8 * kBound, ' ');
    fx::ScratchDir dir;
    fx::write_zip(dir.path() / "deflated.save", {fx::ZipEntry("world.xml", blank, fx::ZipMethod::Deflate, 9)});
    fx::write_zip(dir.path() / "stored.save", {fx::ZipEntry("world.xml", blank, fx::ZipMethod::Store)});
    for (const char* file : {"deflated.save", "stored.save"}) {
        for (bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(file) + (threaded ? " threaded" : ""));
            const fs::path save = dir.path() / file;
            auto stream = MemberStream::open(save, "world.xml", kBound, threaded);
            ASSERT_TRUE(stream.ok());
            EXPECT_EQ((*stream)->limit(), kBound);
            // The room holds all 8 MiB, so the bound is what limits the reads, not the buffer. The
            // filler differs from the member's spaces, so each byte written shows.
            std::string room(blank.size(), '\xAB');
            std::size_t got = 0;
            for (std::size_t n; (n = (*stream)->read(room.data() + got, room.size() - got)) > 0;) got += n;
            // Unthreaded, the first read hits the bound and returns 0. Threaded, four full slots
            // make exactly 1048576 bytes, and the fifth fill fails on its single extra byte.
            EXPECT_LE(got, kBound);
            // The search starts at kBound + 1 because index kBound may hold the one byte that
            // reveals the overrun when a read inflates straight into this buffer.
            EXPECT_EQ(room.find_first_not_of('\xAB', kBound + 1), std::string::npos);
            auto bad = (*stream)->finish();
            ASSERT_TRUE(bad.has_value());
            EXPECT_EQ(bad->message(), "could not read world.xml from " + path_display(save) +
                                          ": member is larger than 1048576 bytes");
        }
    }
}

TEST(MemberStream, LeftUnreadItStopsCleanly) {
    fx::ScratchDir dir;
    fx::write_zip(dir.path() / "ok.save", {fx::ZipEntry("world.xml", varied_text(8u << 20))});
    // Only the count of 1 runs unthreaded. With 0 and 3 the member far exceeds the 1 MiB of slots,
    // so the worker can be waiting for a free one, and the destructor must wake it before joining.
    for (int reads : {0, 1, 3}) {
        auto stream = MemberStream::open(dir.path() / "ok.save", "world.xml", kMaxMemberBytes, reads != 1);
        ASSERT_TRUE(stream.ok());
        char buf[1000];
        for (int i = 0; i < reads; ++i) EXPECT_EQ((*stream)->read(buf, sizeof buf), sizeof buf);
    }  // destroyed with most of the member still to come: no hang, no leak
}

// Reading world.xml straight out of the save gives what reading it from memory gives,
// and a member that fails to inflate is the archive's fault even where the parse fails
// first.
TEST(MemberStream, WorldReadersOutOfTheSaveMatchTheirInMemoryForm) {
    fx::ScratchDir dir;
    const fs::path d = dir.path();
    const std::string world = fx::make_realistic_world_xml(4u << 20);
    fx::write_save(d / "w.save", world, "<WorldMetaData/>");
    auto overlay = WorldOverlay::from_save_archive(d / "w.save");
    auto overlay_mem = WorldOverlay::from_bytes(world);
    ASSERT_TRUE(overlay.ok() && overlay_mem.ok());
    EXPECT_EQ(overlay->structures.size(), overlay_mem->structures.size());
    EXPECT_EQ(overlay->batteries.size(), overlay_mem->batteries.size());
    EXPECT_EQ(overlay->thing_type_counts, overlay_mem->thing_type_counts);
    auto detail = WorldDetail::from_save_archive(d / "w.save");
    auto detail_mem = WorldDetail::from_bytes(world);
    ASSERT_TRUE(detail.ok() && detail_mem.ok());
    EXPECT_EQ(world_detail_json(*detail), world_detail_json(*detail_mem));

    // Malformed early, broken late: the archive's error.
    std::string bad_xml = "<W></X>" + world;
    // The parser gives up at the first tags, long before the damaged bytes, so the archive's fault
    // surfaces only if the rest of the member is still read.
    auto late = fx::raw_deflated("world.xml", bad_xml);
    for (std::size_t i = late.payload.size() - 300; i < late.payload.size() - 200; ++i)
        late.payload[i] = static_cast<char>(0x5A);
    fx::write_raw_zip(d / "late.save", {late});
    const auto whole = read_member(d / "late.save", "world.xml");
    ASSERT_FALSE(whole.ok());
    auto o = WorldOverlay::from_save_archive(d / "late.save");
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), whole.error().message());
    auto w = WorldDetail::from_save_archive(d / "late.save");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), whole.error().message());

    // Malformed and sound: the document's error, as from memory.
    fx::write_save(d / "malformed.save", bad_xml, "<WorldMetaData/>");
    // The same text in an intact archive: finish() finds no fault, so the parse error stands.
    auto m = WorldDetail::from_save_archive(d / "malformed.save");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), WorldDetail::from_bytes(bad_xml).error().message());
}

TEST(MemberStream, RealSaveReadsAsFromMemory) {
    const fs::path real = fs::path(VELMORA_REALDATA) / "saves/europa";
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing, so the test is skipped instead.
    if (!fs::exists(real / "world.xml", ec)) GTEST_SKIP() << "real game files not found at " << real;
    fx::ScratchDir dir;
    const std::string world = fx::read_file(real / "world.xml");
    fx::write_save(dir.path() / "europa.save", world, fx::read_file(real / "world_meta.xml"));
    auto detail = WorldDetail::from_save_archive(dir.path() / "europa.save");
    ASSERT_TRUE(detail.ok()) << detail.error().message();
    EXPECT_EQ(world_detail_json(*detail), world_detail_json(*WorldDetail::from_bytes(world)));
    auto overlay = WorldOverlay::from_save_archive(dir.path() / "europa.save");
    ASSERT_TRUE(overlay.ok()) << overlay.error().message();
    EXPECT_EQ(overlay->thing_type_counts, WorldOverlay::from_bytes(world)->thing_type_counts);
}

}  // namespace
}  // namespace stationeers
