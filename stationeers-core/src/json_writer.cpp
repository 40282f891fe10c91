/*
 * Appends JSON text straight to a caller's string, with no tree in between. Numbers go through
 * std::to_chars, and floating-point ones are then re-laid from its scientific form into one fixed
 * layout. JsonWriter keeps a stack with one flag per open container, which before_value() and
 * key() consult to place commas. Nesting isn't checked: each begin needs its matching end, and
 * each key exactly one value.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace stationeers {

namespace {

// Lays out the digits and decimal exponent of to_chars' shortest scientific form.
void layout_scientific(std::string& out, const char* first, const char* last) {
    std::string_view sci(first, static_cast<std::size_t>(last - first));
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp = 0;
    // from_chars rejects a leading '+', so it is stepped over; a '-' is parsed. Reading the
    // exponent as an int also drops to_chars' padding: e-07 becomes -7.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    char digits[32];
    std::size_t nd = 0;
    for (char c : mant)
        if (c != '.') digits[nd++] = c;
    while (nd > 1 && digits[nd - 1] == '0') --nd;

    // The sign goes out before the zero test, so negative zero keeps it and reads -0.0.
    if (neg) out.push_back('-');
    if (nd == 1 && digits[0] == '0') {
        out.append("0.0");
        return;
    }
    if (exp >= -5 && exp <= 15) {
        if (exp < 0) {
            out.append("0.");
            // 1.2e-5 has the digits 12 and exponent -5: four zeros after the point, then 12,
            // giving 0.000012.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, nd);
        } else {
            // Digits before the point: 1e2 has int_len 3 and one digit, so two zeros pad it to
            // 100.0; 1.5 has int_len 1 and splits after the 1.
            const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (nd <= int_len) {
                out.append(digits, nd);
                out.append(int_len - nd, '0');
                out.append(".0");
            } else {
                out.append(digits, int_len);
                out.push_back('.');
                out.append(digits + int_len, nd - int_len);
            }
        }
        return;
    }
    out.push_back(digits[0]);
    if (nd > 1) {
        out.push_back('.');
        out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, r.ptr);
}

}  // namespace

void append_json_double(std::string& out, double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout_scientific(out, buf, r.ptr);
}

void append_json_float(std::string& out, float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout_scientific(out, buf, r.ptr);
}

void append_json_f64(std::string& out, double v) {
    if (std::isfinite(v)) append_json_double(out, v);
    else out.append("null");
}

void append_json_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    // Nearly every text needs no escape: it goes out in one piece.
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        // Unsigned, so UTF-8 bytes from 0x80 up aren't taken for control characters where char is
        // signed.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
    }
    out.push_back('"');
    if (i == s.size()) {
        out.append(s.data(), s.size());
        out.push_back('"');
        return;
    }
    // The second scan resumes at the first character to escape, but run starts at 0, so the clean
    // prefix is copied with the first flush.
    std::size_t run = 0;
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// A value right after a key takes no comma, since key() placed it before the name. Otherwise the
// innermost container's flag decides, and is cleared for the next value. At top level there is no
// flag and no comma.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
}
void JsonWriter::end_object() {
    out_.push_back('}');
    first_.pop_back();
}
void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
}
void JsonWriter::end_array() {
    out_.push_back(']');
    first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
    // Needs an open object: back() on an empty stack is undefined.
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    append_json_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}
void JsonWriter::i64(std::int64_t v) {
    before_value();
    append_json_int(out_, v);
}
void JsonWriter::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void JsonWriter::f64(double v) {
    before_value();
    append_json_f64(out_, v);
}
void JsonWriter::f64(const std::optional<double>& v) {
    // Both branches reach before_value() on their own; calling it here as well would put a second
    // comma into an array.
    if (v) f64(*v);
    else null();
}

void JsonWriter::f32(float v) {
    before_value();
    if (!std::isfinite(v)) {
        out_.append("null");
        return;
    }
    append_json_float(out_, v);
}
void JsonWriter::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
}
void JsonWriter::null() {
    before_value();
    out_.append("null");
}
void JsonWriter::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

void write_thing_type_counts(JsonWriter& w,
                             const std::vector<std::pair<std::string, std::int32_t>>& counts) {
    w.key("thing_type_counts");
    w.begin_array();
    for (const auto& [name, count] : counts) {
        w.begin_array();
        w.string(name);
        w.i64(count);
        w.end_array();
    }
    w.end_array();
}

}  // namespace stationeers
