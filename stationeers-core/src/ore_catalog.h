// Ore names: a save stores each vein with a 32-bit hash of its definition's Id; the
// catalog maps the hash back to the definition. Built-in definitions keep it useful
// when no installation is known or its mineables.xml cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "result.h"

namespace stationeers {

namespace crc32 {
// CRC-32 of IEEE 802.3 (as in zlib, gzip and PNG); the ore hash of an Id's UTF-8 bytes.
std::uint32_t checksum(std::string_view bytes);
}  // namespace crc32

// The same 32 bits as a catalog key and as saves store them.
inline std::int32_t ore_hash_key(std::uint32_t hash) { return static_cast<std::int32_t>(hash); }

struct OreVeinDef {
    std::string id;
    std::string ore_type;
    std::uint32_t hash = 0;
    float weight = 10.0f;
    std::uint32_t max_size = 254;
    std::uint32_t min_drop = 1;
    std::uint32_t max_drop = 1;
};

// Reads the attributes of an OreVein element (the tag's attribute area). Nothing when
// Id or Type is missing or empty; the attribute error's text when one is malformed.
Result<std::optional<OreVeinDef>, std::string> read_orevein_attributes(std::string_view attrs);

struct CatalogError {
    enum class Kind { Read, Xml, Attr };
    Kind kind;
    std::filesystem::path path;  // Read
    std::string detail;          // Read: the I/O error text; Xml, Attr: the reader's text
    std::string message() const;
};

// Keyed by the ore hash read as a signed number; every entry's key is its own hash.
using OreCatalogMap = std::unordered_map<std::int32_t, OreVeinDef>;

struct OreCatalog {
    // The 35 built-in definitions.
    static OreCatalogMap fallback();
    // Adds or replaces entries with the document's definitions; entries merged before a
    // failure stay.
    static Result<Unit, CatalogError> merge_xml(OreCatalogMap& catalog, std::string_view xml);
    // The built-in definitions with <streaming_assets>/Data/mineables.xml merged over them.
    static Result<OreCatalogMap, CatalogError> load(const std::filesystem::path& streaming_assets);
    // The ore type name, or "Unknown (0x…)" with the hash's bits in hexadecimal.
    static std::string name(const OreCatalogMap& catalog, std::int32_t hash);
};

// Reads a whole file; the platform's error when it cannot.
Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& p);

}  // namespace stationeers
