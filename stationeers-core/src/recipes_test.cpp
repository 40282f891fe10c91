/*
 * Checks the number and range texts directly, and the recipe reader through load_all on small
 * installations built in scratch folders. read_furnace wraps one XML body as furnace.xml for the
 * tests on record contents; the tests on several machines and on folder resolution build their
 * installations themselves. The last test links in real game files and compares the recipes read
 * with a plain text count of the records and with some hand-checked values.
 */
#include "recipes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "install_fixtures.h"
#include "ore_catalog.h"
#include "realdata.h"

namespace stationeers {
namespace {

namespace fs = std::filesystem;
using velmora::fixtures::InstallSpec;
using velmora::fixtures::make_install;
using velmora::fixtures::ScratchDir;

// Recipes of one furnace file body, written into a fresh installation.
std::vector<Recipe> read_furnace(const std::string& body) {
    ScratchDir tmp("recipes");
    auto inst = make_install(tmp.path() / "inst", InstallSpec{{{"furnace.xml", body}}, {}});
    return load_all(inst.root);
}

// The rows sit on both sides of each decision. 299.9999999995 is 5e-10 away from 300 and prints as
// an integer, 299.9999 is 1e-4 away and keeps its decimals. 1e-7 is also outside the tolerance of
// 1e-9 and shows that no exponent is used. The rows with 1e20 pin the clamping to the int64
// limits.
TEST(RecipeNumbers, NumberTextTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {300, "300"},
        {299.9999999995, "300"},
        {300.0000000004, "300"},
        {299.9999, "299.9999"},
        {101.325, "101.325"},
        {0.0000001, "0.0000001"},
        {-2.5, "-2.5"},
        {-7, "-7"},
        {-0.0, "0"},
        {1e20, "9223372036854775807"},
        {-1e20, "-9223372036854775808"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(recipe_number_text(c.x), c.text) << c.x;
}

// The open form begins at 99999 itself; 99998.9999 is still a closed range, and being 1e-4 away
// from a whole number it keeps its decimals. NaN compares false with the limit and so ends up in
// the closed form.
TEST(RecipeNumbers, FormatRange) {
    EXPECT_EQ(format_range("Temp", "K", 300, 400), "Temp 300\u2013400 K");
    EXPECT_EQ(format_range("Pressure", "kPa", 101.325, 99999), "Pressure \u2265 101.325 kPa");
    EXPECT_EQ(format_range("Temp", "K", 300, 1e6), "Temp \u2265 300 K");
    EXPECT_EQ(format_range("Temp", "K", 273.15, 373.15), "Temp 273.15\u2013373.15 K");
    EXPECT_EQ(format_range("Temp", "K", 1, 99998.9999), "Temp 1\u201399998.9999 K");
    EXPECT_EQ(format_range("Temp", "K", 1, std::nan("")), "Temp 1\u2013NaN K");
}

// One record that meets many of the reader's branches at once, wrapped in unrelated elements to
// show that RecipeData is found below them. The blanks and line breaks around ItemA have to be
// trimmed away.
TEST(Recipes, RecordsAndConditions) {
    auto r = read_furnace(R"(<?xml version="1.0" encoding="utf-16"?>
<GameData><Any><Deeper>
  <RecipeData>
    <PrefabName>
       ItemA
    </PrefabName>
    <Recipe>
      <Iron>2</Iron><Gold> 0.5 </Gold><Bad>lots</Bad><Empty/>
      <Reagents><Carbon>3</Carbon>7</Reagents>
      <RequiresOpenSlot>1</RequiresOpenSlot>
      <Time>5</Time><Energy>1e3</Energy>
      <Temperature><Start>300</Start><Stop>99999</Stop></Temperature>
      <Pressure><Start>101.325</Start><Stop>200</Stop></Pressure>
      <Mix><Oxygen>2</Oxygen><Nitrogen>1</Nitrogen></Mix>
      <RequiredMix Rule="Pure"><Volatiles>1.5</Volatiles><Junk>x</Junk></RequiredMix>
      <RequiredMix Rule=""><H2>1</H2></RequiredMix>
      <Mix Rule="Empty"></Mix>
      <Temperature><Start>1</Start></Temperature>
      <Pressure><Start>1</Start><Stop>kPa</Stop></Pressure>
    </Recipe>
  </RecipeData>
</Deeper></Any></GameData>)");
    ASSERT_EQ(r.size(), 1u);
    const auto& a = r[0];
    EXPECT_EQ(a.id, 0u);
    EXPECT_EQ(a.fabricator, "Furnace");
    EXPECT_EQ(a.output, "ItemA");
    // Bad holds no number, Empty is self-closed and RequiresOpenSlot is excluded by name. Carbon
    // counts although it sits in Reagents, while the 7 behind it is dropped because no leaf is set
    // any more.
    ASSERT_EQ(a.ingredients.size(), 3u);
    EXPECT_EQ(a.ingredients[0].name, "Iron");
    EXPECT_EQ(a.ingredients[0].quantity, 2);
    EXPECT_EQ(a.ingredients[1].name, "Gold");
    EXPECT_EQ(a.ingredients[1].quantity, 0.5);
    EXPECT_EQ(a.ingredients[2].name, "Carbon");
    EXPECT_EQ(a.time, 5.0);
    EXPECT_EQ(a.energy, 1000.0);
    // Conditions keep document order. An empty Rule falls back to Mix, quantity 1 is not printed,
    // and Junk is left out as non-numeric. Three groups give no text: the Mix without entries, the
    // Temperature without Stop and the Pressure whose Stop is not a number.
    EXPECT_EQ(a.conditions, (std::vector<std::string>{"Temp \u2265 300 K", "Pressure 101.325\u2013200 kPa",
                                                      "Mix: Oxygen 2, Nitrogen", "Pure: Volatiles 1.5",
                                                      "Mix: H2"}));
    EXPECT_FALSE(a.produces_kit);
}

// Nine records, five recipes: the first three have no usable name and the eighth cannot be
// unescaped, so they take no id. The ids of the rest must run from 0 to 4 without a gap.
TEST(Recipes, NumberingSkipsRecordsWithoutOutput) {
    auto r = read_furnace(R"(<G>
  <RecipeData><Recipe><Iron>1</Iron></Recipe></RecipeData>
  <RecipeData><PrefabName>  </PrefabName><Recipe><Iron>1</Iron></Recipe></RecipeData>
  <RecipeData><PrefabName/><Recipe><Iron>1</Iron></Recipe></RecipeData>
  <RecipeData><Recipe><Time>five</Time><Iron>1</Iron></Recipe><PrefabName>ItemKitWall</PrefabName></RecipeData>
  <RecipeData><PrefabName>ItemKit</PrefabName><Recipe><Time/></Recipe></RecipeData>
  <RecipeData><PrefabName>itemkitwall</PrefabName><Recipe><Time>&#32;6&#160;</Time></Recipe></RecipeData>
  <RecipeData><PrefabName>&#160;Item&amp;Co&#x2003;</PrefabName></RecipeData>
  <RecipeData><PrefabName>&nbsp;Undecodable</PrefabName></RecipeData>
  <RecipeData><PrefabName>Item&lt;<![CDATA[cdata]]></PrefabName></RecipeData>
</G>)");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].id, 0u);
    EXPECT_EQ(r[0].output, "ItemKitWall");  // a PrefabName after the body counts as well
    EXPECT_TRUE(r[0].produces_kit);
    EXPECT_EQ(r[0].time, std::nullopt);
    ASSERT_EQ(r[0].ingredients.size(), 1u);
    EXPECT_EQ(r[1].output, "ItemKit");
    EXPECT_TRUE(r[1].produces_kit);
    EXPECT_EQ(r[1].time, std::nullopt);
    EXPECT_EQ(r[2].output, "itemkitwall");
    EXPECT_FALSE(r[2].produces_kit);
    // The references for a space and a no-break space are decoded first and then trimmed, leaving
    // 6.
    EXPECT_EQ(r[2].time, 6.0);
    EXPECT_EQ(r[3].output, "Item&Co");
    // The CDATA section is a separate event that the reader does not handle, so just the text
    // before it counts.
    EXPECT_EQ(r[4].output, "Item<");
    EXPECT_EQ(r[4].id, 4u);
}

// The second record has no time or condition of its own, so a value found there would have leaked
// from the first. Its PrefabName inside the body is taken as an ingredient with quantity 3, and
// the one behind the body names the output.
TEST(Recipes, RecordStateResetsAndPrefabNameInsideBodyIsALeaf) {
    auto r = read_furnace(R"(<G>
  <RecipeData><PrefabName>First</PrefabName><Recipe><Iron>1</Iron><Time>2</Time>
     <Temperature><Start>1</Start><Stop>2</Stop></Temperature></Recipe></RecipeData>
  <RecipeData><Recipe><PrefabName>3</PrefabName></Recipe><PrefabName>Second</PrefabName></RecipeData>
  <Loose><PrefabName>Outside</PrefabName></Loose>
</G>)");
    // The PrefabName in Loose lies outside a record and must not produce a third recipe or rename
    // the second.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].output, "Second");
    EXPECT_EQ(r[1].time, std::nullopt);
    EXPECT_TRUE(r[1].conditions.empty());
    ASSERT_EQ(r[1].ingredients.size(), 1u);
    EXPECT_EQ(r[1].ingredients[0].name, "PrefabName");
    EXPECT_EQ(r[1].ingredients[0].quantity, 3);
}

// In the glued cases Rule follows the closing quote without a blank and is passed over; a later
// Rule set off by a blank still counts.
TEST(Recipes, RuleAttributeIsTakenAsWrittenPastMalformedAttributes) {
    // attrs is pasted into the start tag of a Mix; label is the text expected before the colon,
    // with Mix standing for no usable Rule.
    struct Case {
        const char* attrs;
        const char* label;
    } cases[] = {
        {R"(Rule="Pure")", "Pure"},
        {R"(Rule="A&amp;B")", "A&amp;B"},
        {R"(Rule="First" Rule="Second")", "First"},
        {R"(X="1" X="2" Rule="Late")", "Late"},
        {R"(X="1" X="2" Y="3" Y="4" Rule="Later")", "Later"},
        {R"(Other="x")", "Mix"},
        // Broken attributes before Rule are passed over.
        {R"(Bare Rule="AfterBare")", "AfterBare"},
        {R"(X=1 Rule="AfterUnquoted")", "AfterUnquoted"},
        {"X\t=\n'1'\tRule\n=\t'Spaced'", "Spaced"},
        {R"(X="1"Rule="Glued")", "Mix"},
        {R"(X="1"Rule="Glued" Rule="Apart")", "Apart"},
        {R"(Rule=)", "Mix"},
        {"Rule=\"\xFF\"", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto r = read_furnace(std::string("<RecipeData><PrefabName>P</PrefabName><Recipe><Mix ") + c.attrs +
                              "><Gas>1</Gas></Mix></Recipe></RecipeData>");
        ASSERT_EQ(r.size(), 1u) << c.attrs;
        EXPECT_EQ(r[0].conditions, (std::vector<std::string>{std::string(c.label) + ": Gas"})) << c.attrs;
    }
}

TEST(Recipes, MarkupErrorKeepsEarlierRecipesAndNumberingContinues) {
    ScratchDir tmp("recipes");
    const auto inst = make_install(
        tmp.path() / "inst",
        InstallSpec{{{"furnace.xml", "<G><RecipeData><PrefabName>F1</PrefabName></RecipeData>"
                                     "<RecipeData><PrefabName>F2</PrefabName></Wrong>"
                                     "<RecipeData><PrefabName>F3</PrefabName></RecipeData></G>"},
                     {"autolathe.xml", "<G><RecipeData><PrefabName>A1</PrefabName></RecipeData></G>"},
                     {"electronics.xml", "<G><RecipeData><PrefabName>E1</PrefabName></RecipeData><"},
                     {"arcfurnace.xml", "\xEF\xBB\xBF<G><RecipeData><PrefabName>R1</PrefabName></RecipeData></G>"},
                     {"Centrifuge.xml", "<G><RecipeData><PrefabName>Wrong case</PrefabName></RecipeData></G>"}},
                    {}});
    // A folder in a machine file's place is skipped.
    velmora::fixtures::make_dirs(inst.data / "toolmanufacturer.xml");
    const auto r = load_all(inst.root);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& x : r) got.emplace_back(x.fabricator, x.output);
    // The order is that of the machine table, not the order in which the files were listed above.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Autolathe", "A1"},
                                                                     {"Electronics Printer", "E1"},
                                                                     {"Furnace", "F1"},
                                                                     {"Arc Furnace", "R1"}}));
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].id, i);
}

TEST(Recipes, InstallRootResolution) {
    ScratchDir tmp("recipes");
    const auto inst = make_install(tmp.path() / "inst", InstallSpec{{{"furnace.xml", "<G/>"}}, {}});
    const auto bare = make_install(tmp.path() / "bare");  // no Data folder
    EXPECT_EQ(data_folder(inst.root), inst.data);
    EXPECT_EQ(data_folder(bare.root), std::nullopt);
    EXPECT_EQ(resolve_install_root(inst.root), inst.root);
    EXPECT_EQ(resolve_install_root(inst.streaming_assets), inst.root);
    // A trailing separator gives an empty last path element, which has to be ignored.
    EXPECT_EQ(resolve_install_root(inst.streaming_assets / ""), inst.root);
    // Only the last name is compared, without case; the folder need not exist under this spelling,
    // because the check that follows looks at the root's Data folder.
    EXPECT_EQ(resolve_install_root(inst.root / "rocketstation_Data" / "streamingassets"), inst.root);
    // A folder inside the installation is accepted only if it is StreamingAssets: neither its
    // parent nor Data resolves.
    EXPECT_EQ(resolve_install_root(inst.root / "rocketstation_Data"), std::nullopt);
    EXPECT_EQ(resolve_install_root(inst.data), std::nullopt);
    EXPECT_EQ(resolve_install_root(bare.root), std::nullopt);
    EXPECT_EQ(resolve_install_root(bare.streaming_assets), std::nullopt);
    EXPECT_EQ(resolve_install_root("/StreamingAssets"), std::nullopt);
    EXPECT_EQ(resolve_install_root(tmp.path() / "nowhere"), std::nullopt);

    EXPECT_TRUE(load_all(bare.root).empty());
    EXPECT_TRUE(load_all(tmp.path() / "nowhere").empty());
}

// Records outside comments, counted by plain text search.
std::size_t count_records(std::string doc) {
    for (auto p = doc.find("<!--"); p != std::string::npos; p = doc.find("<!--", p)) doc.erase(p, doc.find("-->", p) + 3 - p);
    std::size_t n = 0;
    // Matches the tag spelled exactly like this, without attributes or blanks, which keeps the
    // count independent of the XML reader under test.
    for (auto p = doc.find("<RecipeData>"); p != std::string::npos; p = doc.find("<RecipeData>", p + 1)) ++n;
    return n;
}

TEST(Recipes, RealFilesReadCompletely) {
    VELMORA_REAL_DATA_OR_SKIP(data, "Data");
    ScratchDir tmp("recipes-real");
    // An installation whose Data folder links the real files in, never copies them.
    const auto inst = make_install(tmp.path() / "inst");
    velmora::fixtures::make_dirs(inst.data);
    std::map<std::string, std::size_t> expected;
    // Stems and fabricator names must agree with the table in recipes.cpp, since the counts are
    // compared by fabricator. The machines not linked here are skipped by load_all as missing
    // files.
    const std::map<std::string, std::string> names = {{"autolathe", "Autolathe"},
                                                      {"furnace", "Furnace"},
                                                      {"arcfurnace", "Arc Furnace"},
                                                      {"advancedfurnace", "Advanced Furnace"}};
    for (const auto& [stem, fab] : names) {
        std::error_code ec;
        fs::create_symlink(data / (stem + ".xml"), inst.data / (stem + ".xml"), ec);
        ASSERT_FALSE(ec) << ec.message();
        auto bytes = read_file_bytes(data / (stem + ".xml"));
        ASSERT_TRUE(bytes.ok());
        expected[fab] = count_records(*bytes);
    }
    const auto r = load_all(inst.root);
    std::map<std::string, std::size_t> got;
    for (const auto& x : r) ++got[x.fabricator];
    EXPECT_EQ(got, expected);
    // A fixed count guards against both sides being wrong in the same way, for example both being
    // 0.
    EXPECT_EQ(expected["Furnace"], 20u);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].id, i);
    // Machine order: Autolathe, Furnace, Arc Furnace, Advanced Furnace.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().fabricator, "Autolathe");
    EXPECT_EQ(r.back().fabricator, "Advanced Furnace");

    // Furnace records worked out by hand from the file.
    std::vector<const Recipe*> furnace;
    for (const auto& x : r)
        if (x.fabricator == "Furnace") furnace.push_back(&x);
    ASSERT_EQ(furnace.size(), 20u);
    EXPECT_EQ(furnace[0]->output, "ItemCharcoal");
    EXPECT_EQ(furnace[0]->conditions, (std::vector<std::string>{"Temp \u2265 580 K", "Pressure \u2265 100 kPa"}));
    EXPECT_EQ(furnace[1]->output, "ItemSolidFuel");
    EXPECT_EQ(furnace[1]->conditions,
              (std::vector<std::string>{"Pure: Volatiles", "Temp \u2265 950 K", "Pressure \u2265 1000 kPa"}));
    EXPECT_EQ(furnace[2]->output, "ItemSiliconIngot");  // the commented-out ItemOxite is skipped
    EXPECT_EQ(furnace[9]->output, "ItemSteelIngot");
    ASSERT_EQ(furnace[9]->ingredients.size(), 2u);
    EXPECT_EQ(furnace[9]->ingredients[1].name, "Carbon");
    EXPECT_EQ(furnace[9]->ingredients[1].quantity, 0.25);
    EXPECT_TRUE(furnace[11]->conditions.empty());  // ItemSteelIngot from Steel
    EXPECT_EQ(furnace[12]->output, "ItemElectrumIngot");
    EXPECT_EQ(furnace[12]->conditions,
              (std::vector<std::string>{"Temp \u2265 600 K", "Pressure 800\u20132400 kPa"}));
    EXPECT_EQ(furnace[14]->output, "ItemInvarIngot");
    EXPECT_EQ(furnace[14]->conditions,
              (std::vector<std::string>{"Temp 1200\u20131500 K", "Pressure 18000\u201320000 kPa"}));
    EXPECT_EQ(furnace[18]->output, "ItemSolderIngot");
    EXPECT_EQ(furnace[18]->conditions,
              (std::vector<std::string>{"Temp 350\u2013550 K", "Pressure \u2265 1000 kPa"}));
    for (const auto* f : furnace) {
        EXPECT_EQ(f->time, std::nullopt);
        EXPECT_FALSE(f->ingredients.empty()) << f->output;
    }
    // The furnace recipes have no time, so this record of another machine covers time and energy
    // on real data.
    EXPECT_EQ(r.front().output, "ItemIronFrames");
    EXPECT_EQ(r.front().time, 4.0);
    EXPECT_EQ(r.front().energy, 200.0);
}

}  // namespace
}  // namespace stationeers
