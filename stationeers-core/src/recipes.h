// Fabrication recipes of the game's machines, read from an installation's Data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stationeers {

struct Ingredient {
    std::string name;
    double quantity = 0;
};

struct Recipe {
    std::uint32_t id = 0;  // running number within one load_all call
    std::string fabricator;
    std::string output;
    std::vector<Ingredient> ingredients;
    std::optional<double> time;
    std::optional<double> energy;
    std::vector<std::string> conditions;  // temperature, pressure and gas-mix texts
    bool produces_kit = false;
};

// root/rocketstation_Data/StreamingAssets/Data when that is a directory.
std::optional<std::filesystem::path> data_folder(const std::filesystem::path& root);

// Accepts an installation root or its StreamingAssets folder and gives the root.
std::optional<std::filesystem::path> resolve_install_root(const std::filesystem::path& path);

// Every recipe of the fourteen machines; missing or broken files give what they can.
std::vector<Recipe> load_all(const std::filesystem::path& root);

// "Temp 300–400 K", or "Pressure ≥ 101.325 kPa" when the upper bound is open (≥ 99999).
std::string format_range(std::string_view name, std::string_view unit, double lower, double upper);

// A condition's number: an integer when within 1e-9 of one, else the shortest
// round-trip decimal without exponent; "NaN", "inf", "-inf".
std::string recipe_number_text(double x);

}  // namespace stationeers
