// Deep-miner regions of a world: the region set the world's XML puts in force, its
// texture (a PNG in which each region is painted in its colour) widened to RGBA, and
// the region of every pixel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace stationeers {

struct Region {
    std::string id;            // as written in the XML
    std::string display_name;  // the id without the set's common prefix, split at capitals
    std::uint8_t r = 0, g = 0, b = 0;
};

struct ParsedRegion {
    std::string id;
    std::uint8_t r = 0, g = 0, b = 0;
};

struct ParsedRegionSet {
    std::string id;
    std::vector<ParsedRegion> regions;
    std::optional<std::string> texture;  // the Path value as written
};

struct RegionsError {
    enum class Kind { NotFound, Read, Xml, Attr, NoRegionData, MissingSet, TextureNotFound, Png, WorldSize };
    Kind kind;
    std::filesystem::path path;  // Read, Png
    // NotFound: the world name; Read: the I/O error text; Xml, Attr: the parser's text;
    // MissingSet: the referenced id; TextureNotFound: the Path value; Png, WorldSize: the message.
    std::string detail;

    std::string message() const;
};

// A pixel's entry in pixel_regions when no region is near its colour.
inline constexpr std::uint16_t kNoRegion = 0xFFFF;

struct DeepMinerRegionMap {
    std::vector<std::uint8_t> png_bytes;  // the texture file as read
    std::vector<std::uint8_t> rgba;       // 4 bytes per pixel, rows in file order
    std::vector<Region> regions;          // the chosen set's regions, document order
    std::vector<std::uint16_t> pixel_regions;  // per pixel: position in regions, or kNoRegion
    std::filesystem::path texture_path;
    std::filesystem::path world_xml_path;
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    std::uint32_t world_size = 0;

    // Reads <streaming_assets>/Worlds/<world>/<world>.xml and the texture it names.
    static Result<DeepMinerRegionMap, RegionsError> load(const std::filesystem::path& streaming_assets,
                                                         std::string_view world);
};

namespace regions {

struct DecodedPng {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Decodes the first image of a PNG file to 8-bit RGBA (palettes and low bit depths
// expanded, transparency chunks turned into alpha, 16-bit samples cut to their high
// byte). Pictures whose decoded form would need more than 64 MiB are refused.
Result<DecodedPng, std::string> decode_png_rgba8(std::string_view png);

// The byte length of the texts' longest common prefix, cut back to a character boundary
// of the first text.
std::size_t common_prefix_len(const std::vector<std::string_view>& texts);

// Per group of 4 bytes: the position of the first region nearest in RGB (alpha ignored)
// within a distance of 9, or kNoRegion.
std::vector<std::uint16_t> build_region_index(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                              std::uint32_t height, const std::vector<Region>& regions);

// An attribute's value as a colour component: an optional "+" and digits up to 255;
// anything else is 0.
std::uint8_t parse_u8(std::string_view raw);

// The id with its first `prefix` bytes dropped, cut into pieces at ASCII capitals and
// joined with " / ".
std::string display_name(std::string_view id, std::size_t prefix);

}  // namespace regions

}  // namespace stationeers
