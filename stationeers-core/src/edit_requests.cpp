#include "edit_requests.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "json_writer.h"
#include "numbers.h"
#include "text.h"

namespace stationeers {

using json = nlohmann::json;

std::string describe_json_value(const json& v) {
    using T = json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return fill("integer `{}`", {decimal_text(v.get<std::int64_t>())});
        case T::number_unsigned: return fill("integer `{}`", {decimal_text(v.get<std::uint64_t>())});
        case T::number_float: {
            std::string text;
            append_json_double(text, v.get<double>());
            return fill("floating point `{}`", {text});
        }
        case T::string: {
            std::string text = "string ";
            append_json_string(text, v.get_ref<const std::string&>());
            return text;
        }
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "unknown value";
}

namespace {

using DecodeKind = EditDecodeError::Kind;

EditDecodeError invalid_type(const json& v, std::string_view expected) {
    return {DecodeKind::InvalidType, fill("invalid type: {}, expected {}", {describe_json_value(v), expected})};
}
EditDecodeError invalid_value(const json& v, std::string_view expected) {
    return {DecodeKind::InvalidValue, fill("invalid value: {}, expected {}", {describe_json_value(v), expected})};
}
EditDecodeError missing_field(std::string_view name) {
    return {DecodeKind::MissingField, fill("missing field `{}`", {name})};
}

enum class FieldType { Text, I32, OptI64, OptI32, OptStrings };

struct FieldSpec {
    std::string_view name;
    FieldType type;
    int slot;  // index into the text or integer storage of Fields
};

struct VariantSpec {
    std::string_view name;
    std::string_view struct_text;  // the invalid-length expectation of the array form
    std::vector<FieldSpec> fields;
};

const std::array<VariantSpec, 5>& variants() {
    static const std::array<VariantSpec, 5> v{{
        {"SetThingText",
         "struct variant Edit::SetThingText with 3 elements",
         {{"reference_id", FieldType::Text, 0}, {"child", FieldType::Text, 1}, {"value", FieldType::Text, 2}}},
        {"SetThingNestedText",
         "struct variant Edit::SetThingNestedText with 4 elements",
         {{"reference_id", FieldType::Text, 0},
          {"container", FieldType::Text, 1},
          {"leaf", FieldType::Text, 2},
          {"value", FieldType::Text, 3}}},
        {"SetAtmosphereText",
         "struct variant Edit::SetAtmosphereText with 3 elements",
         {{"reference_id", FieldType::Text, 0}, {"child", FieldType::Text, 1}, {"value", FieldType::Text, 2}}},
        {"SetWorldTime",
         "struct variant Edit::SetWorldTime with 2 elements",
         {{"date_time_ticks", FieldType::OptI64, 0}, {"days_past", FieldType::OptI32, 0}}},
        {"RestoreOresInBox",
         "struct variant Edit::RestoreOresInBox with 7 elements",
         {{"x_min", FieldType::I32, 0},
          {"x_max", FieldType::I32, 1},
          {"y_min", FieldType::I32, 2},
          {"y_max", FieldType::I32, 3},
          {"z_min", FieldType::I32, 4},
          {"z_max", FieldType::I32, 5},
          {"allowed_ores", FieldType::OptStrings, 0}}},
    }};
    return v;
}

struct Fields {
    std::array<std::string, 4> texts;
    std::array<std::int32_t, 6> ints{};
    std::optional<std::int64_t> ticks;
    std::optional<std::int32_t> days;
    std::optional<std::vector<std::string>> ores;
    std::array<bool, 7> seen{};
};

Result<std::size_t, EditDecodeError> decode_tag(const json& v) {
    if (!v.is_string()) return Err{invalid_type(v, "variant identifier")};
    const auto& s = v.get_ref<const std::string&>();
    const auto& all = variants();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].name == s) return i;
    std::string expected = "one of ";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i) expected += ", ";
        expected += '`';
        expected += all[i].name;
        expected += '`';
    }
    return Err{EditDecodeError{DecodeKind::UnknownVariant, fill("unknown variant `{}`, expected {}", {s, expected})}};
}

Result<std::int32_t, EditDecodeError> decode_i32(const json& v) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto n = v.get<std::int64_t>();
        if (n < lo || n > hi) return Err{invalid_value(v, "i32")};
        return static_cast<std::int32_t>(n);
    }
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(hi)) return Err{invalid_value(v, "i32")};
        return static_cast<std::int32_t>(n);
    }
    return Err{invalid_type(v, "i32")};
}

Result<Unit, EditDecodeError> decode_field(const FieldSpec& f, std::size_t index, const json& v, Fields& out) {
    out.seen[index] = true;
    switch (f.type) {
        case FieldType::Text:
            if (!v.is_string()) return Err{invalid_type(v, "a string")};
            out.texts[static_cast<std::size_t>(f.slot)] = v.get<std::string>();
            return Unit{};
        case FieldType::I32: {
            auto n = decode_i32(v);
            if (!n) return Err{std::move(n).error()};
            out.ints[static_cast<std::size_t>(f.slot)] = *n;
            return Unit{};
        }
        case FieldType::OptI64:
            if (v.is_null()) return Unit{};
            if (v.is_number_unsigned()) {
                const auto n = v.get<std::uint64_t>();
                if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return Err{invalid_value(v, "i64")};
                out.ticks = static_cast<std::int64_t>(n);
                return Unit{};
            }
            if (v.is_number_integer()) {
                out.ticks = v.get<std::int64_t>();
                return Unit{};
            }
            return Err{invalid_type(v, "i64")};
        case FieldType::OptI32: {
            if (v.is_null()) return Unit{};
            auto n = decode_i32(v);
            if (!n) return Err{std::move(n).error()};
            out.days = *n;
            return Unit{};
        }
        case FieldType::OptStrings: {
            if (v.is_null()) return Unit{};
            if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
            std::vector<std::string> names;
            names.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_string()) return Err{invalid_type(e, "a string")};
                names.push_back(e.get<std::string>());
            }
            out.ores = std::move(names);
            return Unit{};
        }
    }
    return Unit{};
}

bool is_optional(FieldType t) { return t == FieldType::OptI64 || t == FieldType::OptI32 || t == FieldType::OptStrings; }

Edit build(std::size_t variant, Fields&& f) {
    auto& t = f.texts;
    switch (variant) {
        case 0: return Edit{Edit::SetThingText{std::move(t[0]), std::move(t[1]), std::move(t[2])}};
        case 1: return Edit{Edit::SetThingNestedText{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])}};
        case 2: return Edit{Edit::SetAtmosphereText{std::move(t[0]), std::move(t[1]), std::move(t[2])}};
        case 3: return Edit{Edit::SetWorldTime{f.ticks, f.days}};
        default: {
            Edit::RestoreOresInBox b;
            b.x_min = f.ints[0];
            b.x_max = f.ints[1];
            b.y_min = f.ints[2];
            b.y_max = f.ints[3];
            b.z_min = f.ints[4];
            b.z_max = f.ints[5];
            b.allowed_ores = std::move(f.ores);
            return Edit{std::move(b)};
        }
    }
}

Result<Edit, EditDecodeError> decode_object(const json& obj) {
    auto kind = obj.find("kind");
    if (kind == obj.end()) return Err{missing_field("kind")};
    auto tag = decode_tag(*kind);
    if (!tag) return Err{std::move(tag).error()};
    const VariantSpec& spec = variants()[*tag];

    // The parsed object visits its keys in ascending byte order, which decides which of
    // several faulty members is reported.
    Fields fields;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == "kind") continue;
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (spec.fields[i].name != it.key()) continue;
            auto r = decode_field(spec.fields[i], i, it.value(), fields);
            if (!r) return Err{std::move(r).error()};
            break;
        }
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (!fields.seen[i] && !is_optional(spec.fields[i].type)) return Err{missing_field(spec.fields[i].name)};
    return build(*tag, std::move(fields));
}

Result<Edit, EditDecodeError> decode_array(const json& arr) {
    if (arr.empty()) return Err{missing_field("kind")};
    auto tag = decode_tag(arr[0]);
    if (!tag) return Err{std::move(tag).error()};
    const VariantSpec& spec = variants()[*tag];
    const std::size_t given = arr.size() - 1;
    Fields fields;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (i >= given)
            return Err{EditDecodeError{
                DecodeKind::InvalidLength, fill("invalid length {}, expected {}", {decimal_text(given), spec.struct_text})}};
        auto r = decode_field(spec.fields[i], i, arr[i + 1], fields);
        if (!r) return Err{std::move(r).error()};
    }
    if (given > spec.fields.size())
        return Err{EditDecodeError{
            DecodeKind::InvalidLength,
            fill("invalid length {}, expected {}",
                 {decimal_text(given), fill("{} elements in sequence", {decimal_text(spec.fields.size())})})}};
    return build(*tag, std::move(fields));
}

}  // namespace

Result<Edit, EditDecodeError> Edit::deserialize(const json& value) {
    if (value.is_object()) return decode_object(value);
    if (value.is_array()) return decode_array(value);
    return Err{invalid_type(value, "internally tagged enum Edit")};
}

}  // namespace stationeers
