// The rewrite of world.xml and world_meta.xml: a new copy of the document in which the
// texts of chosen elements are replaced and every other byte is copied as it was read.
// It is one forward pass of the tokenizer (xml.h) with no tree, copying the spans it
// does not replace, so a large world costs little more than a copy and an untouched
// stretch cannot change. Slots address what to replace the way the edits name it (a
// thing or atmosphere record by the text of its ReferenceId, or a time element at the
// root), never by position. A large document can be rewritten in pieces on the pool and
// handed on as the pass goes, with the output and failures of the single pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "archive_rewrite.h"
#include "result.h"
#include "save_archive.h"
#include "xml.h"

namespace stationeers {

// The key of one text replacement. Equality and hashing cover the case and its texts.
struct Slot {
    enum class Kind : std::uint8_t { WorldTime, MetaTime, ThingChild, ThingNested, AtmosphereChild };
    Kind kind;
    // WorldTime, MetaTime: a = the element name ("DateTime" or "DaysPast").
    // ThingChild, AtmosphereChild: a = reference id, b = child.
    // ThingNested: a = reference id, b = container, c = leaf.
    std::string a, b, c;

    // One maker per case, so that a caller cannot put a field in the wrong place.
    static Slot world_time(std::string name) { return {Kind::WorldTime, std::move(name), {}, {}}; }
    static Slot meta_time(std::string name) { return {Kind::MetaTime, std::move(name), {}, {}}; }
    static Slot thing_child(std::string ref, std::string child) {
        return {Kind::ThingChild, std::move(ref), std::move(child), {}};
    }
    static Slot thing_nested(std::string ref, std::string container, std::string leaf) {
        return {Kind::ThingNested, std::move(ref), std::move(container), std::move(leaf)};
    }
    static Slot atmosphere_child(std::string ref, std::string child) {
        return {Kind::AtmosphereChild, std::move(ref), std::move(child), {}};
    }

    // How a message names the slot: "thing 7 CustomName", "thing 7 WorldPosition/x",
    // "atmosphere 12 Oxygen", "DateTime".
    std::string display() const;

    friend bool operator==(const Slot&, const Slot&) = default;
};

// A borrowed view of a slot, so the rewrite can look keys up without building strings.
struct SlotView {
    Slot::Kind kind;
    std::string_view a, b, c;
};

// Hashes a slot and a view of it alike, which makes the map's look-up by view work.
struct SlotHash {
    using is_transparent = void;
    std::size_t operator()(const SlotView& s) const;
    std::size_t operator()(const Slot& s) const { return (*this)(SlotView{s.kind, s.a, s.b, s.c}); }
};

// Compares slots and views of them in any mix, for the same look-up.
struct SlotEq {
    using is_transparent = void;
    static SlotView view(const Slot& s) { return {s.kind, s.a, s.b, s.c}; }
    static SlotView view(const SlotView& s) { return s; }
    template <class A, class B>
    bool operator()(const A& x, const B& y) const {
        const SlotView l = view(x), r = view(y);
        return l.kind == r.kind && l.a == r.a && l.b == r.b && l.c == r.c;
    }
};

// Slot → replacement text (UTF-8, not escaped): what one rewrite is asked to do.
using SlotMap = std::unordered_map<Slot, std::string, SlotHash, SlotEq>;
// The slots a rewrite found, so that its caller can tell an edit that matched nothing.
using SlotSet = std::unordered_set<Slot, SlotHash, SlotEq>;

// The error of the whole edit engine, here because the rewrite is its lowest part: the
// rewrite gives only Xml, applying edits (edits.h) the other cases. The message is what
// the user sees.
struct EditError {
    enum class Kind { Archive, Xml, Terrain, Validation };
    Kind kind;
    std::optional<SaveArchiveError> archive;  // Archive
    std::string text;                         // Xml, Terrain, Validation

    std::string message() const;

    static EditError from_archive(SaveArchiveError e) { return {Kind::Archive, std::move(e), {}}; }
    static EditError xml(std::string t) { return {Kind::Xml, std::nullopt, std::move(t)}; }
    static EditError terrain(std::string t) { return {Kind::Terrain, std::nullopt, std::move(t)}; }
    static EditError validation(std::string t) { return {Kind::Validation, std::nullopt, std::move(t)}; }
};

// What one rewrite made and found: the counts are distinct reference ids, as the
// summary of an apply reports them.
struct RewriteResult {
    std::string bytes;
    std::uint32_t things_touched = 0;
    std::uint32_t atmospheres_touched = 0;
    bool time_set = false;
    // Every slot whose text was replaced at least once.
    SlotSet matched;
};

// Replaces the character data addressed by the map's slots and copies everything else
// byte for byte. An empty map returns the input unchanged without parsing it.
Result<RewriteResult, EditError> rewrite_xml(std::string_view doc, const SlotMap& slots);
// The same, writing the new document to `out` as the pass goes (its `bytes` stay empty):
// what precedes the pass's position is handed on in steps of about 1 MiB. A large
// document is rewritten in pieces on the pool, with the same output and failures. On a
// failure, part of the document may have been written already.
Result<RewriteResult, EditError> rewrite_xml(std::string_view doc, const SlotMap& slots, ByteSink& out);

// A document that may still be arriving: feed(n) returns at least its first n bytes, or
// all of it, or what there is once the rest cannot be had. Bytes returned stay valid.
// So a rewrite can start on a member that is still being inflated.
struct DocumentSoFar {
    std::string_view bytes;
    bool complete = false;
    bool failed = false;
};
using DocumentFeed = std::function<DocumentSoFar(std::size_t n)>;
// The streamed rewrite of such a document, as the bytes arrive. A document that cannot be
// read to its end fails the rewrite.
Result<RewriteResult, EditError> rewrite_xml(const DocumentFeed& feed, const SlotMap& slots, ByteSink& out);

// About how much of a document one piece of a parallel rewrite holds.
inline constexpr std::size_t kRewritePieceBytes = std::size_t{1} << 20;

namespace detail {
// The streamed rewrite with a chosen piece size, so that joining pieces can be exercised
// on small documents.
Result<RewriteResult, EditError> rewrite_xml_in_pieces(std::string_view doc, const SlotMap& slots, ByteSink& out,
                                                       std::size_t piece_bytes);
}  // namespace detail

namespace rewrite {
// The open thing or atmosphere record during a rewrite; at most one is open, so a record
// nested in another is read as part of it.
struct RecordContext {
    enum class Kind : std::uint8_t { Thing, Atmosphere };
    Kind kind;
    std::size_t depth;  // depth of the record's own element (the root is 1)
    std::optional<std::string> reference_id;
};

// The slot an element at `depth` named `name` addresses, with its replacement text, or
// nothing. `open` holds the names of the open elements (the element itself need not be
// among them, as for an empty-element tag). The rule of which element a slot addresses,
// kept apart from the pass that applies it.
const SlotMap::value_type* match_slot(std::string_view name, std::size_t depth, const xml::Reader& open,
                                      const RecordContext* record, const SlotMap& slots);
}  // namespace rewrite

// Whether every character of the text may appear in an XML 1.0 document; the first
// offending code point (or nothing for invalid UTF-8) when not. A new text is checked
// before it is written, since the rewrite copies it in escaped but otherwise as given.
struct XmlCharCheck {
    bool ok = true;
    std::optional<char32_t> bad;  // empty with !ok: the text is not valid UTF-8
};
XmlCharCheck check_xml_chars(std::string_view text);

}  // namespace stationeers
