#include "edits.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <limits>
#include <utility>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "json_writer.h"
#include "numbers.h"
#include "piece_reader.h"
#include "terrain_archive.h"
#include "text.h"
#include "world_data.h"

namespace stationeers {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

template <class I>
std::string decimal(I v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Edit requests

std::string describe_json_value(const json& v) {
    using T = json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return fill("integer `{}`", {decimal(v.get<std::int64_t>())});
        case T::number_unsigned: return fill("integer `{}`", {decimal(v.get<std::uint64_t>())});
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
            return Err{EditDecodeError{DecodeKind::InvalidLength,
                                       fill("invalid length {}, expected {}", {decimal(given), spec.struct_text})}};
        auto r = decode_field(spec.fields[i], i, arr[i + 1], fields);
        if (!r) return Err{std::move(r).error()};
    }
    if (given > spec.fields.size())
        return Err{EditDecodeError{
            DecodeKind::InvalidLength,
            fill("invalid length {}, expected {}",
                 {decimal(given), fill("{} elements in sequence", {decimal(spec.fields.size())})})}};
    return build(*tag, std::move(fields));
}

}  // namespace

Result<Edit, EditDecodeError> Edit::deserialize(const json& value) {
    if (value.is_object()) return decode_object(value);
    if (value.is_array()) return decode_array(value);
    return Err{invalid_type(value, "internally tagged enum Edit")};
}

// ---------------------------------------------------------------------------------------
// Slots and errors

std::string Slot::display() const {
    switch (kind) {
        case Kind::WorldTime:
        case Kind::MetaTime: return a;
        case Kind::ThingChild: return fill("thing {} {}", {a, b});
        case Kind::ThingNested: return fill("thing {} {}/{}", {a, b, c});
        case Kind::AtmosphereChild: return fill("atmosphere {} {}", {a, b});
    }
    return {};
}

std::size_t SlotHash::operator()(const SlotView& s) const {
    std::hash<std::string_view> h;
    std::size_t v = static_cast<std::size_t>(s.kind) * 0x9E3779B97F4A7C15ull;
    for (std::string_view part : {s.a, s.b, s.c}) v = (v ^ h(part)) * 0x100000001B3ull + part.size();
    return v;
}

std::string EditError::message() const {
    switch (kind) {
        case Kind::Archive: return fill("save archive: {}", {archive ? archive->message() : std::string()});
        case Kind::Xml: return fill("xml rewrite: {}", {text});
        case Kind::Terrain: return fill("terrain: {}", {text});
        case Kind::Validation: return fill("validation: {}", {text});
    }
    return {};
}

XmlCharCheck check_xml_chars(std::string_view s) {
    if (!is_valid_utf8(s)) return {false, std::nullopt};
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        char32_t cp;
        const unsigned char c = *p;
        if (c < 0x80) {
            cp = c;
            p += 1;
        } else if (c < 0xE0) {
            cp = (char32_t{c} & 0x1F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else if (c < 0xF0) {
            cp = (char32_t{c} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
            p += 3;
        } else {
            cp = (char32_t{c} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 | char32_t{p[2] & 0x3Fu} << 6 |
                 (p[3] & 0x3F);
            p += 4;
        }
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) return {false, cp};
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// XML rewrite

namespace rewrite {

const SlotMap::value_type* match_slot(std::string_view name, std::size_t depth, const xml::Reader& open,
                                      const RecordContext* record, const SlotMap& slots) {
    auto find = [&](SlotView key) -> const SlotMap::value_type* {
        auto it = slots.find(key);
        return it == slots.end() ? nullptr : &*it;
    };
    if (!record) {
        if (depth != 2 || (name != "DateTime" && name != "DaysPast")) return nullptr;
        if (auto* hit = find({Slot::Kind::WorldTime, name, {}, {}})) return hit;
        return find({Slot::Kind::MetaTime, name, {}, {}});
    }
    if (!record->reference_id) return nullptr;
    const std::string_view ref = *record->reference_id;
    if (record->kind == RecordContext::Kind::Thing) {
        if (depth == record->depth + 1) return find({Slot::Kind::ThingChild, ref, name, {}});
        if (depth == record->depth + 2) return find({Slot::Kind::ThingNested, ref, open.open_name(record->depth), name});
        return nullptr;
    }
    if (depth == record->depth + 1) return find({Slot::Kind::AtmosphereChild, ref, name, {}});
    return nullptr;
}

}  // namespace rewrite

namespace {

// Collects a rewrite's output in one string.
class StringSink : public ByteSink {
public:
    explicit StringSink(std::size_t reserve) { out.reserve(reserve); }
    void append(std::string_view bytes) override { out.append(bytes); }
    std::string out;
};

// What a rewrite found to replace.
struct Touched {
    std::unordered_set<std::string> things, atmospheres;
    bool time_set = false;
    SlotSet matched;

    void absorb(Touched&& later) {
        things.merge(later.things);
        atmospheres.merge(later.atmospheres);
        time_set = time_set || later.time_set;
        matched.merge(later.matched);
    }
    RewriteResult result() && {
        RewriteResult r;
        r.things_touched = static_cast<std::uint32_t>(std::min<std::size_t>(things.size(), UINT32_MAX));
        r.atmospheres_touched = static_cast<std::uint32_t>(std::min<std::size_t>(atmospheres.size(), UINT32_MAX));
        r.time_set = time_set;
        r.matched = std::move(matched);
        return r;
    }
};

// Where a rewrite stands between two events: the open elements and the open record.
struct RewriteState {
    std::vector<std::string> open;
    std::optional<rewrite::RecordContext> record;
    bool record_live = false;

    friend bool operator==(const RewriteState& a, const RewriteState& b) {
        if (a.open != b.open || a.record.has_value() != b.record.has_value()) return false;
        if (!a.record) return true;
        return a.record->kind == b.record->kind && a.record->depth == b.record->depth &&
               a.record->reference_id == b.record->reference_id && a.record_live == b.record_live;
    }
};

class Rewriter {
public:
    Rewriter(std::string_view doc, const SlotMap& slots, ByteSink& out) : Rewriter(doc, 0, doc.size(), nullptr, slots, out) {}
    // The stretch [begin, end) of the document, read from `state` at `begin` (null: the
    // document's start) as one pass over the whole document would read it; its end is
    // taken as the document's.
    Rewriter(std::string_view doc, std::size_t begin, std::size_t end, const RewriteState* state,
             const SlotMap& slots, ByteSink& out)
        : doc_(doc),
          end_(end),
          slots_(slots),
          reader_(state ? xml::Reader(doc.substr(begin, end - begin), {}, begin, state->open)
                        : xml::Reader(doc.substr(0, end))),
          out_(out),
          flushed_(begin),
          handled_(begin) {
        if (state) {
            record_ = state->record;
            record_live_ = state->record_live;
        }
        for (const auto& [slot, text] : slots) {
            switch (slot.kind) {
                case Slot::Kind::WorldTime:
                case Slot::Kind::MetaTime: has_time_ = true; break;
                case Slot::Kind::ThingChild:
                case Slot::Kind::ThingNested: thing_refs_.insert(slot.a); break;
                case Slot::Kind::AtmosphereChild: atmosphere_refs_.insert(slot.a); break;
            }
        }
        // The reader skips a leading byte-order mark, and so does the output.
        if (!state && end >= 3 && doc.substr(0, 3) == "\xEF\xBB\xBF") flushed_ = handled_ = 3;
    }

    Result<RewriteResult, EditError> run() {
        if (!pass()) return Err{EditError::xml(error_)};
        return std::move(touched_).result();
    }

    // The pass without its result: false on a failure, which error() and cut_off() describe.
    bool pass() {
        xml::Event ev;
        for (;;) {
            if (!reader_.next(ev)) {
                error_ = reader_.error();
                cut_ = reader_.failed_at_end();
                return false;
            }
            // What lies before the end of the last event is settled: no later event changes
            // it. Handing it on as the pass goes lets the consumer work alongside.
            if (handled_ > flushed_ + kFlushStep) {
                out_.append(doc_.substr(flushed_, handled_ - flushed_));
                flushed_ = handled_;
            }
            if (ev.kind != xml::Kind::Eof) handled_ = reader_.offset_of(ev.raw) + ev.raw.size();
            switch (ev.kind) {
                case xml::Kind::Eof:
                    out_.append(doc_.substr(flushed_, end_ - flushed_));
                    return true;
                case xml::Kind::Start:
                    if (!check_name(ev)) return false;
                    on_start(ev);
                    break;
                case xml::Kind::End: on_end(ev); break;
                case xml::Kind::Empty:
                    if (!check_name(ev)) return false;
                    on_empty(ev);
                    break;
                case xml::Kind::Text:
                    if (!on_text(ev)) return false;
                    break;
                case xml::Kind::DocType: on_doctype(ev); break;
                case xml::Kind::CData:
                case xml::Kind::Comment:
                case xml::Kind::Decl:
                case xml::Kind::PI: break;
            }
        }
    }

    const std::string& error() const { return error_; }
    // Whether the failure was markup cut off by the end of the stretch.
    bool cut_off() const { return cut_; }
    // The state after the last event.
    RewriteState state() const {
        RewriteState s;
        s.open.reserve(reader_.depth());
        for (std::size_t i = 0; i < reader_.depth(); ++i) s.open.emplace_back(reader_.open_name(i));
        s.record = record_;
        s.record_live = record_live_;
        return s;
    }
    Touched take_touched() { return std::move(touched_); }

private:
    // Everything between the last replaced piece and `ev` is copied as it was read.
    void replace(const xml::Event& ev) {
        const std::size_t at = reader_.offset_of(ev.raw);
        out_.append(doc_.substr(flushed_, at - flushed_));
        flushed_ = at + ev.raw.size();
    }

    bool check_name(const xml::Event& ev) {
        if (is_valid_utf8(ev.name)) return true;
        error_ = "invalid UTF-8 in element name at byte " + decimal(reader_.offset_of(ev.raw));
        return false;
    }

    void on_start(const xml::Event& ev) {
        if (record_) return;
        if (ev.name == "ThingSaveData")
            open_record(rewrite::RecordContext::Kind::Thing);
        else if (ev.name == "AtmosphereSaveData")
            open_record(rewrite::RecordContext::Kind::Atmosphere);
    }

    void open_record(rewrite::RecordContext::Kind kind) {
        record_.emplace(rewrite::RecordContext{kind, reader_.depth(), std::nullopt});
        record_live_ = false;
    }

    void on_end(const xml::Event& ev) {
        // The element just closed stood at the depth before the pop.
        if (record_ && record_->depth == reader_.depth() + 1) record_.reset();
        // "</name>" unless the tag carried blanks before its '>'.
        if (ev.raw.size() != ev.name.size() + 3) {
            replace(ev);
            scratch_.assign("</").append(ev.name).append(">");
            out_.append(scratch_);
        }
    }

    const SlotMap::value_type* lookup(std::string_view name, std::size_t depth) {
        if (record_) {
            if (!record_live_) return nullptr;
        } else if (!has_time_ || depth != 2) {
            return nullptr;
        }
        return rewrite::match_slot(name, depth, reader_, record_ ? &*record_ : nullptr, slots_);
    }

    void touch(const Slot& slot) {
        switch (slot.kind) {
            case Slot::Kind::WorldTime:
            case Slot::Kind::MetaTime: touched_.time_set = true; break;
            case Slot::Kind::ThingChild:
            case Slot::Kind::ThingNested: touched_.things.insert(slot.a); break;
            case Slot::Kind::AtmosphereChild: touched_.atmospheres.insert(slot.a); break;
        }
        touched_.matched.insert(slot);
    }

    void on_empty(const xml::Event& ev) {
        const auto* hit = lookup(ev.name, reader_.depth() + 1);
        if (!hit) return;
        touch(hit->first);
        replace(ev);
        // The attributes stay as written; only the blanks before "/>" go.
        std::string_view attrs = ev.body;
        while (!attrs.empty() && (attrs.back() == ' ' || attrs.back() == '\t' || attrs.back() == '\r' ||
                                  attrs.back() == '\n'))
            attrs.remove_suffix(1);
        scratch_.assign("<").append(ev.name).append(attrs).append(">");
        xml::append_escaped(scratch_, hit->second);
        scratch_.append("</").append(ev.name).append(">");
        out_.append(scratch_);
    }

    bool on_text(const xml::Event& ev) {
        const std::size_t depth = reader_.depth();
        if (depth == 0) return true;
        const std::string_view name = reader_.open_name(depth - 1);
        if (name == "ReferenceId") {
            if (!xml::unescape_into(ev.raw, decoded_)) {
                error_ = "ReferenceId text at byte " + decimal(reader_.offset_of(ev.raw)) +
                         " is not valid UTF-8 or holds an undefined or malformed reference";
                return false;
            }
            if (record_ && depth == record_->depth + 1) {
                record_->reference_id = decoded_;
                const auto& refs =
                    record_->kind == rewrite::RecordContext::Kind::Thing ? thing_refs_ : atmosphere_refs_;
                record_live_ = refs.count(decoded_) != 0;
            }
        }
        const auto* hit = lookup(name, depth);
        if (!hit) return true;
        touch(hit->first);
        replace(ev);
        scratch_.clear();
        xml::append_escaped(scratch_, hit->second);
        out_.append(scratch_);
        return true;
    }

    void on_doctype(const xml::Event& ev) {
        std::string written = "<!DOCTYPE ";
        written.append(ev.body);
        written += '>';
        if (written == ev.raw) return;
        replace(ev);
        out_.append(written);
    }

    static constexpr std::size_t kFlushStep = std::size_t{1} << 20;
    std::string_view doc_;
    std::size_t end_;
    const SlotMap& slots_;
    xml::Reader reader_;
    ByteSink& out_;
    std::string scratch_;
    std::size_t flushed_;   // the document is written out up to here
    std::size_t handled_;   // the end of the last event handled
    std::string error_;
    bool cut_ = false;
    std::string decoded_;

    // Reference ids that any slot names: a record whose id is not among them needs no
    // look-ups at all, which keeps the pass over a large world a plain copy.
    std::unordered_set<std::string> thing_refs_, atmosphere_refs_;
    bool has_time_ = false;
    std::optional<rewrite::RecordContext> record_;
    bool record_live_ = false;

    Touched touched_;
};

// The rewrite of a large document on the pool: it is cut just before thing records
// ("<ThingSaveData") into pieces, which are rewritten at once, each from the state the
// first piece ended in, and handed on in order. A piece is handed on only once the one
// before it ended in the state it assumed; from the first that did not (a cut inside a
// comment, a record left open) the rest is rewritten in one pass from the state that
// is known. So the output, its failures included, is always the single pass's.
Result<RewriteResult, EditError> rewrite_in_pieces(const DocumentFeed& feed, const SlotMap& slots, ByteSink& out,
                                                   std::size_t piece_bytes) {
    constexpr std::string_view kCut = "<ThingSaveData";
    constexpr std::size_t kNone = std::string_view::npos;
    piece_bytes = std::max<std::size_t>(piece_bytes, 64);
    auto unreadable = [] { return Err{EditError::xml("the document could not be read to its end")}; };
    // Where the piece from `begin` ends: the document's end when little is left, else the
    // first cut past a piece's length; none when no cut comes soon after it (a long
    // stretch without records is rewritten in one pass, streamed, not held as a piece).
    // With it, the document as far as it has arrived. Nothing when it cannot be read.
    struct Cut {
        std::size_t end;
        std::string_view doc;
        bool last;
    };
    auto piece_end = [&](std::size_t begin) -> std::optional<Cut> {
        const std::size_t want = begin + 5 * piece_bytes + kCut.size();
        const DocumentSoFar so_far = feed(want);
        if (so_far.failed || (!so_far.complete && so_far.bytes.size() < want)) return std::nullopt;
        const std::string_view doc = so_far.bytes;
        if (so_far.complete && doc.size() - begin <= piece_bytes + piece_bytes / 2) return Cut{doc.size(), doc, true};
        const std::size_t window = std::min(doc.size() - begin - piece_bytes, 4 * piece_bytes);
        const std::size_t cut = doc.substr(begin + piece_bytes, window + kCut.size()).find(kCut);
        return Cut{cut == kNone ? kNone : begin + piece_bytes + cut, doc, false};
    };
    // A piece's output, handed on in steps of the size a single pass hands on.
    auto hand_on = [&](std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += piece_bytes) out.append(bytes.substr(at, piece_bytes));
    };

    struct Piece {
        std::size_t begin = 0, end = 0;
        std::string_view doc;
        bool last = false;
        StringSink out{0};
        Touched touched;
        std::optional<std::string> error;
        bool cut_off = false;
        std::optional<RewriteState> state;  // where it ended, when it ended well
    };
    auto rewrite_piece = [&](Piece& p, const RewriteState* from) {
        p.out.out.reserve(p.end - p.begin + 256);
        Rewriter r(p.doc, p.begin, p.end, from, slots, p.out);
        if (r.pass()) {
            p.state = r.state();
        } else {
            p.error = r.error();
            p.cut_off = r.cut_off();
        }
        p.touched = r.take_touched();
    };

    Touched touched;
    // The rest of the document in one pass, from a state known to be the single pass's.
    auto rest_in_one_pass = [&](std::size_t begin, const RewriteState* from,
                                ByteSink& sink) -> Result<RewriteResult, EditError> {
        const DocumentSoFar all = feed(kNone);
        if (!all.complete) return unreadable();
        Rewriter r(all.bytes, begin, all.bytes.size(), from, slots, sink);
        const bool ok = r.pass();
        touched.absorb(r.take_touched());
        if (!ok) return Err{EditError::xml(r.error())};
        return std::move(touched).result();
    };

    // The first piece is read from the document's start, so it is the single pass's from
    // the outset and goes straight out.
    const std::optional<Cut> first = piece_end(0);
    if (!first) return unreadable();
    if (first->end == kNone || first->last) return rest_in_one_pass(0, nullptr, out);
    struct Counting : ByteSink {
        ByteSink& to;
        std::size_t n = 0;
        explicit Counting(ByteSink& t) : to(t) {}
        void append(std::string_view b) override {
            n += b.size();
            to.append(b);
        }
    } counted(out);
    Rewriter head(first->doc, 0, first->end, nullptr, slots, counted);
    if (!head.pass()) {
        if (!head.cut_off()) return Err{EditError::xml(head.error())};
        // Cut off by the piece's end: the single pass reads on. What went out is what it
        // hands on first (only settled events are handed on), so that much is skipped.
        struct Skipping : ByteSink {
            ByteSink& to;
            std::size_t skip;
            Skipping(ByteSink& t, std::size_t n) : to(t), skip(n) {}
            void append(std::string_view b) override {
                const std::size_t drop = std::min(skip, b.size());
                skip -= drop;
                if (drop < b.size()) to.append(b.substr(drop));
            }
        } skipping(out, counted.n);
        return rest_in_one_pass(0, nullptr, skipping);
    }
    touched.absorb(head.take_touched());
    const RewriteState from = head.state();
    if (from.record) return rest_in_one_pass(first->end, &from, out);

    // Where the pieces stopped joining: the rest goes in one pass from there, from the state
    // the single pass has there.
    std::optional<std::size_t> again_at;
    std::optional<RewriteState> again_from;
    std::optional<std::string> failure;
    bool cannot_read = false;
    std::atomic<bool> stop{false};
    std::size_t next_begin = first->end;
    bool done = false;                   // the last piece is out
    std::optional<std::size_t> tail_at;  // no cut soon after it: the rest in one pass
    const std::size_t tokens = static_cast<std::size_t>(std::max(2, 2 * tbb::this_task_arena::max_concurrency()));
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Piece*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Piece* {
                                           if (stop.load() || done) {
                                               fc.stop();
                                               return nullptr;
                                           }
                                           const std::optional<Cut> cut = piece_end(next_begin);
                                           if (!cut || cut->end == kNone) {
                                               if (cut) tail_at = next_begin;
                                               cannot_read = !cut;
                                               fc.stop();
                                               return nullptr;
                                           }
                                           auto p = std::make_unique<Piece>();
                                           p->begin = next_begin;
                                           p->end = next_begin = cut->end;
                                           p->doc = cut->doc;
                                           p->last = done = cut->last;
                                           return p.release();
                                       }) &
            tbb::make_filter<Piece*, Piece*>(tbb::filter_mode::parallel,
                                             [&](Piece* p) {
                                                 if (!stop.load()) rewrite_piece(*p, &from);
                                                 return p;
                                             }) &
            tbb::make_filter<Piece*, void>(tbb::filter_mode::serial_in_order, [&](Piece* raw) {
                std::unique_ptr<Piece> p(raw);
                if (stop.load()) return;
                if (p->error && p->cut_off && !p->last) {
                    // Cut off by its own end: the single pass would have read on.
                    again_at = p->begin;
                    stop = true;
                    return;
                }
                hand_on(p->out.out);
                touched.absorb(std::move(p->touched));
                if (p->error) {
                    failure = std::move(p->error);
                    stop = true;
                } else if (!p->last && !(*p->state == from)) {
                    again_at = p->end;
                    again_from = std::move(p->state);
                    stop = true;
                }
            }));
    if (failure) return Err{EditError::xml(std::move(*failure))};
    if (again_at) return rest_in_one_pass(*again_at, again_from ? &*again_from : &from, out);
    if (cannot_read) return unreadable();
    if (tail_at) return rest_in_one_pass(*tail_at, &from, out);
    return std::move(touched).result();
}

}  // namespace

namespace detail {
Result<RewriteResult, EditError> rewrite_xml_in_pieces(std::string_view doc, const SlotMap& slots, ByteSink& out,
                                                       std::size_t piece_bytes) {
    if (slots.empty()) {
        out.append(doc);
        return RewriteResult{};
    }
    return rewrite_in_pieces([doc](std::size_t) { return DocumentSoFar{doc, true, false}; }, slots, out, piece_bytes);
}
}  // namespace detail

Result<RewriteResult, EditError> rewrite_xml(const DocumentFeed& feed, const SlotMap& slots, ByteSink& out) {
    if (slots.empty()) {
        const DocumentSoFar all = feed(std::string_view::npos);
        if (!all.complete) return Err{EditError::xml("the document could not be read to its end")};
        out.append(all.bytes);
        return RewriteResult{};
    }
    return rewrite_in_pieces(feed, slots, out, kRewritePieceBytes);
}

Result<RewriteResult, EditError> rewrite_xml(std::string_view doc, const SlotMap& slots) {
    if (slots.empty()) {
        RewriteResult r;
        r.bytes.assign(doc);
        return r;
    }
    StringSink sink(doc.size() + 256);
    auto r = Rewriter(doc, slots, sink).run();
    if (r) r->bytes = std::move(sink.out);
    return r;
}

Result<RewriteResult, EditError> rewrite_xml(std::string_view doc, const SlotMap& slots, ByteSink& out) {
    return detail::rewrite_xml_in_pieces(doc, slots, out, kRewritePieceBytes);
}

// ---------------------------------------------------------------------------------------
// Applying edits

namespace {

std::uint32_t clamp_u32(std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX)); }

// What one text or time edit must find in the documents for it not to be lost.
struct Want {
    std::size_t edit;
    // A text edit: its slot in world.xml. A time edit: the element name, found when
    // either document held it.
    Slot slot;
};

bool found(const Want& w, const RewriteResult* world, const RewriteResult* meta) {
    if (w.slot.kind == Slot::Kind::WorldTime) {
        const bool in_world = world && world->matched.count(w.slot);
        const bool in_meta = meta && meta->matched.count(Slot::meta_time(w.slot.a));
        return in_world || in_meta;
    }
    return world && world->matched.count(w.slot);
}

Result<Unit, EditError> check_value(const Slot& slot, const std::string& value) {
    const XmlCharCheck c = check_xml_chars(value);
    if (c.ok) return Unit{};
    if (!c.bad) return Err{EditError::validation(fill("the new text of {} is not valid UTF-8", {slot.display()}))};
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(*c.bad), 16);
    std::string code(hex, r.ptr);
    for (char& ch : code) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch);
    if (code.size() < 4) code.insert(0, 4 - code.size(), '0');
    return Err{EditError::validation(
        fill("the new text of {} holds the character U+{}, which XML does not allow", {slot.display(), code}))};
}

}  // namespace

namespace {

// `overlap`: world.xml is inflated in the background while the rest goes on, when it can
// be. Where that inflating fails, the whole apply runs again without it, so that the
// failure (or a member larger than declared, read after all) comes out as a plain reading
// finds it.
Result<ApplySummary, EditError> apply_edits(const fs::path& save, const std::vector<Edit>& edits,
                                            const OreHashMap& ore_hashes, const Clock& clock, const Warn& warn,
                                            bool overlap) {
    ApplySummary summary;
    if (edits.empty()) return summary;

    // 1. Slot maps; the last edit for a slot wins.
    SlotMap world_slots, meta_slots;
    std::vector<Want> wants;
    std::vector<std::pair<std::size_t, const Edit::RestoreOresInBox*>> boxes;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const auto& e = edits[i].v;
        auto text_edit = [&](Slot slot, const std::string& value) -> Result<Unit, EditError> {
            auto ok = check_value(slot, value);
            if (!ok) return ok;
            wants.push_back({i, slot});
            world_slots.insert_or_assign(std::move(slot), value);
            return Unit{};
        };
        Result<Unit, EditError> r = Unit{};
        if (auto* t = std::get_if<Edit::SetThingText>(&e)) {
            r = text_edit(Slot::thing_child(t->reference_id, t->child), t->value);
        } else if (auto* n = std::get_if<Edit::SetThingNestedText>(&e)) {
            r = text_edit(Slot::thing_nested(n->reference_id, n->container, n->leaf), n->value);
        } else if (auto* a = std::get_if<Edit::SetAtmosphereText>(&e)) {
            r = text_edit(Slot::atmosphere_child(a->reference_id, a->child), a->value);
        } else if (auto* w = std::get_if<Edit::SetWorldTime>(&e)) {
            auto set_time = [&](std::string name, std::string text) {
                wants.push_back({i, Slot::world_time(name)});
                world_slots.insert_or_assign(Slot::world_time(name), text);
                meta_slots.insert_or_assign(Slot::meta_time(std::move(name)), std::move(text));
            };
            if (w->date_time_ticks) set_time("DateTime", decimal(*w->date_time_ticks));
            if (w->days_past) set_time("DaysPast", decimal(*w->days_past));
        } else if (auto* b = std::get_if<Edit::RestoreOresInBox>(&e)) {
            boxes.emplace_back(i, b);
        }
        if (!r) return Err{std::move(r).error()};
    }

    // Every member is read from one opening of the save, the one the archive rewrite then
    // backs up and keeps members from: a save the game writes meanwhile cannot mix in.
    SaveSnapshot snapshot(save);
    std::optional<Bytes> world_doc;

    // 2. No restore box may hold a structure.
    if (!boxes.empty()) {
        auto bytes = snapshot.read_member("world.xml");
        if (!bytes)
            return Err{EditError::validation(
                fill("reading world.xml: {}", {OverlayLoadError{std::move(bytes).error()}.message()}))};
        auto overlay = detail::overlay_in_pieces(*bytes, pieces::kPieceBytes);
        if (!overlay)
            return Err{EditError::validation(
                fill("reading world.xml: {}", {OverlayLoadError{std::move(overlay).error()}.message()}))};
        // The document read for the check is the one rewritten.
        if (!world_slots.empty()) world_doc = std::move(bytes).value();
        for (const auto& [index, box] : boxes) {
            std::size_t inside = 0;
            for (const auto& s : overlay->structures) {
                const std::int32_t x = saturating_i32(s.x);
                const std::int32_t z = saturating_i32(s.z);
                if (box->x_min <= x && x <= box->x_max && box->z_min <= z && z <= box->z_max) ++inside;
            }
            if (inside > 0)
                return Err{EditError::validation(fill("{} structure(s) inside restore box", {decimal(inside)}))};
        }
    }

    std::vector<Replacement> replacements;

    // 3. world.xml is read now and rewritten while the new archive is written, so that
    // the pass over a large world and its compression overlap. What could fail after it
    // is prepared first, and its failure reported only after world.xml's own. Inflating
    // it goes on in the background meanwhile, and the rewrite starts on its first bytes.
    std::unique_ptr<GrowingMember> growing;
    if (overlap && !world_slots.empty() && !world_doc) growing = snapshot.inflate_in_background("world.xml");
    auto inflating_failed = [&] { return growing && growing->failed(); };
    // What inflated is dropped first: the plain reading holds the member again.
    auto once_more_plainly = [&] {
        growing.reset();
        return apply_edits(save, edits, ore_hashes, clock, warn, false);
    };
    if (!world_slots.empty() && !world_doc && !growing) {
        auto bytes = snapshot.read_member("world.xml");
        if (!bytes) return Err{EditError::from_archive(std::move(bytes).error())};
        world_doc = std::move(bytes).value();
    }

    // 4. world_meta.xml.
    std::optional<RewriteResult> world, meta;
    std::optional<EditError> meta_error, terrain_error;
    if (!meta_slots.empty()) {
        auto rewritten = [&]() -> Result<RewriteResult, EditError> {
            auto bytes = snapshot.read_member("world_meta.xml");
            if (!bytes) return Err{EditError::from_archive(std::move(bytes).error())};
            return rewrite_xml(*bytes, meta_slots);
        }();
        if (rewritten) {
            meta = std::move(rewritten).value();
            summary.time_set = meta->time_set;
            replacements.emplace_back("world_meta.xml", std::move(meta->bytes));
            meta->bytes.clear();
        } else {
            meta_error = std::move(rewritten).error();
        }
    }

    // 5. terrain.dat, decoded once for every box.
    if (!boxes.empty() && !meta_error) {
        auto restored = [&]() -> Result<Unit, EditError> {
            auto bytes = snapshot.read_member("terrain.dat");
            if (!bytes) return Err{EditError::from_archive(std::move(bytes).error())};
            auto terrain = TerrainArchive::parse(*bytes);
            if (!terrain) return Err{EditError::terrain(terrain.error().message())};
            bytes->clear();
            bytes->shrink_to_fit();
            for (const auto& [index, box] : boxes) {
                auto it = ore_hashes.find(index);
                const RestoreCounts c =
                    terrain->restore_in_box(box->x_min, box->x_max, box->y_min, box->y_max, box->z_min, box->z_max,
                                            it == ore_hashes.end() ? nullptr : &it->second);
                summary.veins_touched = saturating_add(summary.veins_touched, clamp_u32(c.veins_touched));
                summary.blocks_restored = saturating_add(summary.blocks_restored, clamp_u32(c.entries_restored));
                summary.voxels_refilled = saturating_add(summary.voxels_refilled, clamp_u32(c.voxels_changed));
            }
            if (summary.blocks_restored > 0) replacements.emplace_back("terrain.dat", terrain->serialize());
            return Unit{};
        }();
        if (!restored) terrain_error = std::move(restored).error();
    }

    // An edit that found nothing to change would be lost while the save reports success.
    // A time edit wants up to two elements; it is counted once however many it missed.
    auto unmatched_error = [&]() -> std::optional<EditError> {
        std::size_t unmatched = 0;
        const Want* first = nullptr;
        const Want* last_missed = nullptr;
        for (const auto& w : wants) {
            if (found(w, world ? &*world : nullptr, meta ? &*meta : nullptr)) continue;
            if (!first) first = &w;
            if (!last_missed || last_missed->edit != w.edit) ++unmatched;
            last_missed = &w;
        }
        if (unmatched == 0) return std::nullopt;
        return EditError::validation(fill("{} edit(s) matched nothing in the save (first: {})",
                                          {decimal(unmatched), first->slot.display()}));
    };
    // The first failure after world.xml's, in the order the steps run.
    auto later_error = [&]() -> std::optional<EditError> {
        if (meta_error) return meta_error;
        if (auto e = unmatched_error()) return e;
        return terrain_error;
    };

    // 6. One archive rewrite behind the backup.
    if (!world_doc && !growing) {
        if (auto e = later_error()) return Err{std::move(*e)};
        if (replacements.empty()) return summary;
        auto backup = replace_members(snapshot, replacements, clock, warn);
        if (!backup) return Err{EditError::from_archive(std::move(backup).error())};
        summary.backup_path = path_display(*backup);
        return summary;
    }

    std::optional<EditError> world_error;
    auto rewrite_world = [&](ByteSink& out) {
        auto r = growing ? rewrite_xml([&](std::size_t n) {
                               const GrowingMember::SoFar s = growing->wait(n);
                               return DocumentSoFar{s.bytes, s.complete, s.failed};
                           },
                                       world_slots, out)
                         : rewrite_xml(*world_doc, world_slots, out);
        // No longer needed: released before the rest is written.
        if (world_doc) Bytes().swap(*world_doc);
        if (growing) {
            // A document that fails to inflate fails as the archive's fault, whatever the
            // rewrite made of its first bytes, as when it is read whole first.
            if (!r) growing->wait(std::string_view::npos);
            if (!growing->failed()) growing.reset();
        }
        if (!r) {
            world_error = std::move(r).error();
            return false;
        }
        world = std::move(r).value();
        return true;
    };
    auto set_world_counts = [&] {
        summary.things_modified = world->things_touched;
        summary.atmospheres_modified = world->atmospheres_touched;
        summary.time_set = summary.time_set || world->time_set;
    };
    if (meta_error || terrain_error) {
        // Failing anyway: only which failure comes first is left to find out.
        struct Discard : ByteSink {
            void append(std::string_view) override {}
        } discard;
        const bool rewritten = rewrite_world(discard);
        if (inflating_failed()) return once_more_plainly();
        if (!rewritten) return Err{std::move(*world_error)};
        return Err{std::move(*later_error())};
    }
    std::optional<EditError> refused;
    auto backup = replace_members_produced(
        snapshot, ProducedMember{"world.xml", rewrite_world}, replacements,
        [&] {
            refused = unmatched_error();
            return !refused;
        },
        clock, warn);
    if (inflating_failed()) return once_more_plainly();
    if (world_error) return Err{std::move(*world_error)};
    if (refused) return Err{std::move(*refused)};
    if (!backup) return Err{EditError::from_archive(std::move(backup).error())};
    set_world_counts();
    summary.backup_path = path_display(*backup);
    return summary;
}

}  // namespace

Result<ApplySummary, EditError> apply_edits_with_ore_hashes(const fs::path& save, const std::vector<Edit>& edits,
                                                            const OreHashMap& ore_hashes, const Clock& clock,
                                                            const Warn& warn) {
    return apply_edits(save, edits, ore_hashes, clock, warn, true);
}

}  // namespace stationeers
