/*
 * Checks the XML reader, its attribute parser and its escaping helpers, partly by fixed examples
 * and partly by comparison over many documents. For the comparison, each document is copied into
 * an allocation of its exact size and read in step by the fast reader and by a plain reference
 * reader kept here. Where asked, it is then read again through a small window and held against the
 * whole-document reader. The comparing functions return a text that describes the first
 * difference, and an empty text means agreement. Documents come from fixtures, a real save, a
 * random generator, mutations, and cuts at every length.
 */
#include "xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "realdata.h"
#include "text.h"

using namespace stationeers;

// The tokenizer's rules written plainly, one byte at a time, as the reader was first
// built. The fast reader must give exactly its events on every input.
namespace reference {

using xml::Event;
using xml::Kind;
using xml::Options;

// Walks the document once with a single position and a stack of open element names. Text is
// handled in next, and anything that starts with '<' goes to read_markup. Events and stack entries
// are views into the document, so its bytes must outlive the reader and its events.
class ReferenceReader {
public:
    explicit ReferenceReader(std::string_view doc, Options opts = {});
    // Returns true with Kind::Eof at the end, as often as it is called there, and false only after
    // an error. Once it has failed it stays failed, because the position is not moved past broken
    // markup.
    bool next(Event& ev);
    const std::string& error() const { return error_; }
    std::size_t depth() const { return stack_.size(); }
    // Index 0 is the outermost open element. There is no range check, so i must be below depth().
    std::string_view open_name(std::size_t i) const { return stack_[i]; }

private:
    // Returns false in every case, so a caller can record the error and leave in one statement.
    bool fail(std::size_t at, std::string_view msg);
    bool fail_end_tag(std::size_t at, std::string_view name);
    bool read_markup(Event& ev);

    std::string_view doc_;
    std::size_t pos_ = 0;
    bool trim_ = false;
    bool failed_ = false;
    // Names of the open elements, outermost first. A Start pushes, an End pops, and an Empty does
    // neither.
    std::vector<std::string_view> stack_;
    std::string error_;
};

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string offset_text(std::size_t at) { return std::to_string(at); }

// Finds the '>' that closes a tag starting at `from`, skipping quoted values.
std::size_t find_tag_end(std::string_view doc, std::size_t from) {
    // `from` may equal the document's size: memchr then searches zero bytes and the result is
    // npos. It must not be larger, or n - from would wrap around.
    const char* base = doc.data();
    const std::size_t n = doc.size();
    const void* gt = std::memchr(base + from, '>', n - from);
    if (!gt) return std::string_view::npos;
    std::size_t g = static_cast<std::size_t>(static_cast<const char*>(gt) - base);
    // Most tags carry no quote before their first '>': then that '>' ends the tag.
    bool quoted = false;
    for (std::size_t i = from; i < g; ++i) {
        if (base[i] == '"' || base[i] == '\'') {
            quoted = true;
            break;
        }
    }
    if (!quoted) return g;
    // The first '>' had a quote before it, so the scan starts over from `from` and keeps track of
    // quotes. For <a x='1>2'> with from = 2, the first '>' is at 7 but lies inside the value
    // opened at 5. The quote closes at 9 and the result is 10.
    char quote = 0;
    for (std::size_t i = from; i < n; ++i) {
        const char c = base[i];
        if (quote) {
            // Only the character that opened the value closes it, so an apostrophe inside double
            // quotes is plain content.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    // Reached when a quote never closes, as in <a b='1>, even though a '>' is present.
    return std::string_view::npos;
}

// Only `s` is raised to capitals, so `prefix` must already be written in capitals. The folding
// covers a to z and leaves other bytes as they are.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

ReferenceReader::ReferenceReader(std::string_view doc, Options opts) : doc_(doc), trim_(opts.trim_text) {
    // A byte order mark is stepped over without an event. The view itself is not shortened, so
    // offsets in error texts still count from the document's first byte.
    if (doc_.size() >= 3 && std::memcmp(doc_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    stack_.reserve(16);
}

// Callers pass the offset of the '<' that began the broken markup, not the place where the scan
// gave up.
bool ReferenceReader::fail(std::size_t at, std::string_view msg) {
    failed_ = true;
    error_.assign(msg);
    error_ += " at byte " + offset_text(at);
    return false;
}

bool ReferenceReader::fail_end_tag(std::size_t at, std::string_view name) {
    // The empty check must come first, since the second message reads stack_.back(). Names are raw
    // document bytes and may not be valid UTF-8, hence the lossy conversion for the message.
    if (stack_.empty()) return fail(at, "end tag </" + utf8_lossy(name) + "> with no open element");
    return fail(at, "mismatched end tag: expected </" + utf8_lossy(stack_.back()) + ">, found </" +
                        utf8_lossy(name) + ">");
}

bool ReferenceReader::next(Event& ev) {
    if (failed_) return false;
    const std::size_t n = doc_.size();
    // The loop is there for trimmed text: a run of blanks gives no event, so the search goes on to
    // the next markup or the end.
    for (;;) {
        if (pos_ >= n) {
            // Clears what an earlier event left behind, since the comparison looks at the spans of
            // an Eof as well. Elements still open here are not an error; a caller that cares has
            // to look at depth().
            ev = Event{};
            ev.kind = Kind::Eof;
            return true;
        }
        if (doc_[pos_] == '<') return read_markup(ev);
        const char* base = doc_.data();
        if (trim_) {
            // Indentation between tags is the most common text of all: skip it without
            // a search when only blanks stand before the next '<'.
            std::size_t i = pos_;
            while (i < n && is_blank(base[i])) ++i;
            // Nothing but blanks up to the next tag or the end. If the end was reached, the next
            // turn of the loop reports Eof.
            if (i == n || base[i] == '<') {
                pos_ = i;
                continue;
            }
        }
        // Text runs to the next '<' or to the end of the document. A '>' inside it is ordinary
        // text.
        const void* lt = std::memchr(base + pos_, '<', n - pos_);
        const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - base) : n;
        std::string_view run = doc_.substr(pos_, end - pos_);
        pos_ = end;
        std::string_view body = run;
        if (trim_) {
            // Only the body is trimmed, while raw keeps the whole run: "  x  " gives a raw of five
            // bytes and the body "x".
            body = trim_xml_space(run);
            if (body.empty()) continue;
        }
        ev.kind = Kind::Text;
        ev.raw = run;
        ev.name = {};
        ev.body = body;
        return true;
    }
}

// Chooses by the byte after '<': '/' for an end tag, '!' for a comment, CDATA or document type,
// '?' for an instruction, and otherwise a start or empty tag. pos_ moves only once the construct
// is complete. Each successful branch sets kind, raw and body, and the name is cleared up front
// for the kinds that have none.
bool ReferenceReader::read_markup(Event& ev) {
    const std::size_t start = pos_;
    const std::size_t n = doc_.size();
    std::string_view rest = doc_.substr(start);
    ev.name = {};
    // A lone '<' as the last byte has no second byte to choose by, and rest[1] below would read
    // past the end.
    if (rest.size() < 2) return fail(start, "unexpected end of document inside markup");
    const char c1 = rest[1];

    if (c1 == '/') {
        // Well-formed documents close the innermost element with a plain "</name>".
        if (!stack_.empty()) {
            const std::string_view top = stack_.back();
            // Where the '>' must stand if the tag is exactly the expected one: for </b> at offset
            // 10 that is 10 + 2 + 1 = 13. Testing close < n first also guarantees that memcmp
            // stays inside the document.
            const std::size_t close = start + 2 + top.size();
            if (close < n && doc_[close] == '>' && std::memcmp(doc_.data() + start + 2, top.data(), top.size()) == 0) {
                stack_.pop_back();
                ev.kind = Kind::End;
                ev.raw = doc_.substr(start, close + 1 - start);
                ev.name = top;
                ev.body = {};
                pos_ = close + 1;
                return true;
            }
        }
        // The slower way, for end tags with blanks after the name and for wrong ones. No quotes
        // are considered here: the first '>' ends the tag.
        const void* gt = std::memchr(doc_.data() + start + 2, '>', n - start - 2);
        if (!gt) return fail(start, "unclosed end tag");
        const std::size_t g = static_cast<std::size_t>(static_cast<const char*>(gt) - doc_.data());
        // Only trailing blanks are dropped below. "</a >" therefore closes a, but "</ a>" keeps
        // its leading blank and does not match.
        std::string_view name = doc_.substr(start + 2, g - start - 2);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        // An element name is never empty, so "</>" cannot match an open element and fails here
        // too.
        if (stack_.empty() || stack_.back() != name) return fail_end_tag(start, name);
        stack_.pop_back();
        ev.kind = Kind::End;
        ev.raw = doc_.substr(start, g + 1 - start);
        ev.name = name;
        ev.body = {};
        pos_ = g + 1;
        return true;
    }

    if (c1 == '!') {
        if (rest.substr(0, 4) == "<!--") {
            // The search starts after the opening dashes, so they cannot serve as the closing
            // ones. In "<!--->-->" the end is found at offset 6, not earlier, and the body is the
            // two bytes "->".
            const auto e = doc_.find("-->", start + 4);
            if (e == std::string_view::npos) return fail(start, "unclosed comment");
            ev.kind = Kind::Comment;
            ev.raw = doc_.substr(start, e + 3 - start);
            ev.body = doc_.substr(start + 4, e - start - 4);
            pos_ = e + 3;
            return true;
        }
        if (rest.substr(0, 9) == "<![CDATA[") {
            // The first "]]>" ends the section, while brackets that are not followed that way stay
            // content: "<![CDATA[a]]b]>]]>" has the body "a]]b]>".
            const auto e = doc_.find("]]>", start + 9);
            if (e == std::string_view::npos) return fail(start, "unclosed CDATA section");
            ev.kind = Kind::CData;
            ev.raw = doc_.substr(start, e + 3 - start);
            ev.body = doc_.substr(start + 9, e - start - 9);
            pos_ = e + 3;
            return true;
        }
        // The keyword is accepted in any mix of letter case. It is seven letters after "<!", which
        // gives the 9 used below as the start of the content.
        if (starts_with_ci(rest.substr(2), "DOCTYPE")) {
            // The internal subset may hold '>' inside brackets and quotes.
            std::size_t i = start + 9;
            // A '>' ends the declaration only outside quotes and at bracket depth 0. In [<!ENTITY
            // e "a>b">] the first '>' is quoted and the second is at depth 1, so neither ends it.
            // A ']' with no open bracket is ignored, which keeps the depth from going negative.
            int brackets = 0;
            char quote = 0;
            for (; i < n; ++i) {
                const char c = doc_[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    if (brackets > 0) --brackets;
                } else if (c == '>' && brackets == 0) {
                    break;
                }
            }
            if (i >= n) return fail(start, "unclosed document type declaration");
            // Leading blanks are left out of the body, trailing ones are kept: "<!DOCTYPE  root >"
            // has the body "root ".
            std::size_t b = start + 9;
            while (b < i && is_blank(doc_[b])) ++b;
            ev.kind = Kind::DocType;
            ev.raw = doc_.substr(start, i + 1 - start);
            ev.body = doc_.substr(b, i - b);
            pos_ = i + 1;
            return true;
        }
        return fail(start, "unknown markup after '<!'");
    }

    if (c1 == '?') {
        const auto e = doc_.find("?>", start + 2);
        if (e == std::string_view::npos) return fail(start, "unclosed processing instruction");
        std::string_view content = doc_.substr(start + 2, e - start - 2);
        // The target must be exactly "xml", so a blank or the end has to follow it.
        // "<?xml-stylesheet ...?>" and "<?xmlfoo bar?>" are therefore plain instructions. The size
        // test stands first so that content[3] is read only when it exists.
        const bool decl = content.size() >= 3 && content.substr(0, 3) == "xml" &&
                          (content.size() == 3 || is_blank(content[3]));
        ev.kind = decl ? Kind::Decl : Kind::PI;
        ev.raw = doc_.substr(start, e + 2 - start);
        ev.body = content;
        pos_ = e + 2;
        return true;
    }

    // Scan the name; a tag without attributes ends right after it.
    std::size_t i = start + 1;
    const char* base = doc_.data();
    while (i < n) {
        const char c = base[i];
        if (c == '>' || c == '/' || is_blank(c)) break;
        ++i;
    }
    // The last condition keeps "<>" out of this shortcut; it falls through to the general path and
    // fails there as an element without a name.
    if (i < n && base[i] == '>' && i > start + 1) {
        ev.kind = Kind::Start;
        ev.raw = doc_.substr(start, i + 1 - start);
        ev.name = doc_.substr(start + 1, i - start - 1);
        // An empty body that still points at the '>', not a null view. The general path gives the
        // same position for an empty body, and the comparison checks addresses as well as sizes.
        ev.body = doc_.substr(i, 0);
        stack_.push_back(ev.name);
        pos_ = i + 1;
        return true;
    }
    // The search starts where the name stopped, so a quote character inside the name does not open
    // a value.
    const std::size_t g = find_tag_end(doc_, i < n ? i : n);
    if (g == std::string_view::npos) return fail(start, "unclosed tag");
    // Looks only at the byte right before the closing '>'. In <a b="1" /> that '>' is at 10, so
    // inner_end is 9 and the body is the seven bytes from 2, the blank before the slash included.
    const bool empty = doc_[g - 1] == '/' && g - 1 > start;
    const std::size_t inner_end = empty ? g - 1 : g;
    // Unlike the first scan, this one stops only at blanks, so a slash inside the name becomes
    // part of it. "<a/b>" yields "a/b" and "<a/ >" yields "a/", and the check below rejects both.
    std::size_t name_end = start + 1;
    while (name_end < inner_end && !is_blank(doc_[name_end])) ++name_end;
    std::string_view name = doc_.substr(start + 1, name_end - start - 1);
    if (name.empty()) return fail(start, "element without a name");
    // A '/' may only close an empty-element tag, never stand inside a name ("<a/ >").
    if (name.find('/') != std::string_view::npos) return fail(start, "unexpected '/' in tag");
    ev.kind = empty ? Kind::Empty : Kind::Start;
    ev.raw = doc_.substr(start, g + 1 - start);
    ev.name = name;
    ev.body = doc_.substr(name_end, inner_end - name_end);
    // An empty element is never opened, so no end tag is expected for it and the depth stays the
    // same.
    if (!empty) stack_.push_back(name);
    pos_ = g + 1;
    return true;
}

}  // namespace reference

namespace {

// Compact trace of a document's events: kind letter, name or body.
std::string trace(std::string_view doc, bool trim, std::string* error = nullptr) {
    xml::Reader r(doc, xml::Options{.trim_text = trim});
    xml::Event ev;
    std::string out;
    while (true) {
        // A failure is marked by '!' after the events that came before it, so a test can see how
        // far the reader got. `error` is written only in this case; on success the caller's string
        // keeps its old content.
        if (!r.next(ev)) {
            if (error) *error = r.error();
            return out + "!";
        }
        switch (ev.kind) {
            case xml::Kind::Eof: return out;
            case xml::Kind::Start: out += "S(" + std::string(ev.name) + "|" + std::string(ev.body) + ")"; break;
            case xml::Kind::End: out += "E(" + std::string(ev.name) + ")"; break;
            case xml::Kind::Empty: out += "M(" + std::string(ev.name) + "|" + std::string(ev.body) + ")"; break;
            case xml::Kind::Text: out += "T(" + std::string(ev.body) + ")"; break;
            case xml::Kind::CData: out += "C(" + std::string(ev.body) + ")"; break;
            case xml::Kind::Comment: out += "R(" + std::string(ev.body) + ")"; break;
            case xml::Kind::Decl: out += "D(" + std::string(ev.body) + ")"; break;
            case xml::Kind::PI: out += "P(" + std::string(ev.body) + ")"; break;
            case xml::Kind::DocType: out += "Y(" + std::string(ev.body) + ")"; break;
        }
    }
}

}  // namespace

// The wanted strings are in the notation of trace. They pin down that attribute text keeps its
// leading blank, that entities reach the caller undecoded, and that blanks around text disappear
// only when trimming is on.
TEST(XmlReader, EventsOfEveryKind) {
    struct Case {
        const char* doc;
        bool trim;
        const char* want;
    } cases[] = {
        {"<?xml version=\"1.0\"?><a x='1>2'>t<b/></a>", true, "D(xml version=\"1.0\")S(a| x='1>2')T(t)M(b|)E(a)"},
        {"<a>  x  <!--c--> y </a >", true, "S(a|)T(x)R(c)T(y)E(a)"},
        {"<a>  x  </a>", false, "S(a|)T(  x  )E(a)"},
        {"<a> \r\n\t </a>", true, "S(a|)E(a)"},
        {"<a><![CDATA[<not markup>]]></a>", true, "S(a|)C(<not markup>)E(a)"},
        {"<?pi data?><!DOCTYPE  root [<!ENTITY e \"a>b\">]><r/>", true, "P(pi data)Y(root [<!ENTITY e \"a>b\">])M(r|)"},
        {"<a b=\"1\" />", true, "M(a| b=\"1\" )"},
        {"<x:a>1&amp;2</x:a>", true, "S(x:a|)T(1&amp;2)E(x:a)"},
        {"\xEF\xBB\xBF<a/>", false, "M(a|)"},
        // Elements still open at the end are not an error for the tokenizer.
        {"<a><b>", true, "S(a|)S(b|)"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace(c.doc, c.trim), c.want) << c.doc;
}

// Laid end to end, the raw spans must rebuild the document, so blanks between tags have to arrive
// as text events. The byte order mark belongs to no event, which is why the joined text starts
// with it and the first offset is 3.
TEST(XmlReader, RawSpansCoverTheDocumentExactly) {
    const std::string doc = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<r a=\"&amp;\">\n <t>x</t >\n<!-- c --><e/></r>\n";
    xml::Reader r(doc);
    xml::Event ev;
    std::string joined = "\xEF\xBB\xBF";
    std::size_t expected_offset = 3;
    while (r.next(ev) && ev.kind != xml::Kind::Eof) {
        EXPECT_EQ(r.offset_of(ev.raw), expected_offset);
        expected_offset += ev.raw.size();
        joined += ev.raw;
    }
    EXPECT_EQ(joined, doc);
}

// The nesting errors must name both the expected and the found element. The events before the
// error are still delivered: <a><b></a> gives two starts and then the failure.
TEST(XmlReader, EndTagDropsTrailingBlanksAndChecksNesting) {
    EXPECT_EQ(trace("<a></a \t>", true), "S(a|)E(a)");
    std::string err;
    EXPECT_EQ(trace("<a><b></a>", true, &err), "S(a|)S(b|)!");
    EXPECT_NE(err.find("mismatched end tag: expected </b>, found </a>"), std::string::npos) << err;
    EXPECT_EQ(trace("</a>", true, &err), "!");
    EXPECT_NE(err.find("no open element"), std::string::npos) << err;
}

// Covers constructs cut off before their end, unknown markup after "<!", a missing name and
// misplaced slashes. Only the last mark of the trace is checked, since "<a></" rightly gives a
// start event before it fails.
TEST(XmlReader, MalformedMarkupFails) {
    for (const char* doc : {"<a", "<a b='1>", "<!-- x", "<![CDATA[x", "<?pi", "<!DOCTYPE x", "<!x>", "< a/>", "<a></", "<a/ >", "<a/b>"}) {
        std::string err;
        EXPECT_EQ(trace(doc, true, &err).back(), '!') << doc;
        EXPECT_FALSE(err.empty()) << doc;
    }
}

TEST(XmlAttributes, ReadsRawValuesAndRejectsMalformedOnes) {
    // Returns the attributes read before the end or the first error. `err` is overwritten on each
    // call, and is empty on success, so one string can serve all the checks below.
    auto attrs = [](std::string_view body, std::string* err) {
        xml::Attributes a(body);
        xml::Attribute at;
        std::vector<std::string> out;
        while (a.next(at)) out.push_back(std::string(at.key) + "=" + std::string(at.value));
        *err = a.error();
        return out;
    };
    std::string err;
    // Values come out raw, with &amp; still in place. Either quote may enclose the other, and
    // blanks around '=' are allowed.
    EXPECT_EQ(attrs(" xsi:type=\"A&amp;B\" Id = 'x\"y' ", &err), (std::vector<std::string>{"xsi:type=A&amp;B", "Id=x\"y"}));
    EXPECT_EQ(err, "");
    for (const char* bad : {" Id=\"1\" Id=\"2\"", " Id", " Id=1", " Id=\"1", " a=\"1\"b=\"2\""}) {
        attrs(bad, &err);
        EXPECT_FALSE(err.empty()) << bad;
    }
    attrs(" Id=\"1\" Id=\"2\"", &err);
    EXPECT_NE(err.find("duplicate"), std::string::npos);
    attrs(" =\"x\"", &err);
    EXPECT_EQ(err, "attribute without a name");
    // Many attributes: the late duplicate is still found.
    std::string many;
    // Forty different names, a0 to a39. They include both a3 and a30, so a check that compared
    // only the start of a name would report a false duplicate here.
    for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "=\"v\"";
    EXPECT_EQ(attrs(many, &err).size(), 40u);
    EXPECT_EQ(err, "");
    attrs(many + " a3=\"again\"", &err);
    EXPECT_EQ(err, "duplicate attribute 'a3'");
}

// Anything that cannot be decoded makes the whole result nullopt, not a partly decoded text. That
// covers unknown entities, a bare '&', a number without digits, zero, surrogates, values above
// 10FFFF, a capital X and invalid UTF-8. A valid reference becomes UTF-8: 1F600 gives the four
// bytes F0 9F 98 80.
TEST(XmlUnescape, EntitiesAndCharacterReferences) {
    struct Case {
        const char* raw;
        std::optional<std::string> want;
    } cases[] = {
        {"plain", "plain"},
        {"a&lt;b&gt;c&amp;d&apos;e&quot;f", "a<b>c&d'e\"f"},
        {"&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
        {"&nbsp;", std::nullopt},
        {"a & b", std::nullopt},
        {"&#;", std::nullopt},
        {"&#xD800;", std::nullopt},
        {"&#x110000;", std::nullopt},
        {"&#0;", std::nullopt},
        {"&#X41;", std::nullopt},
        {"bad \xFF byte", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xml::unescape(c.raw), c.want) << c.raw;
    EXPECT_EQ(xml::unescape_or_empty("&bogus;"), "");
}

TEST(XmlEscape, EscapesTheFiveCharacters) {
    std::string out;
    // Line breaks, tabs and characters beyond ASCII must pass through unchanged.
    xml::append_escaped(out, "a<b>&'\"\n\tü");
    EXPECT_EQ(out, "a&lt;b&gt;&amp;&apos;&quot;\n\tü");
}

namespace {

// Same span: the same bytes of the same document, not merely equal text.
bool same_span(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

// Writes each span as offset+size within the document. A null span is named apart, because its
// distance from the document's start has no meaning.
std::string describe(const xml::Event& ev, std::string_view doc) {
    auto span = [&](std::string_view s) {
        if (s.data() == nullptr) return std::string("null");
        return std::to_string(s.data() - doc.data()) + "+" + std::to_string(s.size());
    };
    return "kind " + std::to_string(static_cast<int>(ev.kind)) + " raw " + span(ev.raw) + " name " + span(ev.name) +
           " body " + span(ev.body);
}

// Runs the fast reader and the reference over `doc` side by side; an empty result means
// they agreed on every event, the open elements after it, and the outcome.
struct Tally {
    // Indexed by the numeric value of Kind, which has ten values, Eof among them. A further kind
    // needs a larger array and a larger bound in the loop that checks the counts.
    std::size_t kinds[10] = {};
    std::size_t failures = 0;
};

// Stops at the first difference. Each reader fills the same event object again and again, so a
// field that it forgets to reset shows up as a stale span.
std::string differences(std::string_view doc, bool trim, Tally* tally = nullptr) {
    xml::Reader fast(doc, xml::Options{.trim_text = trim});
    reference::ReferenceReader ref(doc, xml::Options{.trim_text = trim});
    xml::Event fe, re;
    for (std::size_t k = 0;; ++k) {
        const bool fok = fast.next(fe);
        const bool rok = ref.next(re);
        // Built only for a difference: a text per event would be most of the run.
        const auto where = [k] { return "event " + std::to_string(k) + ": "; };
        if (fok != rok) return where() + "outcome " + std::to_string(fok) + " vs " + std::to_string(rok) + " (" + fast.error() + " | " + ref.error() + ")";
        if (!fok && tally) ++tally->failures;
        if (fok && tally) ++tally->kinds[static_cast<int>(fe.kind)];
        if (!fok) {
            // The texts must be identical, and since they carry the byte offset, both readers must
            // also place the error at the same spot.
            if (fast.error() != ref.error()) return where() + "error '" + fast.error() + "' vs '" + ref.error() + "'";
            if (fast.error().empty()) return where() + "failure without an error text";
            // A failed reader stays failed.
            if (fast.next(fe)) return where() + "fast reader went on after failing";
            return {};
        }
        if (fe.kind != re.kind || !same_span(fe.raw, re.raw) || !same_span(fe.name, re.name) || !same_span(fe.body, re.body))
            return where() + describe(fe, doc) + " vs " + describe(re, doc);
        // The open elements are compared after every event, so a wrong push or pop is reported
        // where it happens and not at some later end tag.
        if (fast.depth() != ref.depth()) return where() + "depth " + std::to_string(fast.depth()) + " vs " + std::to_string(ref.depth());
        for (std::size_t d = 0; d < fast.depth(); ++d)
            if (!same_span(fast.open_name(d), ref.open_name(d))) return where() + "open name " + std::to_string(d);
        if (fe.kind == xml::Kind::Eof) {
            // Eof again, for ever after.
            if (!fast.next(fe) || fe.kind != xml::Kind::Eof) return where() + "no second Eof";
            return {};
        }
    }
}

// Hands a document to a streaming reader in pieces of varying size, down to one byte.
class PieceSource : public xml::Source {
public:
    // Keeps only a view, so the document must outlive the source. A given seed repeats the same
    // piece sizes, which makes a failure reproducible.
    PieceSource(std::string_view doc, unsigned seed) : doc_(doc), rng_(seed) {}
    // Delivers 1 to 97 bytes, limited by the room offered and by what is left. 0 means the end.
    std::size_t read(char* dst, std::size_t cap) override {
        // Records the room offered, not the bytes delivered: a read at 1000 with room for 500
        // counts as 1500. It stands before the early return so that a request made at the very end
        // counts too.
        reach_ = std::max(reach_, at_ + cap);
        const std::size_t left = doc_.size() - at_;
        if (left == 0) return 0;
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 97)(rng_);
        n = std::min({n, cap, left});
        std::memcpy(dst, doc_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::uint64_t limit() const override { return doc_.size(); }
    // How far past the document's start the reader's room ever reached.
    std::size_t reach() const { return reach_; }

private:
    std::string_view doc_;
    std::size_t at_ = 0;
    std::size_t reach_ = 0;
    // Cheap to seed: one source is made for every document and window.
    std::minstd_rand rng_;
};

// Runs a streaming reader with a small window against the whole-document reader: the
// same events with the same bytes at the same offsets, the same open elements and the
// same outcome.
std::string streamed_differences(std::string_view doc, bool trim, std::size_t window, unsigned seed) {
    xml::Reader whole(doc, xml::Options{.trim_text = trim});
    PieceSource src(doc, seed);
    xml::Reader streamed(src, xml::Options{.trim_text = trim}, window);
    xml::Event we, se;
    for (std::size_t k = 0;; ++k) {
        const bool wok = whole.next(we);
        const bool sok = streamed.next(se);
        const auto where = [window, k] {
            return "streamed (window " + std::to_string(window) + ") event " + std::to_string(k) + ": ";
        };
        if (wok != sok) return where() + "outcome " + std::to_string(sok) + " (" + streamed.error() + " | " + whole.error() + ")";
        if (!wok) {
            if (streamed.error() != whole.error()) return where() + "error '" + streamed.error() + "' vs '" + whole.error() + "'";
            return {};
        }
        // Compares contents, not addresses, because the streaming reader is fed copies of the
        // bytes and its spans need not lie in `doc`.
        if (se.kind != we.kind || se.raw != we.raw || se.name != we.name || se.body != we.body)
            return where() + "kind " + std::to_string(static_cast<int>(se.kind)) + " '" + std::string(se.raw) + "' vs kind " +
                   std::to_string(static_cast<int>(we.kind)) + " '" + std::string(we.raw) + "'";
        // Eof has no bytes in the document, so there is no offset to compare.
        if (we.kind != xml::Kind::Eof && streamed.offset_of(se.raw) != whole.offset_of(we.raw))
            return where() + "offset " + std::to_string(streamed.offset_of(se.raw)) + " vs " + std::to_string(whole.offset_of(we.raw));
        if (streamed.depth() != whole.depth()) return where() + "depth";
        for (std::size_t d = 0; d < whole.depth(); ++d)
            if (streamed.open_name(d) != whole.open_name(d)) return where() + "open name " + std::to_string(d);
        if (we.kind == xml::Kind::Eof) return {};
    }
}

// Holds a copy of exactly `size` bytes in its own allocation, so that a read past the
// end of the document is caught by the address sanitizer.
struct ExactCopy {
    // An empty document still gets one byte, and the copy is skipped, since its source pointer may
    // be null and memcpy must not be given one.
    explicit ExactCopy(std::string_view s) : bytes(new char[s.size() ? s.size() : 1]), size(s.size()) {
        if (size) std::memcpy(bytes.get(), s.data(), size);
    }
    std::string_view view() const { return {bytes.get(), size}; }
    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

// `stream`: also against a streaming reader; the loops over thousands of documents do
// that for a share of them, the rest of the suite for every one.
void expect_same(std::string_view doc, const std::string& label, Tally* tally = nullptr, bool stream = true) {
    // Compares one document with trimming off and on. The streaming runs start only when the fast
    // reader agreed with the reference, because they take the whole-document reader as their
    // measure. The piece seed is the document's size, so a rerun gives the same pieces.
    const ExactCopy copy(doc);
    for (bool trim : {false, true}) {
        std::string d = differences(copy.view(), trim, tally);
        // Windows smaller than most events, and one that holds a few.
        for (std::size_t window : {std::size_t{64}, std::size_t{1000}}) {
            if (d.empty() && stream) d = streamed_differences(copy.view(), trim, window, static_cast<unsigned>(doc.size()));
        }
        // A failed ASSERT leaves only this function. Callers that loop must test HasFatalFailure
        // themselves, or they would go on to the next document.
        ASSERT_EQ(d, "") << label << " trim " << trim << " size " << doc.size() << "\n"
                         << (doc.size() < 600 ? std::string(doc) : std::string(doc.substr(0, 600)) + "...");
    }
}

// Random documents built from every kind of markup, the awkward spellings included:
// quotes holding '>' and '<', the other quote, long names and blank runs that cross
// the scanners' block size, end tags with blanks, stray and broken markup.
class DocumentGenerator {
public:
    explicit DocumentGenerator(std::uint32_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        if (chance(10)) out += "\xEF\xBB\xBF";
        if (chance(30)) out += pick({"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<?xml?>", "<?xml\tversion='1.0'?>", "<?xmlfoo bar?>"});
        if (chance(20)) out += blanks();
        if (chance(10)) out += pick({"<!DOCTYPE r>", "<!doctype  r [<!ENTITY e \"a>b\"> <!-- ] -->]>", "<!DOCTYPE r [ [x] ']' ]>", "<!DocType\tr SYSTEM 'a>b'>"});
        std::vector<std::string> open;
        const int parts = uniform(0, 40);
        for (int i = 0; i < parts; ++i) piece(out, open);
        // Closes the open elements from the innermost outwards, but before each one there is a one
        // in ten chance to stop. Some documents therefore end with elements still open.
        while (!open.empty() && !chance(10)) {
            out += "</" + open.back() + (chance(20) ? blanks() : "") + ">";
            open.pop_back();
        }
        return out;
    }

    // One random edit of a few bytes, with a bias to the characters markup is made of.
    std::string mutate(std::string doc) {
        static const char alphabet[] = "<>/!?\"'= -[]\t\n\rax:\xEF\xBB\xBF";
        const int edits = uniform(1, 4);
        for (int e = 0; e < edits; ++e) {
            // Drawn anew for each edit, because the size changes between edits. For an empty
            // document it is 0, where an insertion is still valid; the other two edits are
            // skipped.
            const std::size_t at = doc.empty() ? 0 : static_cast<std::size_t>(uniform(0, static_cast<int>(doc.size()) - 1));
            // sizeof counts the terminating null, so the last real character is at sizeof - 2.
            const char c = alphabet[uniform(0, sizeof alphabet - 2)];
            switch (uniform(0, 2)) {
                case 0: if (!doc.empty()) doc[at] = c; break;
                case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                // erase stops at the end of the string, so a count that reaches past it is
                // allowed.
                default: if (!doc.empty()) doc.erase(at, static_cast<std::size_t>(uniform(1, 8))); break;
            }
        }
        return doc;
    }

private:
    bool chance(int percent) { return uniform(0, 99) < percent; }
    // Both bounds are included, and lo must not exceed hi. For pick this means that its list may
    // not be empty.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::string pick(std::initializer_list<const char*> options) {
        auto it = options.begin();
        std::advance(it, uniform(0, static_cast<int>(options.size()) - 1));
        return *it;
    }
    std::string blanks() {
        std::string s;
        // Never zero blanks. About one run in five is long, 14 to 70 bytes, and the others have at
        // most six.
        const int n = chance(20) ? uniform(14, 70) : uniform(1, 6);
        for (int i = 0; i < n; ++i) s += " \t\r\n"[uniform(0, 3)];
        return s;
    }
    std::string name() {
        std::string s = pick({"a", "b", "Thing", "x:a", "ThingSaveData", "Position", "n.1-_", "\xC3\xA9t\xC3\xA9"});
        if (chance(10)) s += std::string(static_cast<std::size_t>(uniform(10, 40)), 'n');
        return s;
    }
    std::string value() {
        std::string v;
        const int n = chance(15) ? uniform(15, 60) : uniform(0, 6);
        // The literal holds 13 characters, so the index runs from 0 to 12. They include both
        // quotes and the characters that open and close tags.
        for (int i = 0; i < n; ++i) v += "ab1 <>&;/='\"\t"[uniform(0, 12)];
        return v;
    }
    std::string quoted() {
        const char q = chance(50) ? '"' : '\'';
        std::string v = value();
        // Takes the enclosing quote out of the value, so that the value ends where it is meant to.
        // The other quote stays in as content.
        std::erase(v, q);
        return q + v + q;
    }
    std::string attributes() {
        std::string s;
        const int n = uniform(0, 3);
        // A name may come up twice in one tag. That does not matter to these comparisons, since
        // the reference hands over the attributes as an unparsed body.
        for (int i = 0; i < n; ++i) {
            s += chance(80) ? " " : blanks();
            s += pick({"Id", "x", "xsi:type", "Value", "a"});
            if (chance(15)) s += blanks();
            s += "=";
            if (chance(15)) s += blanks();
            s += quoted();
        }
        if (chance(20)) s += blanks();
        return s;
    }
    std::string text() {
        std::string s = chance(50) ? blanks() : "";
        // None of these holds a '<', so the text stays one run. The endings "]]>", "--" and "?>"
        // must be taken as plain text outside their own constructs.
        s += pick({"1", "12.5", "a&amp;b", "x > y", "\"q\" 'p'", "&#65;", "]]>", "--", "?>", "/"});
        if (chance(20)) s += std::string(static_cast<std::size_t>(uniform(10, 50)), 't');
        if (chance(50)) s += blanks();
        return s;
    }
    void piece(std::string& out, std::vector<std::string>& open) {
        // Out of 14 outcomes, three open an element and two close one, so nesting tends to grow
        // over a document. What is left open is dealt with at the end of document().
        switch (uniform(0, 13)) {
            case 0: case 1: case 2: {
                std::string n = name();
                out += "<" + n + attributes() + ">";
                open.push_back(n);
                break;
            }
            case 3: case 4:
                out += "<" + name() + attributes() + (chance(50) ? "/>" : " />");
                break;
            case 5: case 6:
                if (!open.empty()) {
                    // One time in twenty the name is drawn at random, which usually gives a
                    // mismatched end tag. The open name is popped either way.
                    out += "</" + (chance(5) ? name() : open.back()) + (chance(15) ? blanks() : "") + ">";
                    open.pop_back();
                }
                break;
            case 7: out += text(); break;
            case 8: out += blanks(); break;
            case 9: out += pick({"<!-- c -->", "<!---->", "<!-- a > b -- <c> -->", "<!--->-->"}); break;
            case 10: out += pick({"<![CDATA[x<y>]]>", "<![CDATA[]]>", "<![CDATA[a]]b]>]]>"}); break;
            case 11: out += pick({"<?pi data?>", "<?pi a>b?>", "<?xml-stylesheet href='x'?>", "<?\?>"}); break;
            // Several of these swallow what the next piece writes. With "</a>" after it, the
            // unclosed <a b='>' ends at that later '>' and becomes one start tag.
            case 12: out += pick({"<", ">", "</", "<>", "< a>", "<a/ >", "<a/b>", "</>", "<!x>", "<!-", "<![CDATA", "&", "<a b='>'", "<a\"b\">"}); break;
            default: out += "\n" + std::string(static_cast<std::size_t>(uniform(0, 40)), ' '); break;
        }
    }

    std::mt19937 rng_;
};

// Written by hand so that the truncation test cuts through every kind of event. The quoted "]>" in
// the document type must close neither the bracket nor the declaration.
const char* const kEveryConstruct =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!DOCTYPE WorldData [<!ENTITY e \"a>b\"> <!ATTLIST a b CDATA 'x]>'>]>\n"
    "<WorldData xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" Id='q\"<>'>\n"
    "  <Game>Assembly-CSharp</Game>\n"
    "  <WorldSetting Id=\"Europa\" />\n"
    "  <Empty/><Empty></Empty ><Empty\t></Empty\n>\n"
    "  <!-- a comment with <tags> and -- inside -->\n"
    "  <Text>  a &amp; b &#x41; > \"c\"  </Text>\n"
    "  <Data><![CDATA[<not> ]] markup]]></Data>\n"
    "  <?pi some > data?>\n"
    "  <ThingSaveData xsi:type=\"StructureSaveData\" a='1' b = \"2\">\n"
    "    <ReferenceId>1234</ReferenceId><Position><x>1.5</x><y>-2</y><z>3e4</z></Position>\n"
    "    <AVeryLongElementNameThatCrossesTwoBlocksOfSixteen>v</AVeryLongElementNameThatCrossesTwoBlocksOfSixteen>\n"
    "                                                      <Deep>x</Deep>\n"
    "  </ThingSaveData>\n"
    "</WorldData>\n";

}  // namespace

// A window grows to hold one event as large as the document, but never past what the
// source can still deliver: a member that inflates far past its bound costs no more room
// than the bound.
TEST(XmlReader, AStreamedWindowGrowsNoFurtherThanItsSourceDelivers) {
    // 3 MiB plus 100 bytes, about twelve times the starting window of 2^18, so that each
    // document's long run cannot fit the window as it starts.
    const std::size_t n = (3u << 20) + 100;
    const std::string cases[] = {
        "<a>" + std::string(n, 'x') + "</a>",
        "<a><!-- " + std::string(n, 'c') + " --></a>",
        "<a b='" + std::string(n, 'v') + "'/>",
        "<a>" + std::string(n, ' '),
    };
    for (const std::string& doc : cases) {
        PieceSource src(doc, 3);
        xml::Reader reader(src, xml::Options{.trim_text = true}, std::size_t{1} << 18);
        xml::Event ev;
        std::size_t events = 0;
        while (reader.next(ev) && ev.kind != xml::Kind::Eof) ++events;
        // Keeps the check on reach from passing on a reader that fails at once. The last document
        // gives just its start tag, as trimming drops the blanks.
        EXPECT_GT(events, 0u);
        // One byte of room past the document's end is allowed. A window that simply doubled
        // without regard to the source's limit could go well beyond that.
        EXPECT_LE(src.reach(), doc.size() + 1) << doc.substr(0, 8);
        EXPECT_EQ(streamed_differences(doc, true, 1u << 18, 3), "") << doc.substr(0, 8);
    }
}

TEST(XmlReaderDifferential, FixtureDocument) {
    expect_same(velmora::fixtures::make_realistic_world_xml(3u << 20), "fixture document");
}

TEST(XmlReaderDifferential, RealSave) {
    VELMORA_REAL_DATA_OR_SKIP(world, "saves/europa/world.xml");
    const std::string real = velmora::fixtures::read_file(world);
    // Guards against a short or unreadable file, with which the comparison would pass without
    // having tested much.
    ASSERT_GT(real.size(), 100000u);
    expect_same(real, "real save");
}

namespace {

void expect_every_truncation_same(const std::string& label, std::string_view doc) {
    // Includes both the empty document and the uncut one. Each cut is read from its start, so the
    // work grows with the square of the length, and the documents given here are kept to a few
    // thousand bytes.
    for (std::size_t len = 0; len <= doc.size(); ++len) {
        expect_same(doc.substr(0, len), label + " cut at " + std::to_string(len), nullptr, len % 5 == 0);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace

TEST(XmlReaderDifferential, EveryTruncation) {
    const std::string fixture = velmora::fixtures::make_realistic_world_xml(1u << 16);
    DocumentGenerator gen(7);
    // Whole generated documents are set one after another, so a byte order mark or a declaration
    // can also turn up in the middle.
    std::string generated;
    while (generated.size() < 2000) generated += gen.document();
    const std::pair<std::string, std::string> docs[] = {
        {"every construct", kEveryConstruct},
        {"fixture head", fixture.substr(0, 4000)},
        {"generated", generated},
    };
    for (const auto& [label, doc] : docs) {
        expect_every_truncation_same(label, doc);
        if (HasFatalFailure()) return;
    }
}

TEST(XmlReaderDifferential, EveryTruncationOfTheRealSaveHead) {
    VELMORA_REAL_DATA_OR_SKIP(world, "saves/europa/world.xml");
    const std::string real = velmora::fixtures::read_file(world);
    ASSERT_GT(real.size(), 6000u);
    expect_every_truncation_same("real save head", std::string_view(real).substr(0, 6000));
}

TEST(XmlReaderDifferential, RandomAndMutatedDocuments) {
    DocumentGenerator gen(20240611);
    Tally tally;
    for (int i = 0; i < 20000; ++i) {
        const std::string doc = gen.document();
        // Originals are streamed in one third of the rounds and mutated ones in another, which
        // spreads the cost of the extra runs.
        expect_same(doc, "random " + std::to_string(i), &tally, i % 3 == 0);
        if (HasFatalFailure()) return;
        const std::string mutated = gen.mutate(doc);
        expect_same(mutated, "mutated " + std::to_string(i), &tally, i % 3 == 1);
        if (HasFatalFailure()) return;
        // A mutated document's every cut ends somewhere awkward.
        if (i % 50 == 0) {
            // Stops short of the full length, since the uncut document was compared just above.
            // These cuts are not tallied, so they cannot help to reach the counts below.
            for (std::size_t len = 0; len < mutated.size(); ++len) {
                expect_same(std::string_view(mutated).substr(0, len), "mutated " + std::to_string(i) + " cut", nullptr,
                            false);
                if (HasFatalFailure()) return;
            }
        }
    }
    // The documents reached every kind of event and plenty of failures.
    for (int k = 0; k < 10; ++k) EXPECT_GT(tally.kinds[k], 100u) << "kind " << k;
    // The 40,000 documents are each run with trimming off and on, which makes 80,000 counted runs.
    // The lower bounds catch a change to the generator that leaves a kind of event, or failure
    // itself, hardly tested.
    EXPECT_GT(tally.failures, 2000u);
}

// Blocks of bytes are compared at once where they fit inside the document: long runs
// of filler, shifted byte by byte, put every kind of markup at every block offset and
// near the document's end.
TEST(XmlReaderDifferential, MarkupAtEveryBlockOffset) {
    DocumentGenerator gen(99);
    std::string tail;
    while (tail.size() < 300) tail += gen.document();
    const std::string fillers[] = {" \n\t\r", "x", "y \"'>"};
    for (const std::string& filler : fillers) {
        for (std::size_t base : {std::size_t{64}, std::size_t{300}}) {
            // Forty neighbouring lengths, 64 down to 25 and 300 down to 261. For any block of up
            // to 40 bytes, the start of the tail thus falls on each offset within a block, counted
            // from the document's start.
            for (std::size_t shift = 0; shift < 40; ++shift) {
                std::string doc = "<r>";
                while (doc.size() < base - shift) doc += filler;
                // The filler is added in whole copies and may overshoot by a few bytes; the cut
                // brings the length to exactly base - shift.
                doc.resize(base - shift);
                doc += tail;
                expect_same(doc, "filler '" + filler + "' shift " + std::to_string(shift));
                if (HasFatalFailure()) return;
                // The same with a long attribute value holding the characters that end tags.
                std::string attr = "<r a='" + std::string(base - shift, '>') + "' b=\"<\">";
                // The quoted value consists wholly of '>' characters, up to 300 of them, and none
                // of them may end the tag.
                attr += tail;
                expect_same(attr, "attribute shift " + std::to_string(shift));
                if (HasFatalFailure()) return;
            }
        }
    }
}
