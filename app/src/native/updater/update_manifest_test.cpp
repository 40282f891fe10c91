/*
 * Pins down the order of versions, the grammar they are read by, and the exact error texts of the
 * manifest reader. The version tests feed texts to parse_semver and compare the results. The
 * manifest tests build JSON around a version and a platform entry with manifest(), or write it out
 * whole, and read it for one fixed platform. A change to the wording of an error or to the order
 * of the checks in parse_manifest can therefore fail here.
 */
#include "update_manifest.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::native {
namespace {

// Each version is compared with itself and with all later ones, in both directions: 16 texts give
// 120 pairs. Going beyond neighbours also catches an order that is not transitive. The list holds
// pairs that plain text order would get wrong, such as "beta.2" before "beta.11" and "0.1.3"
// before "0.1.10".
TEST(SemVer, PrecedenceFollowsTheSemanticVersioningRules) {
    // In ascending order; each pair of neighbours differs.
    const std::vector<std::string> ascending = {
        "0.1.1",           "0.1.2-alpha",      "0.1.2-alpha.1",  "0.1.2-alpha.beta", "0.1.2-beta",
        "0.1.2-beta.2",    "0.1.2-beta.11",    "0.1.2-rc.1",     "0.1.2",            "0.1.3-0",
        "0.1.3",           "0.1.10",           "0.2.0",          "1.0.0",            "10.0.0",
        "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        // An assertion, not an expectation: the lines below dereference the result.
        ASSERT_TRUE(a) << ascending[i];
        EXPECT_EQ(compare_semver(*a, *a), 0) << ascending[i];
        for (std::size_t j = i + 1; j < ascending.size(); ++j) {
            auto b = parse_semver(ascending[j]);
            ASSERT_TRUE(b) << ascending[j];
            EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[j];
            EXPECT_GT(compare_semver(*b, *a), 0) << ascending[j] << " > " << ascending[i];
        }
    }
    // Build metadata has no precedence; a long numeric identifier is not cut short.
    EXPECT_EQ(compare_semver(*parse_semver("0.1.2+build.7"), *parse_semver("0.1.2")), 0);
    // Twenty digits against twenty-one, both too large for 64 bits. The length decides; comparing
    // them as text would put the '9' after the '1'.
    EXPECT_LT(compare_semver(*parse_semver("1.0.0-99999999999999999999"), *parse_semver("1.0.0-100000000000000000000")), 0);
    // Even a huge number orders before a text.
    EXPECT_LT(compare_semver(*parse_semver("1.0.0-99999999999999999999"), *parse_semver("1.0.0-a")), 0);
}

// Each bad text breaks a rule of the grammar. "-1.2.3" is cut at its dash and leaves no core,
// spaces are not trimmed, and 18446744073709551616 is one more than the largest major number
// accepted in the test above.
TEST(SemVer, MalformedTextsAreRefused) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                            "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+b..c", "1..3", "-1.2.3",
                            "1.2.x", "18446744073709551616.0.0", "1.2.3-\xc3\xa9"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // Leading zeros are allowed in build metadata and in alphanumeric identifiers.
    for (const char* good : {"1.2.3+001", "1.2.3-0a", "1.2.3-x-y.z+b-c", "0.0.0"}) EXPECT_TRUE(parse_semver(good)) << good;
}

// Fixed instead of taken from platform_key(), so the same texts are read whichever target the
// tests are built for.
constexpr std::string_view kPlatform = "linux-x86_64";

// Both arguments are pasted in unescaped. `version` must hold no quote or backslash, while `entry`
// is a whole JSON value, which lets a case pass something other than an object.
std::string manifest(std::string_view version, std::string_view entry) {
    return std::string(R"({"version":")") + std::string(version) +
           R"(","notes":"Fixes.","pub_date":"2025-06-01T12:00:00Z","platforms":{"linux-x86_64":)" + std::string(entry) +
           "}}";
}

TEST(UpdateManifest, ReadsTheFieldsOfThisPlatform) {
    // In the raw string the \n is a JSON escape; the signature read back must hold a real newline.
    auto m = parse_manifest(manifest("0.1.3", R"({"url":"https://h/v","signature":"untrusted comment: x\n..."})"),
                            kPlatform);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version_text, "0.1.3");
    EXPECT_EQ(m->version.patch, 3u);
    // Comparing the optional itself makes an absent value fail the test without being
    // dereferenced.
    EXPECT_EQ(m->notes, "Fixes.");
    EXPECT_EQ(m->pub_date, "2025-06-01T12:00:00Z");
    EXPECT_EQ(m->url, "https://h/v");
    EXPECT_EQ(m->signature, "untrusted comment: x\n...");

    // The optional texts may be left out; other platforms are not looked at.
    m = parse_manifest(R"({"version":"1.0.0","platforms":{"darwin-x86_64":5,"linux-x86_64":{"url":"https://h/v","signature":"s"}}})",
                       kPlatform);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->notes, std::nullopt);
    EXPECT_EQ(m->pub_date, std::nullopt);

    // White space around the value is no second value.
    EXPECT_TRUE(parse_manifest(" \n" + manifest("0.1.3", R"({"url":"https://h/v","signature":"s"})") + "\r\n\t ", kPlatform));
}

// The whole error text is compared, prefix included. Some cases also have an empty "platforms":
// they expect the complaint about the version, notes or date, which shows that those are checked
// before the platform's entry.
TEST(UpdateManifest, MalformedManifestsSayWhatIsWrong) {
    const std::string entry = R"({"url":"https://h/v","signature":"s"})";
    struct Case {
        std::string text;
        std::string error;
    };
    // The NUL bytes are added as std::string(1, '\0') because a plain literal converted to a
    // string would end at the NUL.
    const std::vector<Case> cases = {
        {"", "it is not JSON"},
        {"{\"version\":\"0.1.3\"", "it is not JSON"},
        {"[1]", "it is not a JSON object"},
        // Exactly one value: nothing after it, not even after a NUL.
        {manifest("0.1.3", entry) + " {}", "it is not JSON"},
        {manifest("0.1.3", entry) + "x", "it is not JSON"},
        {manifest("0.1.3", entry) + std::string(1, '\0'), "it holds a NUL byte"},
        {manifest("0.1.3", entry) + std::string(1, '\0') + "\"}]", "it holds a NUL byte"},
        {std::string(1, '\0') + manifest("0.1.3", entry), "it holds a NUL byte"},
        {R"({"platforms":{}})", "\"version\" is missing or not a text"},
        {R"({"version":13,"platforms":{}})", "\"version\" is missing or not a text"},
        {manifest("v0.1.3", entry), "\"version\" is not a semantic version"},
        {R"({"version":"0.1.3","notes":["x"],"platforms":{}})", "\"notes\" is not a text"},
        {R"({"version":"0.1.3","pub_date":1,"platforms":{}})", "\"pub_date\" is not a text"},
        {R"({"version":"0.1.3"})", "\"platforms\" is missing or not an object"},
        {R"({"version":"0.1.3","platforms":{"windows-x86_64":{}}})", "it offers no package for linux-x86_64"},
        {manifest("0.1.3", "\"https://h/v\""), "the entry for linux-x86_64 is not an object"},
        {manifest("0.1.3", R"({"signature":"s"})"), "the package \"url\" is missing or not a text"},
        {manifest("0.1.3", R"({"url":"http://h/v","signature":"s"})"), "the package \"url\" is not an https:// address"},
        {manifest("0.1.3", R"({"url":"file:///etc/passwd","signature":"s"})"), "the package \"url\" is not an https:// address"},
        {manifest("0.1.3", R"({"url":"https://h/v"})"), "the package \"signature\" is missing or not a text"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text, kPlatform);
        // Stops before error() is asked of a manifest that was accepted, and prints the text that
        // got through.
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error(), "the update manifest is malformed: " + c.error) << c.text;
    }
}

}  // namespace
}  // namespace velmora::native
