/*
 * Turns the text of an update feed into a version, a package address and a signature text for one
 * platform, and orders versions so that a caller can tell whether the offer is newer.
 * parse_manifest works from the outside in: raw bytes, JSON document, version, optional texts,
 * then the platform's entry. The version goes through parse_semver, which cuts the text at '+' and
 * '-' and hands the pieces to numeric_part and identifiers. compare_semver depends on what those
 * two let through, above all on numeric pre-release identifiers having no leading zeros. No state
 * is kept between calls.
 */
#include "update_manifest.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "text.h"

namespace velmora::native {

namespace {

using stationeers::Err;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges: the locale has no say, and the bytes of a non-ASCII letter are refused.
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty text as well, so callers rule that out first.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// "0" passes and "01" does not. A number above the 64-bit maximum, such as 18446744073709551616,
// makes from_chars report an error, so it is refused instead of wrapping.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_rule` (pre-release) holds.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        // Catches an empty list, two dots in a row and a dot at the end, since the loop runs once
        // more after each dot.
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!is_ident_char(c)) return std::nullopt;
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

// Numeric identifiers stay text here, so their size has no limit. The answer is -1, 0 or 1.
int compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Without leading zeros the longer number is the larger, whatever its size.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A number orders before a text: "alpha.1" comes before "alpha.beta".
    if (an != bn) return an ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An absent or null field and one of the wrong type both return nothing; only the latter sets
// `problem`, so the caller must look there.
std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key, std::string& problem) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        problem = stationeers::fill("\"{}\" is not a text", {key});
        return std::nullopt;
    }
    return it->get<std::string>();
}

Err<std::string> malformed(std::string_view why) {
    return Err{stationeers::fill("the update manifest is malformed: {}", {why})};
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    std::string_view core = text;
    std::string_view pre, build;
    // The flags tell "1.2.3-", whose empty part must be refused, from "1.2.3", which has none.
    bool has_pre = false, has_build = false;
    // The '+' is cut off first because build metadata may hold a '-': "1.2.3+b-c" has no
    // pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = numeric_part(core.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }
    if (has_pre) {
        auto ids = identifiers(pre, true);
        if (!ids) return std::nullopt;
        v.pre = std::move(*ids);
    }
    // Build metadata must be well formed, but it is not stored, so it cannot affect the order.
    if (has_build && !identifiers(build, false)) return std::nullopt;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release orders after every pre-release of it.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (int c = compare_identifier(a.pre[i], b.pre[i])) return c;
    if (a.pre.size() == b.pre.size()) return 0;
    // All shared identifiers are equal, so the longer list is the later version: "alpha" before
    // "alpha.1".
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform key for this target"
#endif
}

stationeers::Result<UpdateManifest, std::string> parse_manifest(std::string_view text, std::string_view platform) {
    // The reader takes a NUL for the end of its input, and the text goes on to the page
    // whole: what follows a NUL would reach it unread. No JSON text holds one.
    if (text.find('\0') != std::string_view::npos) return malformed("it holds a NUL byte");
    // Anything after the one value, other than white space, makes the text no JSON.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off in the call above, a syntax error arrives as a discarded value.
    if (doc.is_discarded()) return malformed("it is not JSON");
    if (!doc.is_object()) return malformed("it is not a JSON object");

    UpdateManifest m;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return malformed("\"version\" is missing or not a text");
    // Kept as written, build metadata included, while `version` holds only what is compared.
    m.version_text = version->get<std::string>();
    auto semver = parse_semver(m.version_text);
    if (!semver) return malformed("\"version\" is not a semantic version");
    m.version = std::move(*semver);

    std::string problem;
    m.notes = optional_text(doc, "notes", problem);
    // Skipped after a problem with the notes, so that the first reason is not overwritten.
    if (problem.empty()) m.pub_date = optional_text(doc, "pub_date", problem);
    if (!problem.empty()) return malformed(problem);

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return malformed("\"platforms\" is missing or not an object");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return malformed(stationeers::fill("it offers no package for {}", {platform}));
    if (!entry->is_object()) return malformed(stationeers::fill("the entry for {} is not an object", {platform}));
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return malformed("the package \"url\" is missing or not a text");
    m.url = url->get<std::string>();
    // The scheme is checked here and again by the transfer, which also refuses plain
    // redirects.
    constexpr std::string_view https = "https://";
    // The comparison is case-sensitive, and `<=` also refuses the bare scheme with nothing after
    // it.
    if (m.url.size() <= https.size() || m.url.compare(0, https.size(), https) != 0)
        return malformed("the package \"url\" is not an https:// address");
    auto sig = entry->find("signature");
    if (sig == entry->end() || !sig->is_string()) return malformed("the package \"signature\" is missing or not a text");
    // Only the type is checked here; the updater parses the signature before it fetches the
    // package.
    m.signature = sig->get<std::string>();
    return m;
}

}  // namespace velmora::native
