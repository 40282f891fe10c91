/*
 * Pins down the parsing, merging and loading rules of the mineables code. The early tests feed
 * small inline documents to parse_document; the middle ones go through from_bytes to check keys,
 * ordering and world merging; the last two read files through load, first from a scratch
 * installation and then from a real one. Small helpers reduce profiles and definitions to their
 * ids, so that a single comparison covers both content and order.
 */
#include "mineables.h"

#include <gtest/gtest.h>

#include <string>

#include "install_fixtures.h"
#include "realdata.h"

namespace stationeers {
namespace {

using velmora::fixtures::InstallSpec;
using velmora::fixtures::make_install;
using velmora::fixtures::ScratchDir;

MineablesData from(std::string_view base, std::optional<std::string_view> world = std::nullopt) {
    // The error text is streamed only when the check fails, so error() is not touched on success.
    // EXPECT is used because ASSERT cannot return from a function with a result; a failed parse
    // yields empty data and the calling test goes on.
    auto r = MineablesData::from_bytes(base, world);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : MineablesData{};
}

std::vector<std::string> ids(const std::vector<MinablesProfile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
}

std::vector<std::string> def_ids(const std::vector<OreVeinDef>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.id);
    return out;
}

// The first two Minables have no usable Id, so nothing opens and their veins are read as top-level
// ones: RefA and RefC carry a Type and become definitions, RefB does not. The self-closing
// "Closed" leaves no profile either.
TEST(Mineables, ProfilesOpenOnlyWithANonEmptyId) {
    auto doc = mineables::parse_document(R"(<G>
        <Minables OreDensity="3"><OreVein Id="RefA" Type="A"/><OreVein Id="RefB"/><Surface Value="true"/></Minables>
        <Minables Id=""><OreVein Id="RefC" Type="C"/></Minables>
        <Minables Id="Closed"/>
        <Minables Id="One" OreDensity="2"><OreVein Id="x"/>
          <Minables Id="Two"><OreVein Id="y"/></Minables>
          <OreVein Id="AfterTwo" Type="T"/>
        </Minables>
        <Minables Id="Unclosed"><OreVein Id="z"/></Minables>
        <Minables Id="Open"><OreVein Id="w"/>
    )");
    // The text ends with both "Open" and G unclosed, and still parses. Reaching the end of input
    // inside an element is not an error, unlike a mismatched end tag.
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // Without an open profile the veins are definitions (those with a Type).
    EXPECT_EQ(def_ids(doc->definitions), (std::vector<std::string>{"RefA", "RefC", "AfterTwo"}));
    // "One" is discarded by "Two"; the end tag after Two closes nothing; "Open" never ends.
    ASSERT_EQ(ids(doc->profiles), (std::vector<std::string>{"Two", "Unclosed"}));
    // Opening "Two" started from a fresh profile, so neither the reference "x" nor the density 2
    // of "One" carries over.
    EXPECT_EQ(doc->profiles[0].vein_refs, (std::vector<std::string>{"y"}));
    EXPECT_EQ(doc->profiles[0].ore_density, 1.0f);
    EXPECT_TRUE(doc->profiles[0].conditions.empty());
}

// The rule covers the element's own form, not its depth. "Start" is skipped for having a separate
// end tag, yet the self-closing "Nested" inside it still becomes a reference of P.
TEST(Mineables, InsideAProfileOnlySelfClosingElementsCount) {
    auto doc = mineables::parse_document(R"(<G><Minables Id="P" OreDensity="0.25">
        <OreVein Id="Start" Type="T"><OreVein Id="Nested"/></OreVein>
        <Depth Depth="5" Operator="Less"></Depth>
        <OreVein Id="a"/><OreVein Type="no id"/><OreVein Id="a" Weight="3"/>
        <Region Id="R"/>
      </Minables></G>)");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // "Start" has an Id and a Type and would be a definition outside a profile; inside one it is
    // ignored.
    EXPECT_TRUE(doc->definitions.empty());
    ASSERT_EQ(doc->profiles.size(), 1u);
    const auto& p = doc->profiles[0];
    EXPECT_EQ(p.ore_density, 0.25f);
    // The element with only a Type adds no reference, and "a" appears twice because references are
    // not deduplicated.
    EXPECT_EQ(p.vein_refs, (std::vector<std::string>{"Nested", "a", "a"}));
    // The Depth element is written with an end tag, so only the self-closing Region counts.
    ASSERT_EQ(p.conditions.size(), 1u);
    EXPECT_EQ(p.conditions[0].kind, ConditionKind::Region);
    EXPECT_EQ(p.conditions[0].text, "R");
}

TEST(Mineables, ConditionTable) {
    // Each row gives one element and the whole condition expected from it. Fields that the kind
    // does not use are expected at their defaults: false, 0 and empty text. In the row with two
    // Values the first is returned before the duplicate is reached, so the flag is true. In the
    // "a&amp;b" row the entity stays undecoded.
    struct Case {
        const char* element;
        ConditionKind kind;
        bool flag;
        float value;
        const char* text;
    } cases[] = {
        {R"(<Surface/>)", ConditionKind::Surface, true, 0, ""},
        {R"(<Surface Value="TRUE"/>)", ConditionKind::Surface, true, 0, ""},
        {R"(<Surface Value="True"/>)", ConditionKind::Surface, true, 0, ""},
        {R"(<Surface Value="false"/>)", ConditionKind::Surface, false, 0, ""},
        {R"(<Surface Value="1"/>)", ConditionKind::Surface, false, 0, ""},
        {R"(<Surface Value="yes"/>)", ConditionKind::Surface, false, 0, ""},
        {R"(<Surface Value=" true"/>)", ConditionKind::Surface, false, 0, ""},
        {R"(<Surface Value="true" Value="false"/>)", ConditionKind::Surface, true, 0, ""},
        // A malformed attribute before Value hides it: the default "true" applies.
        {R"(<Surface X="1" X="2" Value="false"/>)", ConditionKind::Surface, true, 0, ""},
        {R"(<Depth Depth="12.5" Operator="Less"/>)", ConditionKind::DepthLess, false, 12.5f, ""},
        {R"(<Depth Depth="-3" Operator="Greater"/>)", ConditionKind::DepthGreater, false, -3, ""},
        {R"(<Depth Depth="7" Operator="less"/>)", ConditionKind::DepthEqual, false, 7, ""},
        {R"(<Depth Depth="7"/>)", ConditionKind::DepthEqual, false, 7, ""},
        {R"(<Depth Operator="Less"/>)", ConditionKind::DepthLess, false, 0, ""},
        {R"(<Depth Depth="deep" Operator="Greater"/>)", ConditionKind::DepthGreater, false, 0, ""},
        {R"(<Region Id="Crater"/>)", ConditionKind::Region, false, 0, "Crater"},
        {R"(<Region/>)", ConditionKind::Region, false, 0, ""},
        {R"(<Difficulty Id="Hard"/>)", ConditionKind::Difficulty, false, 0, "Hard"},
        {R"(<Difficulty Id="a&amp;b"/>)", ConditionKind::Difficulty, false, 0, "a&amp;b"},
        {R"(<Difficulty Name="Hard"/>)", ConditionKind::Difficulty, false, 0, ""},
    };
    for (const auto& c : cases) {
        // The element is wrapped in a profile because conditions are collected only while one is
        // open.
        auto doc = mineables::parse_document(std::string("<Minables Id=\"P\">") + c.element + "</Minables>");
        ASSERT_TRUE(doc.ok()) << c.element << ": " << doc.error().message();
        ASSERT_EQ(doc->profiles.size(), 1u) << c.element;
        ASSERT_EQ(doc->profiles[0].conditions.size(), 1u) << c.element;
        const auto& cond = doc->profiles[0].conditions[0];
        EXPECT_EQ(cond.kind, c.kind) << c.element;
        EXPECT_EQ(cond.flag, c.flag) << c.element;
        // Exact comparison works since 12.5, -3, 7 and 0 are all representable as floats.
        EXPECT_EQ(cond.value, c.value) << c.element;
        EXPECT_EQ(cond.text, c.text) << c.element;
    }
    // Outside a profile these elements are nothing.
    auto doc = mineables::parse_document(R"(<G><Surface/><Region Id="R"/></G>)");
    // Only success and an empty profile list can be checked here, as there is no profile to hold a
    // condition.
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->profiles.empty());
}

TEST(Mineables, MalformedAttributesAndXmlFail) {
    // The Attr rows put a repeated or unquoted attribute on a vein definition in both tag forms,
    // on a profile, and on a reference inside a profile, so each place that reads attributes
    // strictly is covered. The Xml rows break the structure itself: a mismatched end tag, an end
    // tag that was never opened, and a lone "<" at the end.
    struct Case {
        const char* doc;
        MineablesError::Kind kind;
    } cases[] = {
        {R"(<G><OreVein Id="A" Type="T" Id="B"/></G>)", MineablesError::Kind::Attr},
        {R"(<G><OreVein Id="A" Type="T" Id="B"></OreVein></G>)", MineablesError::Kind::Attr},
        {R"(<G><Minables Id="P" Id="Q"></Minables></G>)", MineablesError::Kind::Attr},
        {R"(<G><Minables Id="P" OreDensity=2></Minables></G>)", MineablesError::Kind::Attr},
        {R"(<G><Minables Id="P"><OreVein Id="a" Id="b"/></Minables></G>)", MineablesError::Kind::Attr},
        {R"(<G><Minables Id="P"></G>)", MineablesError::Kind::Xml},
        {R"(<G></Minables>)", MineablesError::Kind::Xml},
        {R"(<G><OreVein Id="A" Type="T"/>)" "\n<", MineablesError::Kind::Xml},
    };
    for (const auto& c : cases) {
        auto r = MineablesData::from_bytes(c.doc, std::nullopt);
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error().kind, c.kind) << c.doc;
        const std::string prefix =
            c.kind == MineablesError::Kind::Attr ? "malformed XML attribute: " : "malformed XML: ";
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the reader's own wording unpinned.
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    }
    // A malformed attribute on some other element is never read.
    EXPECT_TRUE(MineablesData::from_bytes(R"(<G><Other A="1" A="2"/></G>)", std::nullopt).ok());
}

// Ids are matched after Unicode lower-casing, while the stored definition keeps the spelling of
// its document. The references are spelled differently from the definitions on purpose, so a plain
// string comparison would miss most of them.
TEST(Mineables, DefinitionsAreKeyedByLowerCasedId) {
    auto data = from(R"(<G>
        <OreVein Id="DefaultIronVein" Type="Iron" Weight="5"/>
        <OreVein Id="DEFAULTIRONVEIN" Type="Iron" Weight="7"/>
        <OreVein Id="ÆtherΣ" Type="Æther"/>
        <OreVein Id="İdol" Type="Stone"/>
        <Minables Id="P"><OreVein Id="defaultironvein"/><OreVein Id="unknown"/><OreVein Id="DefaultIronVein"/>
           <OreVein Id="æTHERς"/><OreVein Id="i̇DOL"/></Minables>
        <Minables Id="Empty"></Minables>
      </G>)");
    // Four definitions give three keys, because the two iron veins fold to the same one and the
    // later replaces the earlier.
    EXPECT_EQ(data.definitions.size(), 3u);
    ASSERT_EQ(data.definitions.count("defaultironvein"), 1u);
    EXPECT_EQ(data.definitions.at("defaultironvein").id, "DEFAULTIRONVEIN");
    EXPECT_EQ(data.definitions.at("defaultironvein").weight, 7.0f);
    // Full Unicode mapping: a word-final capital sigma and a dotted capital I.
    EXPECT_EQ(data.definitions.count("æthers"), 0u);
    // The capital sigma ends the word, so it must fold to the final form U+03C2. A mapping that
    // looks at one character at a time would give the ordinary small sigma and miss.
    EXPECT_EQ(data.definitions.count("æther\u03c2"), 1u);
    EXPECT_EQ(data.definitions.count("i\u0307dol"), 1u);
    ASSERT_EQ(data.profiles.size(), 2u);
    // Of the five references, "unknown" is dropped and the other four resolve in order, the iron
    // vein twice.
    auto resolved = data.resolve_vein_refs(data.profiles[0]);
    EXPECT_EQ(def_ids(resolved),
              (std::vector<std::string>{"DEFAULTIRONVEIN", "DEFAULTIRONVEIN", "ÆtherΣ", "İdol"}));
    // The hash belongs to the id as written, not to the lower-cased key.
    EXPECT_EQ(resolved[0].hash, crc32::checksum("DEFAULTIRONVEIN"));
    EXPECT_TRUE(data.resolve_vein_refs(data.profiles[1]).empty());
}

TEST(Mineables, BaseProfilesKeepDocumentOrderWithoutAWorld) {
    auto data = from(R"(<G>
        <Minables Id="Zeta" OreDensity="1"><OreVein Id="a"/></Minables>
        <Minables Id="Alpha"><OreVein Id="b"/></Minables>
        <Minables Id="ZETA" OreDensity="4"><OreVein Id="c"/></Minables>
        <Minables Id="Mid"/>
        <Minables Id="Beta"></Minables>
      </G>)");
    // "ZETA" takes over the first place, which "Zeta" held, instead of moving behind "Alpha".
    // "Mid" is missing for being self-closing, while "Beta", just as empty but with an end tag,
    // counts.
    ASSERT_EQ(ids(data.profiles), (std::vector<std::string>{"ZETA", "Alpha", "Beta"}));
    // A later base profile replaces the earlier one whole; the reference "a" is not merged in.
    EXPECT_EQ(data.profiles[0].vein_refs, (std::vector<std::string>{"c"}));
    EXPECT_EQ(data.profiles[0].ore_density, 4.0f);
}

// Each world profile shows one case: "deep" has no references of its own, "Surf" has its own,
// "New" is unknown to the base, and "DEEP" matches a base profile that was already used.
TEST(Mineables, WorldProfilesMergeWithTheBase) {
    const char* base = R"(<G>
        <OreVein Id="IronVein" Type="Iron"/>
        <Minables Id="Deep" OreDensity="3"><Depth Depth="10" Operator="Less"/><OreVein Id="IronVein"/></Minables>
        <Minables Id="Surf"><Surface/><OreVein Id="IronVein"/><OreVein Id="IronVein"/></Minables>
        <Minables Id="Unused"><OreVein Id="IronVein"/></Minables>
      </G>)";
    const char* world = R"(<World>
        <OreVein Id="WorldOnly" Type="Gold"/>
        <Minables Id="deep"><Region Id="R1"/></Minables>
        <Minables Id="Surf" OreDensity="2"><OreVein Id="WorldOnly"/><OreVein Id="ironvein"/></Minables>
        <Minables Id="New" OreDensity="0.5"><Difficulty Id="Easy"/><OreVein Id="WorldOnly"/></Minables>
        <Minables Id="DEEP" OreDensity="9"></Minables>
      </World>)";
    auto data = from(base, world);
    // The world decides both membership and order. "Unused" exists only in the base and
    // disappears, and the two spellings of deep stay separate entries since world profiles are not
    // deduplicated.
    ASSERT_EQ(ids(data.profiles), (std::vector<std::string>{"deep", "Surf", "New", "DEEP"}));
    const auto& deep = data.profiles[0];
    // With no world references the base list is kept, in the base's spelling.
    EXPECT_EQ(deep.vein_refs, (std::vector<std::string>{"IronVein"}));
    ASSERT_EQ(deep.conditions.size(), 2u);
    // Base conditions come first and the world's are appended, so Depth precedes Region.
    EXPECT_EQ(deep.conditions[0].kind, ConditionKind::DepthLess);
    EXPECT_EQ(deep.conditions[1].kind, ConditionKind::Region);
    EXPECT_EQ(deep.ore_density, 1.0f);  // the world gives none, whatever the base says
    const auto& surf = data.profiles[1];
    // Both base references are replaced, not extended, and the world's spelling is left alone.
    EXPECT_EQ(surf.vein_refs, (std::vector<std::string>{"WorldOnly", "ironvein"}));
    // The world adds no condition here, so the one inherited from the base is all there is.
    ASSERT_EQ(surf.conditions.size(), 1u);
    EXPECT_EQ(surf.conditions[0].kind, ConditionKind::Surface);
    EXPECT_EQ(surf.ore_density, 2.0f);
    // World definitions are never used.
    EXPECT_EQ(data.definitions.count("worldonly"), 0u);
    // "WorldOnly" finds no definition and is skipped, while "ironvein" resolves to the base
    // definition.
    EXPECT_EQ(def_ids(data.resolve_vein_refs(surf)), (std::vector<std::string>{"IronVein"}));
    const auto& fresh = data.profiles[2];
    EXPECT_EQ(fresh.ore_density, 0.5f);
    ASSERT_EQ(fresh.conditions.size(), 1u);
    EXPECT_EQ(fresh.conditions[0].text, "Easy");
    // The base profile stays in the map: a second world profile merges with it too.
    EXPECT_EQ(data.profiles[3].vein_refs, (std::vector<std::string>{"IronVein"}));
    EXPECT_EQ(data.profiles[3].conditions.size(), 1u);
    EXPECT_EQ(data.profiles[3].ore_density, 9.0f);

    // A world document without profiles yields an empty list. That differs from having no world at
    // all, where the base profiles are returned.
    EXPECT_TRUE(from(base, "<World><Other/></World>").profiles.empty());
    auto bad = MineablesData::from_bytes(base, "<World><Minables Id=\"x\"></World>");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, MineablesError::Kind::Xml);
    // The world's definitions are discarded, yet a malformed one still fails the whole load.
    bad = MineablesData::from_bytes(base, "<World><OreVein Id=\"a\" Id=\"b\"/></World>");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, MineablesError::Kind::Attr);
}

TEST(Mineables, LoadReadsBaseAndOptionalWorld) {
    ScratchDir tmp("mineables");
    const std::string base = velmora::fixtures::sample_mineables_xml();
    // The Moon file lists the same profile twice, first self-closing and then with an end tag, so
    // only the second should be counted. The Broken file is readable but has a mismatched end tag.
    auto inst = make_install(tmp.path() / "inst",
                             InstallSpec{{{"mineables.xml", base}},
                                         {{"Moon", R"(<W><Minables Id="DefaultMinables" OreDensity="2"/>
                                                        <Minables Id="DefaultMinables" OreDensity="2"></Minables></W>)"},
                                          {"Broken", "<W><Minables Id=\"a\"></W>"}}});
    auto no_world = MineablesData::load(inst.streaming_assets, std::nullopt);
    ASSERT_TRUE(no_world.ok()) << no_world.error().message();
    EXPECT_EQ(ids(no_world->profiles), (std::vector<std::string>{"DefaultMinables", "DefaultMinablesSurface"}));
    EXPECT_EQ(no_world->definitions.size(), 2u);

    auto moon = MineablesData::load(inst.streaming_assets, std::string("Moon"));
    ASSERT_TRUE(moon.ok()) << moon.error().message();
    ASSERT_EQ(ids(moon->profiles), (std::vector<std::string>{"DefaultMinables"}));
    EXPECT_EQ(moon->profiles[0].ore_density, 2.0f);
    // Moon gives no references, so the iron vein comes from the base profile of the same id.
    EXPECT_EQ(def_ids(moon->resolve_vein_refs(moon->profiles[0])), (std::vector<std::string>{"DefaultIronVein"}));

    // A world without a file of its own, or a name that is not one folder, reads as none.
    for (const char* name : {"Mars", "", "..", "../Moon", "/etc"}) {
        // "Mars" passes the name check but has no file; the empty name, ".." and the two names
        // with a slash are refused before a path is built. Each case falls back to the two base
        // profiles.
        auto r = MineablesData::load(inst.streaming_assets, std::string(name));
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r->profiles.size(), 2u) << name;
    }
    // An absent world file is tolerated, but one that was read and does not parse is an error.
    auto broken = MineablesData::load(inst.streaming_assets, std::string("Broken"));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, MineablesError::Kind::Xml);

    // The base file is read first and is required, so its absence is reported whatever the world
    // is.
    auto missing = MineablesData::load(tmp.path() / "nowhere", std::string("Moon"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, MineablesError::Kind::Read);
    // The message is pinned in full, including the path and the system's error text, so it depends
    // on the platform's wording.
    EXPECT_EQ(missing.error().message(), "could not read " + (tmp.path() / "nowhere/Data/mineables.xml").string() +
                                             ": No such file or directory (os error 2)");
}

std::size_t count_of(const std::string& hay, std::string_view needle) {
    std::size_t n = 0;
    // Advancing by one character rather than by the needle's length also counts overlapping
    // matches: "aa" occurs twice in "aaa", at 0 and 1.
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(Mineables, RealFilesReadAndLunarResolves) {
    // The macro also supplies sa, the streaming assets folder used below.
    VELMORA_REAL_DATA_OR_SKIP(sa, "");
    // The raw bytes are read separately so that the expected counts come from a plain text search
    // and not from the parser under test.
    auto base_bytes = read_file_bytes(sa / "Data" / "mineables.xml");
    auto lunar_bytes = read_file_bytes(sa / "Worlds" / "Lunar" / "Lunar.xml");
    ASSERT_TRUE(base_bytes.ok() && lunar_bytes.ok());

    auto base = MineablesData::load(sa, std::nullopt);
    ASSERT_TRUE(base.ok()) << base.error().message();
    // The real file's profile ids are all distinct, and every typed OreVein is a definition.
    EXPECT_EQ(base->profiles.size(), count_of(*base_bytes, "<Minables Id="));
    // The leading space keeps the search from matching a longer attribute name that merely ends in
    // Type.
    EXPECT_EQ(base->definitions.size(), count_of(*base_bytes, " Type=\""));
    for (const auto& p : base->profiles) {
        EXPECT_FALSE(p.vein_refs.empty()) << p.id;
        // Unknown references are skipped silently, so equal sizes prove that each one found its
        // definition.
        EXPECT_EQ(base->resolve_vein_refs(p).size(), p.vein_refs.size()) << p.id;
    }

    auto lunar = MineablesData::load(sa, std::string("Lunar"));
    ASSERT_TRUE(lunar.ok()) << lunar.error().message();
    ASSERT_EQ(lunar->profiles.size(), count_of(*lunar_bytes, "<Minables Id="));
    // This is the world file's order, which the indices used below rely on.
    EXPECT_EQ(ids(lunar->profiles),
              (std::vector<std::string>{"DefaultMinablesSurface", "LunarRichSurfaceDeposit0",
                                        "LunarRichSurfaceDeposit1", "LunarRichSurfaceDeposit2", "DefaultMinables"}));
    for (const auto& p : lunar->profiles) {
        ASSERT_FALSE(p.vein_refs.empty()) << p.id;
        EXPECT_EQ(lunar->resolve_vein_refs(p).size(), p.vein_refs.size()) << p.id;
    }
    const auto& surface = lunar->profiles[0];
    // The parsed text and the literal are both rounded to the nearest float, so exact equality
    // holds although 0.6 has no exact binary form.
    EXPECT_EQ(surface.ore_density, 0.6f);
    EXPECT_EQ(surface.vein_refs.size(), 13u);  // kept from the base profile
    // Indices 0 and 4 are the two ends of the merged list, where inherited conditions stand before
    // the world's.
    ASSERT_EQ(surface.conditions.size(), 5u);
    EXPECT_EQ(surface.conditions[0].kind, ConditionKind::Surface);
    EXPECT_TRUE(surface.conditions[0].flag);
    EXPECT_EQ(surface.conditions[4].kind, ConditionKind::Region);
    EXPECT_EQ(surface.conditions[4].text, "LunarCliffs");
    // The expected ores and size are data from the installed game files, so a change in those
    // files can fail these checks without a change in the code.
    const auto rich = lunar->resolve_vein_refs(lunar->profiles[1]);
    ASSERT_EQ(rich.size(), 2u);
    EXPECT_EQ(rich[0].ore_type, "Gold");
    EXPECT_EQ(rich[0].max_size, 56u);
    EXPECT_EQ(rich[1].ore_type, "Silver");
    EXPECT_FALSE(lunar->profiles[4].conditions.back().flag);
}

}  // namespace
}  // namespace stationeers
