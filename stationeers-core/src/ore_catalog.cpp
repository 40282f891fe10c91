/*
 * Builds the map from Id hashes to vein definitions and turns hashes back into ore names. Loading
 * reads the file first, then lays its definitions over the built-in table, so a definition with
 * the same key replaces the built-in one whole. Each OreVein tag passes through the attribute
 * reader, which computes the hash that becomes the key. A failed load returns an error and no
 * catalog, while a direct caller of the merge keeps what was added before the failure.
 */
#include "ore_catalog.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "numbers.h"
#include "text.h"
#include "xml.h"

namespace stationeers {

std::uint32_t crc32::checksum(std::string_view bytes) {
    // The start value 0 is also the result for empty input. crc32_z takes a size_t length, so a
    // long input is not cut to 32 bits, and the cast drops the unused upper half where zlib's
    // result type is 64 bits wide.
    return static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// There are three outcomes: an error for malformed attribute syntax, an empty optional for a tag
// that defines nothing, and a definition. Unknown attributes are passed over, and a number that
// does not parse never causes an error.
Result<std::optional<OreVeinDef>, std::string> read_orevein_attributes(std::string_view attrs) {
    OreVeinDef d;
    xml::Attributes it(attrs);
    xml::Attribute a;
    while (it.next(a)) {
        if (a.key == "Id") {
            d.id = utf8_lossy(a.value);
        } else if (a.key == "Type") {
            d.ore_type = utf8_lossy(a.value);
        } else if (a.key == "Weight") {
            // The fallbacks in this chain repeat the defaults of OreVeinDef, so an unreadable
            // number acts like an absent one; change both together. A Weight of 1e39 does parse,
            // as infinity, and is kept.
            d.weight = parse_f32(a.value).value_or(10.0f);
        } else if (a.key == "MaxSize") {
            d.max_size = parse_u32(a.value).value_or(254);
        } else if (a.key == "MinDropQuantity") {
            d.min_drop = parse_u32(a.value).value_or(1);
        } else if (a.key == "MaxDropQuantity") {
            d.max_drop = parse_u32(a.value).value_or(1);
        }
    }
    // The loop also ends at a malformed attribute, so this check must come before the fields are
    // used; a tag read only in part could otherwise pass as a definition.
    if (it.failed()) return Err{it.error()};
    if (d.id.empty() || d.ore_type.empty()) return std::optional<OreVeinDef>{};
    // Hashes the stored Id, after invalid UTF-8 has been replaced, so id and hash agree.
    d.hash = crc32::checksum(d.id);
    return std::optional<OreVeinDef>{std::move(d)};
}

std::string CatalogError::message() const {
    switch (kind) {
        case Kind::Read: return fill("could not read mineables.xml at {}: {}", {path_display(path), detail});
        case Kind::Xml: return fill("malformed mineables.xml: {}", {detail});
        case Kind::Attr: return fill("malformed mineables.xml attribute: {}", {detail});
    }
    // Reached only when kind holds a value outside the enumeration.
    return {};
}

OreCatalogMap OreCatalog::fallback() {
    static constexpr std::string_view kBuiltin[][2] = {
        {"IronSurface", "Iron"},
        {"IronSurfaceSmall", "Iron"},
        {"CopperSurface", "Copper"},
        {"GoldSurface", "Gold"},
        {"GoldSurfaceRich", "Gold"},
        {"SilverSurface", "Silver"},
        {"SilverSurfaceRich", "Silver"},
        {"CoalSurface", "Coal"},
        {"NickelSurface", "Nickel"},
        {"NickelSurfaceRich", "Nickel"},
        {"LeadSurface", "Lead"},
        {"LeadSurfaceRich", "Lead"},
        {"CobaltSurface", "Cobalt"},
        {"CobaltSurfaceRich", "Cobalt"},
        {"SiliconSurface", "Silicon"},
        {"OxiteSurface", "Oxite"},
        {"VolatilesSurface", "Volatiles"},
        {"IceSurface", "Ice"},
        {"NitriceSurface", "Nitrice"},
        {"DefaultIronVein", "Iron"},
        {"DefaultCopperVein", "Copper"},
        {"DefaultGoldVein", "Gold"},
        {"DefaultSilverVein", "Silver"},
        {"DefaultCoalVein", "Coal"},
        {"DefaultNickelVein", "Nickel"},
        {"DefaultLeadVein", "Lead"},
        {"DefaultCobaltVein", "Cobalt"},
        {"DefaultSiliconVein", "Silicon"},
        {"DefaultOxiteVein", "Oxite"},
        {"DefaultVolatilesVein", "Volatiles"},
        {"DefaultIceVein", "Ice"},
        {"DefaultNitriceVein", "Nitrice"},
        {"DefaultUraniumVein", "Uranium"},
        {"DefaultStoneVein", "Stone"},
        {"DefaultGeyserHydrogenVein", "GeyserHydrogen"},
    };
    // A new map is built on each call, so a caller may change its copy freely, as load does when
    // it merges into it.
    OreCatalogMap catalog;
    catalog.reserve(std::size(kBuiltin));
    for (const auto& row : kBuiltin) {
        OreVeinDef d;
        d.id = std::string(row[0]);
        d.ore_type = std::string(row[1]);
        d.hash = crc32::checksum(d.id);
        // Built-in definitions weigh 1, unlike a file's definition without a Weight.
        d.weight = 1.0f;
        const auto key = ore_hash_key(d.hash);
        catalog.insert_or_assign(key, std::move(d));
    }
    return catalog;
}

// Scans a flat stream of events without tracking depth, so an OreVein counts wherever it is
// nested. Of two definitions with the same Id, the later one wins.
Result<Unit, CatalogError> OreCatalog::merge_xml(OreCatalogMap& catalog, std::string_view doc) {
    xml::Reader reader(doc);
    xml::Event ev;
    for (;;) {
        if (!reader.next(ev)) return Err{CatalogError{CatalogError::Kind::Xml, {}, reader.error()}};
        if (ev.kind == xml::Kind::Eof) return Unit{};
        // An element with a separate end tag is counted once, by its start tag. Attributes of
        // other elements are not examined here.
        if ((ev.kind != xml::Kind::Start && ev.kind != xml::Kind::Empty) || ev.name != "OreVein") continue;
        auto def = read_orevein_attributes(ev.body);
        if (!def) return Err{CatalogError{CatalogError::Kind::Attr, {}, std::move(def.error())}};
        // The outer result was checked above; this tests the inner optional, which is empty for a
        // tag without a usable Id or Type.
        if (*def) {
            const auto key = ore_hash_key((*def)->hash);
            catalog.insert_or_assign(key, std::move(**def));
        }
    }
}

Result<OreCatalogMap, CatalogError> OreCatalog::load(const std::filesystem::path& streaming_assets) {
    const auto path = streaming_assets / "Data" / "mineables.xml";
    auto bytes = read_file_bytes(path);
    // An unreadable file does not yield the built-in definitions by itself; a caller that wants
    // them must call fallback.
    if (!bytes) return Err{CatalogError{CatalogError::Kind::Read, path, io_error_text(bytes.error())}};
    auto catalog = fallback();
    auto merged = merge_xml(catalog, *bytes);
    if (!merged) return Err{std::move(merged.error())};
    return catalog;
}

std::string OreCatalog::name(const OreCatalogMap& catalog, std::int32_t hash) {
    if (auto it = catalog.find(hash); it != catalog.end()) return it->second.ore_type;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto bits = static_cast<std::uint32_t>(hash);
    char digits[8];
    // Takes four bits at a time from the top, with shifts 28, 24 and so on down to 0. For 255 the
    // first six digits are 0 and the last two F, giving 000000FF.
    for (int i = 0; i < 8; ++i) digits[i] = kHex[(bits >> (28 - 4 * i)) & 0xF];
    return fill("Unknown (0x{})", {std::string_view(digits, 8)});
}

Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& p) {
    // A NUL would silently cut the path short in the system call.
    if (has_nul(p)) return Err{std::make_error_code(std::errc::invalid_argument)};
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{std::error_code(errno, std::system_category())};
    std::string out;
    char buf[65536];
    for (;;) {
        // A read may return fewer bytes than asked for, so only 0 means the end of the file. A
        // directory opens without error and fails here instead.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any byte was transferred, so it can be repeated
            // without losing data.
            if (errno == EINTR) continue;
            // Saved before the close, which may overwrite errno.
            const std::error_code ec(errno, std::system_category());
            ::close(fd);
            return Err{ec};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace stationeers
