/*
 * Checks the rewrite by comparing what it writes, byte for byte, with an expected document, and
 * its counts, time flag and matched slots with expected findings. The first tests run the
 * whole-document form on small inputs and on one real save. Later ones take that form as the
 * reference for the other two: output streamed into a sink is joined and compared with it, and so
 * is the output of a rewrite cut into pieces, whose error message must also agree when the
 * document is bad. Random documents come from a fixed seed, so a failing round can be run again.
 * The character check is tested on its own at the end.
 */
#include "xml_rewrite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "realdata.h"
#include "xml_rewrite_test.h"

using namespace stationeers;
using namespace velmora::testing;
namespace fx = velmora::fixtures;
namespace fs = std::filesystem;

// If the pass ran here, the first document would lose its byte-order mark and then fail on the
// mismatched end tag. Equal output therefore shows that an empty map bypasses the tokenizer.
TEST(XmlRewrite, EmptyMapCopiesEvenMalformedInput) {
    for (std::string doc : {std::string("\xEF\xBB\xBF<a></b>"), std::string("<<<"), std::string()}) {
        RewriteResult r = rewrite_ok(doc, {});
        EXPECT_EQ(r.bytes, doc);
        EXPECT_EQ(r.things_touched, 0u);
        EXPECT_EQ(r.atmospheres_touched, 0u);
        EXPECT_FALSE(r.time_set);
    }
}

TEST(XmlRewrite, ReplacesAThingChildEscapedAndKeepsEveryOtherByte) {
    // Mixes LF and CRLF line ends and odd indentation, so a copy that tidied blanks would show up
    // in the comparison.
    const std::string before =
        "<WorldData><AllThings>\n  <ThingSaveData xsi:type=\"X\"><ReferenceId>7</ReferenceId>\r\n <CustomName>";
    const std::string after = "<!-- c --><Other a='1'>x</Other></ThingSaveData>\n</AllThings></WorldData>";
    // The end tag's blank before '>' is the one normalised byte besides the text.
    const std::string doc = before + "a&amp;b</CustomName >" + after;
    // Keys and replacements are given unescaped. The three characters '<', ''' and '>' must come
    // out as entities, and the old text "a&amp;b" counts as one run although it holds an entity,
    // so it is replaced once.
    SlotMap slots{{Slot::thing_child("7", "CustomName"), "<it's>"}};
    RewriteResult r = rewrite_ok(doc, slots);
    EXPECT_EQ(r.bytes, before + "&lt;it&apos;s&gt;</CustomName>" + after);
    EXPECT_EQ(r.things_touched, 1u);
    EXPECT_EQ(r.atmospheres_touched, 0u);
    EXPECT_FALSE(r.time_set);
    // The set holds slots, not replacements, so a slot that replaced several texts would still be
    // one entry here.
    EXPECT_EQ(r.matched.size(), 1u);
    EXPECT_TRUE(r.matched.count(Slot::thing_child("7", "CustomName")));
}

// A child is judged by the id known when the pass reaches it, because output is written as the
// pass goes and nothing is revisited. In the first row "a" is passed before id 7 has been read and
// stays, while "b" comes after it and becomes N.
TEST(XmlRewrite, WhichElementsMatch) {
    // The two counts are of distinct reference ids with at least one replaced text. Two records
    // that both have id 7 therefore expect 1, and a row in which nothing matches expects 0 and its
    // own input back.
    struct Case {
        const char* name;
        std::string doc;
        SlotMap slots;
        std::string expected;
        std::uint32_t things, atmospheres;
        bool time;
    };
    const SlotMap name7{{Slot::thing_child("7", "CustomName"), "N"}};
    // Some rows turn on what counts as text. "a<!--c-->b<?p?>c" holds three runs and gets N three
    // times, and a CDATA section is not a run at all. A start tag followed at once by its end tag
    // has no run to replace, but an empty-element tag is opened up to take the text. In the last
    // row the source text 7 becomes the record's id before the look-up, so that same text matches
    // the slot and turns into 8.
    const Case cases[] = {
        {"a child before the ReferenceId is not replaced, the same child after it is",
         world(thing("<CustomName>a</CustomName><ReferenceId>7</ReferenceId><CustomName>b</CustomName>")), name7,
         world(thing("<CustomName>a</CustomName><ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), 1, 0,
         false},
        {"an escaped reference id matches its unescaped key",
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>b</CustomName>")),
         {{Slot::thing_child("1&2", "CustomName"), "N"}},
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>N</CustomName>")), 1, 0, false},
        {"the escaped form of the key does not match",
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>b</CustomName>")),
         {{Slot::thing_child("1&amp;2", "CustomName"), "N"}},
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>b</CustomName>")), 0, 0, false},
        {"a deeper ReferenceId does not name the record",
         world(thing("<Inner><ReferenceId>7</ReferenceId></Inner><CustomName>b</CustomName>")), name7,
         world(thing("<Inner><ReferenceId>7</ReferenceId></Inner><CustomName>b</CustomName>")), 0, 0, false},
        {"a nested slot replaces only the leaf inside its container",
         world(thing("<ReferenceId>7</ReferenceId><x>0</x><WorldPosition><x>1</x><y>2</y><Deep><x>3</x></Deep>"
                     "</WorldPosition><Other><x>4</x></Other>")),
         {{Slot::thing_nested("7", "WorldPosition", "x"), "9"}},
         world(thing("<ReferenceId>7</ReferenceId><x>0</x><WorldPosition><x>9</x><y>2</y><Deep><x>3</x></Deep>"
                     "</WorldPosition><Other><x>4</x></Other>")),
         1, 0, false},
        {"a matched empty element keeps its attributes and gains the text",
         world(thing("<ReferenceId>7</ReferenceId><CustomName a=\"1\" /><Other/>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName a=\"1\">N</CustomName><Other/>")), 1, 0, false},
        {"attributes of a matched empty leaf are copied as written",
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x a='1'\tb=\"&amp;\"/></WorldPosition>")),
         {{Slot::thing_nested("7", "WorldPosition", "x"), "<5>"}},
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x a='1'\tb=\"&amp;\">&lt;5&gt;</x>"
                     "</WorldPosition>")),
         1, 0, false},
        {"an empty nested leaf is matched too",
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x/></WorldPosition>")),
         {{Slot::thing_nested("7", "WorldPosition", "x"), "5"}},
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x>5</x></WorldPosition>")), 1, 0, false},
        {"a start tag directly followed by its end tag stays empty",
         world(thing("<ReferenceId>7</ReferenceId><CustomName></CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName></CustomName>")), 0, 0, false},
        {"a CDATA section is kept",
         world(thing("<ReferenceId>7</ReferenceId><CustomName><![CDATA[x]]></CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName><![CDATA[x]]></CustomName>")), 0, 0, false},
        {"text split by a comment is replaced once per run",
         world(thing("<ReferenceId>7</ReferenceId><CustomName>a<!--c-->b<?p?>c</CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N<!--c-->N<?p?>N</CustomName>")), 1, 0, false},
        {"a ThingSaveData inside a record opens no record of its own",
         world(thing("<ReferenceId>1</ReferenceId>" + thing("<ReferenceId>7</ReferenceId><CustomName>b</CustomName>") +
                     "<CustomName>c</CustomName>")),
         {{Slot::thing_child("1", "CustomName"), "N"}, {Slot::thing_child("7", "CustomName"), "M"}},
         world(thing("<ReferenceId>1</ReferenceId>" + thing("<ReferenceId>7</ReferenceId><CustomName>b</CustomName>") +
                     "<CustomName>N</CustomName>")),
         1, 0, false},
        {"two records with one reference id both change and count once",
         world(thing("<ReferenceId>7</ReferenceId><CustomName>a</CustomName>") +
               thing("<ReferenceId>7</ReferenceId><CustomName>b</CustomName>")),
         name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>") +
               thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>")),
         1, 0, false},
        {"replacing a text by itself still counts",
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), 1, 0, false},
        {"the last ReferenceId run of the record wins",
         world(thing("<ReferenceId>1</ReferenceId><ReferenceId>7</ReferenceId><CustomName>b</CustomName>")), name7,
         world(thing("<ReferenceId>1</ReferenceId><ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), 1, 0,
         false},
        {"an atmosphere child, and no thing slot in an atmosphere",
         "<WorldData><Atmospheres><AtmosphereSaveData><ReferenceId>7</ReferenceId><Oxygen>1</Oxygen>"
         "<CustomName>x</CustomName><Position><x>1</x></Position></AtmosphereSaveData></Atmospheres></WorldData>",
         {{Slot::atmosphere_child("7", "Oxygen"), "2.5"},
          {Slot::thing_child("7", "CustomName"), "N"},
          {Slot::atmosphere_child("7", "x"), "9"}},
         "<WorldData><Atmospheres><AtmosphereSaveData><ReferenceId>7</ReferenceId><Oxygen>2.5</Oxygen>"
         "<CustomName>x</CustomName><Position><x>1</x></Position></AtmosphereSaveData></Atmospheres></WorldData>",
         0, 1, false},
        {"a root DateTime is replaced, a deeper one is not; WorldTime wins over MetaTime",
         "<WorldData><DateTime>1</DateTime><DaysPast>2</DaysPast><X><DateTime>3</DateTime></X></WorldData>",
         {{Slot::world_time("DateTime"), "10"}, {Slot::meta_time("DateTime"), "11"}, {Slot::meta_time("DaysPast"), "12"}},
         "<WorldData><DateTime>10</DateTime><DaysPast>12</DaysPast><X><DateTime>3</DateTime></X></WorldData>", 0, 0,
         true},
        {"a DateTime that is the root itself is no time",
         "<DateTime>1</DateTime>",
         {{Slot::world_time("DateTime"), "10"}}, "<DateTime>1</DateTime>", 0, 0, false},
        {"a ReferenceId itself can be a slot",
         world(thing("<ReferenceId>7</ReferenceId><ReferenceId>8</ReferenceId>")),
         {{Slot::thing_child("7", "ReferenceId"), "8"}},
         world(thing("<ReferenceId>8</ReferenceId><ReferenceId>8</ReferenceId>")), 1, 0, false},
    };
    // One test body serves the whole table, so the case name is streamed into each check to tell
    // which row failed.
    for (const auto& c : cases) {
        RewriteResult r = rewrite_ok(c.doc, c.slots);
        EXPECT_EQ(r.bytes, c.expected) << c.name;
        EXPECT_EQ(r.things_touched, c.things) << c.name;
        EXPECT_EQ(r.atmospheres_touched, c.atmospheres) << c.name;
        EXPECT_EQ(r.time_set, c.time) << c.name;
    }
}

// Collects the places where the output differs from the input although no slot asks for it: the
// byte-order mark goes, the DOCTYPE keyword is written in capitals with one blank after it, and
// blanks before the '>' of an end tag are dropped.
TEST(XmlRewrite, ByteOrderMarkEndTagBlanksAndDocType) {
    const SlotMap slots{{Slot::world_time("DaysPast"), "3"}};
    RewriteResult r = rewrite_ok("\xEF\xBB\xBF<!doctype  WorldData [<!ENTITY a 'b>'>]><WorldData><DaysPast>1</DaysPast >"
                                 "</WorldData\n>",
                                 slots);
    // The internal subset comes through as written, including the '>' inside its quotes.
    // "</DaysPast >" and "</WorldData\n>" both lose their blank, whether or not the element was a
    // slot.
    EXPECT_EQ(r.bytes, "<!DOCTYPE WorldData [<!ENTITY a 'b>'>]><WorldData><DaysPast>3</DaysPast></WorldData>");
    EXPECT_TRUE(r.time_set);
}

TEST(XmlRewrite, Failures) {
    // The map must hold something, since an empty one would copy these documents without reading
    // them. No failing document has a CustomName in record 7, so the errors come from the markup
    // and not from the edit.
    const SlotMap slots{{Slot::thing_child("7", "CustomName"), "N"}};
    struct Case {
        const char* name;
        std::string doc;
    };
    // The text of a ReferenceId is decoded wherever it stands, even outside a record, so a bad
    // entity or bad UTF-8 there fails the rewrite. Element names are checked for UTF-8 as well, in
    // start tags and in empty-element tags.
    const Case cases[] = {
        {"mismatched end tag", "<WorldData><a></b></WorldData>"},
        {"end tag with nothing open", "<a></a></a>"},
        {"undefined entity in a ReferenceId outside any record", "<W><ReferenceId>&nope;</ReferenceId></W>"},
        {"malformed character reference in a ReferenceId", world(thing("<ReferenceId>&#xZZ;</ReferenceId>"))},
        {"invalid UTF-8 in a ReferenceId", world(thing("<ReferenceId>\xFF</ReferenceId>"))},
        {"invalid UTF-8 in a start tag name", "<W\xC3><a/></W\xC3>"},
        {"invalid UTF-8 in an empty element name", "<W><a\xFF/></W>"},
        {"unclosed markup", "<W><a"},
    };
    for (const auto& c : cases) {
        auto r = rewrite_xml(c.doc, slots);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, EditError::Kind::Xml) << c.name;
        // A search by rfind from position 0 can match at the very start alone, so this tests that
        // the message begins with the prefix.
        EXPECT_EQ(r.error().message().rfind("xml rewrite: ", 0), 0u) << c.name;
    }
    // Elements still open at the end are not a failure: what was written is the result.
    RewriteResult open = rewrite_ok("<WorldData><ThingSaveData><ReferenceId>7</ReferenceId><CustomName>a", slots);
    // The text "a" ends with the input, with no end tag behind it, and is still replaced. The
    // limit is a tag that is itself cut off, such as "<W><a" above, which does fail.
    EXPECT_EQ(open.bytes, "<WorldData><ThingSaveData><ReferenceId>7</ReferenceId><CustomName>N");
    // An undefined entity elsewhere is copied as it stands.
    RewriteResult other = rewrite_ok(world(thing("<ReferenceId>7</ReferenceId><Note>&nope;</Note>")), slots);
    // Record 7 is present but has no CustomName. Reading a record with a wanted id is not enough
    // to count it as touched; a text must have been replaced.
    EXPECT_EQ(other.things_touched, 0u);
}

TEST(XmlRewrite, UntouchedBytesSurviveAllKindsOfMarkup) {
    // CRLF line ends, comments, entities and character references, odd spacing, quotes
    // of both kinds, processing instructions, CDATA and non-ASCII text.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- saved -->\r\n"
        "<WorldData  xmlns:xsi = 'http://www.w3.org/2001/XMLSchema-instance'\tId=\"x\" >\r\n"
        "  <Note>&lt;&#65;&#x42;&gt; &quot;q&quot; \xC3\xA9</Note>\r\n  <?pi some data?>\r\n"
        "  <AllThings>\r\n    <ThingSaveData xsi:type=\"A\">\r\n      <ReferenceId>42</ReferenceId>\r\n"
        "      <CustomName>";
    const std::string tail =
        "</CustomName>\r\n      <Data><![CDATA[<not markup>]]></Data>\r\n      <Empty   />\r\n"
        "    </ThingSaveData>\r\n  </AllThings>\r\n</WorldData>\r\n";
    // Neither half holds anything the rewrite normalises, that is no byte-order mark, no DOCTYPE
    // and no blank in an end tag, so the expected output can be built from the same two strings.
    const std::string doc = head + "Old &amp; name" + tail;
    RewriteResult r = rewrite_ok(doc, {{Slot::thing_child("42", "CustomName"), "New \"name\""}});
    EXPECT_EQ(r.bytes, head + "New &quot;name&quot;" + tail);
}

TEST(XmlRewrite, OneFieldOfTheRealWorldChangesOnlyItsBytes) {
    VELMORA_REAL_DATA_OR_SKIP(world, "saves/europa/world.xml");
    const std::string doc = fx::read_file(world);
    // The first named thing: its ReferenceId and the span of its CustomName text.
    const std::string open = "<CustomName>";
    // The expected span is found by plain string search and not with the tokenizer, so a mistake
    // in the tokenizer cannot hide itself in the expectation.
    const std::size_t name_at = doc.find(open);
    ASSERT_NE(name_at, std::string::npos);
    const std::size_t text_at = name_at + open.size();
    const std::size_t text_end = doc.find("</CustomName>", text_at);
    // The nearest record start before the name is taken as the record that owns it.
    const std::size_t record = doc.rfind("<ThingSaveData", name_at);
    // 13 is the length of "<ReferenceId>", so ref_at stands on the first character of the id.
    const std::size_t ref_at = doc.find("<ReferenceId>", record) + 13;
    // The raw bytes between the tags serve as the key. That works for an id without entities; an
    // escaped one would first have to be unescaped to match.
    const std::string ref = doc.substr(ref_at, doc.find('<', ref_at) - ref_at);
    // An id that came after the name could not match it, since the pass would reach the name with
    // no id known.
    ASSERT_LT(ref_at, name_at);

    RewriteResult r = rewrite_ok(doc, {{Slot::thing_child(ref, "CustomName"), "Renamed & <done>"}});
    std::string expected = doc;
    // Exactly the old text's span is exchanged. The comparison that follows thus covers the rest
    // of the save too, and any byte changed elsewhere would fail it.
    expected.replace(text_at, text_end - text_at, "Renamed &amp; &lt;done&gt;");
    EXPECT_EQ(r.bytes, expected);
    EXPECT_EQ(r.things_touched, 1u);

    // A nested field and the world time of the same document.
    RewriteResult t = rewrite_ok(doc, {{Slot::world_time("DaysPast"), "21"}});
    std::string expected_time = doc;
    // Tied to a save whose day count is 20. "<DaysPast>" is 10 characters long, so the two digits
    // start at days + 10.
    const std::size_t days = doc.find("<DaysPast>20</DaysPast>");
    ASSERT_NE(days, std::string::npos);
    expected_time.replace(days + 10, 2, "21");
    EXPECT_EQ(t.bytes, expected_time);
    EXPECT_TRUE(t.time_set);
}

// Collects what a streamed rewrite hands on, piece by piece.
struct Pieces : ByteSink {
    // The chunks are kept apart because the tests look at their number and sizes as well as at the
    // joined bytes.
    std::vector<std::string> got;
    // Builds a string of its own from the view, so the collected bytes do not depend on how long
    // the sender keeps its buffer.
    void append(std::string_view bytes) override { got.emplace_back(bytes); }
    std::string joined() const {
        std::string s;
        for (const auto& p : got) s += p;
        return s;
    }
};

TEST(XmlRewrite, StreamedOutputIsTheWholeOutputHandedOnAsThePassGoes) {
    std::vector<std::pair<std::string, std::string>> docs{
        {"realistic", fx::make_realistic_world_xml(5u << 20)},
        {"with a byte-order mark", "\xEF\xBB\xBF" + fx::make_realistic_world_xml(3u << 20)},
    };
    // Every end tag with a blank before its '>', which the rewrite drops: nearly every
    // other event is then rewritten, wherever a step of the hand-over falls, and the
    // result is the document written without the blanks.
    {
        // The loop copies up to, but not including, the '>' of an end tag and adds a blank. `done`
        // then stands on that '>', which goes out first in the next copy. From "<a>x</a>" it
        // copies "<a>x</a" and a blank, and the final append adds ">", giving "<a>x</a >". This
        // relies on "</" occurring in end tags alone: inside a comment the blank would be kept and
        // the comparison would fail.
        const std::string plain = fx::make_realistic_world_xml(3u << 20);
        std::string blanks;
        std::size_t done = 0;
        for (std::size_t at = plain.find("</"); at != std::string::npos; at = plain.find("</", at + 2)) {
            const std::size_t close = plain.find('>', at);
            blanks.append(plain, done, close - done).append(" ");
            done = close;
        }
        blanks.append(plain, done);
        // A slot that matches nothing still makes the pass run. With an empty map the blanks would
        // be copied through.
        const SlotMap nothing{{Slot::thing_child("no such id", "CustomName"), "x"}};
        Pieces pieces;
        ASSERT_TRUE(rewrite_xml(blanks, nothing, pieces).ok());
        // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print
        // megabytes of both documents.
        EXPECT_TRUE(pieces.joined() == plain);
        EXPECT_TRUE(rewrite_ok(blanks, nothing).bytes == plain);
        // An event long enough to pass a step of the hand-over by itself, and rewritten:
        // the hand-over must stop short of it.
        Pieces long_text;
        // Text handed on cannot be taken back. If some of the sevens left before the whole run had
        // been read and replaced, they would appear in the joined output.
        auto r = rewrite_xml("<WorldData><DaysPast>" + std::string(5u << 20, '7') + "</DaysPast></WorldData>",
                             {{Slot::world_time("DaysPast"), "21"}}, long_text);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->time_set);
        EXPECT_TRUE(long_text.joined() == "<WorldData><DaysPast>21</DaysPast></WorldData>");
    }
    const fs::path real = fs::path(VELMORA_REALDATA) / "saves" / "europa" / "world.xml";
    std::error_code ec;
    // Without the real save the test goes on with the generated documents. The overload with an
    // error code reports trouble through `ec` and does not throw.
    if (fs::exists(real, ec)) docs.emplace_back("real", fx::read_file(real));
    for (const auto& [label, doc] : docs) {
        SCOPED_TRACE(label);
        // Edits near the start and the end, and one that matches nothing.
        const std::size_t last_ref = doc.find("<ReferenceId>", doc.rfind("<ThingSaveData")) + 13;
        const std::string last = doc.substr(last_ref, doc.find('<', last_ref) - last_ref);
        const SlotMap slots{{Slot::world_time("DaysPast"), "21"},
                            {Slot::thing_child(last, "PrefabName"), "Renamed <x>"},
                            {Slot::thing_child("no such id", "CustomName"), "x"}};
        RewriteResult whole = rewrite_ok(doc, slots);
        // Makes sure that the late edit took effect. Otherwise the two outputs could agree without
        // a replacement in the last stretch having been tested.
        ASSERT_EQ(whole.things_touched, 1u);
        Pieces pieces;
        auto streamed = rewrite_xml(doc, slots, pieces);
        ASSERT_TRUE(streamed.ok()) << streamed.error().message();
        EXPECT_TRUE(pieces.joined() == whole.bytes);
        // The new document went to the sink, so the result carries findings and no bytes.
        EXPECT_TRUE(streamed->bytes.empty());
        EXPECT_EQ(streamed->matched, whole.matched);
        EXPECT_EQ(streamed->things_touched, whole.things_touched);
        EXPECT_EQ(streamed->time_set, whole.time_set);
        // Handed on in steps, not at the end in one piece.
        EXPECT_GE(pieces.got.size(), doc.size() / (2u << 20));
        // Leaves 64 KiB of room over the 1 MiB step, so a chunk must stay below 1,114,112 bytes.
        for (const auto& p : pieces.got) EXPECT_LT(p.size(), (1u << 20) + (64u << 10));
    }

    // A failure late in the document comes after much of it was handed on.
    std::string bad = fx::make_realistic_world_xml(3u << 20);
    // Placed just before the last closing AllThings, so nearly the whole document is valid and is
    // read before the mismatch.
    bad.insert(bad.rfind("</AllThings>"), "<Broken></Wrong>");
    Pieces pieces;
    auto failed = rewrite_xml(bad, {{Slot::world_time("DaysPast"), "1"}}, pieces);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, EditError::Kind::Xml);
    // More than 2 MiB had already reached the sink. A caller has to treat what it received as
    // incomplete whenever the result is an error.
    EXPECT_GT(pieces.joined().size(), 2u << 20);
}

// The rewrite in pieces against the single pass over the same document: the same
// bytes and findings, or the same failure.
void expect_pieces_match_one_pass(const std::string& doc, const SlotMap& slots, std::size_t piece_bytes,
                                  const std::string& label) {
    SCOPED_TRACE(label + ", pieces of " + std::to_string(piece_bytes));
    // The reference result, held in memory as a whole.
    auto one = rewrite_xml(doc, slots);
    Pieces pieces;
    auto cut = detail::rewrite_xml_in_pieces(doc, slots, pieces, piece_bytes);
    // When the two disagree, exactly one has failed, and the message is taken from that one. A
    // failed assertion returns from this helper but not from the test that called it, which is why
    // the random loop looks for failures itself.
    ASSERT_EQ(cut.ok(), one.ok()) << (one.ok() ? cut.error().message() : one.error().message());
    if (!one.ok()) {
        // Only the messages are compared here. The bytes handed on before the error are left out,
        // since how far the output had got is not part of the promise.
        EXPECT_EQ(cut.error().message(), one.error().message());
        return;
    }
    EXPECT_TRUE(pieces.joined() == one->bytes);
    EXPECT_EQ(cut->matched, one->matched);
    EXPECT_EQ(cut->things_touched, one->things_touched);
    EXPECT_EQ(cut->atmospheres_touched, one->atmospheres_touched);
    EXPECT_EQ(cut->time_set, one->time_set);
}

TEST(XmlRewrite, InPiecesIsTheSinglePass) {
    // One slot of each kind that these documents can hold, so that joining has to bring together
    // findings about time, things and atmospheres.
    const SlotMap slots{{Slot::world_time("DaysPast"), "21"},
                        {Slot::thing_child("7", "CustomName"), "Seven & co"},
                        {Slot::thing_nested("8", "WorldPosition", "x"), "1.5"},
                        {Slot::atmosphere_child("9", "Oxygen"), "0"}};
    const std::string seven = thing("<ReferenceId>7</ReferenceId><CustomName>a</CustomName>");
    const std::string eight = thing("<ReferenceId>8</ReferenceId><WorldPosition><x>0</x></WorldPosition>");
    std::string many;
    // Ids run from 100 to 399 and match no slot, so this is filler. The two children take 57 bytes
    // in each record, which makes more than 17,000 bytes in all. That is over twice the largest
    // piece size below, so wrapping the filler in a comment or a CDATA section puts piece
    // boundaries inside it. The blank in "</CustomName >" gives the pass something to normalise
    // throughout.
    for (int i = 0; i < 300; ++i) many += thing("<ReferenceId>" + std::to_string(100 + i) + "</ReferenceId><CustomName>n</CustomName >");
    const std::string atmos = "<Atmospheres><AtmosphereSaveData><ReferenceId>9</ReferenceId><Oxygen>3</Oxygen>"
                              "</AtmosphereSaveData></Atmospheres>";
    // DaysPast stands at the front and the atmosphere at the back, so in a document of several
    // pieces their findings come from different ones and must both reach the joined result.
    auto doc = [&](const std::string& things) {
        return "<WorldData><DaysPast>1</DaysPast><AllThings>" + things + "</AllThings>" + atmos + "</WorldData>";
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"records only", doc(many + seven + many + eight + many)},
        {"byte-order mark", "\xEF\xBB\xBF" + doc(seven + many + eight)},
        // A cut point inside markup that hides it: the piece before is cut off.
        {"cut inside a comment", doc(many + "<!-- " + many + " -->" + seven + many + eight)},
        {"cut inside CDATA", doc(many + "<Note><![CDATA[" + many + "]]></Note>" + seven + many)},
        {"cut inside the first piece's comment", "<WorldData><!--" + many + "-->" + doc(seven + many)},
        // A record opened inside another record: a piece ends with a record open.
        {"nested records", doc(many + "<ThingSaveData><ReferenceId>5</ReferenceId>" + many + seven +
                               "</ThingSaveData>" + eight + many)},
        {"cut at a record of another depth", doc(many + "<Box>" + many + "</Box>" + seven + many)},
        {"long stretch without records", doc(many + "<Terrain>" + std::string(40000, 'q') + "</Terrain>" + seven + many)},
        {"a failure late on", doc(many + seven + many + "<Broken></Wrong>" + many)},
        {"a failure in a ReferenceId", doc(many + thing("<ReferenceId>&nope;</ReferenceId>") + many)},
        {"cut off at the very end", doc(many + seven) + "<!-- <ThingSaveData>"},
        {"records after the root", doc(many) + many},
    };
    // 64 bytes is less than one filler record, so records outgrow their piece, while 7000 holds
    // many of them.
    for (const auto& [label, text] : cases)
        for (std::size_t piece : {64u, 1000u, 7000u}) expect_pieces_match_one_pass(text, slots, piece, label);

    // Random documents, mostly well formed, that put cut points everywhere the reader's
    // state differs: inside records, comments, CDATA, other elements, after a failure.
    const std::vector<std::string> leaves{
        "<ReferenceId>7</ReferenceId>", "<ReferenceId>8</ReferenceId>", "<CustomName>a</CustomName>",
        "<WorldPosition><x>2</x></WorldPosition>", "<!-- <ThingSaveData> -->", "<![CDATA[<ThingSaveData>]]>",
        "<DaysPast>4</DaysPast>", "text &amp; more", "<E/>", "<ThingSaveData/>", "<?pi <ThingSaveData?>",
        "<CustomName />", "\n  "};
    // The name is repeated to weight the draw: three of five opened elements are records, which
    // makes nesting of records common.
    const std::vector<std::string> names{"ThingSaveData", "ThingSaveData", "ThingSaveData", "Box", "WorldPosition"};
    // Each of these can break a document or hide the markup after it, for instance a comment that
    // is opened and not closed. Both rewrites may then fail, and must do so with the same message.
    const std::vector<std::string> hazards{"<!--", "-->", "<![CDATA[", "]]>", "</Wrong>", "<ReferenceId>&nope;</ReferenceId>"};
    // The standard fixes the sequence of mt19937 for a given seed, and the draws use plain
    // remainders, so a round builds the same document on any platform.
    std::mt19937 rng(20261216);
    std::size_t joined = 0;
    for (int round = 0; round < 300; ++round) {
        std::string text = "<WorldData><AllThings>";
        std::vector<std::string> open;
        const int n = 100 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            // Of 100 draws, 0 to 24 open an element and 25 to 49 close the innermost one, or add a
            // leaf when none is open. 50 to 98 add a leaf. 99 adds a hazard in odd rounds and a
            // leaf in even ones, so even rounds stay well formed and test the output, while odd
            // ones can also test failures.
            const unsigned pick = rng() % 100;
            if (pick < 25) {
                open.push_back(names[rng() % names.size()]);
                text += "<" + open.back() + ">";
            } else if (pick < 50 && !open.empty()) {
                // About one end tag in four gets a blank that the rewrite must drop, so the output
                // also differs from the input away from the slots.
                text += "</" + open.back() + (rng() % 4 == 0 ? " >" : ">");
                open.pop_back();
            } else if (pick < 99 || round % 2 == 0) {
                text += leaves[rng() % leaves.size()];
            } else {
                text += hazards[rng() % hazards.size()];
            }
        }
        // Closes what is left from the innermost outwards, so that an unfinished nest is not
        // itself a mismatch.
        while (!open.empty()) {
            text += "</" + open.back() + ">";
            open.pop_back();
        }
        text += "</AllThings></WorldData>";
        joined += text.size();
        // Pieces of 64 to 363 bytes, small enough for even a short document to be cut many times.
        expect_pieces_match_one_pass(text, slots, 64 + rng() % 300, "random document " + std::to_string(round));
        // Stops at the first bad round, so the report shows one failing document and not hundreds.
        if (::testing::Test::HasFailure()) break;
    }

    // The real save, cut in many places.
    const fs::path real = fs::path(VELMORA_REALDATA) / "saves" / "europa" / "world.xml";
    std::error_code ec;
    // Skipping returns from the test, so this has to stay behind the constructed and random cases,
    // which need no save.
    if (!fs::exists(real, ec)) GTEST_SKIP() << "no real save at " << real;
    const std::string europa = fx::read_file(real);
    // Steps back from the first CustomName to the nearest id before it, the one in force when the
    // pass reaches that name. 13 is again the length of the tag.
    const std::size_t name = europa.rfind("<ReferenceId>", europa.find("<CustomName>")) + 13;
    const SlotMap real_slots{{Slot::world_time("DaysPast"), "21"},
                             {Slot::thing_child(europa.substr(name, europa.find('<', name) - name), "CustomName"), "R"}};
    expect_pieces_match_one_pass(europa, real_slots, 64 << 10, "real save");
}

TEST(XmlRewrite, CharacterCheck) {
    // Tab, carriage return and line feed are the control characters below U+0020 that XML 1.0
    // allows.
    EXPECT_TRUE(check_xml_chars("plain \t\r\n \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD").ok);
    // The last and first allowed characters around each gap of the character range.
    for (const char* edge : {"\x20", "\xED\x9F\xBF" /* U+D7FF */, "\xEE\x80\x80" /* U+E000 */,
                             "\xEF\xBF\xBD" /* U+FFFD */, "\xF0\x90\x80\x80" /* U+10000 */,
                             "\xF4\x8F\xBF\xBF" /* U+10FFFF */}) {
        // The letters on both sides put the tested character in the middle of the text, so the
        // check has to step over it correctly and go on.
        const XmlCharCheck r = check_xml_chars(std::string("a") + edge + "b");
        // Prints the refused code point in hexadecimal, or 0 when there is none to name.
        EXPECT_TRUE(r.ok) << std::hex << (r.bad ? static_cast<std::uint32_t>(*r.bad) : 0u);
    }
    struct Case {
        std::string text;
        std::optional<char32_t> bad;
    };
    // The counterpart of the edges above: U+001F lies just below the allowed blank, and U+FFFE
    // just above U+FFFD. The text with a NUL needs its length of 3, because building it from the
    // bare literal would stop after "a". The lone byte 0xFF is not UTF-8, so it is refused without
    // a code point.
    const Case cases[] = {
        {std::string("a\x01"), 0x1}, {std::string("\x1F"), 0x1F}, {std::string("a\0b", 3), 0x0},
        {"\xEF\xBF\xBE", 0xFFFE},     {"\xEF\xBF\xBF", 0xFFFF},     {"\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        XmlCharCheck r = check_xml_chars(c.text);
        EXPECT_FALSE(r.ok);
        // Compares the optionals as a whole, so a bad code point and invalid UTF-8 cannot be taken
        // for each other. U+0000 is reported as a value of 0, which differs from no value.
        EXPECT_EQ(r.bad, c.bad);
    }
}
