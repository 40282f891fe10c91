// The pull tokenizer: events, attributes and unescaping, trimmed and untrimmed.
#include <string>

#include "fuzz_support.h"
#include "xml.h"

namespace xml = stationeers::xml;

namespace {

void walk(std::string_view doc, bool trim) {
    xml::Reader reader(doc, xml::Options{trim});
    xml::Event ev;
    std::string decoded;
    while (reader.next(ev) && ev.kind != xml::Kind::Eof) {
        // Every span an event carries lies inside the document.
        FUZZ_CHECK(reader.offset_of(ev.raw) + ev.raw.size() <= doc.size());
        switch (ev.kind) {
            case xml::Kind::Start:
            case xml::Kind::Empty: {
                FUZZ_CHECK(!ev.name.empty());
                xml::Attributes attrs(ev.body);
                xml::Attribute a;
                while (attrs.next(a)) FUZZ_CHECK(!a.key.empty());
                break;
            }
            case xml::Kind::Text:
                if (xml::unescape_into(ev.body, decoded)) {
                    // What unescapes writes back escaped and unescapes to the same text.
                    std::string again;
                    xml::append_escaped(again, decoded);
                    FUZZ_CHECK(xml::unescape(again) == decoded);
                } else {
                    FUZZ_CHECK(xml::unescape_or_empty(ev.body).empty());
                }
                break;
            default: break;
        }
        for (std::size_t i = 0; i < reader.depth(); ++i) FUZZ_CHECK(!reader.open_name(i).empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc = velmora::fuzz::as_text(data, size);
    walk(doc, false);
    walk(doc, true);
    return 0;
}
