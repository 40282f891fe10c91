// One streaming JSON writer for the core and the application: compact output, keys
// in the order they are written, no tree. Commas are placed by the writer itself.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stationeers {

// Shortest text that reads back to the same double: plain notation with at least one
// fraction digit when the decimal exponent lies in [-5, 15] (100.0, 0.00001), else
// d[.ddd]e±N (1e+16, 2.5e-7). Not for non-finite values.
void append_json_double(std::string& out, double v);
// The same layout with the shortest digits that read back to the same float.
void append_json_float(std::string& out, float v);
// A finite double as above, anything else as null: the form every number field takes.
void append_json_f64(std::string& out, double v);
// Inline: the record writers call it millions of times per answer.
inline void append_json_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
// A JSON string literal: escapes only '"', '\\' and characters below U+0020.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // Starts a member of the current object: a comma when needed, the key and a colon.
    void key(std::string_view k);

    void string(std::string_view s);
    void i64(std::int64_t v);
    void u64(std::uint64_t v);
    void f64(double v);  // null when not finite
    void f32(float v);   // null when not finite
    void f64(const std::optional<double>& v);  // null when absent
    void boolean(bool v);
    void null();
    // A value that is already JSON text.
    void raw(std::string_view json);

    // Whether the container being written has no member yet.
    bool at_first() const { return first_.empty() || first_.back(); }

    std::string& buffer() { return out_; }

private:
    void before_value();

    std::string& out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

// Appends the member "thing_type_counts" to the object being written: an array of
// [name, count] pairs in list order.
void write_thing_type_counts(JsonWriter& w,
                             const std::vector<std::pair<std::string, std::int32_t>>& counts);

}  // namespace stationeers
