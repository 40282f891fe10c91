// Tests' own shorthands for the rewrite: a rewrite that must succeed, and the smallest
// world.xml around a thing record. The rewrite's tests use them, and so do the tests of
// applying edits, which set what an apply wrote beside what the rewrite makes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "xml_rewrite.h"

namespace velmora::testing {

inline stationeers::RewriteResult rewrite_ok(std::string_view doc, const stationeers::SlotMap& slots) {
    auto r = stationeers::rewrite_xml(doc, slots);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : stationeers::RewriteResult{};
}

inline std::string thing(const std::string& inner) { return "<ThingSaveData xsi:type=\"X\">" + inner + "</ThingSaveData>"; }
inline std::string world(const std::string& inner) { return "<WorldData><AllThings>" + inner + "</AllThings></WorldData>"; }

}  // namespace velmora::testing
