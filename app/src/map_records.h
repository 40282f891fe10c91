// Transfer records of the map commands: structures, players and batteries placed on the
// terrain and battery maps, ore veins (saved in terrain.dat or predicted), the per-ore
// summary of one answer, and the terrain snapshot. Plain values, copied out of the core
// records per call and never kept in the state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatcher.h"
#include "master_cluster.h"
#include "ore_catalog.h"
#include "records.h"
#include "terrain_archive.h"
#include "vein_simulator.h"
#include "world_data.h"

namespace velmora {

struct StructureDto {
    std::string reference_id;
    std::string prefab;
    double x = 0, y = 0, z = 0;
    bool is_frame = false;

    static StructureDto from(const stationeers::StructurePoint& s);
};

struct PlayerDto {
    std::string reference_id;
    std::string custom_name;
    double x = 0, y = 0, z = 0;

    static PlayerDto from(const stationeers::PlayerPoint& p);
};

std::vector<StructureDto> structure_dtos(const std::vector<stationeers::StructurePoint>& structures);
std::vector<PlayerDto> player_dtos(const std::vector<stationeers::PlayerPoint>& players);

struct VeinDto {
    std::int32_t world_x = 0, world_y = 0, world_z = 0;
    std::string ore_name;
    bool is_surface = false;
    bool is_touched = false;
    std::uint32_t total_blocks = 0;
    std::uint32_t remaining_blocks = 0;
    std::uint32_t min_drop = 1;
    std::uint32_t max_drop = 1;
};

// What the surface flag of a save vein looks at: the master cluster, when one is cached.
struct SurfaceProbe {
    const stationeers::MasterCluster* cluster = nullptr;
    std::int32_t half_world = 0;

    static SurfaceProbe of(const stationeers::MasterCluster* cluster);
    // Bit 0 of the type of the edge-32 node holding position B shifted into master
    // coordinates; false without a cluster, for a point below any axis' zero, or when the
    // chunk cannot be read.
    bool is_surface(const stationeers::VeinPosition& b) const;
};

// A vein saved in terrain.dat, named and given its drops through the catalog.
VeinDto save_vein_dto(const stationeers::TerrainVein& vein, const stationeers::OreCatalogMap& catalog,
                      const SurfaceProbe& surface);
// A vein the simulation predicts, untouched and whole.
VeinDto predicted_vein_dto(const stationeers::SimVein& vein);

// The expected drop of one block: the mean of min and max(min, max - 1). Save veins
// compute it in single precision, predicted veins in double.
double mean_drop_f32(std::uint32_t min_drop, std::uint32_t max_drop);
double mean_drop_f64(std::uint32_t min_drop, std::uint32_t max_drop);

struct VeinSummaryRow {
    std::string ore_name;
    std::uint32_t vein_count = 0;        // wraps modulo 2^32
    std::uint32_t remaining_blocks = 0;  // wraps modulo 2^32
    double estimated_ore = 0.0;
};

// Rows keyed by the exact ore name, fed one vein at a time.
class VeinSummary {
public:
    void add(const std::string& ore_name, std::uint32_t remaining_blocks, double mean_drop) {
        add_to(row(ore_name), remaining_blocks, mean_drop);
    }
    // The same in two steps, for a caller that looks each name up once: the row of the
    // name (made when it is new), then a vein added to that row.
    std::size_t row(const std::string& ore_name);
    void add_to(std::size_t row, std::uint32_t remaining_blocks, double mean_drop);
    // The rows by estimated ore, largest first; rows with equal amounts keep the order in
    // which their ore first appeared.
    std::vector<VeinSummaryRow> finish() &&;

private:
    std::vector<VeinSummaryRow> rows_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct BatteryDto {
    std::string reference_id;
    std::string prefab;
    std::string custom_name;
    std::string parent_reference_id;
    std::string parent_slot_id;
    double power_stored = 0;
    double capacity = 0;
    std::optional<double> x, y, z;
};

struct BatteryOverlayDto {
    std::vector<BatteryDto> batteries;
    std::vector<StructureDto> structures;
    std::vector<PlayerDto> players;
};

struct WorldOverlayDto {
    std::vector<VeinDto> veins;
    std::vector<StructureDto> structures;
    std::vector<PlayerDto> players;
    std::vector<VeinSummaryRow> vein_summary;
};

struct SimulationStatsDto {
    std::uint32_t clusters_scanned = 0;
    std::uint32_t clusters_accepted = 0;
    std::uint32_t candidates_generated = 0;
    std::uint32_t candidates_rejected_by_density = 0;
    std::uint32_t candidates_rejected_by_dedup = 0;
    std::uint32_t veins_accepted = 0;
};

// What the veins of a cached prediction take from their definitions: the definitions in
// the order they first appear, each with the record its veins share and its mean drop,
// and per vein the index of its definition. The JSON text and the compact patterns of a
// prediction both build on it; an answer's summary takes each vein's slot from it.
struct PredictedVeinKinds {
    struct Slot {
        VeinDto record;  // of a vein of this definition, at 0, 0, 0 and not at the surface
        double mean_drop = 0;
    };
    std::vector<Slot> slots;
    std::vector<std::uint32_t> slot_of;  // per vein

    static std::shared_ptr<const PredictedVeinKinds> of(const std::vector<stationeers::SimVein>& veins);
    std::size_t size() const { return slot_of.size(); }
};

// Every vein of a cached prediction written once as its JSON record (the bytes of
// predicted_vein_dto written), kept beside the prediction: an answer shares these bytes
// instead of writing them again. Blocks of veins are written on the pool; within a block
// the records are joined by commas.
struct PredictedVeinsText {
    static constexpr std::size_t kBlock = std::size_t{1} << 14;
    std::vector<std::string> blocks;    // veins b * kBlock onwards in block b
    std::vector<std::uint32_t> starts;  // per vein, where its record begins in its block

    static std::shared_ptr<const PredictedVeinsText> of(const std::vector<stationeers::SimVein>& veins);
    std::size_t size() const { return starts.size(); }
    // The bytes of veins first to last - 1 (all in one block), commas between them.
    std::string_view run(std::size_t first, std::size_t last) const;
};

// The veins of a cached prediction as runs of shared patterns, for the compact form of
// an answer (compact_veins.h).
struct PredictedVeinPatterns;

struct SimulatedVeinsDto {
    std::vector<VeinDto> veins;
    // When set, the veins are instead those of a cached prediction with the ones numbered
    // in `removed` (ascending) left out: written from its JSON text or, for the compact
    // form, from its kinds and patterns.
    std::shared_ptr<const PredictedVeinKinds> vein_kinds;
    std::shared_ptr<const PredictedVeinsText> vein_text;
    std::shared_ptr<const PredictedVeinPatterns> vein_patterns;
    std::vector<std::size_t> removed;
    // The world's size in metres, whose cells the compact form counts the veins in (none
    // when 0); not part of the JSON.
    std::uint32_t world_size = 0;
    std::vector<VeinSummaryRow> vein_summary;
    std::int32_t world_seed = 0;
    SimulationStatsDto stats;
    std::uint32_t elapsed_ms = 0;
};

struct HeightmapDto {
    double world_origin_x = 0;
    double world_origin_z = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double cell_meters = 0;
    std::int32_t min_y = 0;
    std::int32_t max_y = 0;
    std::vector<std::int32_t> heights;
};

// The smallest and largest heights that have data; both 0 when none has.
std::array<std::int32_t, 2> height_range(const std::vector<std::int32_t>& heights);

struct RegionDto {
    std::string id;
    std::string display_name;
    std::uint8_t r = 0, g = 0, b = 0;
};

struct DeepMinerRegionsDto {
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    std::string png_base64;
    std::vector<RegionDto> regions;
};

struct TerrainSnapshot {
    std::string world_name;
    std::uint32_t world_size = 0;
    HeightmapDto heightmap;
    std::optional<DeepMinerRegionsDto> deep_miner_regions;
};

// RFC 4648 base64, standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);

void write_json(JsonOut& out, const StructureDto& s);
void write_json(JsonOut& out, const PlayerDto& p);
void write_json(JsonOut& out, const VeinDto& v);
void write_json(JsonOut& out, const VeinSummaryRow& r);
void write_json(JsonOut& out, const BatteryDto& b);
void write_json(JsonOut& out, const BatteryOverlayDto& o);
void write_json(JsonOut& out, const WorldOverlayDto& o);
void write_json(JsonOut& out, const SimulatedVeinsDto& s);
// The veins and summary of an answer from a cached prediction and its kinds, without the
// veins at a position that `saved_positions` holds (exactly, on all three axes). The
// caller adds the prediction's text or patterns for the form it answers in.
SimulatedVeinsDto predicted_answer(const std::vector<stationeers::SimVein>& predicted,
                                   std::shared_ptr<const PredictedVeinKinds> kinds,
                                   const std::vector<std::array<std::int32_t, 3>>& saved_positions);
// The command's answer as JSON: with a vein text, its kept runs shared, not copied.
DispatchResult simulated_veins_answer(const SimulatedVeinsDto& s);
// The members of that answer after "veins", and the object's end.
void write_simulated_rest(JsonOut& out, const SimulatedVeinsDto& s);
void write_json(JsonOut& out, const HeightmapDto& h);
void write_json(JsonOut& out, const RegionDto& r);
void write_json(JsonOut& out, const DeepMinerRegionsDto& d);
void write_json(JsonOut& out, const TerrainSnapshot& t);

}  // namespace velmora
