/*
 * Checks the catalog from single checksums up to the loading of whole installations. Most cases
 * merge a short XML string into a map and find the entry by hashing its Id again, as the merge
 * itself does. The load cases build installations in a scratch directory. The last case compares
 * the catalog with a real mineables.xml, whose definitions are collected by a plain text search,
 * so that a mistake in the XML reader cannot hide in the expected values.
 */
#include "ore_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "install_fixtures.h"
#include "realdata.h"

namespace stationeers {
namespace {

using velmora::fixtures::InstallSpec;
using velmora::fixtures::make_install;
using velmora::fixtures::ScratchDir;

std::int32_t key_of(std::string_view id) { return ore_hash_key(crc32::checksum(id)); }

TEST(OreCatalogCrc, StandardVectors) {
    EXPECT_EQ(crc32::checksum(""), 0u);
    EXPECT_EQ(crc32::checksum("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32::checksum("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    // The explicit length is needed: built from the pointer alone, the view would end at the NUL
    // and be empty, with checksum 0.
    EXPECT_EQ(crc32::checksum(std::string_view("\0", 1)), 0xD202EF8Du);
    // The key keeps the bits: a hash with the top bit set is a negative key.
    EXPECT_EQ(ore_hash_key(0xCBF43926u), static_cast<std::int32_t>(-873187034));
}

TEST(OreCatalog, FallbackHoldsTheBuiltinTable) {
    const auto cat = OreCatalog::fallback();
    // One entry per row also shows that no two built-in Ids share a hash, since the second would
    // have replaced the first.
    ASSERT_EQ(cat.size(), 35u);
    for (const auto& [key, def] : cat) {
        EXPECT_EQ(key, ore_hash_key(def.hash));
        EXPECT_EQ(def.hash, crc32::checksum(def.id));
        EXPECT_EQ(def.weight, 1.0f);
        EXPECT_EQ(def.max_size, 254u);
        EXPECT_EQ(def.min_drop, 1u);
        EXPECT_EQ(def.max_drop, 1u);
    }
    const auto& iron = cat.at(key_of("IronSurface"));
    EXPECT_EQ(iron.id, "IronSurface");
    EXPECT_EQ(iron.ore_type, "Iron");
    EXPECT_EQ(cat.at(key_of("DefaultGeyserHydrogenVein")).ore_type, "GeyserHydrogen");
    EXPECT_EQ(cat.at(key_of("NitriceSurface")).ore_type, "Nitrice");
}

TEST(OreCatalog, MergeReplacesAndAddsByExactId) {
    auto cat = OreCatalog::fallback();
    // Only two of these tags add entries, ironsurface and the one with the reference in its Id,
    // which takes the count from 35 to 37. IronSurface replaces its built-in entry, and the
    // remaining OreVein tags lack an Id or a Type. The repeated Id on Other does no harm because
    // only the attributes of OreVein are read.
    auto r = OreCatalog::merge_xml(cat, R"(<GameData>
        <OreVein Id="IronSurface" Type="Iron"/>
        <OreVein Id="ironsurface" Type="Iron"></OreVein>
        <Group><OreVein Id="A&amp;B" Type="Odd" Weight="2.5" MaxSize="+300" MinDropQuantity="3" MaxDropQuantity="-1"/></Group>
        <OreVein Id="NoType"/>
        <OreVein Id="EmptyType" Type=""/>
        <OreVein Type="NoId"/>
        <Minables Id="P"><OreVein Id="DefaultIronVein"/></Minables>
        <Other Id="X" Type="Y" Id="dup"/>
    </GameData>)");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(cat.size(), 37u);
    const auto& iron = cat.at(key_of("IronSurface"));
    // The built-in weight was 1, so the entry was replaced whole, not updated field by field.
    EXPECT_EQ(iron.weight, 10.0f);  // a file's definition without Weight
    EXPECT_EQ(iron.max_size, 254u);
    EXPECT_EQ(iron.min_drop, 1u);
    EXPECT_EQ(iron.max_drop, 1u);
    EXPECT_EQ(cat.at(key_of("ironsurface")).id, "ironsurface");
    // References stay as written and their raw bytes are hashed.
    const auto& odd = cat.at(key_of("A&amp;B"));
    EXPECT_EQ(odd.id, "A&amp;B");
    EXPECT_EQ(odd.ore_type, "Odd");
    EXPECT_EQ(odd.weight, 2.5f);
    // A plus sign is allowed for unsigned numbers.
    EXPECT_EQ(odd.max_size, 300u);
    EXPECT_EQ(odd.min_drop, 3u);
    // The written -1 is refused for an unsigned field, which leaves the default.
    EXPECT_EQ(odd.max_drop, 1u);
    EXPECT_EQ(cat.count(key_of("NoType")), 0u);
    EXPECT_EQ(cat.count(key_of("EmptyType")), 0u);
    // The profile's reference has no Type: the built-in entry is untouched.
    EXPECT_EQ(cat.at(key_of("DefaultIronVein")).weight, 1.0f);
}

TEST(OreCatalog, UnreadableNumbersTakeDefaults) {
    // A MaxSize of 4294967295 is the largest that fits; one more is unreadable and gives 254, not
    // the nearest bound. Minus infinity is a valid number and is kept. The row with drops 9 and 2
    // shows that a minimum above the maximum is stored as written.
    struct Case {
        const char* attrs;
        float weight;
        std::uint32_t max_size, min_drop, max_drop;
    } cases[] = {
        {R"(Weight=" 2")", 10.0f, 254, 1, 1},
        {R"(Weight="0x10")", 10.0f, 254, 1, 1},
        {R"(Weight="1e3" MaxSize="4294967295")", 1000.0f, 4294967295u, 1, 1},
        {R"(MaxSize="4294967296")", 10.0f, 254, 1, 1},
        {R"(MaxSize="")", 10.0f, 254, 1, 1},
        {R"(MaxSize="0" MinDropQuantity="9" MaxDropQuantity="2")", 10.0f, 0, 9, 2},
        {R"(MinDropQuantity="1.0" MaxDropQuantity=" 3")", 10.0f, 254, 1, 1},
        {R"(Weight="-inf")", -INFINITY, 254, 1, 1},
    };
    for (const auto& c : cases) {
        // Starting from an empty map, the entry found below can only come from this document.
        auto cat = OreCatalogMap{};
        std::string doc = std::string("<OreVein Id=\"V\" Type=\"T\" ") + c.attrs + "/>";
        ASSERT_TRUE(OreCatalog::merge_xml(cat, doc).ok()) << doc;
        const auto& d = cat.at(key_of("V"));
        EXPECT_EQ(d.weight, c.weight) << doc;
        EXPECT_EQ(d.max_size, c.max_size) << doc;
        EXPECT_EQ(d.min_drop, c.min_drop) << doc;
        EXPECT_EQ(d.max_drop, c.max_drop) << doc;
    }
    // Kept out of the table because its equality check would fail for NaN.
    auto cat = OreCatalogMap{};
    ASSERT_TRUE(OreCatalog::merge_xml(cat, R"(<OreVein Id="V" Type="T" Weight="NaN"/>)").ok());
    EXPECT_TRUE(std::isnan(cat.at(key_of("V")).weight));
}

TEST(OreCatalog, NonUtf8AttributeBytesBecomeReplacementCharacters) {
    OreCatalogMap cat;
    // The byte FF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. In the literal, z
    // ends the hex escape because it is not a hex digit; a letter such as a would be read as part
    // of it.
    ASSERT_TRUE(OreCatalog::merge_xml(cat, "<OreVein Id=\"V\" Type=\"T\xFFz\"/>").ok());
    EXPECT_EQ(cat.at(key_of("V")).ore_type, "T\xEF\xBF\xBDz");
}

TEST(OreCatalog, MergeErrorsKeepEarlierEntries) {
    OreCatalogMap cat;
    // First is merged before the reader reaches the repeated Id on the second tag.
    auto r = OreCatalog::merge_xml(cat, R"(<A><OreVein Id="First" Type="T"/><OreVein Id="X" Type="T" Id="Y"/></A>)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CatalogError::Kind::Attr);
    // Finding the prefix at position 0 checks only how the message starts and leaves the reader's
    // own text open.
    EXPECT_EQ(r.error().message().rfind("malformed mineables.xml attribute: ", 0), 0u) << r.error().message();
    EXPECT_EQ(cat.count(key_of("First")), 1u);

    // Without this, First from the part above would satisfy the last checks even if the second
    // merge added nothing.
    cat.clear();
    // The end tag B does not match the open A, so reading stops there: First is already in the map
    // and Later is never reached.
    r = OreCatalog::merge_xml(cat, R"(<A><OreVein Id="First" Type="T"/></B><OreVein Id="Later" Type="T"/>)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CatalogError::Kind::Xml);
    EXPECT_EQ(r.error().message().rfind("malformed mineables.xml: ", 0), 0u) << r.error().message();
    EXPECT_EQ(cat.count(key_of("First")), 1u);
    EXPECT_EQ(cat.count(key_of("Later")), 0u);
}

TEST(OreCatalog, NameFallsBackToHexOfTheBits) {
    const auto cat = OreCatalog::fallback();
    EXPECT_EQ(OreCatalog::name(cat, key_of("GoldSurface")), "Gold");
    // Short values are padded to eight digits.
    EXPECT_EQ(OreCatalog::name(cat, 255), "Unknown (0x000000FF)");
    // The sign is not printed; -1 has all 32 bits set.
    EXPECT_EQ(OreCatalog::name(cat, -1), "Unknown (0xFFFFFFFF)");
    // With an empty catalog even a built-in hash is unknown. The expected digits are worked out
    // here, highest four bits first, so the case also covers a hash with mixed digits.
    EXPECT_EQ(OreCatalog::name({}, key_of("GoldSurface")),
              "Unknown (0x" + [] {
                  static const char* hex = "0123456789ABCDEF";
                  std::string s;
                  const auto h = crc32::checksum("GoldSurface");
                  for (int i = 7; i >= 0; --i) s.push_back(hex[(h >> (4 * i)) & 0xF]);
                  return s;
              }() + ")");
}

TEST(OreCatalog, LoadReadsDataFolderAndReportsFailures) {
    ScratchDir tmp("ore-catalog");
    // NewVein is not a built-in Id, so the load must give 35 + 1 = 36 entries.
    auto good = make_install(tmp.path() / "good",
                             InstallSpec{{{"mineables.xml", R"(<G><OreVein Id="NewVein" Type="Mythril"/></G>)"}}, {}});
    auto cat = OreCatalog::load(good.streaming_assets);
    ASSERT_TRUE(cat.ok()) << cat.error().message();
    EXPECT_EQ(cat->size(), 36u);
    EXPECT_EQ(OreCatalog::name(*cat, key_of("NewVein")), "Mythril");

    // This installation is made without a mineables.xml, so opening the file fails.
    auto missing = make_install(tmp.path() / "missing");
    auto r = OreCatalog::load(missing.streaming_assets);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CatalogError::Kind::Read);
    // The whole text is compared, so the path and the system's wording and number for the error
    // are part of what callers may expect.
    EXPECT_EQ(r.error().message(), "could not read mineables.xml at " + (missing.data / "mineables.xml").string() +
                                       ": No such file or directory (os error 2)");

    // A directory in the file's place cannot be read either.
    velmora::fixtures::make_dirs(missing.data / "mineables.xml");
    // Opening a directory for reading succeeds, so this failure comes from the read call, a
    // different branch from the missing file above.
    r = OreCatalog::load(missing.streaming_assets);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CatalogError::Kind::Read);

    // NewVein is complete before the unclosed x breaks the document, yet the load returns only the
    // error and not the partly merged catalog.
    auto bad = make_install(tmp.path() / "bad",
                            InstallSpec{{{"mineables.xml", R"(<G><OreVein Id="NewVein" Type="Mythril"/><x></G>)"}}, {}});
    r = OreCatalog::load(bad.streaming_assets);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CatalogError::Kind::Xml);

    // A repeated attribute on a definition fails the whole load, not only that entry.
    auto repeated = make_install(
        tmp.path() / "repeated",
        InstallSpec{{{"mineables.xml", R"(<G><OreVein Id="NewVein" Type="Mythril"/><OreVein Id="A" Id="B" Type="T"/></G>)"}},
                    {}});
    r = OreCatalog::load(repeated.streaming_assets);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CatalogError::Kind::Attr);
    EXPECT_EQ(r.error().message().rfind("malformed mineables.xml attribute: ", 0), 0u) << r.error().message();
}

// Every OreVein tag of the real file that carries a Type, found by plain text search.
std::set<std::pair<std::string, std::string>> typed_oreveins(const std::string& doc) {
    // A set, so a definition repeated with the same Id and Type counts once, as it does in the
    // catalog.
    std::set<std::pair<std::string, std::string>> out;
    auto attr = [](std::string_view tag, std::string_view key) -> std::string {
        // The leading space keeps a key from matching the end of a longer attribute name: Id must
        // not be found inside a name such as OtherId.
        const std::string needle = " " + std::string(key) + "=\"";
        auto p = tag.find(needle);
        // A missing attribute looks the same as an empty one, which suits the Type test below:
        // both are left out, as in the merge.
        if (p == std::string_view::npos) return {};
        p += needle.size();
        return std::string(tag.substr(p, tag.find('"', p) - p));
    };
    // The space after the name excludes elements whose names merely begin with OreVein.
    for (std::size_t p = doc.find("<OreVein "); p != std::string::npos; p = doc.find("<OreVein ", p + 1)) {
        // The view points into doc, which must stay unchanged during the loop; the results are
        // copied into strings.
        std::string_view tag(doc.data() + p, doc.find('>', p) - p);
        auto type = attr(tag, "Type");
        if (!type.empty()) out.emplace(attr(tag, "Id"), type);
    }
    return out;
}

TEST(OreCatalog, RealMineablesFileMergesEveryDefinition) {
    VELMORA_REAL_DATA_OR_SKIP(sa, "");
    auto bytes = read_file_bytes(sa / "Data" / "mineables.xml");
    ASSERT_TRUE(bytes.ok());
    const auto expected = typed_oreveins(*bytes);
    // Guards against an empty or tiny search result, with which the loops below would check almost
    // nothing and still pass.
    ASSERT_GT(expected.size(), 20u);

    auto cat = OreCatalog::load(sa);
    ASSERT_TRUE(cat.ok()) << cat.error().message();
    std::set<std::int32_t> builtin_keys;
    for (const auto& [k, d] : OreCatalog::fallback()) builtin_keys.insert(k);
    std::size_t new_ids = 0;
    for (const auto& [id, type] : expected) {
        auto it = cat->find(key_of(id));
        ASSERT_NE(it, cat->end()) << id;
        EXPECT_EQ(it->second.id, id);
        // An Id listed with two different Types forms two pairs, and one of them would fail here
        // because the catalog holds one entry per Id.
        EXPECT_EQ(it->second.ore_type, type) << id;
        // An Id that is also built in replaces an entry and does not add to the size.
        if (!builtin_keys.count(key_of(id))) ++new_ids;
    }
    // Equality also shows that the merge added nothing the text search did not find.
    EXPECT_EQ(cat->size(), 35u + new_ids);
    // The built-in table names every ore as the game's own file does: each built-in Id
    // the file defines carries the same Type there. The two it lacks are checked by name.
    std::size_t builtin_in_file = 0;
    for (const auto& [k, def] : OreCatalog::fallback()) {
        for (const auto& [id, type] : expected) {
            if (id != def.id) continue;
            ++builtin_in_file;
            EXPECT_EQ(def.ore_type, type) << id;
        }
    }
    // That is 35 less the two Ids named below. An exact count also fails when a built-in Id
    // disappears from the file, which the loop alone would not notice.
    EXPECT_EQ(builtin_in_file, 33u);
    const auto builtin = OreCatalog::fallback();
    EXPECT_EQ(OreCatalog::name(builtin, key_of("DefaultStoneVein")), "Stone");
    EXPECT_EQ(OreCatalog::name(builtin, key_of("DefaultGeyserHydrogenVein")), "GeyserHydrogen");

    // All four values differ from the defaults 10, 254, 1 and 1 and from the built-in weight 1, so
    // each must have been read from the file.
    const auto& gold = cat->at(key_of("GoldSurfaceRich"));
    EXPECT_EQ(gold.weight, 30.0f);
    EXPECT_EQ(gold.max_size, 56u);
    EXPECT_EQ(gold.min_drop, 2u);
    EXPECT_EQ(gold.max_drop, 4u);
}

}  // namespace
}  // namespace stationeers
