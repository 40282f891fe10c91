#include "battery_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stationeers {
namespace {

BatteryPoint battery(std::string prefab, double stored) {
    BatteryPoint b;
    b.prefab = std::move(prefab);
    b.power_stored = stored;
    return b;
}

TEST(BatteryCatalog, KnownCapacitiesMatchWholeNameOnly) {
    EXPECT_EQ(known_capacity("ItemBatteryCell"), 36000.0);
    EXPECT_EQ(known_capacity("ItemBatteryCellLarge"), 288000.0);
    EXPECT_EQ(known_capacity("ItemBatteryCellHigh"), 1080000.0);
    EXPECT_EQ(known_capacity("ItemBatteryCellNuclear"), 90000000.0);
    EXPECT_EQ(known_capacity("StructureBattery"), 3600000.0);
    EXPECT_EQ(known_capacity("StructureBatteryLarge"), 9000000.0);
    EXPECT_EQ(known_capacity("itembatterycell"), std::nullopt);
    EXPECT_EQ(known_capacity("ItemBatteryCell "), std::nullopt);
    EXPECT_EQ(known_capacity("ItemBattery"), std::nullopt);
    EXPECT_EQ(known_capacity(""), std::nullopt);
}

TEST(BatteryCatalog, EmptyListGivesEmptyList) { EXPECT_TRUE(capacities_for_all({}).empty()); }

TEST(BatteryCatalog, KnownPrefabNeverBelowOwnStoredPower) {
    auto caps = capacities_for_all({battery("ItemBatteryCell", 10000), battery("ItemBatteryCell", 50000),
                                    battery("StructureBattery", 0)});
    EXPECT_EQ(caps, (std::vector<double>{36000, 50000, 3600000}));
}

TEST(BatteryCatalog, UnknownPrefabTakesLargestOfItsOwnKind) {
    auto caps = capacities_for_all({battery("Custom", 5), battery("Other", 3), battery("Custom", 20),
                                    battery("Custom", -3), battery("Neg", -1), battery("Neg", 0),
                                    battery("itembatterycell", 100)});
    EXPECT_EQ(caps, (std::vector<double>{20, 3, 20, 20, 0, 0, 100}));
}

TEST(BatteryCatalog, NanNeverRaisesARecord) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(capacities_for_all({battery("Custom", nan)}), (std::vector<double>{0}));
    EXPECT_EQ(capacities_for_all({battery("Custom", nan), battery("Custom", 7)}), (std::vector<double>{7, 7}));
    EXPECT_EQ(capacities_for_all({battery("ItemBatteryCell", nan)}), (std::vector<double>{36000}));
}

TEST(BatteryCatalog, InfinitySpreadsOnlyWithinUnknownPrefab) {
    const double inf = std::numeric_limits<double>::infinity();
    auto caps = capacities_for_all({battery("Custom", 1), battery("Custom", inf), battery("ItemBatteryCell", inf),
                                    battery("ItemBatteryCell", 1)});
    EXPECT_EQ(caps, (std::vector<double>{inf, inf, inf, 36000}));
}

}  // namespace
}  // namespace stationeers
