#include "xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace stationeers;

namespace {

// Compact trace of a document's events: kind letter, name or body.
std::string trace(std::string_view doc, bool trim, std::string* error = nullptr) {
    xml::Reader r(doc, xml::Options{.trim_text = trim});
    xml::Event ev;
    std::string out;
    while (true) {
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

TEST(XmlReader, EndTagDropsTrailingBlanksAndChecksNesting) {
    EXPECT_EQ(trace("<a></a \t>", true), "S(a|)E(a)");
    std::string err;
    EXPECT_EQ(trace("<a><b></a>", true, &err), "S(a|)S(b|)!");
    EXPECT_NE(err.find("mismatched end tag: expected </b>, found </a>"), std::string::npos) << err;
    EXPECT_EQ(trace("</a>", true, &err), "!");
    EXPECT_NE(err.find("no open element"), std::string::npos) << err;
}

TEST(XmlReader, MalformedMarkupFails) {
    for (const char* doc : {"<a", "<a b='1>", "<!-- x", "<![CDATA[x", "<?pi", "<!DOCTYPE x", "<!x>", "< a/>", "<a></", "<a/ >", "<a/b>"}) {
        std::string err;
        EXPECT_EQ(trace(doc, true, &err).back(), '!') << doc;
        EXPECT_FALSE(err.empty()) << doc;
    }
}

TEST(XmlAttributes, ReadsRawValuesAndRejectsMalformedOnes) {
    auto attrs = [](std::string_view body, std::string* err) {
        xml::Attributes a(body);
        xml::Attribute at;
        std::vector<std::string> out;
        while (a.next(at)) out.push_back(std::string(at.key) + "=" + std::string(at.value));
        *err = a.error();
        return out;
    };
    std::string err;
    EXPECT_EQ(attrs(" xsi:type=\"A&amp;B\" Id = 'x\"y' ", &err), (std::vector<std::string>{"xsi:type=A&amp;B", "Id=x\"y"}));
    EXPECT_EQ(err, "");
    for (const char* bad : {" Id=\"1\" Id=\"2\"", " Id", " Id=1", " Id=\"1", " a=\"1\"b=\"2\""}) {
        attrs(bad, &err);
        EXPECT_FALSE(err.empty()) << bad;
    }
    attrs(" Id=\"1\" Id=\"2\"", &err);
    EXPECT_NE(err.find("duplicate"), std::string::npos);
}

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
    xml::append_escaped(out, "a<b>&'\"\n\tü");
    EXPECT_EQ(out, "a&lt;b&gt;&amp;&apos;&quot;\n\tü");
}
