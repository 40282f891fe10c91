// Writes a starting corpus for every harness into <out>/<target>/: inputs made with the
// fixture library, and the real game files when their folder is given and present.
// Usage: fuzz_seeds <out> [<realdata folder>]
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures.h"
#include "fuzz_support.h"
#include "install_fixtures.h"
#include "terrain_fixtures.h"
#include "terrain_install_fixtures.h"

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;

namespace {

// Builds starting inputs in memory and writes each one as a file in its target's folder under a
// single output root. The root is set before anything else, because the archive helpers also put
// their temporary files there. Synthetic seeds come first, then seeds from real files when a
// second argument names a directory. The small helpers shape bytes the way a harness takes them
// apart, such as length-prefixed parts or little-endian integers, and one function does the
// writing and keeps the count printed at the end.
fs::path out_root;
int written = 0;

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    fx::write_file(out_root / target / name, bytes);
    ++written;
}

// The parts of one input, laid out as velmora::fuzz::Parts takes them apart.
std::string parts(const std::vector<std::string>& leading, const std::string& last) {
    std::string out;
    for (const std::string& p : leading) {
        // The header has room for 16 bits, so a longer part is cut to 65535 bytes. Uncut, a part
        // of 65536 bytes would get the length 0 and the reader would split the input in the wrong
        // place.
        const std::string cut = p.substr(0, 0xFFFF);
        out += velmora::fuzz::part_header(cut.size());
        out += cut;
    }
    // The last part gets no header, since the reader takes whatever remains; it is also the one
    // part that may exceed 65535 bytes.
    return out + last;
}

std::string le32(std::int32_t v) {
    std::string s;
    // Shifting the unsigned value keeps negative numbers exact: -5 is 0xFFFFFFFB and comes out as
    // FB FF FF FF, the order Parts::i32 reads.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

std::string small_world() {
    fx::WorldXmlBuilder b;
    b.difficulty("Normal").world_setting("Lunar").world_seed(1234);
    b.structure(10, "StructureFrame", 1, 2, 3).custom_name("Frame & <one>");
    b.human(11, "Ada", 4, 5, 6);
    b.battery(12, "StructureBattery", 1500.5);
    b.chip(13);
    // The parent number 11 is the one given to the human above, so the seed holds a link between
    // two records.
    b.add_thing("DynamicThing").reference_id(14).prefab("ItemOre").parent(11, 2).child("Quantity", "7");
    // Elements deeper in a record may share a field's name, as reagents do in real saves.
    b.add_thing("DynamicThing")
        .reference_id(15)
        .prefab("ItemFlask")
        .custom_name("Flask")
        .raw("<Reagents><Reagent><PrefabName>Water</PrefabName><CustomName>Deep</CustomName>"
             "<Quantity>2</Quantity></Reagent></Reagents>");
    b.atmosphere(20, 1, 2, 3, 0.5, 0.25, 300, 8000);
    return b.build();
}

// The fixture takes a path, so the archive goes through a temporary file beside the target
// folders. It is read back before the removal, and a failed removal is ignored.
std::string zip_of(const std::string& world, const std::string& meta, const std::string& terrain) {
    const fs::path p = out_root / ".tmp.save";
    fx::write_save(p, world, meta, terrain);
    std::string bytes = fx::read_file(p);
    std::error_code ec;
    fs::remove(p, ec);
    return bytes;
}

// Makes the same round trip as zip_of, but the caller lists the entries and so picks how each one
// is compressed.
std::string raw_zip(const std::vector<fx::RawZipEntry>& entries) {
    const fs::path p = out_root / ".tmp.zip";
    fx::write_raw_zip(p, entries);
    std::string bytes = fx::read_file(p);
    std::error_code ec;
    fs::remove(p, ec);
    return bytes;
}

void real_file(const fs::path& realdata, const std::string& rel, const std::vector<std::string>& targets) {
    std::error_code ec;
    // A file that is absent is skipped silently, so an incomplete game folder still gives the
    // seeds it can.
    if (!fs::is_regular_file(realdata / rel, ec)) return;
    const std::string bytes = fx::read_file(realdata / rel);
    // Slashes become underscores so that the seed lands directly in the target's folder:
    // Data/mineables.xml is written as real_Data_mineables.xml.
    std::string name = rel;
    for (char& c : name)
        if (c == '/') c = '_';
    for (const std::string& t : targets) seed(t, "real_" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out> [<realdata>]\n", argv[0]);
        return 2;
    }
    out_root = argv[1];
    fx::make_dirs(out_root);

    const std::string world = small_world();
    const std::string realistic = fx::make_realistic_world_xml(24 * 1024);
    const std::string meta = fx::WorldMetaXmlBuilder::typical().build();
    for (const char* t : {"xml", "overlay", "world_detail", "rewrite_same"}) {
        seed(t, "small_world.xml", world);
        seed(t, "realistic_world.xml", realistic);
    }
    seed("xml", "world_meta.xml", meta);
    // Packs many XML constructs into one short input: named, decimal and hexadecimal references, a
    // CDATA section, a comment and a processing instruction. The reference 1F600 lies above 16
    // bits, so it takes four bytes in UTF-8.
    seed("xml", "entities.xml", "<a b='&amp;&#x41;'>&lt;&#65;&#x1F600;<![CDATA[x]]><!--c--><?p q?></a>");
    seed("world_meta", "typical.xml", meta);
    seed("world_meta", "minimal.xml", "<WorldMetaData Id=\"x\"><WorldName>W</WorldName><DaysPast>3</DaysPast></WorldMetaData>");

    // terrain.dat: a small landscape with veins, and a flat one with a few voxels.
    const std::string landscape = fx::terrain_dat(fx::synthetic_terrain_plan(5, 3));
    fx::TerrainPlan flat;
    flat.max_depth = 3;
    flat.ground_height = 2;
    flat.voxels = {{1, 5, 1, 200, 3}};
    flat.veins = {{{1, 1, 1, 2, 2, 2, -5, {{0, 0, 0, true, 0}, {1, 0, 0, false, 1}}}}};
    const std::string flat_dat = fx::terrain_dat(flat);
    seed("terrain", "landscape.dat", landscape);
    seed("terrain", "flat.dat", flat_dat);
    const std::string everything = le32(-4096) + le32(4096) + le32(-4096) + le32(4096) + le32(-4096) + le32(4096);
    // The zero byte is built by count, because appending it as a string literal would add nothing.
    // Terrain data follows it directly, while the seed with byte 1 puts one more integer in
    // between, -5, the number the flat plan's vein carries.
    seed("terrain_restore", "all_ores.bin", everything + std::string(1, '\0') + landscape);
    seed("terrain_restore", "one_ore.bin", everything + std::string(1, '\1') + le32(-5) + flat_dat);

    // Master chunks: inflated content, and a gzip member for the file reader.
    const std::string chunk = fx::chunk_content(10, fx::chunk_with_cubes({{0, 0, 0, 512, 255, 2}, {512, 512, 0, 64, 127, 1}, {8, 600, 8, 4, 255, 1}}));
    seed("master_chunk", "cubes.bin", chunk);
    // Compressed, the content begins with 1F 8B, which sends the harness to its file branch. The
    // plain seed takes the other branch, the one that goes on to the height walk.
    seed("master_chunk", "cubes.gz", fx::gzip_bytes(chunk));

    // Pictures of every colour type the decoder widens.
    const auto regions = fx::sample_regions();
    const std::string texture = fx::region_texture_png(40, 8, regions);
    seed("png", "regions.png", texture);
    seed("png", "rgb.png", fx::rgb_png(2, 2, {{{1, 2, 3}}, {{4, 5, 6}}, {{7, 8, 9}}, {{10, 11, 12}}}));
    {
        fx::PngSpec grey;
        grey.width = 9;
        grey.height = 2;
        grey.color_type = 0;
        grey.bit_depth = 1;
        // Nine one-bit pixels round up to two bytes a row: A5 80 is the first row, with the ninth
        // pixel in the top bit of 80, and 5A 00 is the second.
        grey.rows = {0xA5, 0x80, 0x5A, 0x00};
        seed("png", "grey1.png", fx::png_bytes(grey));
        fx::PngSpec pal;
        pal.width = 2;
        pal.height = 1;
        pal.color_type = 3;
        pal.rows = {0, 1};
        pal.palette = {{{255, 0, 0}}, {{0, 0, 255}}};
        // One alpha value for two palette colours: red becomes half transparent, and blue, having
        // no entry, is opaque by the PNG rules.
        pal.trns = {128};
        pal.has_trns = true;
        seed("png", "palette_trns.png", fx::png_bytes(pal));
        fx::PngSpec deep;
        deep.width = 1;
        deep.height = 2;
        deep.color_type = 6;
        deep.bit_depth = 16;
        deep.interlaced = true;
        // Two pixels of four 16-bit channels make 16 bytes. Interlacing puts the upper pixel in
        // the first pass and the lower one in the last, leaving the passes between empty.
        deep.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        seed("png", "rgba16_interlaced.png", fx::png_bytes(deep));
    }

    // The texture name in the XML has to stay t.png, the name under which the harness stores the
    // second part.
    seed("regions", "synthetic.bin", parts({fx::region_world_xml("DeepRegions", "t.png", regions)}, texture));
    seed("mineables", "sample.bin", parts({fx::sample_mineables_xml()}, ""));

    // Edits appear both as keyed objects and as positional arrays that start with the kind, so
    // mutation begins from either spelling.
    for (const char* e : {
             R"({"kind":"SetThingText","reference_id":"7","child":"CustomName","value":"N"})",
             R"({"kind":"SetThingNestedText","reference_id":"7","container":"WorldPosition","leaf":"x","value":"1"})",
             R"({"kind":"SetAtmosphereText","reference_id":"3","child":"Volume","value":"8000"})",
             R"({"kind":"SetWorldTime","date_time_ticks":133794627166458378,"days_past":12})",
             R"({"kind":"RestoreOresInBox","x_min":-5,"x_max":5,"y_min":0,"y_max":9,"z_min":-5,"z_max":5,"allowed_ores":["Iron"]})",
             R"(["SetThingText","7","CustomName","N"])",
             R"(["RestoreOresInBox",-1,1,-1,1,-1,1,null])",
         }) {
        // The counter rises between the two calls, so one edit gets two numbers: the first is
        // edit0.json alone and edits1.json inside an argument object.
        static int n = 0;
        seed("edit_request", "edit" + std::to_string(n++) + ".json", e);
        seed("command_args", "edits" + std::to_string(n) + ".json", std::string(R"({"savePath":"/s/a.save","edits":[)") + e + "]}");
    }
    // Each bound gives the integer decoder another case: a plain negative, a whole number written
    // as a JSON float, the lowest 32-bit value and a digit in a string.
    seed("command_args", "box.json", R"({"savePath":"p","installRoot":null,"xMin":-10,"xMax":10.0,"zMin":-2147483648,"zMax":"3"})");
    seed("command_args", "empty.txt", "");

    const std::string save = zip_of(world, meta, flat_dat);
    seed("zip", "save.zip", save);
    seed("zip_replace", "save.zip", save);
    const std::string mixed = raw_zip({fx::raw_stored("world_meta.xml", meta), fx::raw_deflated("world.xml", world),
                                       fx::raw_stored("Screenshot.png", texture), fx::raw_deflated("terrain.dat", flat_dat)});
    seed("zip", "stored_and_deflated.zip", mixed);
    seed("zip_replace", "stored_and_deflated.zip", mixed);

    if (argc > 2) {
        const fs::path real = argv[2];
        std::error_code ec;
        // A path that is not a directory is passed over without an error, and the run still
        // succeeds with the synthetic seeds.
        if (fs::is_directory(real, ec)) {
            real_file(real, "saves/europa/world_meta.xml", {"world_meta", "xml"});
            real_file(real, "Data/mineables.xml", {"xml"});
            real_file(real, "Worlds/Lunar/Lunar.xml", {"xml"});
            // The real world.xml is large: its first records make a seed of useful size,
            // which the fuzzer's mutations close or break as they go.
            if (fs::is_regular_file(real / "saves/europa/world.xml", ec)) {
                const std::string w = fx::read_file(real / "saves/europa/world.xml");
                // The cut counts bytes, not elements, so it can fall inside a tag; a file shorter
                // than 48 KiB is taken whole.
                for (const char* t : {"overlay", "world_detail", "rewrite_same"}) seed(t, "real_europa_head.xml", w.substr(0, 48 * 1024));
            }
            if (fs::is_regular_file(real / "Data/mineables.xml", ec)) {
                const std::string base = fx::read_file(real / "Data/mineables.xml");
                // Stays empty when the world's own file is absent, and the harness then reads the
                // base document alone.
                std::string lunar;
                if (fs::is_regular_file(real / "Worlds/Lunar/Lunar.xml", ec)) lunar = fx::read_file(real / "Worlds/Lunar/Lunar.xml");
                seed("mineables", "real_base_and_lunar.bin", parts({base}, lunar));
                seed("mineables", "real_base.bin", parts({base}, ""));
            }
            if (fs::is_regular_file(real / "Worlds/Lunar/Lunar.xml", ec))
                seed("regions", "real_lunar.bin", parts({fx::read_file(real / "Worlds/Lunar/Lunar.xml")}, texture));
            // Recipe files: the first byte picks the machine (autolathe 0, furnace 5,
            // arc furnace 6, advanced furnace 7).
            const std::pair<const char*, char> machines[] = {
                {"autolathe", 0}, {"furnace", 5}, {"arcfurnace", 6}, {"advancedfurnace", 7}};
            for (const auto& [stem, index] : machines) {
                const fs::path f = real / "Data" / (std::string(stem) + ".xml");
                // The number goes in front as one raw byte, and the harness takes it modulo its
                // table of 14 names, so 5 stays 5 and means furnace. Reordering that table without
                // changing these numbers would store a recipe file under another machine's name.
                if (fs::is_regular_file(f, ec)) seed("recipes", std::string("real_") + stem + ".bin", std::string(1, index) + fx::read_file(f));
            }
        }
    }
    // Written whether or not real data was given, so the recipe target has at least one input; the
    // leading 5 picks the furnace here too.
    seed("recipes", "minimal.bin", std::string(1, '\5') +
                                       "<RecipeData><Recipe><PrefabName>ItemIronIngot</PrefabName><Time>2</Time><Energy>100</Energy>"
                                       "<Iron>1</Iron><Temperature Start=\"300\" Stop=\"400\"/></Recipe></RecipeData>");
    std::printf("%d seeds in %s\n", written, out_root.c_str());
    return 0;
}
