/*
 * Capacities come from two passes over the batteries: the first gathers the largest stored power
 * per prefab, the second picks the table value or that maximum.
 */
#include "battery_catalog.h"

#include <string>
#include <unordered_map>

namespace stationeers {

std::optional<double> known_capacity(std::string_view prefab) {
    struct Known {
        std::string_view prefab;
        double capacity;
    };
    static constexpr Known kKnown[] = {
        {"ItemBatteryCell", 36000.0},          {"ItemBatteryCellLarge", 288000.0},
        {"ItemBatteryCellHigh", 1080000.0},    {"ItemBatteryCellNuclear", 90000000.0},
        {"StructureBattery", 3600000.0},       {"StructureBatteryLarge", 9000000.0},
    };
    for (const auto& k : kKnown)
        if (k.prefab == prefab) return k.capacity;
    return std::nullopt;
}

std::vector<double> capacities_for_all(const std::vector<BatteryPoint>& batteries) {
    // The keys are views that own no text, so the prefab names must stay in place while the map is
    // used.
    std::unordered_map<std::string_view, double> largest;
    largest.reserve(batteries.size());
    for (const auto& b : batteries) {
        double& rec = largest.try_emplace(b.prefab, 0.0).first->second;
        // A NaN compares false, so it never replaces a record.
        if (b.power_stored > rec) rec = b.power_stored;
    }
    std::vector<double> out;
    out.reserve(batteries.size());
    for (const auto& b : batteries) {
        const auto known = known_capacity(b.prefab);
        // The lookup cannot miss, since the first pass enters every prefab, known ones too.
        const double base = known ? *known : largest.find(b.prefab)->second;
        // An ItemBatteryCell storing 40000 yields 40000, not 36000; a NaN yields the base.
        out.push_back(b.power_stored > base ? b.power_stored : base);
    }
    return out;
}

}  // namespace stationeers
