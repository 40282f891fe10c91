// Battery capacities: saves record how much power a battery stores, not how much it holds.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "world_data.h"

namespace stationeers {

// The fixed capacity of a battery prefab of the game (whole name, case-sensitive).
std::optional<double> known_capacity(std::string_view prefab);

// One capacity per battery, in the same order: the known capacity of its prefab, or for
// other prefabs the largest stored power among the batteries of that prefab (at least
// 0); never below the battery's own stored power.
std::vector<double> capacities_for_all(const std::vector<BatteryPoint>& batteries);

}  // namespace stationeers
