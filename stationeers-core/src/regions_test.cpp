/*
 * Exercises the region loader end to end and its helpers one by one. The loading tests build a
 * small install in a scratch directory, put a world XML and usually a texture into it, then call
 * load() and compare the resulting map or the error's kind and text. The helper tests call colour
 * parsing, prefix cutting, pixel matching and PNG decoding directly on in-memory values. Faults
 * are set up one or two at a time, so the tests also pin which failure is reported first. The last
 * test feeds a real world file through the same path with a painted texture.
 */
#include "regions.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install_fixtures.h"
#include "ore_catalog.h"
#include "realdata.h"
#include "terrain_install_fixtures.h"

namespace stationeers {
namespace {

namespace fx = velmora::fixtures;

// A throwaway install holding one world document. The constructor writes no texture, so a test
// that expects loading to get past the texture step must add one with file() before calling
// load().
struct Install {
    fx::ScratchDir dir{"regions"};
    std::filesystem::path sa;

    explicit Install(const std::string& world_xml, const std::string& world = "Synthetica") {
        sa = fx::make_install(dir.path() / "game", {{}, {{world, world_xml}}}).streaming_assets;
    }
    // Paths are relative to StreamingAssets, the same base the XML's Path values use, so kTex
    // serves both as the attribute text and as the place to write the picture. The method is const
    // because it changes the disk and not the object.
    void file(const std::string& rel, const std::string& bytes) const { fx::write_file(sa / rel, bytes); }
    Result<DeepMinerRegionMap, RegionsError> load(const std::string& world = "Synthetica") const {
        return DeepMinerRegionMap::load(sa, world);
    }
};

// Must stay above kGoodSet, which is built from it: strings at namespace scope in one source file
// are initialised in the order they are written.
const std::string kTex = "Worlds/Synthetica/Textures/deep.png";

// The body lands inside the World element exactly as concatenated. Several cases depend on the
// order of their fragments, since an earlier set or a later world size can decide the result.
std::string doc(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<GameData><World Id=\"Synthetica\">" + body + "</World></GameData>";
}

// A complete definition: a texture and one pure red region. Together with kRef and kSize it makes
// a world that loads, so a case can leave out or spoil one piece and know what caused the failure.
const std::string kGoodSet = "<RegionSet Id=\"S\"><Texture Path=\"" + kTex +
                             "\"/><Region Id=\"RegA\" R=\"255\" G=\"0\" B=\"0\"/></RegionSet>";
const std::string kRef = "<DeepMinablesRegionData><RegionSet Id=\"S\"/></DeepMinablesRegionData>";
const std::string kSize = "<TerrainSettings WorldSize=\"4096\"/>";

TEST(RegionsTest, LoadsTheChosenSetWithNamesPixelsAndIndex) {
    const auto regions = fx::sample_regions();
    Install in(fx::region_world_xml("DeepRegions", kTex, regions));
    const std::string png = fx::region_texture_png(70, 20, regions);
    in.file(kTex, png);
    auto r = in.load();
    ASSERT_TRUE(r.ok()) << r.error().message();
    const DeepMinerRegionMap& m = *r;
    EXPECT_EQ(m.pixel_width, 70u);
    EXPECT_EQ(m.pixel_height, 20u);
    EXPECT_EQ(m.world_size, 4096u);
    EXPECT_EQ(std::string(m.png_bytes.begin(), m.png_bytes.end()), png);
    EXPECT_EQ(m.texture_path, in.sa / kTex);
    EXPECT_EQ(m.world_xml_path, in.sa / "Worlds" / "Synthetica" / "Synthetica.xml");
    ASSERT_EQ(m.regions.size(), regions.size());
    // Expected names in the order of the sample regions. The loop below indexes this array by
    // region, so it needs an entry for each sample region when that fixture grows.
    const char* names[] = {"Iron", "Silicon", "Iron / Copper / Silicon", "Gold / Silver", "Coal", "Gold"};
    for (std::size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(m.regions[i].id, regions[i].id);
        EXPECT_EQ(m.regions[i].display_name, names[i]);
        EXPECT_EQ(m.regions[i].r, regions[i].r);
        EXPECT_EQ(m.regions[i].b, regions[i].b);
    }
    ASSERT_EQ(m.rgba.size(), 70u * 20u * 4u);
    ASSERT_EQ(m.pixel_regions.size(), 70u * 20u);
    // Bands of 10 columns, one per region and a last one of a foreign colour.
    for (std::uint32_t y = 0; y < 20; ++y) {
        for (std::uint32_t x = 0; x < 70; ++x) {
            // Rows run top to bottom without padding. For x = 12, y = 1 the pixel is 1 * 70 + 12 =
            // 82, its band is 12 / 10 = 1, and its alpha is byte 4 * 82 + 3 = 331.
            const std::size_t k = std::size_t{y} * 70 + x;
            const std::uint16_t want = x / 10 < regions.size() ? static_cast<std::uint16_t>(x / 10) : kNoRegion;
            ASSERT_EQ(m.pixel_regions[k], want) << x << "," << y;
            ASSERT_EQ(m.rgba[4 * k + 3], 255);
        }
    }
}

// Each row states which error wins. Repeated attributes on the terrain settings give Attr even
// though the reference block is absent too, and a mismatched end tag after an otherwise good body
// still gives Xml, so the document's form is judged before its content.
TEST(RegionsTest, FailuresInTheOrderTheyAreMet) {
    struct Case {
        const char* name;
        std::string xml;
        bool write_texture;
        RegionsError::Kind kind;
        std::string message;  // exact, or a prefix when it ends with '*'
    };
    const std::string texture_decl = "<Texture Path=\"" + kTex + "\"/>";
    // An empty Id in a start-tag reference counts as no reference at all. A set needs a
    // self-closing Texture and at least one self-closing Region with both a non-empty Id and an R,
    // or it is treated as missing. The last row has a good 4096 first and " 4096" later: the later
    // element decides, and its leading space makes it unreadable.
    const Case cases[] = {
        {"no reference block", doc(kGoodSet + kSize), true, RegionsError::Kind::NoRegionData,
         "world XML has no <DeepMinablesRegionData>"},
        {"reference by empty start tag only",
         doc("<DeepMinablesRegionData><RegionSet Id=\"\"></RegionSet></DeepMinablesRegionData>" + kGoodSet + kSize),
         true, RegionsError::Kind::NoRegionData, "world XML has no <DeepMinablesRegionData>"},
        {"set without texture", doc(kRef + "<RegionSet Id=\"S\"><Region Id=\"A\" R=\"1\"/></RegionSet>" + kSize),
         true, RegionsError::Kind::MissingSet,
         "RegionSet 'S' referenced by <DeepMinablesRegionData> not found in world XML"},
        {"regions without R or Id",
         doc(kRef + "<RegionSet Id=\"S\">" + texture_decl + "<Region Id=\"A\" G=\"1\"/><Region R=\"1\"/><Region Id=\"\" R=\"2\"/></RegionSet>" + kSize),
         true, RegionsError::Kind::MissingSet, "RegionSet 'S' referenced by <DeepMinablesRegionData> not found in world XML"},
        {"texture and region as element pairs",
         doc(kRef + "<RegionSet Id=\"S\"><Texture Path=\"" + kTex + "\"></Texture><Region Id=\"A\" R=\"1\"/></RegionSet>" + kSize),
         true, RegionsError::Kind::MissingSet, "RegionSet 'S' referenced by <DeepMinablesRegionData> not found in world XML"},
        {"mismatched end tag", doc(kRef + kGoodSet + kSize + "<a></b>"), true, RegionsError::Kind::Xml,
         "malformed world XML: *"},
        {"repeated attribute on a region",
         doc(kRef + "<RegionSet Id=\"S\"><Region Id=\"A\" R=\"1\" R=\"2\"/></RegionSet>"), true,
         RegionsError::Kind::Attr, "malformed XML attribute: *"},
        {"repeated attribute on terrain settings", doc("<TerrainSettings WorldSize=\"1\" WorldSize=\"2\"/>"), true,
         RegionsError::Kind::Attr, "malformed XML attribute: *"},
        {"texture missing", doc(kRef + kGoodSet + kSize), false, RegionsError::Kind::TextureNotFound,
         "region texture " + kTex + " not found under StreamingAssets"},
        {"empty texture path",
         doc(kRef + "<RegionSet Id=\"S\"><Texture Path=\"\"/><Region Id=\"A\" R=\"1\"/></RegionSet>" + kSize), true,
         RegionsError::Kind::TextureNotFound, "region texture  not found under StreamingAssets"},
        {"world size missing", doc(kRef + kGoodSet), true, RegionsError::Kind::WorldSize,
         "could not parse <TerrainSettings WorldSize=\"\xE2\x80\xA6\"/>: <TerrainSettings WorldSize=...> missing"},
        {"world size 4096.0", doc(kRef + kGoodSet + "<TerrainSettings WorldSize=\"4096.0\"/>"), true,
         RegionsError::Kind::WorldSize, "could not parse *"},
        {"a later unreadable world size", doc(kSize + kRef + kGoodSet + "<TerrainSettings WorldSize=\" 4096\"></TerrainSettings>"),
         true, RegionsError::Kind::WorldSize, "could not parse *"},
    };
    for (const Case& c : cases) {
        Install in(c.xml);
        // A single red pixel that decodes without trouble, so in the rows that write it the
        // failure has to come from the XML.
        if (c.write_texture) in.file(kTex, fx::rgb_png(1, 1, {{{255, 0, 0}}}));
        auto r = in.load();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
        const std::string msg = r.error().message();
        // The empty check comes first because back() on an empty string is undefined.
        if (!c.message.empty() && c.message.back() == '*') {
            // rfind with position 0 can match only at the start, so a result of 0 means "begins
            // with" and anything else is npos. The star itself is dropped from the expected text
            // before comparing.
            EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << c.name << ": " << msg;
        } else {
            EXPECT_EQ(msg, c.message) << c.name;
        }
    }
}

TEST(RegionsTest, FilesThatAreMissingOrNotPictures) {
    Install in(doc(kRef + kGoodSet + kSize));
    auto nf = in.load("Elsewhere");
    ASSERT_FALSE(nf.ok());
    EXPECT_EQ(nf.error().message(), "could not find world XML for Elsewhere");
    // A directory sits where the XML file should be. The path exists, yet the loader must answer
    // NotFound as for an absent world, and not a read error.
    fx::make_dirs(in.sa / "Worlds" / "Dir" / "Dir.xml");
    auto dir = in.load("Dir");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind, RegionsError::Kind::NotFound);

    // Wrong bytes fail while the header is read, which is why the message checked below carries
    // the "read_info: " stage after the path.
    in.file(kTex, "GIF89a not a png");
    auto png = in.load();
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().kind, RegionsError::Kind::Png);
    EXPECT_EQ(png.error().message().rfind("could not decode PNG " + (in.sa / kTex).string() + ": read_info: ", 0), 0u)
        << png.error().message();

    // The picture's failure comes before a missing world size.
    Install late(doc(kRef + kGoodSet));
    late.file(kTex, "broken");
    auto both = late.load();
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().kind, RegionsError::Kind::Png);
}

TEST(RegionsTest, TextureOutsideTheStreamingAssetsIsNotFound) {
    // A valid picture beside the install: a world file may not name it by an absolute path
    // nor through "..", and no ".." at all is followed, even one that comes back inside.
    fx::ScratchDir outside("regions-outside");
    const std::filesystem::path stray = outside.path() / "stray.png";
    const std::string picture = fx::rgb_png(1, 1, {{{255, 0, 0}}});
    fx::write_file(stray, picture);
    // The empty body is a placeholder; the loop overwrites this world's XML for each case, while
    // the two pictures stay as they are.
    Install in(doc(""));
    in.file(kTex, picture);
    const std::string up = std::filesystem::relative(stray, in.sa).string();
    // Guards the "parent components" case: if the stray file could be reached without going up,
    // that case would no longer test what it says.
    ASSERT_EQ(up.rfind("../", 0), 0u) << up;
    struct Case {
        const char* name;
        std::string path;
        bool found;
    };
    // The refused paths to stray.png and the detour all lead to real, valid pictures, so a failure
    // can only come from the form of the path. The detour is kTex with "Worlds/../" in front,
    // which shows that ".." is rejected even where resolving it would be harmless. A "." component
    // is accepted.
    const Case cases[] = {
        {"inside, as written", kTex, true},
        {"inside, through a . component", "Worlds/./Synthetica/Textures/deep.png", true},
        {"absolute path", stray.string(), false},
        {"parent components", up, false},
        {"a detour that comes back inside", "Worlds/../" + kTex, false},
        {"a trailing parent component", "Worlds/Synthetica/Textures/..", false},
    };
    for (const Case& c : cases) {
        in.file("Worlds/Synthetica/Synthetica.xml",
                doc(kRef + "<RegionSet Id=\"S\"><Texture Path=\"" + c.path +
                    "\"/><Region Id=\"A\" R=\"255\"/></RegionSet>" + kSize));
        auto r = in.load();
        if (c.found) {
            // error() is asked for only when the load failed, because the message is built even if
            // the expectation holds.
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, RegionsError::Kind::TextureNotFound) << c.name;
        // The message repeats the Path value as written in the XML, not a resolved file name.
        EXPECT_EQ(r.error().message(), "region texture " + c.path + " not found under StreamingAssets") << c.name;
    }
}

TEST(RegionsTest, ReferenceAndDefinitionRules) {
    const std::string tex = "<Texture Path=\"" + kTex + "\"/>";
    struct Case {
        const char* name;
        std::string body;
        std::string first_region;
    };
    // Within the reference block the last usable reference wins: "S" followed by a self-closing
    // empty Id selects the set without an Id, while one with no Id attribute changes nothing.
    // Among definitions, the first with both texture and regions wins, so a set "S" with only a
    // texture is passed over. The last row repeats an attribute on a self-closing set outside the
    // block, and no Attr error follows because its attributes are never examined.
    const Case cases[] = {
        {"empty self-closing reference matches a set without Id",
         "<DeepMinablesRegionData><RegionSet Id=\"S\"/><RegionSet Id=\"\"/></DeepMinablesRegionData><RegionSet>" + tex +
             "<Region Id=\"NoId\" R=\"1\"/></RegionSet>",
         "NoId"},
        {"self-closing reference without Id keeps the earlier one",
         "<DeepMinablesRegionData><RegionSet Id=\"S\"/><RegionSet/></DeepMinablesRegionData>" + kGoodSet, "RegA"},
        {"first complete definition wins",
         kRef + "<RegionSet Id=\"S\">" + tex + "</RegionSet>" + kGoodSet +
             "<RegionSet Id=\"S\">" + tex + "<Region Id=\"Later\" R=\"1\"/></RegionSet>",
         "RegA"},
        {"a start-tag reference inside the block",
         "<DeepMinablesRegionData><RegionSet Id=\"S\"></RegionSet></DeepMinablesRegionData>" + kGoodSet, "RegA"},
        {"a definition still open when the next begins is discarded",
         kRef + "<RegionSet Id=\"S\">" + tex + "<Region Id=\"Lost\" R=\"1\"/>" + kGoodSet + "</RegionSet>", "RegA"},
        {"a self-closing RegionSet outside the block is not read",
         kRef + "<RegionSet Id=\"x\" Id=\"y\"/>" + kGoodSet, "RegA"},
    };
    for (const Case& c : cases) {
        Install in(doc(c.body + kSize));
        in.file(kTex, fx::rgb_png(2, 1, {{{1, 0, 0}}, {{255, 0, 0}}}));
        auto r = in.load();
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        ASSERT_FALSE(r->regions.empty()) << c.name;
        EXPECT_EQ(r->regions[0].id, c.first_region) << c.name;
    }
}

TEST(RegionsTest, ColourComponents) {
    struct Case {
        const char* raw;
        std::uint8_t value;
    };
    // An overflowing value becomes 0; it neither wraps (300 would give 44) nor stops at 255.
    // Leading zeros are harmless in any number shown here, but spaces, a minus sign and a lone "+"
    // make the whole value 0.
    const Case cases[] = {{"0", 0},   {"255", 255}, {"300", 0}, {"+7", 7}, {"07", 7}, {" 7", 0},  {"7 ", 0},
                          {"-1", 0},  {"+", 0},     {"", 0},    {"1e2", 0}, {"0x10", 0}, {"0000000000000000255", 255}};
    for (const Case& c : cases) EXPECT_EQ(regions::parse_u8(c.raw), c.value) << c.raw;

    // Region A becomes (0, 7, 0) from an overflow, a signed number and an absent attribute; region
    // B becomes (0, 0, 7). B is kept because R needs only to be present, even when its value is
    // empty.
    Install in(doc(kRef + "<RegionSet Id=\"S\"><Texture Path=\"" + kTex +
                   "\"/><Region Id=\"A\" R=\"300\" G=\"+7\"/><Region Id=\"B\" R=\"\" B=\"07\"/></RegionSet>" + kSize));
    in.file(kTex, fx::rgb_png(1, 1, {{{0, 7, 0}}}));
    auto r = in.load();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->regions.size(), 2u);
    EXPECT_EQ(r->regions[0].r, 0);
    EXPECT_EQ(r->regions[0].g, 7);
    EXPECT_EQ(r->regions[0].b, 0);
    EXPECT_EQ(r->regions[1].b, 7);
    EXPECT_EQ(r->pixel_regions, std::vector<std::uint16_t>{0});
}

TEST(RegionsTest, DisplayNames) {
    struct Case {
        std::vector<std::string_view> ids;
        std::vector<std::string> names;
    };
    // "RegionIceCap" and "RegionDesertPlain" share 6 bytes, leaving "IceCap", which is cut at its
    // second capital. The prefix may eat into a word: "RegionRed" and "RegionRock" share
    // "RegionR", leaving "ed" and "ock". A lone id is its own prefix, so its name is empty. Only
    // ASCII capitals cut, so the accented capital stays joined.
    const Case cases[] = {
        {{"RegionIceCap", "RegionDesertPlain"}, {"Ice / Cap", "Desert / Plain"}},
        {{"RegionRed", "RegionRock"}, {"ed", "ock"}},
        {{"OnlyOne"}, {""}},
        {{"Ice", "IceCap"}, {"", "Cap"}},
        {{"xABC", "x2Fast", "xlower", "x\xC3\x89t\xC3\xA9"}, {"A / B / C", "2 / Fast", "lower", "\xC3\x89t\xC3\xA9"}},
        // The common prefix may not end inside a character: the two ids share one byte
        // of their last character (C3), which is dropped from the prefix.
        {{"P\xC3\xA9", "P\xC3\xA8"}, {"\xC3\xA9", "\xC3\xA8"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // One prefix is computed over the whole set and then used for each id, as display_name
        // alone cannot know what the ids share.
        const std::size_t p = regions::common_prefix_len(c.ids);
        ASSERT_EQ(c.ids.size(), c.names.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(regions::display_name(c.ids[i], p), c.names[i]);
    }
    // Two bytes are equal, P and C3, but C3 begins a two-byte character, so the length falls back
    // to 1.
    EXPECT_EQ(regions::common_prefix_len({"P\xC3\xA9", "P\xC3\xA8"}), 1u);
    EXPECT_EQ(regions::common_prefix_len({"abc", "abd", "x"}), 0u);
}

TEST(RegionsTest, PixelIndexMatchesNearestColourWithinNine) {
    // The first two regions have the same colour, to show that the earlier position wins a tie.
    // This variable does not hide the namespace: a name before :: is looked up among namespaces
    // and types only.
    const std::vector<Region> regions = {{"a", "", 100, 100, 100}, {"b", "", 100, 100, 100}, {"c", "", 0, 0, 0}};
    const std::vector<std::uint8_t> px = {
        109, 100, 100, 255,  // d = 81: region 0 (the earlier of two equal colours)
        109, 101, 100, 255,  // d = 82: none
        100, 100, 100, 0,    // alpha plays no part
        3,   0,   4,   17,   // nearest is c
        200, 200, 200, 255,  // far from all
        109, 100, 100, 1,    // memoised colour again
        7,   7,              // a partial group is ignored
    };
    // The distance is compared squared: 9 in one channel gives 81 and still matches, while 9 and 1
    // in two channels give 82 and do not. For (3, 0, 4) the sum is 9 + 16 = 25 from black, hence
    // position 2.
    const auto idx = regions::build_region_index(px, 3, 2, regions);
    EXPECT_EQ(idx, (std::vector<std::uint16_t>{0, kNoRegion, 0, 2, kNoRegion, 0}));
    // The result's length comes from width times height, here 4, even though px holds six whole
    // groups.
    EXPECT_EQ(regions::build_region_index(px, 2, 2, {}), std::vector<std::uint16_t>(4, kNoRegion));
    // Fewer pixel bytes than the size says: the rest stays without a region.
    EXPECT_EQ(regions::build_region_index({100, 100, 100, 255}, 2, 1, regions),
              (std::vector<std::uint16_t>{0, kNoRegion}));
}

TEST(RegionsTest, PngFormsWidenToRgba) {
    struct Case {
        const char* name;
        fx::PngSpec spec;
        std::vector<std::uint8_t> rgba;
    };
    // Colour types are PNG's own numbers: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. The
    // rows hold packed samples without the filter byte that a PNG scanline starts with.
    auto spec = [](std::uint32_t w, std::uint32_t h, int type, int depth, std::vector<std::uint8_t> rows) {
        fx::PngSpec s;
        s.width = w;
        s.height = h;
        s.color_type = type;
        s.bit_depth = depth;
        s.rows = std::move(rows);
        return s;
    };
    std::vector<Case> cases;
    // Samples are packed from the high bit down: 1, 0, 1, then five unused bits.
    cases.push_back({"1-bit grey", spec(3, 1, 0, 1, {0b10100000}), {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}});
    // Low depths are scaled to the full range, not shifted: the 2-bit values 01 and 11 become 1 *
    // 255 / 3 = 85 and 255.
    cases.push_back({"2-bit grey", spec(2, 1, 0, 2, {0b01110000}), {85, 85, 85, 255, 255, 255, 255, 255}});
    cases.push_back({"16-bit RGB", spec(1, 1, 2, 16, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x01}), {0x12, 0xAB, 0xFF, 255}});
    cases.push_back({"grey alpha", spec(2, 1, 4, 8, {10, 20, 30, 40}), {10, 10, 10, 20, 30, 30, 30, 40}});
    cases.push_back({"rgba", spec(1, 1, 6, 8, {1, 2, 3, 4}), {1, 2, 3, 4}});
    {
        fx::PngSpec s = spec(3, 1, 3, 8, {0, 1, 2});
        s.palette = {{{10, 11, 12}}, {{20, 21, 22}}, {{30, 31, 32}}};
        // Palette entries beyond the end of this list are opaque, so the third pixel gets alpha
        // 255.
        s.trns = {0, 128};  // shorter than the palette
        s.has_trns = true;
        cases.push_back({"palette with short tRNS", s, {10, 11, 12, 0, 20, 21, 22, 128, 30, 31, 32, 255}});
        // The byte 0x10 holds two pixels, high half first: index 1, then index 0. That is why the
        // second palette colour comes out first.
        fx::PngSpec p = spec(2, 1, 3, 4, {0x10});
        p.palette = {{{1, 2, 3}}, {{4, 5, 6}}};
        cases.push_back({"4-bit palette without tRNS", p, {4, 5, 6, 255, 1, 2, 3, 255}});
    }
    {
        fx::PngSpec s = spec(2, 1, 2, 8, {5, 6, 7, 8, 9, 10});
        // For RGB this chunk names one transparent colour as three 16-bit big-endian samples, here
        // (5, 6, 7), even at bit depth 8. Pixels of exactly that colour get alpha 0.
        s.trns = {0, 5, 0, 6, 0, 7};
        s.has_trns = true;
        cases.push_back({"RGB with tRNS", s, {5, 6, 7, 0, 8, 9, 10, 255}});
        fx::PngSpec g = spec(2, 1, 0, 8, {3, 4});
        g.trns = {0, 4};
        g.has_trns = true;
        cases.push_back({"grey with tRNS", g, {3, 3, 3, 255, 4, 4, 4, 0}});
    }
    {
        std::vector<std::uint8_t> rows;
        std::vector<std::uint8_t> want;
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                // Runs from 0 to 80, so no two pixels are alike and one put in the wrong place by
                // the interlace passes is noticed. A side of 9 also goes one past the 8 by 8
                // interlace pattern.
                const std::uint8_t v = static_cast<std::uint8_t>(y * 9 + x);
                rows.insert(rows.end(), {v, static_cast<std::uint8_t>(255 - v), 7});
                want.insert(want.end(), {v, static_cast<std::uint8_t>(255 - v), 7, 255});
            }
        fx::PngSpec s = spec(9, 9, 2, 8, rows);
        s.interlaced = true;
        cases.push_back({"interlaced comes out whole", s, want});
    }
    for (const Case& c : cases) {
        auto r = regions::decode_png_rgba8(fx::png_bytes(c.spec));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r->width, c.spec.width) << c.name;
        EXPECT_EQ(r->height, c.spec.height) << c.name;
        EXPECT_EQ(r->rgba, c.rgba) << c.name;
    }
}

// The process's peak resident memory so far.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux gives this figure in KiB. It is a high-water mark that never falls, so a difference
    // shows only growth beyond the earlier peak.
    return u.ru_maxrss;
}

TEST(RegionsTest, PngDecodeRefusesBrokenAndHugePictures) {
    const std::string good = fx::rgb_png(4, 4, std::vector<std::array<std::uint8_t, 3>>(16, {{1, 2, 3}}));
    // Twenty bytes are the 8-byte signature, the chunk's length and type, and the width; the
    // header ends before the height.
    auto cut_header = regions::decode_png_rgba8(std::string_view(good).substr(0, 20));
    ASSERT_FALSE(cut_header.ok());
    EXPECT_EQ(cut_header.error().rfind("read_info: ", 0), 0u) << cut_header.error();
    // The closing IEND chunk takes 12 bytes, so cutting 20 reaches into the chunk before it. The
    // header is intact and the failure moves to the "next_frame: " stage.
    auto cut_data = regions::decode_png_rgba8(std::string_view(good).substr(0, good.size() - 20));
    ASSERT_FALSE(cut_data.ok());
    EXPECT_EQ(cut_data.error().rfind("next_frame: ", 0), 0u) << cut_data.error();
    EXPECT_FALSE(regions::decode_png_rgba8("").ok());

    // A header that claims 40000 x 40000 RGBA pixels (6 GB) is refused before any
    // allocation; its few bytes of image data never matter.
    fx::PngSpec tall;
    tall.width = 1;
    tall.height = 1;
    tall.color_type = 6;
    tall.rows = {0, 0, 0, 0};
    std::string huge = fx::png_bytes(tall);
    // Rewrite the IHDR's width and height and its CRC.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        // PNG integers are big-endian: 40000 is 0x9C40 and is written as 00 00 9C 40.
        for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, 40000);
    put32(20, 40000);
    // The checksum covers the chunk's type and its 13 data bytes, 17 from offset 12, and is stored
    // right after them at 29. It must be computed after both sizes are written, or the picture
    // could be refused for a bad checksum instead of its size.
    put32(29, crc32::checksum(std::string_view(huge).substr(12, 17)));
    auto big = regions::decode_png_rgba8(huge);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().find("64 MiB"), std::string::npos) << big.error();

    // One row of 2^31 - 1 pixels of 16-bit RGBA: the decoder's own row buffers alone
    // would take 16 GiB, so the width is refused before the decoder sets them up.
    fx::PngSpec wide;
    wide.width = 1;
    wide.height = 1;
    wide.color_type = 6;
    wide.bit_depth = 16;
    // One pixel of four 16-bit samples, 8 bytes.
    wide.rows.assign(8, 0);
    std::string wide_bytes = fx::png_bytes(wide);
    auto put_wide = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wide_bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put_wide(16, 0x7FFFFFFF);
    put_wide(29, crc32::checksum(std::string_view(wide_bytes).substr(12, 17)));
    // Has to be read before the decode, as the peak cannot be recovered afterwards.
    const long peak_before = peak_rss_kib();
    auto w = regions::decode_png_rgba8(wide_bytes);
    // The limit is 512 MiB expressed in KiB, far below the 16 GiB in question but roomy enough for
    // ordinary use by the process.
    EXPECT_LT(peak_rss_kib() - peak_before, 512L * 1024) << "the refused picture still took memory";
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().rfind("read_info: ", 0), 0u) << w.error();
    EXPECT_NE(w.error().find("64 MiB"), std::string::npos) << w.error();

    // Long and thin is fine while it fits: 2,000,000 x 1 grey.
    fx::PngSpec thin;
    // Widened to RGBA this takes 8,000,000 bytes, well under 64 MiB (67,108,864), so a large width
    // alone is no reason to refuse.
    thin.width = 2000000;
    thin.height = 1;
    thin.color_type = 0;
    thin.rows.assign(2000000, 9);
    auto t = regions::decode_png_rgba8(fx::png_bytes(thin));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->rgba.size(), 8000000u);
}

TEST(RegionsTest, RealLunarWorldWithASyntheticTexture) {
    VELMORA_REAL_DATA_OR_SKIP(lunar, "Worlds/Lunar/Lunar.xml");
    auto xml = read_file_bytes(lunar);
    ASSERT_TRUE(xml.ok()) << lunar;
    // The world name is passed here and again to load(), because it forms both the folder and the
    // file name.
    Install in(*xml, "Lunar");
    // The set in force is LunarDeepMiningRegions; paint one pixel per region, plus one
    // colour of none.
    const std::vector<std::array<std::uint8_t, 3>> px = {
        {{255, 0, 0}}, {{255, 0, 255}}, {{255, 255, 0}}, {{0, 255, 255}}, {{100, 0, 0}}, {{0, 100, 0}},
        {{0, 0, 100}}, {{100, 100, 0}}, {{100, 0, 100}}, {{0, 100, 100}}, {{50, 0, 0}},  {{0, 0, 0}}};
    // The location has to match the Path in the real XML, or the load ends with TextureNotFound.
    in.file("Worlds/Lunar/Textures/lunar_mare_deep_mining_regions.png", fx::rgb_png(12, 1, px));
    auto r = in.load("Lunar");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->world_size, 4096u);
    ASSERT_EQ(r->regions.size(), 11u);
    EXPECT_EQ(r->regions[0].id, "DeepMinerRegionIron");
    EXPECT_EQ(r->regions[0].display_name, "Iron");
    EXPECT_EQ(r->regions[2].display_name, "Iron / Copper / Silicon");
    EXPECT_EQ(r->regions[3].display_name, "Silver / Lead / Nickel");
    std::vector<std::uint16_t> want;
    // The pixels are painted in the document order of the regions, so pixel i belongs to region i.
    // Black comes last: its nearest painted colour is (50, 0, 0), a squared distance of 2500
    // against the limit of 81.
    for (std::uint16_t i = 0; i < 11; ++i) want.push_back(i);
    want.push_back(kNoRegion);
    EXPECT_EQ(r->pixel_regions, want);
}

}  // namespace
}  // namespace stationeers
