/*
 * Builds the region map of a world from two files: the world XML and the texture that XML points
 * to. scan_world_xml makes one pass and collects the region sets, the id of the wanted set and the
 * world size; load then picks the set, shortens the region names, decodes the PNG with libpng and
 * assigns a region to each pixel by colour. Steps that can fail hand back a Result, and the first
 * failure ends the load. The values stored per pixel are positions in the region list, so its
 * order must not change afterwards.
 */
#include "regions.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "numbers.h"
#include "ore_catalog.h"
#include "text.h"
#include "xml.h"

namespace stationeers {

// Which fields count depends on the kind: path is used for Read and Png alone, detail holds a
// name, an id or a lower-level message, and NoRegionData uses neither.
std::string RegionsError::message() const {
    switch (kind) {
        case Kind::NotFound: return fill("could not find world XML for {}", {detail});
        case Kind::Read: return fill("could not read {}: {}", {path_display(path), detail});
        case Kind::Xml: return fill("malformed world XML: {}", {detail});
        case Kind::Attr: return fill("malformed XML attribute: {}", {detail});
        case Kind::NoRegionData: return "world XML has no <DeepMinablesRegionData>";
        case Kind::MissingSet:
            return fill("RegionSet '{}' referenced by <DeepMinablesRegionData> not found in world XML", {detail});
        case Kind::TextureNotFound: return fill("region texture {} not found under StreamingAssets", {detail});
        case Kind::Png: return fill("could not decode PNG {}: {}", {path_display(path), detail});
        case Kind::WorldSize:
            return fill("could not parse <TerrainSettings WorldSize=\"\xE2\x80\xA6\"/>: {}", {detail});
    }
    return {};
}

namespace regions {

// ---------------------------------------------------------------------------------------
// PNG

namespace {

// The decoder's working memory: the decoded picture may not need more than this.
constexpr std::size_t kPngDecodeLimit = std::size_t{64} << 20;
// libpng keeps a current and a previous row of at most 8 bytes per pixel (16-bit RGBA).
constexpr std::size_t kRowBufferBytesPerPixel = 16;

// Everything the libpng calls touch lives here, outside the frame that calls setjmp:
// after a longjmp only memory reached through a pointer keeps its value.
struct PngJob {
    const unsigned char* input = nullptr;
    std::size_t input_size = 0;
    std::size_t input_pos = 0;

    png_structp png = nullptr;
    png_infop info = nullptr;

    const char* stage = "read_info";
    char error[512] = {};

    unsigned char* pixels = nullptr;  // calloc'd, bytes_per_row * height
    std::size_t bytes_per_row = 0;
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    int color_type = 0;

    // The job lives in decode_png_rgba8, whose frame is not jumped over, so this runs on success
    // and on failure alike. A failed png_create_info_struct leaves info null, which is passed on
    // as no info struct.
    ~PngJob() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        std::free(pixels);
    }
};

void set_job_error(PngJob& job, const char* msg) {
    // strncpy writes no terminator when the message fills the space, so the last byte is set by
    // hand; longer messages are cut to 511 characters.
    std::strncpy(job.error, msg != nullptr ? msg : "unknown error", sizeof job.error - 1);
    job.error[sizeof job.error - 1] = '\0';
}

// libpng requires an error handler not to return. The jump lands in run_png's setjmp, which then
// reports false.
void png_error_cb(png_structp png, png_const_charp msg) {
    set_job_error(*static_cast<PngJob*>(png_get_error_ptr(png)), msg);
    png_longjmp(png, 1);
}

void png_warning_cb(png_structp, png_const_charp) {}

void png_read_cb(png_structp png, png_bytep out, std::size_t len) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    // The subtraction cannot wrap, since input_pos never exceeds input_size. png_error does not
    // return, so the copy below runs with enough bytes left.
    if (job->input_size - job->input_pos < len) png_error(png, "unexpected end of file");
    std::memcpy(out, job->input + job->input_pos, len);
    job->input_pos += len;
}

// All libpng work; false with job.stage and job.error set when the decoder failed.
bool run_png(PngJob& job) {
    // Returns 0 at first and nonzero when png_error_cb jumps back. The jump skips destructors, so
    // no object that owns something may be created as a local in this function.
    if (setjmp(png_jmpbuf(job.png))) return false;

    png_set_read_fn(job.png, &job, png_read_cb);
    // The output-size cap below bounds the picture; libpng's own width and height
    // limits would refuse long thin pictures that fit well within it.
    png_set_user_limits(job.png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(job.png, kPngDecodeLimit);
    png_read_info(job.png, job.info);
    // Setting up the transformations allocates and clears the decoder's row buffers, up
    // to 8 bytes per pixel twice over, from the header's width alone; a crafted header
    // must be refused before that happens.
    if (std::size_t{png_get_image_width(job.png, job.info)} > kPngDecodeLimit / kRowBufferBytesPerPixel) {
        // 64 MiB divided by 16 is 4194304, the widest picture accepted in pixels.
        png_error(job.png, "image too large: a row would exceed the 64 MiB limit");
    }

    // Palette and low-bit grey pictures become 8-bit samples and transparency data becomes an
    // alpha channel; strip-16 then cuts 16-bit samples to one byte.
    png_set_expand(job.png);
    png_set_strip_16(job.png);
    // Has to be called before png_read_update_info. It gives 7 for an interlaced picture and 1
    // otherwise.
    const int passes = png_set_interlace_handling(job.png);
    // From here on the getters describe the converted picture, not the one in the file's header.
    png_read_update_info(job.png, job.info);

    job.width = png_get_image_width(job.png, job.info);
    job.height = png_get_image_height(job.png, job.info);
    job.channels = png_get_channels(job.png, job.info);
    job.color_type = png_get_color_type(job.png, job.info);
    job.bytes_per_row = png_get_rowbytes(job.png, job.info);
    const std::size_t h = job.height;
    // Dividing instead of multiplying avoids an overflow. A 4096 x 4096 RGBA picture has rows of
    // 16384 bytes, the limit allows 4096 of them, and so it just fits.
    if (job.bytes_per_row != 0 && h > kPngDecodeLimit / job.bytes_per_row) {
        png_error(job.png, "image too large: the decoded picture would exceed the 64 MiB limit");
    }

    job.stage = "next_frame";
    // The added byte keeps the size above zero, so a null result can only mean a failed
    // allocation.
    job.pixels = static_cast<unsigned char*>(std::calloc(job.bytes_per_row * h + 1, 1));
    if (job.pixels == nullptr) png_error(job.png, "out of memory");
    // Row by row rather than through a table of row pointers, which for a tall picture
    // would take eight bytes per row beyond the cap. Each pass of an interlaced picture
    // merges its pixels into the rows already there.
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t y = 0; y < h; ++y) png_read_row(job.png, job.pixels + y * job.bytes_per_row, nullptr);
    }
    return true;
}

}  // namespace

Result<DecodedPng, std::string> decode_png_rgba8(std::string_view bytes) {
    PngJob job;
    job.input = reinterpret_cast<const unsigned char*>(bytes.data());
    job.input_size = bytes.size();
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_error_cb, png_warning_cb);
    if (job.png == nullptr) return Err{std::string("read_info: out of memory")};
    job.info = png_create_info_struct(job.png);
    if (job.info == nullptr) return Err{std::string("read_info: out of memory")};
    if (!run_png(job)) return Err{fill("{}: {}", {job.stage, job.error})};

    const std::size_t w = job.width, h = job.height;
    const std::size_t channels = static_cast<std::size_t>(job.channels);
    // With expand and strip-16 every sample is one byte: a row holds width * channels bytes.
    DecodedPng out;
    out.width = job.width;
    out.height = job.height;
    // The limit was applied to job.pixels. A grey picture has one byte per pixel there and grows
    // fourfold here, to at most 256 MiB.
    out.rgba.resize(w * h * 4);
    std::uint8_t* dst = out.rgba.data();
    for (std::size_t y = 0; y < h; ++y) {
        const unsigned char* src = job.pixels + y * job.bytes_per_row;
        for (std::size_t x = 0; x < w; ++x, dst += 4) {
            const unsigned char* s = src + x * channels;
            // After expansion no palette type is left, so the default case is RGBA and copies four
            // samples.
            switch (job.color_type) {
                case PNG_COLOR_TYPE_GRAY: dst[0] = dst[1] = dst[2] = s[0]; dst[3] = 255; break;
                case PNG_COLOR_TYPE_GRAY_ALPHA: dst[0] = dst[1] = dst[2] = s[0]; dst[3] = s[1]; break;
                case PNG_COLOR_TYPE_RGB: dst[0] = s[0]; dst[1] = s[1]; dst[2] = s[2]; dst[3] = 255; break;
                default: std::memcpy(dst, s, 4); break;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Names and colours

std::size_t common_prefix_len(const std::vector<std::string_view>& texts) {
    if (texts.empty()) return 0;
    const std::string_view first = texts[0];
    // Starts with the whole first text and shrinks p for each further one, so a single text gives
    // its full length.
    std::size_t p = first.size();
    for (std::size_t i = 1; i < texts.size(); ++i) {
        const std::string_view t = texts[i];
        p = std::min(p, t.size());
        while (p > 0 && first.compare(0, p, t, 0, p) != 0) --p;
    }
    // A cut must not split a UTF-8 character. Two texts that begin with C3 A9 and C3 A8 share one
    // byte, but A9 is a continuation byte, so p goes back to 0.
    auto boundary = [&](std::size_t at) {
        return at == first.size() || (static_cast<unsigned char>(first[at]) & 0xC0) != 0x80;
    };
    while (p > 0 && !boundary(p)) --p;
    return p;
}

std::string display_name(std::string_view id, std::size_t prefix) {
    const std::string_view rest = prefix < id.size() ? id.substr(prefix) : std::string_view{};
    std::string out;
    bool piece_empty = true;
    // An ASCII capital is always a whole character, so a walk over bytes finds them.
    for (char c : rest) {
        // With prefix 4, MarsIronOre becomes "Iron / Ore". The first capital gets no separator,
        // and each of several capitals in a row starts a piece of its own.
        if (c >= 'A' && c <= 'Z' && !piece_empty) out += " / ";
        out += c;
        piece_empty = false;
    }
    return out;
}

std::vector<std::uint16_t> build_region_index(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                              std::uint32_t height, const std::vector<Region>& regions) {
    const std::size_t n = std::size_t{width} * height;
    // Pixels that rgba does not reach keep kNoRegion, which covers data shorter than width times
    // height.
    std::vector<std::uint16_t> out(n, kNoRegion);
    std::unordered_map<std::uint32_t, std::uint16_t> memo;
    const std::size_t groups = std::min(n, rgba.size() / 4);
    for (std::size_t k = 0; k < groups; ++k) {
        const std::uint8_t* px = rgba.data() + 4 * k;
        const std::uint32_t colour = std::uint32_t{px[0]} << 16 | std::uint32_t{px[1]} << 8 | px[2];
        // The search over the regions runs once per distinct colour; the answer is remembered even
        // when nothing matched. Alpha is not part of the key.
        auto [it, fresh] = memo.try_emplace(colour, kNoRegion);
        if (fresh && !regions.empty()) {
            std::size_t best = 0;
            int best_d = -1;
            for (std::size_t i = 0; i < regions.size(); ++i) {
                const int dr = int{px[0]} - regions[i].r, dg = int{px[1]} - regions[i].g,
                          db = int{px[2]} - regions[i].b;
                // The largest possible value, 3 * 255 * 255 = 195075, fits an int. The cut-off of
                // 81 below accepts a difference of 9 in one channel, while 9 and 1 in two channels
                // give 82 and are refused.
                const int d = dr * dr + dg * dg + db * db;
                // Strictly less, so of two equally close regions the earlier one wins.
                if (best_d < 0 || d < best_d) {
                    best_d = d;
                    best = i;
                }
            }
            // Positions from 65535 on cannot be told from "no region"; such a region
            // claims no pixel rather than lending its pixels to another position.
            if (best_d <= 81 && best < kNoRegion) it->second = static_cast<std::uint16_t>(best);
        }
        out[k] = it->second;
    }
    return out;
}

std::uint8_t parse_u8(std::string_view raw) {
    // Text that is not accepted as a number becomes 0, not an error. The namespace is spelled out
    // because the plain name would find this function itself.
    return stationeers::parse_u8(utf8_lossy(raw)).value_or(0);
}

}  // namespace regions

// ---------------------------------------------------------------------------------------
// The world XML

namespace {

// The values of the wanted attributes of one tag (the first of each key; a repeated key
// is an error anyway), after checking every attribute of the tag.
template <std::size_t N>
Result<std::array<std::optional<std::string>, N>, RegionsError> read_attrs(
    std::string_view body, const std::array<std::string_view, N>& keys) {
    std::array<std::optional<std::string>, N> values;
    xml::Attributes attrs(body);
    xml::Attribute a;
    while (attrs.next(a)) {
        for (std::size_t i = 0; i < N; ++i) {
            if (a.key == keys[i] && !values[i]) values[i] = utf8_lossy(a.value);
        }
    }
    // The loop ends both after the last attribute and on a malformed one, so the two are told
    // apart here.
    if (attrs.failed()) return Err{RegionsError{RegionsError::Kind::Attr, {}, attrs.error()}};
    return values;
}

// What one pass over the world XML has gathered. in_block decides what a RegionSet means: inside
// DeepMinablesRegionData it refers to a set, elsewhere it defines one.
struct Scan {
    bool in_block = false;
    std::optional<std::string> reference;
    std::optional<ParsedRegionSet> open;
    // Complete sets in document order; the choice is made after the pass, so the reference may
    // stand before or after its set.
    std::vector<ParsedRegionSet> kept;
    std::optional<std::uint32_t> world_size;
};

Result<Unit, RegionsError> read_terrain_settings(const xml::Event& ev, Scan& s) {
    auto v = read_attrs<1>(ev.body, {"WorldSize"});
    if (!v) return Err{std::move(v.error())};
    if ((*v)[0]) s.world_size = parse_u32(*(*v)[0]);
    return Unit{};
}

Result<Scan, RegionsError> scan_world_xml(std::string_view doc) {
    Scan s;
    xml::Reader reader(doc);
    xml::Event ev;
    for (;;) {
        // A markup error fails the whole load, even when the needed parts were already read; the
        // recipe reader, in contrast, keeps what it has.
        if (!reader.next(ev)) return Err{RegionsError{RegionsError::Kind::Xml, {}, reader.error()}};
        if (ev.kind == xml::Kind::Eof) break;
        if (ev.kind == xml::Kind::Start) {
            if (ev.name == "DeepMinablesRegionData") {
                s.in_block = true;
            } else if (ev.name == "TerrainSettings") {
                auto r = read_terrain_settings(ev, s);
                if (!r) return Err{std::move(r.error())};
            } else if (ev.name == "RegionSet") {
                auto v = read_attrs<1>(ev.body, {"Id"});
                if (!v) return Err{std::move(v.error())};
                std::string id = (*v)[0].value_or(std::string{});
                if (s.in_block) {
                    if (!id.empty()) s.reference = std::move(id);
                } else {
                    s.open = ParsedRegionSet{std::move(id), {}, std::nullopt};
                }
            }
        } else if (ev.kind == xml::Kind::Empty) {
            if (ev.name == "TerrainSettings") {
                auto r = read_terrain_settings(ev, s);
                if (!r) return Err{std::move(r.error())};
            } else if (ev.name == "RegionSet") {
                // A self-closed set outside the block can have neither texture nor regions, so it
                // is not even opened.
                if (s.in_block) {
                    auto v = read_attrs<1>(ev.body, {"Id"});
                    if (!v) return Err{std::move(v.error())};
                    if ((*v)[0]) s.reference = std::move(*(*v)[0]);
                }
            } else if (ev.name == "Region" && s.open) {
                auto v = read_attrs<4>(ev.body, {"Id", "R", "G", "B"});
                if (!v) return Err{std::move(v.error())};
                auto& [id, r, g, b] = *v;
                // Id and R are required; a missing G or B counts as 0.
                if (r && id && !id->empty()) {
                    s.open->regions.push_back(ParsedRegion{std::move(*id), regions::parse_u8(*r),
                                                           g ? regions::parse_u8(*g) : std::uint8_t{0},
                                                           b ? regions::parse_u8(*b) : std::uint8_t{0}});
                }
            } else if (ev.name == "Texture" && s.open) {
                auto v = read_attrs<1>(ev.body, {"Path"});
                if (!v) return Err{std::move(v.error())};
                if ((*v)[0]) s.open->texture = std::move(*(*v)[0]);
            }
        } else if (ev.kind == xml::Kind::End) {
            if (ev.name == "DeepMinablesRegionData") {
                s.in_block = false;
            } else if (ev.name == "RegionSet" && !s.in_block && s.open) {
                // Sets without a texture or without regions are dropped, so load may dereference
                // texture unchecked; a reference to such a set is reported as MissingSet.
                if (s.open->texture && !s.open->regions.empty()) s.kept.push_back(std::move(*s.open));
                s.open.reset();
            }
        }
    }
    return s;
}

// The texture must lie below the streaming-assets folder: a world file cannot point the
// reader (and so the page) at a picture elsewhere on the disk.
bool stays_below(const std::filesystem::path& relative) {
    // An absolute path would replace the streaming-assets folder when joined with it.
    if (relative.has_root_name() || relative.has_root_directory()) return false;
    for (const std::filesystem::path& part : relative)
        if (part == "..") return false;
    return true;
}

bool regular_file_at(const std::filesystem::path& p) {
    if (has_nul(p)) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Result<DeepMinerRegionMap, RegionsError> DeepMinerRegionMap::load(const std::filesystem::path& streaming_assets,
                                                                  std::string_view world) {
    const std::string world_name(world);
    const std::filesystem::path xml_path = streaming_assets / "Worlds" / world_name / fill("{}.xml", {world_name});
    if (!regular_file_at(xml_path)) return Err{RegionsError{RegionsError::Kind::NotFound, {}, world_name}};
    auto doc = read_file_bytes(xml_path);
    if (!doc) return Err{RegionsError{RegionsError::Kind::Read, xml_path, io_error_text(doc.error())}};

    auto scanned = scan_world_xml(*doc);
    if (!scanned) return Err{std::move(scanned.error())};
    Scan& s = *scanned;

    if (!s.reference) return Err{RegionsError{RegionsError::Kind::NoRegionData, {}, {}}};
    // Points into s.kept, which must stay unchanged until the regions have been copied. The first
    // set with the wanted id wins.
    const ParsedRegionSet* chosen = nullptr;
    for (const ParsedRegionSet& set : s.kept) {
        if (set.id == *s.reference) {
            chosen = &set;
            break;
        }
    }
    if (chosen == nullptr) return Err{RegionsError{RegionsError::Kind::MissingSet, {}, *s.reference}};

    const std::filesystem::path texture_path = streaming_assets / *chosen->texture;
    if (!stays_below(*chosen->texture) || !regular_file_at(texture_path)) {
        return Err{RegionsError{RegionsError::Kind::TextureNotFound, {}, *chosen->texture}};
    }

    std::vector<std::string_view> ids;
    ids.reserve(chosen->regions.size());
    for (const ParsedRegion& r : chosen->regions) ids.push_back(r.id);
    const std::size_t prefix = regions::common_prefix_len(ids);
    std::vector<Region> region_list;
    region_list.reserve(chosen->regions.size());
    for (const ParsedRegion& r : chosen->regions) {
        region_list.push_back(Region{r.id, regions::display_name(r.id, prefix), r.r, r.g, r.b});
    }

    auto png = read_file_bytes(texture_path);
    if (!png) return Err{RegionsError{RegionsError::Kind::Read, texture_path, io_error_text(png.error())}};
    auto decoded = regions::decode_png_rgba8(*png);
    if (!decoded) return Err{RegionsError{RegionsError::Kind::Png, texture_path, std::move(decoded.error())}};
    // Has to run before decoded->rgba is moved into the map below.
    auto index = regions::build_region_index(decoded->rgba, decoded->width, decoded->height, region_list);

    // Checked last, so a problem with the set or the texture is reported first.
    if (!s.world_size) {
        return Err{RegionsError{RegionsError::Kind::WorldSize, {}, "<TerrainSettings WorldSize=...> missing"}};
    }

    DeepMinerRegionMap map;
    map.png_bytes.assign(png->begin(), png->end());
    map.rgba = std::move(decoded->rgba);
    map.regions = std::move(region_list);
    map.pixel_regions = std::move(index);
    map.texture_path = texture_path;
    map.world_xml_path = xml_path;
    map.pixel_width = decoded->width;
    map.pixel_height = decoded->height;
    map.world_size = *s.world_size;
    return map;
}

}  // namespace stationeers
