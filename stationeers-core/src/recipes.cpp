/*
 * Reads the recipe XML of a fixed list of machines and turns each finished record into a Recipe.
 * load_all finds the Data folder, walks the machine table and gives each file its own FileReader,
 * while the result vector and the id counter are shared by reference across the files. The reader
 * is driven by XML events: start notes which element is open, on_text stores its text accordingly,
 * and end turns finished groups into condition texts and finished records into recipes.
 */
#include "recipes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "numbers.h"
#include "ore_catalog.h"
#include "text.h"
#include "xml.h"

namespace stationeers {

namespace fs = std::filesystem;

namespace {

struct Machine {
    std::string_view stem;
    std::string_view fabricator;
};

// Table order is the order of the result and so of the ids; moving a row renumbers recipes. The
// stem is used with its exact case, which matters on a case-sensitive file system.
constexpr Machine kMachines[] = {
    {"autolathe", "Autolathe"},
    {"electronics", "Electronics Printer"},
    {"toolmanufacturer", "Tool Manufacturer"},
    {"PipeBender", "Hydraulic Pipe Bender"},
    {"rocketmanufactory", "Rocket Manufactory"},
    {"furnace", "Furnace"},
    {"arcfurnace", "Arc Furnace"},
    {"advancedfurnace", "Advanced Furnace"},
    {"centrifuge", "Centrifuge"},
    {"recycling", "Recycler"},
    {"chemistry", "Chemistry Station"},
    {"automatedoven", "Automated Oven"},
    {"cooking", "Microwave / Cooker"},
    {"reagentgrinder", "Reagent Grinder"},
};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// Path components as the platform's path grammar has them: no empty element for a
// trailing separator and no "." except a leading one.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty() || (c == "." && !out.empty())) continue;
        out.push_back(c);
    }
    return out;
}

bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first well-formed Rule attribute. A malformed attribute is passed over and the walk
// goes on behind it, so a broken or repeated attribute before Rule does not hide it: a
// name without "=" ends where the next name starts, an unquoted value at the next blank,
// an attribute not set off by a blank and a repeated name after their value. Only an
// unclosed quote or a missing value at the end leave nothing more to read.
std::string rule_attribute(std::string_view attrs) {
    std::vector<std::string_view> seen;
    const std::size_t n = attrs.size();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t before = pos;
        while (pos < n && is_xml_blank(attrs[pos])) ++pos;
        if (pos >= n) return {};
        // The start of the tag body needs no blank before it. Behind a closing quote, pos equals
        // before when the next name follows directly, as in X="1"Rule="Glued", and that attribute
        // is then not accepted.
        const bool separated = pos > before || before == 0;
        const std::size_t ks = pos;
        while (pos < n && !is_xml_blank(attrs[pos]) && attrs[pos] != '=') ++pos;
        const std::string_view key = attrs.substr(ks, pos - ks);
        std::size_t p = pos;
        while (p < n && is_xml_blank(attrs[p])) ++p;
        if (p >= n || attrs[p] != '=') continue;  // no value: the next name starts at p
        ++p;
        while (p < n && is_xml_blank(attrs[p])) ++p;
        if (p >= n) return {};
        if (attrs[p] != '"' && attrs[p] != '\'') {
            while (p < n && !is_xml_blank(attrs[p])) ++p;
            pos = p;
            continue;
        }
        const char quote = attrs[p];
        const std::size_t close = attrs.find(quote, p + 1);
        if (close == std::string_view::npos) return {};
        pos = close + 1;
        const std::string_view value = attrs.substr(p + 1, close - p - 1);
        if (!separated) continue;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        // The value is returned as written: entity references stay undecoded, and invalid UTF-8 is
        // replaced.
        if (key == "Rule") return utf8_lossy(value);
        seen.push_back(key);
    }
}

// Which multi-part condition of the body is open. None means that a child element is a plain
// value: time, energy or an ingredient.
enum class Group { None, Temperature, Pressure, Mix, RequiredMix };

// State for one file. leaf, member and group_name are views of event names that are read again at
// later events, so the document passed to read must stay in place until it returns.
struct FileReader {
    FileReader(std::string_view fab, std::vector<Recipe>& sink, std::uint32_t& next_id)
        : fabricator(fab), out(sink), counter(next_id) {}

    std::string_view fabricator;
    std::vector<Recipe>& out;
    std::uint32_t& counter;

    bool in_record = false;
    bool in_body = false;
    // Text of PrefabName; while it is empty, the record yields no recipe.
    std::string output;
    std::vector<Ingredient> ingredients;
    std::vector<std::string> conditions;
    std::optional<double> time, energy;
    // leaf is the open element outside a condition group, member the one inside it; text arriving
    // while both are unset is dropped.
    std::optional<std::string_view> leaf, member;
    Group group = Group::None;
    std::string_view group_name;
    std::optional<double> range_start, range_stop;
    std::vector<std::pair<std::string, double>> mix;
    std::string rule;
    std::string text;  // reused buffer for unescaped text

    void start(const xml::Event& ev) {
        const auto n = ev.name;
        if (n == "RecipeData") {
            // A record starts from nothing, so a value the previous one set, such as its time,
            // cannot carry over.
            output.clear();
            ingredients.clear();
            conditions.clear();
            time.reset();
            energy.reset();
            in_record = true;
            in_body = false;
            return;
        }
        if (!in_record) return;
        if (n == "Recipe") {
            in_body = true;
            return;
        }
        if (!in_body) {
            // Outside the body just PrefabName has a meaning, and it may stand before or after
            // Recipe.
            if (n == "PrefabName") leaf = n;
            return;
        }
        if (n == "Temperature" || n == "Pressure") {
            group = n == "Temperature" ? Group::Temperature : Group::Pressure;
            group_name = n;
            range_start.reset();
            range_stop.reset();
        } else if (n == "Mix" || n == "RequiredMix") {
            group = n == "Mix" ? Group::Mix : Group::RequiredMix;
            group_name = n;
            mix.clear();
            rule = rule_attribute(ev.body);
        } else if (group == Group::None) {
            // A nested element replaces the outer leaf. In Reagents holding Carbon 3 and then the
            // text 7, Carbon becomes an ingredient, its end tag clears leaf, and the 7 is dropped.
            leaf = n;
        } else {
            member = n;
        }
    }

    void close_group() {
        switch (group) {
            case Group::Mix:
            case Group::RequiredMix: {
                // A mix without a readable quantity gives no condition, even when it has a Rule.
                if (mix.empty()) break;
                std::string items;
                for (const auto& [name, q] : mix) {
                    if (!items.empty()) items += ", ";
                    // A quantity of exactly 1 is left out: Oxygen 2 and Nitrogen 1 give "Oxygen 2,
                    // Nitrogen".
                    items += q == 1.0 ? name : fill("{} {}", {name, recipe_number_text(q)});
                }
                conditions.push_back(fill("{}: {}", {rule.empty() ? std::string_view("Mix") : rule, items}));
                break;
            }
            case Group::Pressure:
                // Both bounds must have been parsed; a missing or non-numeric one drops the whole
                // condition.
                if (range_start && range_stop)
                    conditions.push_back(format_range("Pressure", "kPa", *range_start, *range_stop));
                break;
            case Group::Temperature:
                if (range_start && range_stop)
                    conditions.push_back(format_range("Temp", "K", *range_start, *range_stop));
                break;
            case Group::None: break;
        }
    }

    // The tests go from the outside in: body and record tags first, then the open group's own
    // name, then its member; whatever is left ends a leaf.
    void end(const xml::Event& ev) {
        const auto n = ev.name;
        if (n == "Recipe") {
            in_body = false;
        } else if (n == "RecipeData") {
            if (!output.empty()) {
                Recipe r;
                // The id is taken here, so records without output leave no gap in the numbering.
                r.id = counter++;
                r.fabricator = std::string(fabricator);
                // Must be worked out before output is moved from on the next line. The prefix test
                // is case-sensitive.
                r.produces_kit = output.rfind("ItemKit", 0) == 0;
                r.output = std::move(output);
                r.ingredients = std::move(ingredients);
                r.conditions = std::move(conditions);
                r.time = time;
                r.energy = energy;
                out.push_back(std::move(r));
                ingredients.clear();
                conditions.clear();
            }
            output.clear();
            in_record = false;
            in_body = false;
        } else if (group != Group::None && n == group_name) {
            close_group();
            member.reset();
            group = Group::None;
            group_name = {};
        } else if (member && n == *member) {
            member.reset();
        } else {
            leaf.reset();
        }
    }

    void on_text(const xml::Event& ev) {
        // Text that cannot be unescaped counts as empty; for PrefabName that means the record is
        // dropped at its end.
        if (!xml::unescape_into(ev.body, text)) text.clear();
        // Trimming comes after unescaping so that blanks written as character references, such as
        // a no-break space, go as well.
        const std::string_view t = trim_unicode_space(text);
        if (member) {
            if (group == Group::Mix || group == Group::RequiredMix) {
                if (auto q = parse_f64(t)) mix.emplace_back(utf8_lossy(*member), *q);
            } else if (*member == "Start") {
                // Assigned even when parsing fails, which leaves the bound unset and lets
                // close_group drop the range.
                range_start = parse_f64(t);
            } else if (*member == "Stop") {
                range_stop = parse_f64(t);
            }
        } else if (leaf) {
            if (!in_body) {
                if (*leaf == "PrefabName") output.assign(t);
            } else if (*leaf == "Time") {
                time = parse_f64(t);
            } else if (*leaf == "Energy") {
                energy = parse_f64(t);
            } else if (*leaf != "Reagents" && *leaf != "RequiresOpenSlot") {
                // Another numeric child of the body is an ingredient named after its element; text
                // that is not a number is skipped.
                if (auto q = parse_f64(t)) ingredients.push_back(Ingredient{utf8_lossy(*leaf), *q});
            }
        }
    }

    void read(std::string_view doc) {
        xml::Reader reader(doc, xml::Options{.trim_text = true});
        xml::Event ev;
        // A markup error ends the file; recipes finished before it stay.
        while (reader.next(ev) && ev.kind != xml::Kind::Eof) {
            switch (ev.kind) {
                case xml::Kind::Start: start(ev); break;
                case xml::Kind::End: end(ev); break;
                case xml::Kind::Text: on_text(ev); break;
                // Self-closed elements land here and set no leaf, which no end event would clear.
                default: break;
            }
        }
    }
};

}  // namespace

std::optional<fs::path> data_folder(const fs::path& root) {
    // A NUL would cut the path short at the system call and test another folder.
    if (has_nul(root)) return std::nullopt;
    auto data = root / "rocketstation_Data" / "StreamingAssets" / "Data";
    std::error_code ec;
    if (fs::is_directory(data, ec)) return data;
    return std::nullopt;
}

std::optional<fs::path> resolve_install_root(const fs::path& path) {
    if (data_folder(path)) return path;
    const auto parts = components(path);
    // The root folder has no parent: "/StreamingAssets" has no grandparent, while the
    // grandparent of "x/StreamingAssets" is the empty (current) path.
    const bool has_grandparent = parts.size() >= 3 || (parts.size() == 2 && parts[0] != "/");
    if (!has_grandparent) return std::nullopt;
    const std::string& last = parts.back().native();
    if (!is_valid_utf8(last) || !equals_ascii_ci(last, "StreamingAssets")) return std::nullopt;
    fs::path grandparent;
    // Drops the last two parts: inst/rocketstation_Data/StreamingAssets gives inst. With exactly
    // two parts the result stays empty, meaning the current folder.
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) grandparent /= parts[i];
    if (data_folder(grandparent)) return grandparent;
    return std::nullopt;
}

std::vector<Recipe> load_all(const fs::path& root) {
    std::vector<Recipe> out;
    out.reserve(800);
    const auto data = data_folder(root);
    if (!data) return out;
    std::uint32_t counter = 0;
    for (const auto& m : kMachines) {
        const auto file = *data / fill("{}.xml", {m.stem});
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        auto bytes = read_file_bytes(file);
        if (!bytes) continue;
        FileReader reader(m.fabricator, out, counter);
        reader.read(*bytes);
    }
    return out;
}

std::string recipe_number_text(double x) {
    const double nearest = std::round(x);
    // For NaN and the infinities the difference is NaN, the comparison fails and they fall through
    // to the checks below. Negative zero becomes the integer 0 and loses its sign.
    if (std::fabs(x - nearest) < 1e-9) {
        std::int64_t v;
        // The literal rounds to 2^63, one above the largest int64. Values from there on are
        // clamped, since casting them would be undefined.
        if (nearest >= 9223372036854775807.0) v = std::numeric_limits<std::int64_t>::max();
        else if (nearest <= -9223372036854775808.0) v = std::numeric_limits<std::int64_t>::min();
        else v = static_cast<std::int64_t>(nearest);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, r.ptr);
    }
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Doubles of magnitude 2^52 and up are whole numbers and have returned above, so the fixed
    // notation stays far shorter than the buffer.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string format_range(std::string_view name, std::string_view unit, double lower, double upper) {
    if (upper >= 99999.0)
        return fill("{} \xE2\x89\xA5 {} {}", {name, recipe_number_text(lower), unit});
    return fill("{} {}\xE2\x80\x93{} {}", {name, recipe_number_text(lower), recipe_number_text(upper), unit});
}

}  // namespace stationeers
