// The game's rules for where ore veins spawn: vein definitions and spawn profiles from
// the installation's mineables.xml, refined by a world's own XML document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ore_catalog.h"
#include "result.h"
#include "xml.h"

namespace stationeers {

enum class ConditionKind : std::uint8_t {
    Surface = 0,
    DepthEqual = 1,
    DepthGreater = 2,
    DepthLess = 3,
    Difficulty = 4,
    Region = 5,
};

struct VeinCondition {
    ConditionKind kind = ConditionKind::Surface;
    bool flag = false;   // Surface: the required crust state
    float value = 0.0f;  // the depth kinds: the compared height
    std::string text;    // Difficulty, Region: the Id written on the element
};

struct MinablesProfile {
    std::string id;
    std::vector<std::string> vein_refs;
    std::vector<VeinCondition> conditions;
    float ore_density = 1.0f;
};

struct MineablesError {
    enum class Kind { Read, Xml, Attr };
    Kind kind;
    std::filesystem::path path;  // Read
    std::string detail;          // Read: the I/O error text; Xml, Attr: the reader's text
    std::string message() const;
};

struct MineablesData {
    // Without a world document, the base document's profiles in the order of their
    // first appearance; with one, the world's profiles in its order.
    std::vector<MinablesProfile> profiles;
    // The base document's definitions, keyed by their Id lower-cased.
    std::unordered_map<std::string, OreVeinDef> definitions;

    // Reads <streaming_assets>/Data/mineables.xml and, when `world` is given and
    // readable, <streaming_assets>/Worlds/<world>/<world>.xml.
    static Result<MineablesData, MineablesError> load(const std::filesystem::path& streaming_assets,
                                                      const std::optional<std::string>& world);
    static Result<MineablesData, MineablesError> from_bytes(std::string_view base,
                                                            std::optional<std::string_view> world);

    // Copies of the profile's definitions in reference order; unknown references are
    // skipped. Only reads, so worker threads may share one value.
    std::vector<OreVeinDef> resolve_vein_refs(const MinablesProfile& profile) const;
};

namespace mineables {

struct Document {
    std::vector<OreVeinDef> definitions;
    std::vector<MinablesProfile> profiles;
};

Result<Document, MineablesError> parse_document(std::string_view doc);
// A definition from an OreVein start or empty-element tag.
Result<std::optional<OreVeinDef>, MineablesError> parse_orevein_definition(const xml::Event& element);
// The condition of a Surface, Depth, Region or Difficulty element.
VeinCondition parse_condition(const xml::Event& element);

}  // namespace mineables

}  // namespace stationeers
