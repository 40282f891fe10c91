#include "piece_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <random>
#include <string>

#include "fixtures.h"
#include "install_fixtures.h"
#include "parallel.h"
#include "text.h"
#include "world_data.h"
#include "world_detail_json.h"

namespace stationeers {
namespace {

std::string num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

// Everything an overlay holds, written out, so two can be compared whole.
std::string describe(const Result<WorldOverlay, WorldDataError>& r) {
    if (!r.ok()) return "error " + r.error().message();
    const WorldOverlay& o = *r;
    std::string s;
    for (const auto& p : o.structures) s += "S " + p.reference_id + " " + p.prefab + " " + num(p.x) + num(p.y) + num(p.z) + "\n";
    for (const auto& p : o.players)
        s += "P " + p.reference_id + " " + p.custom_name + " " + p.prefab + " " + num(p.x) + num(p.y) + num(p.z) + "\n";
    for (const auto& b : o.batteries) {
        s += "B " + b.reference_id + " " + b.prefab + " " + b.custom_name + " " + b.parent_reference_id + " " +
             b.parent_slot_id + " " + num(b.power_stored);
        if (b.x) s += " " + num(*b.x) + num(*b.y) + num(*b.z);
        s += "\n";
    }
    for (const auto& [t, n] : o.thing_type_counts) s += "T " + t + " " + std::to_string(n) + "\n";
    s += opt(o.difficulty) + opt(o.world_setting) + opt(o.start_condition) + opt(o.start_location);
    s += o.world_seed ? std::to_string(*o.world_seed) : "-";
    s += " chips " + std::to_string(o.chip_count);
    return s;
}

std::string describe(const Result<WorldDetail, WorldDataError>& r) {
    return r.ok() ? world_detail_json(*r) : "error " + r.error().message();
}

std::string describe(const Result<std::string, WorldDataError>& r) {
    return r.ok() ? *r : "error " + r.error().message();
}

// The readers, in pieces of `piece` bytes, give exactly what one pass gives (the detail
// command's text, its things written as they are read, that of the detail kept whole);
// true when all joined their pieces rather than reading again.
bool expect_same(std::string_view doc, std::size_t piece, const std::string& label) {
    bool overlay_joined = false, detail_joined = false, json_joined = false;
    EXPECT_EQ(describe(detail::overlay_in_pieces(doc, piece, &overlay_joined)), describe(WorldOverlay::from_bytes(doc)))
        << label << " piece " << piece;
    EXPECT_EQ(describe(detail::detail_in_pieces(doc, piece, &detail_joined)), describe(WorldDetail::from_bytes(doc)))
        << label << " piece " << piece;
    EXPECT_EQ(describe(detail::detail_json_in_pieces(doc, piece, &json_joined)), describe(WorldDetail::from_bytes(doc)))
        << label << " piece " << piece;
    return overlay_joined && detail_joined && json_joined;
}

std::string thing(int id, const std::string& inner = "") {
    return "<ThingSaveData xsi:type=\"StructureSaveData\"><ReferenceId>" + std::to_string(id) +
           "</ReferenceId><PrefabName>StructureWall</PrefabName><PowerStored>" + std::to_string(id) +
           "</PowerStored><WorldPosition><x>" + std::to_string(id) + "</x><y>1</y><z>2</z></WorldPosition>" + inner +
           "</ThingSaveData>\n";
}

std::string world(const std::string& things, const std::string& after = "") {
    return "<?xml version=\"1.0\"?>\n<WorldData xmlns:xsi=\"x\">\n<DifficultySetting Id=\"Normal\"/><WorldSeed>5</WorldSeed>\n"
           "<AllThings>\n" + things + "</AllThings>\n" + after +
           "<Atmospheres><AtmosphereSaveData><ReferenceId>1</ReferenceId><Oxygen>2</Oxygen></AtmosphereSaveData>"
           "</Atmospheres><Rooms><Room><RoomId>3</RoomId><Grid></Grid></Room></Rooms>"
           "<PlanetaryAtmosphere><GlobalGasMix><Oxygen Value=\"1\"/></GlobalGasMix></PlanetaryAtmosphere>\n"
           "</WorldData>\n";
}

TEST(PieceReader, FixturesAndTheRealSaveReadAsOnePass) {
    const std::string fixture = velmora::fixtures::make_realistic_world_xml(300u << 10);
    for (std::size_t piece : {64u, 777u, 5000u, 1u << 20}) EXPECT_TRUE(expect_same(fixture, piece, "fixture"));
    const std::filesystem::path real = std::filesystem::path(VELMORA_REALDATA) / "saves/europa/world.xml";
    std::error_code ec;
    if (!std::filesystem::exists(real, ec)) GTEST_SKIP() << "real game files not found at " << real;
    const std::string doc = velmora::fixtures::read_file(real);
    for (std::size_t piece : {4096u, 1u << 16}) EXPECT_TRUE(expect_same(doc, piece, "real save"));
    // The pool's size changes how long it takes, never what it gives.
    const auto eight = describe(detail::detail_in_pieces(doc, 1u << 14));
    const auto one = parallel::with_threads(1, [&] { return describe(detail::detail_in_pieces(doc, 1u << 14)); });
    EXPECT_EQ(one, eight);
}

// Cut points that are no record starts, records and settings across pieces, and faults
// in later pieces: the joins notice, and the result is still the single pass's.
TEST(PieceReader, AwkwardCutsAndFaultsReadAsOnePass) {
    std::string many;
    for (int i = 0; i < 60; ++i) many += thing(i);
    const std::string cases[] = {
        world(many),
        world(thing(1) + "<!-- <ThingSaveData> in a comment " + std::string(300, 'c') + " -->" + many),
        world(thing(1) + "<Note><![CDATA[<ThingSaveData>]]></Note>" + many),
        world(many + thing(99, "<Slot>" + thing(100) + "</Slot>") + many),  // a record inside a record
        world(many + "<ThingSaveData><ReferenceId>7</ReferenceId>" + many + "</ThingSaveData>"),
        world(many + "<WorldSeed>x</WorldSeed><StartLocation Id=\"Far\"/>" + many),
        world(many + "</Oops>" + many),                               // mismatched end tag in a later piece
        world(many + "<ThingSaveData a='1' a='2'></ThingSaveData>" + many),  // repeated attribute
        world(many).substr(0, world(many).size() / 2),                 // cut off
        world(many + "<ThingSaveData>text right after the tag<ReferenceId>5</ReferenceId></ThingSaveData>" + many),
        world(many, "<AllThings>" + many + "</AllThings>"),
        "\xEF\xBB\xBF" + world(many),
    };
    int k = 0, joined = 0;
    for (const std::string& doc : cases) {
        for (std::size_t piece : {64u, 200u, 1000u, 4000u}) {
            joined += expect_same(doc, piece, "case " + std::to_string(k));
            if (HasFailure()) return;
        }
        ++k;
    }
    // Most of them join; the faults in later pieces are found there, not by reading again.
    EXPECT_GT(joined, 30);
}

// Things in the layout of older game versions are not read, and only their place marks
// them: a piece that starts inside <Things> knows it from the open elements it is handed,
// and the mark of any piece is the detail's.
TEST(PieceReader, ThingsInTheOlderLayoutAreMarkedFromAnyPiece) {
    std::string many;
    for (int i = 0; i < 60; ++i) many += thing(i);
    const std::string older = "<?xml version=\"1.0\"?>\n<WorldData xmlns:xsi=\"x\">\n<Things>\n" + many +
                              "</Things>\n<Atmospheres><AtmosphereSaveData><ReferenceId>1</ReferenceId>"
                              "<Oxygen>2</Oxygen></AtmosphereSaveData></Atmospheres>\n</WorldData>\n";
    auto whole = WorldDetail::from_bytes(older);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_TRUE(whole->things_in_older_layout);
    for (std::size_t piece : {64u, 1000u}) {
        EXPECT_TRUE(expect_same(older, piece, "older layout"));
        // In pieces of 64 bytes the first ends before any record: the mark is the later ones'.
        bool joined = false;
        auto d = detail::detail_in_pieces(older, piece, &joined);
        ASSERT_TRUE(d.ok()) << d.error().message();
        EXPECT_TRUE(joined);
        EXPECT_TRUE(d->things_in_older_layout) << "piece " << piece;
        EXPECT_TRUE(d->things.empty());
        EXPECT_EQ(d->atmospheres.size(), 1u);
    }
    EXPECT_TRUE(expect_same(world(many), 64, "all things"));
}

// Out of a save, a document whose pieces join and one whose pieces do not (a comment
// full of record starts spans the cuts, so the save is read again as it inflates): the
// overlay and the detail command's text are those of one pass over the bytes.
TEST(PieceReader, SavesReadAsOnePassWhetherOrNotThePiecesJoin) {
    std::string many;
    for (int i = 0; i < 9000; ++i) many += thing(i, i % 7 ? "" : "<CustomName>n &amp; " + std::to_string(i) + "</CustomName>");
    std::string comment = "<!-- ";
    while (comment.size() < (3u << 20) / 2) comment += "<ThingSaveData> ";
    comment += "-->";
    velmora::fixtures::ScratchDir dir("velmora-pieces");
    int k = 0;
    for (const std::string& doc : {world(many), world(many + comment + many)}) {
        ASSERT_GT(doc.size(), 2 * pieces::kPieceBytes);
        const auto save = dir.path() / ("w" + std::to_string(k++) + ".save");
        velmora::fixtures::write_save(save, doc, "<WorldMetaData/>");
        auto json = world_detail_json_from_save_archive(save);
        ASSERT_TRUE(json.ok()) << json.error().message();
        EXPECT_EQ(*json, describe(WorldDetail::from_bytes(doc))) << "save " << k;
        auto overlay = WorldOverlay::from_save_archive(save);
        ASSERT_TRUE(overlay.ok()) << overlay.error().message();
        EXPECT_EQ(describe(Result<WorldOverlay, WorldDataError>(std::move(overlay).value())),
                  describe(WorldOverlay::from_bytes(doc)))
            << "save " << k;
    }
    bool joined = true;
    auto again = detail::detail_json_in_pieces(world(many + comment + many), pieces::kPieceBytes, &joined);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(joined);  // the second save really was read again
}

// A reading that counts events: what the pieces cost, not what they make.
struct CountReading {
    using Output = std::size_t;
    using Key = int;
    std::size_t events = 0;
    Result<Unit, WorldDataError> feed(xml::Reader& reader) {
        xml::Event ev;
        while (reader.next(ev))
            if (ev.kind == xml::Kind::Eof) return Unit{};
            else ++events;
        return Err{WorldDataError{WorldDataError::Kind::Xml, reader.error()}};
    }
    std::optional<Key> key() const { return 0; }
    void resume(const Key&) {}
    void absorb(CountReading&& later) { events += later.events; }
    Output finish() { return events; }
};

std::size_t events_in(std::string_view doc) {
    xml::Reader reader(doc, xml::Options{.trim_text = true});
    xml::Event ev;
    std::size_t n = 0;
    while (reader.next(ev) && ev.kind != xml::Kind::Eof) ++n;
    return n;
}

// Hands a source on and notes how far past its start the room a reader offered reached.
class Watched : public xml::Source {
public:
    explicit Watched(xml::Source& src) : src_(src) {}
    std::size_t read(char* dst, std::size_t cap) override {
        reach_ = std::max<std::uint64_t>(reach_, delivered_ + cap);
        const std::size_t n = src_.read(dst, cap);
        delivered_ += n;
        return n;
    }
    std::uint64_t limit() const override { return src_.limit(); }
    std::uint64_t reach() const { return reach_; }

private:
    xml::Source& src_;
    std::uint64_t delivered_ = 0, reach_ = 0;
};

// A piece with nothing to cut at grows to hold what it must, but never past what its
// source can still deliver, nor does the one after a record larger than a piece.
TEST(PieceReader, APieceGrowsNoFurtherThanItsSourceDelivers) {
    const std::size_t n = (3u << 20) + 100;
    std::string small;
    for (int i = 0; i < 10; ++i) small += thing(i);
    const std::string cases[] = {
        "<WorldData>" + std::string(n, ' ') + "</WorldData>",
        world(thing(1) + "<ThingSaveData><Blob>" + std::string(n, 'a') + "</Blob></ThingSaveData>" + small),
    };
    for (const std::string& doc : cases) {
        pieces::ViewSource view(doc);
        Watched src(view);
        auto r = pieces::read_in_pieces<CountReading>(src, xml::Options{.trim_text = true});
        EXPECT_LE(src.reach(), doc.size() + 1);
        if (r) {
            ASSERT_TRUE(r->ok()) << r->error().message();
            EXPECT_EQ(r->value(), events_in(doc));
        }
    }

    // Out of a save whose world.xml inflates far past the member bound (made small here):
    // the pieces take no more than the bound, and the member is refused.
    constexpr std::size_t kBound = 2u << 20;
    velmora::fixtures::ScratchDir dir("velmora-pieces-bomb");
    const auto save = dir.path() / "bomb.save";
    velmora::fixtures::write_zip(
        save, {velmora::fixtures::ZipEntry("world.xml", "<WorldData>" + std::string(8 * kBound, ' ') + "</WorldData>",
                                           velmora::fixtures::ZipMethod::Deflate, 9)});
    auto stream = MemberStream::open(save, "world.xml", kBound, false);
    ASSERT_TRUE(stream.ok());
    Watched src(**stream);
    (void)pieces::read_in_pieces<CountReading>(src, xml::Options{.trim_text = true});
    EXPECT_LE(src.reach(), kBound + 1);
    auto bad = (*stream)->finish();
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message(), "could not read world.xml from " + path_display(save) +
                                  ": member is larger than 2097152 bytes");
}

// Random damage to a small realistic world: whatever the bytes, pieces read as one pass.
TEST(PieceReader, DamagedDocumentsReadAsOnePass) {
    const std::string base = velmora::fixtures::make_realistic_world_xml(40u << 10);
    std::mt19937 rng(77);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::string inserts[] = {"<", ">", "</ThingSaveData>", "<ThingSaveData>", "<!--", "-->", "<![CDATA[",
                                   "]]>", "<AllThings>", "</AllThings>", "<WorldPosition>", "&bad;", "'", "\""};
    for (int i = 0; i < 300; ++i) {
        std::string doc = base;
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = pick(doc.size());
            switch (pick(3)) {
                case 0: doc.insert(at, inserts[pick(std::size(inserts))]); break;
                case 1: doc.erase(at, pick(40)); break;
                default: doc.insert(at, doc.substr(pick(doc.size()), pick(300))); break;
            }
        }
        expect_same(doc, 64 + pick(3000), "damaged " + std::to_string(i));
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace stationeers
