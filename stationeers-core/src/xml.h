// A small pull tokenizer over an XML document held in memory. Every event carries
// raw byte spans into the document, so readers take what they need and a rewrite can
// copy everything it does not replace byte for byte. Nothing is expanded or unescaped
// unless asked: empty-element tags stay one event, attribute values stay as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "grow_buffer.h"

namespace stationeers::xml {

enum class Kind : std::uint8_t { Start, End, Empty, Text, CData, Comment, Decl, PI, DocType, Eof };

struct Event {
    Kind kind = Kind::Eof;
    // The event's exact bytes in the document ("<a x='1'>", a text run, "<!--c-->").
    std::string_view raw;
    // Start, End, Empty: the element name as written (an end tag's trailing blanks dropped).
    std::string_view name;
    // Start, Empty: the attribute area after the name. Text: the run (trimmed when the
    // reader trims). CData, Comment, PI, Decl: the content between the delimiters.
    // DocType: the content after the keyword and its blanks.
    std::string_view body;
};

struct Options {
    // Strip space, tab, CR and LF from both ends of text; blank runs give no event.
    bool trim_text = false;
};

// Where a streaming reader takes its document from, piece by piece.
class Source {
public:
    virtual ~Source() = default;
    // Copies up to `cap` (> 0) further bytes of the document to `dst` and returns how
    // many; 0 only at its end (or once the source has failed: its owner tells which).
    virtual std::size_t read(char* dst, std::size_t cap) = 0;
    // The most bytes it delivers in all, whatever follows: a reader never needs room
    // for more, and one byte more is room enough to learn that the end has come.
    virtual std::uint64_t limit() const { return UINT64_MAX; }
};

class Reader {
public:
    explicit Reader(std::string_view doc, Options opts = {});
    // Reads the document as the source delivers it, holding only a small window of it:
    // the events are the same as for the whole document at once, but their views stay
    // valid only until the next call of next().
    explicit Reader(Source& src, Options opts = {}, std::size_t window = std::size_t{1} << 18);
    // Reads a piece of a larger document that starts at byte `base` of it with the
    // elements `open` (root first) open there, as one pass over the whole document
    // would read that stretch. The piece's end is taken as the document's.
    Reader(std::string_view piece, Options opts, std::size_t base, const std::vector<std::string>& open);

    // The next event; Eof at the end, for ever after. False when the markup is
    // malformed or an end tag does not match: error() says why, and the reader stops.
    bool next(Event& ev) {
        if (src_done_) [[likely]] return next_here(ev);
        return next_streamed(ev);
    }

    const std::string& error() const { return error_; }
    // Whether the failure was markup cut off by the end of the input, which more input
    // could have completed.
    bool failed_at_end() const { return failed_ && cut_; }

    // Whether the events' views stay valid as long as the document itself: the reader
    // was given it whole rather than from a source.
    bool whole() const { return src_ == nullptr; }

    // Number of elements open after the last event.
    std::size_t depth() const { return stack_.size(); }
    // Name of the open element at 0-based level i (0 is the root).
    std::string_view open_name(std::size_t i) const { return stack_[i]; }

    // Byte offset in the document of a span of the current event.
    std::size_t offset_of(std::string_view part) const {
        return base_ + static_cast<std::size_t>(part.data() - doc_.data());
    }

private:
    // Error paths stay out of line so the scanning loops keep a small frame.
    [[gnu::cold, gnu::noinline]] bool fail(std::size_t at, std::string_view msg);
    // A failure that more of the document could still turn into an event.
    [[gnu::cold, gnu::noinline]] bool fail_cut(std::size_t at, std::string_view msg);
    [[gnu::cold, gnu::noinline]] bool fail_end_tag(std::size_t at, std::string_view name);
    bool read_tag(Event& ev, std::size_t start);
    bool read_text(Event& ev, std::size_t p, std::size_t t, std::size_t end);
    bool read_markup(Event& ev);
    bool next_here(Event& ev);
    // Whether 16 bytes can be read at `p`, the name of an open element: it lies in the
    // window, or among the copied names, which have 16 spare bytes behind the last one.
    [[gnu::always_inline]] bool block_readable(const char* p) const {
        const auto u = reinterpret_cast<std::uintptr_t>(p);
        const auto in_doc = u - reinterpret_cast<std::uintptr_t>(doc_.data());
        if (in_doc <= doc_.size() && doc_.size() - in_doc >= 16) return true;
        const auto in_names = u - reinterpret_cast<std::uintptr_t>(names_.data());
        return in_names <= names_.size() && names_.size() - in_names >= 16;
    }
    bool next_streamed(Event& ev);
    void refill();

    std::string_view doc_;  // the document, or the window of it at hand
    std::size_t base_ = 0;  // the window's offset in the document
    Source* src_ = nullptr;
    bool src_done_ = true;
    GrowBuffer buf_;
    std::size_t cap_ = 0;
    std::string names_;  // open elements' names that outlived the window they came in
    std::size_t pos_ = 0;
    bool trim_ = false;
    bool failed_ = false;
    bool cut_ = false;
    std::vector<std::string_view> stack_;
    std::string error_;
};

struct Attribute {
    std::string_view key;
    std::string_view value;  // as written, without its quotes
};

// Walks the attributes of a start or empty-element tag (Event::body), refusing
// malformed ones and a key that occurs twice.
class Attributes {
public:
    explicit Attributes(std::string_view body) : body_(body) {}
    // The next attribute; false at the end or on error (failed() tells which).
    bool next(Attribute& a);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::string_view body_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> seen_;
    std::unordered_set<std::string_view> seen_set_;
    std::string error_;
};

// The part of a name after its last colon.
inline std::string_view local_name(std::string_view name) {
    auto c = name.rfind(':');
    return c == std::string_view::npos ? name : name.substr(c + 1);
}

// Expands the five predefined entities and numeric character references of raw text
// that must be valid UTF-8. False, with `out` unspecified, when it cannot be unescaped.
bool unescape_into(std::string_view raw, std::string& out);
std::optional<std::string> unescape(std::string_view raw);
// Like unescape, but a text that cannot be unescaped counts as empty.
std::string unescape_or_empty(std::string_view raw);

// Escapes &, <, >, ' and " for writing a replacement text into a document.
void append_escaped(std::string& out, std::string_view text);

}  // namespace stationeers::xml
