/*
 * Pulls the world summary out of a save archive and turns it into JSON. The save is opened as a
 * zip, its world_meta.xml member is inflated into one string under a byte limit, and
 * WorldMeta::from_bytes walks the XML events of that text to fill a WorldMeta. A failure at any
 * stage comes back as a WorldMetaError whose kind names the stage. Parsing is lenient about values
 * but strict about markup: an unreadable number becomes 0, while a mismatched end tag fails the
 * whole read.
 */
#include "world_meta.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <optional>

#include "archive_read.h"
#include "numbers.h"
#include "save_archive.h"
#include "text.h"
#include "xml.h"

namespace stationeers {

std::string WorldMetaError::message() const {
    switch (kind) {
        case Kind::Open: return fill("could not open save archive {}: {}", {detail, io});
        case Kind::MissingMember: return "save archive does not contain world_meta.xml";
        case Kind::Io: return fill("could not read world_meta.xml: {}", {detail});
        case Kind::Xml: return fill("malformed world_meta.xml: {}", {detail});
        case Kind::Attr: return fill("malformed world_meta.xml attribute: {}", {detail});
    }
    return {};
}

namespace {

WorldMetaError meta_error(WorldMetaError::Kind k, std::string detail) {
    return WorldMetaError{k, std::move(detail), {}};
}

std::string zip_error_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    // The text belongs to ze, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return text;
}

}  // namespace

Result<WorldMeta, WorldMetaError> WorldMeta::from_save_archive(const std::filesystem::path& save) {
    return detail::world_meta_capped(save, kMaxMemberBytes);
}

Result<WorldMeta, WorldMetaError> detail::world_meta_capped(const std::filesystem::path& save,
                                                           std::uint64_t max_bytes) {
    auto open_error = [&](int err) {
        return Err{WorldMetaError{WorldMetaError::Kind::Open, path_display(save),
                                  io_error_text(std::error_code(err, std::generic_category()))}};
    };
    // c_str() ends at the first NUL, so such a path would open a different, shorter name; it is
    // refused as EINVAL instead.
    if (has_nul(save)) return open_error(EINVAL);
    const int fd = ::open(save.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return open_error(errno);

    int zerr = 0;
    // On success the archive takes over fd, and discarding the archive closes it; on failure fd
    // still belongs to this function and is closed by hand.
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &zerr);
    if (!za) {
        ::close(fd);
        if (zerr == ZIP_ER_NOENT) return Err{meta_error(WorldMetaError::Kind::MissingMember, {})};
        return Err{meta_error(WorldMetaError::Kind::Io, zip_error_text(zerr))};
    }
    // Releases the archive on every return below. Each zip_file_t is closed before that, since it
    // reads through za.
    struct Closer {
        zip_t* za;
        ~Closer() { zip_discard(za); }
    } closer{za};

    zip_stat_t st;
    zip_stat_init(&st);
    zip_file_t* zf = zip_fopen(za, "world_meta.xml", 0);
    if (!zf) return Err{meta_error(WorldMetaError::Kind::MissingMember, {})};
    std::string bytes;
    // The declared size is only a hint for the first reservation, limited to 64 MiB so that a
    // false claim cannot demand more memory up front.
    if (zip_stat(za, "world_meta.xml", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, 64u << 20)));
    // Read into the room reserved, and past it only counted: a member larger than it
    // declares is read again into room of the size found, so that growing the text never
    // holds two copies of it.
    char buf[1 << 16];
    // Runs through one freshly opened member, storing into bytes only while capacity remains but
    // counting everything in total. Bytes must be empty on entry for the two to be comparable.
    auto read_all = [&](zip_file_t* f, std::size_t& total) -> Result<Unit, WorldMetaError> {
        total = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(f, buf, sizeof buf);
            if (n < 0) {
                // The message is owned by f, which the caller closes next, so it is copied here.
                std::string text = zip_error_strerror(zip_file_get_error(f));
                return Err{meta_error(WorldMetaError::Kind::Io, std::move(text))};
            }
            if (n == 0) return Unit{};
            total += static_cast<std::size_t>(n);
            // Checked per chunk before storing, so reading stops within one 64 KiB buffer of the
            // limit; a total equal to max_bytes still passes.
            if (total > max_bytes) return Err{meta_error(WorldMetaError::Kind::Io, too_large_text(max_bytes))};
            const std::size_t room = bytes.capacity() - bytes.size();
            bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
        }
    };
    std::size_t total = 0;
    auto read = read_all(zf, total);
    zip_fclose(zf);
    if (!read) return Err{std::move(read).error()};
    // With a declared size of 10 and 70000 real bytes, the first pass keeps only what fits but
    // counts 70000, which leads to this second pass.
    if (total > bytes.size()) {
        // Swapping frees the old storage at once; clear() would keep it alive while reserve
        // allocates the larger block.
        std::string().swap(bytes);
        bytes.reserve(total);
        zf = zip_fopen(za, "world_meta.xml", 0);
        if (!zf) return Err{meta_error(WorldMetaError::Kind::MissingMember, {})};
        std::size_t again = 0;
        read = read_all(zf, again);
        zip_fclose(zf);
        if (!read) return Err{std::move(read).error()};
        if (again != total) return Err{meta_error(WorldMetaError::Kind::Io, zip_error_text(ZIP_ER_INCONS))};
    }
    return WorldMeta::from_bytes(bytes);
}

namespace {

// None means text belongs to no recorded element; Other means an unlisted element was opened last.
// Text is skipped in both states.
enum class MetaField : std::uint8_t {
    None, Other, Game, GameVersion, DateTime, DaysPast, WorldName, WorldFileName, WorkShopFileHandle,
    NumberOfRooms, NumberOfPipeNetworks, NumberOfCableNetworks, NumberOfThings, NumberOfAtmospheres
};

MetaField meta_field(std::string_view n) {
    static constexpr std::pair<std::string_view, MetaField> table[] = {
        {"Game", MetaField::Game},
        {"GameVersion", MetaField::GameVersion},
        {"DateTime", MetaField::DateTime},
        {"DaysPast", MetaField::DaysPast},
        {"WorldName", MetaField::WorldName},
        {"WorldFileName", MetaField::WorldFileName},
        {"WorkShopFileHandle", MetaField::WorkShopFileHandle},
        {"NumberOfRooms", MetaField::NumberOfRooms},
        {"NumberOfPipeNetworks", MetaField::NumberOfPipeNetworks},
        {"NumberOfCableNetworks", MetaField::NumberOfCableNetworks},
        {"NumberOfThings", MetaField::NumberOfThings},
        {"NumberOfAtmospheres", MetaField::NumberOfAtmospheres},
    };
    for (const auto& [name, f] : table)
        if (name == n) return f;
    return MetaField::Other;
}

}  // namespace

Result<WorldMeta, WorldMetaError> WorldMeta::from_bytes(std::string_view doc) {
    WorldMeta m;
    xml::Reader reader(doc, xml::Options{.trim_text = true});
    xml::Event ev;
    // Holds just the most recently opened element, not a stack: any end tag resets it to None, so
    // text after a child's end tag is dropped even though the parent is still open.
    MetaField current = MetaField::None;
    std::string text;

    // Reads the Id of a WorldMetaData tag; the attribute reader's error on failure.
    auto read_id = [&](std::string_view body) -> std::optional<std::string> {
        xml::Attributes attrs(body);
        xml::Attribute a;
        // next() returns false both at the end and on an error, so failed() has to tell them apart
        // afterwards. The Id is kept with its entities undecoded.
        while (attrs.next(a))
            if (a.key == "Id") m.id = utf8_lossy(a.value);
        if (attrs.failed()) return attrs.error();
        return std::nullopt;
    };

    for (;;) {
        if (!reader.next(ev)) return Err{meta_error(WorldMetaError::Kind::Xml, reader.error())};
        switch (ev.kind) {
            case xml::Kind::Eof: return m;
            case xml::Kind::Start:
                current = meta_field(ev.name);
                // Start shares the Id check with Empty. An empty element leaves current alone,
                // because no end event will follow to reset it.
                [[fallthrough]];
            case xml::Kind::Empty:
                if (ev.name == "WorldMetaData") {
                    if (auto e = read_id(ev.body)) return Err{meta_error(WorldMetaError::Kind::Attr, *e)};
                }
                break;
            case xml::Kind::End: current = MetaField::None; break;
            case xml::Kind::Text: {
                if (current == MetaField::None || current == MetaField::Other) break;
                // A failed unescape can leave a partial result, such as the text before an unknown
                // entity, so it is cleared; the field then becomes empty or 0.
                if (!xml::unescape_into(ev.body, text)) text.clear();
                auto i32 = [&] { return parse_i32(text).value_or(0); };
                switch (current) {
                    case MetaField::Game: m.game = text; break;
                    case MetaField::GameVersion: m.game_version = text; break;
                    case MetaField::WorldName: m.world_name = text; break;
                    case MetaField::WorldFileName: m.world_file_name = text; break;
                    case MetaField::WorkShopFileHandle: m.workshop_file_handle = text; break;
                    case MetaField::DateTime: m.date_time_ticks = parse_i64(text).value_or(0); break;
                    case MetaField::DaysPast: m.days_past = i32(); break;
                    case MetaField::NumberOfRooms: m.number_of_rooms = i32(); break;
                    case MetaField::NumberOfPipeNetworks: m.number_of_pipe_networks = i32(); break;
                    case MetaField::NumberOfCableNetworks: m.number_of_cable_networks = i32(); break;
                    case MetaField::NumberOfThings: m.number_of_things = i32(); break;
                    case MetaField::NumberOfAtmospheres: m.number_of_atmospheres = i32(); break;
                    case MetaField::None:
                    case MetaField::Other: break;
                }
                break;
            }
            default: break;
        }
    }
}

// Every key is written even when its field still has its default, in a fixed order that callers
// can compare as text.
void WorldMeta::write_json(JsonWriter& w) const {
    w.begin_object();
    w.key("id"); w.string(id);
    w.key("game"); w.string(game);
    w.key("game_version"); w.string(game_version);
    w.key("date_time_ticks"); w.i64(date_time_ticks);
    w.key("days_past"); w.i64(days_past);
    w.key("world_name"); w.string(world_name);
    w.key("world_file_name"); w.string(world_file_name);
    w.key("workshop_file_handle"); w.string(workshop_file_handle);
    w.key("number_of_rooms"); w.i64(number_of_rooms);
    w.key("number_of_pipe_networks"); w.i64(number_of_pipe_networks);
    w.key("number_of_cable_networks"); w.i64(number_of_cable_networks);
    w.key("number_of_things"); w.i64(number_of_things);
    w.key("number_of_atmospheres"); w.i64(number_of_atmospheres);
    w.end_object();
}

std::string WorldMeta::to_json() const {
    std::string out;
    JsonWriter w(out);
    write_json(w);
    return out;
}

}  // namespace stationeers
