// The rewrite differential: an edit that sets a thing's field to the value the detail
// view shows for it leaves world.xml byte for byte as a rewrite that touches nothing
// leaves it. Checked where the document holds the field in one plain form (one text run
// that is already in the form the rewrite writes, one record with that reference id), so
// that the two sides can only differ by a fault.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "xml_rewrite.h"
#include "fuzz_support.h"
#include "world_detail.h"
#include "xml.h"

namespace xml = stationeers::xml;

namespace {

constexpr const char* kFields[] = {"CustomName", "PrefabName"};

struct Field {
    std::vector<std::string> raws;  // the text of each occurrence as written
    bool plain = true;              // every occurrence is one text run and nothing else
};

struct Record {
    std::string reference_id;
    int names = 0;  // ReferenceId children
    std::map<std::string, Field> fields;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A text the rewrite would write back unchanged: no surrounding blanks, escaped exactly
// as the rewrite escapes, and readable.
bool written_form(std::string_view raw) {
    if (raw.empty() || blank(raw.front()) || blank(raw.back())) return false;
    auto text = xml::unescape(raw);
    if (!text) return false;
    std::string again;
    xml::append_escaped(again, *text);
    return again == raw;
}

// The records as the rewrite sees them: a ThingSaveData opens one unless one is open.
// False when the document has a shape the property does not cover.
bool scan(std::string_view doc, std::vector<Record>& records) {
    xml::Reader reader(doc);
    xml::Event ev;
    std::size_t record_depth = 0;  // 0: no record open
    bool in_record = false;
    std::string open_field;  // the field element open directly under the record
    std::size_t field_events = 0;
    std::string field_raw;
    while (reader.next(ev)) {
        if (ev.kind == xml::Kind::Eof) return true;
        const std::size_t depth = reader.depth();
        switch (ev.kind) {
            case xml::Kind::Start:
                if (!in_record) {
                    if (ev.name == "ThingSaveData") {
                        in_record = true;
                        record_depth = depth;
                        records.emplace_back();
                    }
                    break;
                }
                if (ev.name == "ThingSaveData") return false;  // nested records: not covered
                if (depth == record_depth + 1) {
                    open_field.assign(ev.name);
                    field_events = 0;
                    field_raw.clear();
                } else if (depth > record_depth + 1) {
                    field_events += 2;  // a child element makes the field not plain
                }
                break;
            case xml::Kind::End:
                if (!in_record) break;
                if (depth + 1 == record_depth) {
                    in_record = false;
                } else if (depth == record_depth) {
                    Record& r = records.back();
                    if (open_field == "ReferenceId") {
                        // A record named twice is matched by the rewrite under each name
                        // in turn: a shape the property does not cover.
                        if (++r.names > 1) return false;
                        r.reference_id = field_events == 1 ? xml::unescape_or_empty(field_raw) : std::string();
                    }
                    for (const char* f : kFields) {
                        if (open_field != f) continue;
                        Field& fd = r.fields[f];
                        fd.raws.push_back(field_raw);
                        if (field_events != 1 || !written_form(field_raw)) fd.plain = false;
                    }
                    open_field.clear();
                }
                break;
            case xml::Kind::Empty:
                if (!in_record) break;
                if (depth == record_depth) {
                    for (const char* f : kFields) {
                        if (ev.name != f) continue;
                        Field& fd = records.back().fields[f];
                        fd.raws.emplace_back();
                        fd.plain = false;
                    }
                    if (ev.name == "ReferenceId") {
                        if (++records.back().names > 1) return false;
                        records.back().reference_id.clear();
                    }
                } else if (depth > record_depth) {
                    field_events += 2;
                }
                break;
            case xml::Kind::Text:
            case xml::Kind::CData:
            case xml::Kind::Comment:
            case xml::Kind::PI:
                if (in_record && depth == record_depth + 1) {
                    if (ev.kind == xml::Kind::Text) field_raw.assign(ev.raw);
                    field_events += ev.kind == xml::Kind::Text ? 1 : 2;
                }
                break;
            default: break;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc = velmora::fuzz::as_text(data, size);
    auto detail = stationeers::WorldDetail::from_bytes(doc);
    if (!detail.ok()) return 0;
    std::vector<Record> records;
    if (!scan(doc, records)) return 0;

    // A slot that names no record gives the rewrite's own form of an untouched document.
    stationeers::SlotMap nothing;
    nothing.emplace(stationeers::Slot::thing_child("\x01no such record", "CustomName"), "x");
    auto base = stationeers::rewrite_xml(doc, nothing);
    if (!base.ok()) return 0;

    std::map<std::string, int> ids;
    for (const Record& r : records) ++ids[r.reference_id];
    std::map<std::string, int> shown;
    for (const stationeers::Thing& t : detail->things) ++shown[t.reference_id];

    for (const stationeers::Thing& t : detail->things) {
        if (t.reference_id.empty() || ids[t.reference_id] != 1 || shown[t.reference_id] != 1) continue;
        const Record* record = nullptr;
        for (const Record& r : records)
            if (r.reference_id == t.reference_id) record = &r;
        if (!record) continue;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"CustomName", t.custom_name},
                                          std::pair<std::string, std::string>{"PrefabName", t.prefab}}) {
            auto it = record->fields.find(name);
            if (it == record->fields.end() || !it->second.plain) continue;
            const std::set<std::string> distinct(it->second.raws.begin(), it->second.raws.end());
            if (distinct.size() != 1) continue;
            // The detail view shows what the rewrite would replace.
            FUZZ_CHECK(xml::unescape(*distinct.begin()) == value);
            stationeers::SlotMap same;
            same.emplace(stationeers::Slot::thing_child(t.reference_id, name), value);
            auto out = stationeers::rewrite_xml(doc, same);
            FUZZ_CHECK(out.ok());
            if (out->bytes != base->bytes) {
                std::size_t at = 0;
                while (at < out->bytes.size() && at < base->bytes.size() && out->bytes[at] == base->bytes[at]) ++at;
                const std::size_t from = at > 80 ? at - 80 : 0;
                std::fprintf(stderr, "slot %s of %s, value [%s]: differs at byte %zu\nuntouched: [%s]\nedited:    [%s]\n",
                             name.c_str(), t.reference_id.c_str(), value.c_str(), at,
                             base->bytes.substr(from, 160).c_str(), out->bytes.substr(from, 160).c_str());
            }
            FUZZ_CHECK(out->bytes == base->bytes);
        }
    }
    return 0;
}
