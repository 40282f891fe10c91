// The peak memory of the commands that read world.xml, on a crafted save of about 10 MB
// whose world.xml inflates to 10 GB of blanks: the document has no record to cut at and
// passes the 1 GiB member bound by far, so every reader must give up at the bound
// without holding more than it. Each command runs through the dispatcher in a fresh
// process, whose own peak is printed (a command run after a load has the load's peak
// taken off), beside the same command on a sound save of about 100 MB for comparison.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "bench_support.h"
#include "dispatcher.h"
#include "fixtures.h"
#include "json_writer.h"
#include "save_archive.h"
#include "terrain_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;

constexpr std::uint64_t kChunk = 1000000;       // bytes of blanks deflated at once
constexpr std::uint64_t kChunks = 10000;        // 10 GB in all
constexpr double kMiB = 1024.0 * 1024.0;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Deflates `in` into `out` with the given flush, on a stream already begun.
void deflate_into(z_stream& zs, std::string_view in, int flush, std::string& out) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        const int rc = deflate(&zs, flush);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("deflate");
        out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || zs.avail_in > 0);
}

struct Member {
    std::string name;
    std::string deflated;  // a raw deflate stream
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

// world.xml: a root element holding 10 GB of blanks. A fully flushed block of blanks
// does not refer back past itself, so the same compressed block stands for every chunk.
Member bomb_world_xml() {
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WorldData>";
    const std::string tail = "</WorldData>\n";
    const std::string blanks(kChunk, ' ');
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2");
    Member m{"world.xml", {}, 0, 0};
    deflate_into(zs, head, Z_FULL_FLUSH, m.deflated);
    std::string block;
    deflate_into(zs, blanks, Z_FULL_FLUSH, block);
    for (std::uint64_t i = 0; i < kChunks; ++i) m.deflated += block;
    deflate_into(zs, tail, Z_FINISH, m.deflated);
    deflateEnd(&zs);
    m.crc = crc32_z(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
    const uLong blanks_crc = crc32_z(0, reinterpret_cast<const Bytef*>(blanks.data()), blanks.size());
    for (std::uint64_t i = 0; i < kChunks; ++i) m.crc = crc32_combine(m.crc, blanks_crc, static_cast<z_off_t>(kChunk));
    m.crc = crc32_combine(m.crc, crc32_z(0, reinterpret_cast<const Bytef*>(tail.data()), tail.size()),
                          static_cast<z_off_t>(tail.size()));
    m.size = head.size() + kChunks * kChunk + tail.size();
    return m;
}

Member plain(std::string name, const std::string& content) {
    return {std::move(name), fx::deflate_raw(content), static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size())),
            content.size()};
}

// A ZIP archive whose members carry their true sizes, in ZIP64 extra fields where a
// size passes 32 bits.
void write_archive(const fs::path& path, const std::vector<Member>& members) {
    std::string out, central;
    for (const auto& m : members) {
        const bool wide = m.size > 0xFFFFFFFEu || m.deflated.size() > 0xFFFFFFFEu;
        std::string extra;
        if (wide) {
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, m.size);
            put64(extra, m.deflated.size());
        }
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t comp32 = wide ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.deflated.size());
        const std::uint32_t size32 = wide ? 0xFFFFFFFFu : static_cast<std::uint32_t>(m.size);
        put32(out, 0x04034b50);
        put16(out, wide ? 45 : 20);
        put16(out, 0);
        put16(out, 8);
        put16(out, 0);
        put16(out, 0x0021);
        put32(out, m.crc);
        put32(out, comp32);
        put32(out, size32);
        put16(out, static_cast<std::uint16_t>(m.name.size()));
        put16(out, static_cast<std::uint16_t>(extra.size()));
        out += m.name;
        out += extra;
        out += m.deflated;

        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 45);
        put16(central, wide ? 45 : 20);
        put16(central, 0);
        put16(central, 8);
        put16(central, 0);
        put16(central, 0x0021);
        put32(central, m.crc);
        put32(central, comp32);
        put32(central, size32);
        put16(central, static_cast<std::uint16_t>(m.name.size()));
        put16(central, static_cast<std::uint16_t>(extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0100644u << 16);
        put32(central, offset);
        central += m.name;
        central += extra;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members.size()));
    put16(out, static_cast<std::uint16_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    velmora::fixtures::write_file(path, out);
}

std::string meta_xml() { return fx::WorldMetaXmlBuilder::typical().build(); }
std::string terrain() { return fx::terrain_dat(fx::synthetic_terrain_plan(6)); }

std::string quoted(const std::string& s) {
    std::string out;
    stationeers::append_json_string(out, s);
    return out;
}

// The child: runs one command on the save and prints its own peak.
int run_child(const std::string& command, const fs::path& save, const fs::path& home) {
    velmora::Environment env = velmora::Environment::process();
    env.home = [home]() -> std::optional<fs::path> { return home; };
    velmora::AppState state(std::move(env));
    const std::string load_args = "{\"savePath\":" + quoted(save.native()) + "}";
    velmora::DispatchResult r;
    if (command == "load") {
        r = velmora::dispatch(state, "cmd_load_world", load_args);
    } else if (command == "detail") {
        r = velmora::dispatch(state, "cmd_load_world_detail", load_args);
    } else {
        const auto loaded = velmora::dispatch(state, "cmd_load_world", load_args);
        if (loaded.kind != velmora::DispatchResult::Kind::Ok) {
            std::fprintf(stderr, "loading failed: %s\n", loaded.text.c_str());
            return 1;
        }
        // What the load held is not this command's.
        if (std::ofstream clear{"/proc/self/clear_refs"}; !(clear << "5")) return 1;
        if (command == "overlay") {
            r = velmora::dispatch(state, "cmd_get_world_overlay", "{}");
        } else if (command == "apply") {
            r = velmora::dispatch(state, "cmd_apply_edits",
                                  "{\"edits\":[{\"kind\":\"SetWorldTime\",\"date_time_ticks\":5}]}");
        } else {
            return 1;
        }
    }
    const std::string answer = r.kind == velmora::DispatchResult::Kind::Ok ? "ok" : "error: " + r.text;
    std::fprintf(stderr, "  %s: %.200s\n", command.c_str(), answer.c_str());
    return bench::print_own_peak();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3], argv[4]);

    char tmpl[] = "/tmp/velmora-zip-bomb-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const fs::path dir = tmpl;
    const fs::path home = dir / "home";
    fs::create_directories(home);

    const fs::path bomb = dir / "Bomb.save";
    const Member world = bomb_world_xml();
    write_archive(bomb, {world, plain("world_meta.xml", meta_xml()), plain("terrain.dat", terrain())});
    const fs::path sound = dir / "Sound.save";
    const std::string sound_world = fx::make_realistic_world_xml(100u << 20);
    fx::write_save(sound, sound_world, meta_xml(), terrain());
    std::error_code ec;
    std::printf("bomb: world.xml inflates to %llu bytes from %zu deflated bytes; the save is %ju bytes\n",
                static_cast<unsigned long long>(world.size), world.deflated.size(),
                static_cast<std::uintmax_t>(fs::file_size(bomb, ec)));
    std::printf("sound save: world.xml %zu bytes; the save is %ju bytes\n", sound_world.size(),
                static_cast<std::uintmax_t>(fs::file_size(sound, ec)));
    const double bound = static_cast<double>(stationeers::kMaxMemberBytes) / kMiB;
    std::printf("member bound %.0f MiB; target: no command above the bound plus 64 MiB (%.0f MiB)\n", bound,
                bound + 64);
    std::fflush(stdout);

    for (const char* command : {"load", "detail", "overlay", "apply"}) {
        const long on_bomb = bench::peak_kib_of_child({"--child", command, bomb.native(), home.native()});
        const long on_sound = bench::peak_kib_of_child({"--child", command, sound.native(), home.native()});
        auto mib = [](long kib) { return kib < 0 ? -1.0 : static_cast<double>(kib) / 1024.0; };
        std::printf("peak of %-7s on the bomb: %7.1f MiB%s; on the sound save: %6.1f MiB\n", command, mib(on_bomb),
                    on_bomb < 0 ? " (not measured)" : (mib(on_bomb) <= bound + 64 ? "" : "  ABOVE TARGET"),
                    mib(on_sound));
        std::fflush(stdout);
    }
    fs::remove_all(dir, ec);
    return 0;
}
