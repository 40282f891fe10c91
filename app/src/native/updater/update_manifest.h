// The update manifest ("latest.json") and the semantic versions it compares.
//
// The manifest is one JSON object:
//   {"version": "0.1.3", "notes": "…", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<minisign .minisig text>"}}}
// `version` and the entry of this platform (an HTTPS `url` and the `signature` text) are
// required; `notes` and `pub_date` are optional texts. Every text of the feed is only
// data: shown by the page as text, never interpreted here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace velmora::native {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// Semantic version text (2.0.0 grammar: no leading zeros, no "v" prefix).
std::optional<SemVer> parse_semver(std::string_view text);
// Negative, zero or positive as `a` orders before, with or after `b` by precedence.
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdateManifest {
    std::string version_text;
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the package of this platform
    std::string signature;  // the minisign signature file of that package, as text
};

// The platform key of this build's package ("linux-x86_64").
std::string_view platform_key();

// Reads a manifest; the error is a clear text naming what is wrong.
stationeers::Result<UpdateManifest, std::string> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace velmora::native
