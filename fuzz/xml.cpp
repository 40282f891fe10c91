// The pull tokenizer: events, attributes and unescaping, trimmed and untrimmed; and the
// same document read as a stream in small uneven pieces, and from a point in the middle
// with the elements open there, which must give the events of the one whole pass.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xml.h"

namespace xml = stationeers::xml;

namespace {

struct Seen {
    xml::Kind kind;
    std::string raw, name, body;
    std::size_t depth;
    std::vector<std::string> open;  // the open elements after the event, root first
    bool operator==(const Seen&) const = default;
};

Seen seen(const xml::Reader& r, const xml::Event& ev) {
    Seen s{ev.kind, std::string(ev.raw), std::string(ev.name), std::string(ev.body), r.depth(), {}};
    for (std::size_t i = 0; i < r.depth(); ++i) s.open.emplace_back(r.open_name(i));
    return s;
}

struct Pass {
    std::vector<Seen> events;  // up to Eof or the failure
    bool failed = false;
    std::string error;
};

Pass read_all(xml::Reader& reader) {
    Pass p;
    xml::Event ev;
    while (true) {
        if (!reader.next(ev)) {
            p.failed = true;
            p.error = reader.error();
            return p;
        }
        if (ev.kind == xml::Kind::Eof) return p;
        p.events.push_back(seen(reader, ev));
    }
}

void check_events(std::string_view doc, xml::Reader& reader) {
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

// Hands the document out in pieces of 1 to 97 bytes, in a pattern fixed by its length.
class Pieces : public xml::Source {
public:
    explicit Pieces(std::string_view doc) : doc_(doc), step_(doc.size() % 97 + 1) {}
    std::size_t read(char* dst, std::size_t cap) override {
        const std::size_t n = std::min({cap, doc_.size() - at_, step_});
        std::memcpy(dst, doc_.data() + at_, n);
        at_ += n;
        step_ = step_ * 7 % 97 + 1;
        return n;
    }

private:
    std::string_view doc_;
    std::size_t at_ = 0, step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc = velmora::fuzz::as_text(data, size);
    for (bool trim : {false, true}) {
        xml::Reader reader(doc, xml::Options{trim});
        check_events(doc, reader);

        xml::Reader whole_reader(doc, xml::Options{trim});
        const Pass whole = read_all(whole_reader);
        Pieces src(doc);
        xml::Reader streamed_reader(src, xml::Options{trim}, 64);
        const Pass streamed = read_all(streamed_reader);
        FUZZ_CHECK(streamed.failed == whole.failed);
        FUZZ_CHECK(streamed.events == whole.events);
        FUZZ_CHECK(streamed.error == whole.error);

        // From just after one event of the whole pass, with the elements open there.
        if (whole.events.empty() || (size >= 3 && std::memcmp(doc.data(), "\xEF\xBB\xBF", 3) == 0)) continue;
        const std::size_t k = size % whole.events.size();
        xml::Reader at_k(doc, xml::Options{trim});
        xml::Event ev;
        for (std::size_t i = 0; i <= k; ++i) FUZZ_CHECK(at_k.next(ev));
        const std::size_t from = at_k.offset_of(ev.raw) + ev.raw.size();
        xml::Reader piece(doc.substr(from), xml::Options{trim}, from, whole.events[k].open);
        const Pass rest = read_all(piece);
        FUZZ_CHECK(rest.failed == whole.failed);
        FUZZ_CHECK(std::equal(rest.events.begin(), rest.events.end(), whole.events.begin() + k + 1, whole.events.end()));
        FUZZ_CHECK(rest.events.size() == whole.events.size() - k - 1);
        FUZZ_CHECK(rest.error == whole.error);
    }
    return 0;
}
