#include "xml.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"

namespace stationeers::xml {

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string offset_text(std::size_t at) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, at);
    return std::string(buf, r.ptr);
}

// The scanners below find the first byte of a class from `i` on and return its offset,
// or `n` when there is none. They go byte by byte, four to a bound check: names, blank
// runs and values are short and the loops' exits are well predicted, which beats
// block compares whose result every following step has to wait for.
enum : std::uint8_t { kBlank = 1, kNameEnd = 2, kTagEndOrQuote = 4 };
struct ClassTable {
    std::uint8_t at[256] = {};
    constexpr ClassTable() {
        for (unsigned char c : {' ', '\t', '\r', '\n'}) at[c] = kBlank | kNameEnd;
        at[static_cast<unsigned char>('/')] = kNameEnd;
        at[static_cast<unsigned char>('>')] = kNameEnd | kTagEndOrQuote;
        at[static_cast<unsigned char>('"')] = kTagEndOrQuote;
        at[static_cast<unsigned char>('\'')] = kTagEndOrQuote;
    }
};
constexpr ClassTable kClasses;
[[gnu::always_inline]] inline std::uint8_t class_of(char c) { return kClasses.at[static_cast<unsigned char>(c)]; }

// Anything but space, tab, CR and LF.
struct NonBlank {
    static bool byte(char c) { return !(class_of(c) & kBlank); }
};
// What ends an element name: '>', '/' or a blank.
struct NameEnd {
    static bool byte(char c) { return class_of(c) & kNameEnd; }
};
// What matters in an attribute area: '>' and the two quotes.
struct TagEndOrQuote {
    static bool byte(char c) { return class_of(c) & kTagEndOrQuote; }
};

template <class Class>
[[gnu::always_inline]] inline std::size_t scan(const char* base, std::size_t i, std::size_t n) {
    while (i + 4 <= n) {
        if (Class::byte(base[i])) return i;
        if (Class::byte(base[i + 1])) return i + 1;
        if (Class::byte(base[i + 2])) return i + 2;
        if (Class::byte(base[i + 3])) return i + 3;
        i += 4;
    }
    while (i < n && !Class::byte(base[i])) ++i;
    return i;
}

#if defined(__SSE2__)
// Sixteen bytes compared at once, where a whole block lies inside the document (never
// a read past its end).
using Block = __m128i;
[[gnu::always_inline]] inline Block load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const Block*>(p)); }
[[gnu::always_inline]] inline unsigned bits(Block m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
#endif

// The closing quote `q` from `i` on, or `n`.
[[gnu::always_inline]] inline std::size_t scan_quote(const char* base, std::size_t i, std::size_t n, char q) {
    while (i + 4 <= n) {
        if (base[i] == q) return i;
        if (base[i + 1] == q) return i + 1;
        if (base[i + 2] == q) return i + 2;
        if (base[i + 3] == q) return i + 3;
        i += 4;
    }
    while (i < n && base[i] != q) ++i;
    return i;
}

// The next '<' from `i` on, or `n`. Most text runs are short: the first block is
// tested here, longer runs go to memchr.
[[gnu::always_inline]] inline std::size_t find_lt(const char* base, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
        const unsigned m = bits(_mm_cmpeq_epi8(load16(base + i), _mm_set1_epi8('<')));
        if (m) return i + static_cast<std::size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    const void* lt = std::memchr(base + i, '<', n - i);
    return lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - base) : n;
}

// The '>' that closes a tag, from `i` on, skipping quoted values; npos when the tag
// or one of its quoted values never closes.
inline std::size_t find_tag_end(const char* base, std::size_t i, std::size_t n) {
    for (;;) {
        i = scan<TagEndOrQuote>(base, i, n);
        if (i >= n) return std::string_view::npos;
        const char c = base[i];
        if (c == '>') return i;
        i = scan_quote(base, i + 1, n, c);
        if (i >= n) return std::string_view::npos;
        ++i;
    }
}

// Whether the `len` bytes at `a` (inside the document ending at `end`) and at `b` are
// equal; `b_block` tells whether 16 bytes can be read at `b`. Names are short: one
// block compare does it where both blocks fit.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t len, const char* end,
                                              bool b_block) {
#if defined(__SSE2__)
    if (len <= 16 && end - a >= 16 && b_block) {
        const unsigned differ = ~bits(_mm_cmpeq_epi8(load16(a), load16(b)));
        return (differ & ((1u << len) - 1u)) == 0;
    }
#endif
    return std::memcmp(a, b, len) == 0;
}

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

Reader::Reader(std::string_view doc, Options opts) : doc_(doc), trim_(opts.trim_text) {
    if (doc_.size() >= 3 && std::memcmp(doc_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    stack_.reserve(16);
}

Reader::Reader(Source& src, Options opts, std::size_t window)
    : src_(&src), src_done_(false), cap_(std::max<std::size_t>(window, 64)), trim_(opts.trim_text) {
    buf_.grow_to(cap_);
    doc_ = std::string_view(buf_.data(), 0);
    stack_.reserve(16);
    while (!src_done_ && doc_.size() < 3) refill();
    if (doc_.size() >= 3 && std::memcmp(doc_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
}

Reader::Reader(std::string_view piece, Options opts, std::size_t base, const std::vector<std::string>& open)
    : doc_(piece), base_(base), trim_(opts.trim_text) {
    std::size_t need = 16;
    for (const auto& name : open) need += name.size();
    names_.reserve(need);
    for (const auto& name : open) names_.append(name);
    names_.append(16, '\0');
    stack_.reserve(std::max<std::size_t>(16, open.size()));
    std::size_t at = 0;
    for (const auto& name : open) {
        stack_.emplace_back(names_.data() + at, name.size());
        at += name.size();
    }
}

bool Reader::fail_cut(std::size_t at, std::string_view msg) {
    fail(at, msg);
    cut_ = true;
    return false;
}

bool Reader::fail(std::size_t at, std::string_view msg) {
    failed_ = true;
    cut_ = false;
    error_.assign(msg);
    error_ += " at byte " + offset_text(base_ + at);
    return false;
}

// Moves the unread rest of the window to its front and fills the window up from the
// source, doubling it when one event fills it whole, but never past what the source can
// still deliver.
void Reader::refill() {
    const char* const old_begin = doc_.data();
    // Names of open elements that lie in the window are about to move: keep copies,
    // with room for the block compare of the end-tag check behind the last.
    std::size_t need = 16;
    for (auto name : stack_) need += name.size();
    std::string kept;
    kept.reserve(need);
    for (auto name : stack_) kept.append(name);
    kept.append(16, '\0');
    std::size_t at = 0;
    for (auto& name : stack_) {
        name = std::string_view(kept.data() + at, name.size());
        at += name.size();
    }
    names_.swap(kept);

    const std::size_t keep = doc_.size() - pos_;
    if (pos_ == 0 && keep == cap_) {
        const std::uint64_t delivered = std::uint64_t{base_} + keep;
        const std::uint64_t limit = src_->limit();
        const std::uint64_t left = limit > delivered ? limit - delivered : 0;
        const std::size_t grown = left < cap_ ? cap_ + static_cast<std::size_t>(left) + 1 : cap_ * 2;
        buf_.grow_to(grown);
        cap_ = grown;
    } else if (keep > 0 && pos_ > 0) {
        std::memmove(buf_.data(), old_begin + pos_, keep);
    }
    base_ += pos_;
    pos_ = 0;
    std::size_t len = keep;
    while (len < cap_) {
        const std::size_t got = src_->read(buf_.data() + len, cap_ - len);
        if (got == 0) {
            src_done_ = true;
            break;
        }
        len += got;
    }
    doc_ = std::string_view(buf_.data(), len);
}

bool Reader::fail_end_tag(std::size_t at, std::string_view name) {
    if (stack_.empty()) return fail(at, "end tag </" + utf8_lossy(name) + "> with no open element");
    return fail(at, "mismatched end tag: expected </" + utf8_lossy(stack_.back()) + ">, found </" +
                        utf8_lossy(name) + ">");
}

// A tag at `start`: start, empty-element and end tags that follow the usual forms are
// read here; anything else goes to read_markup.
[[gnu::always_inline]] inline bool Reader::read_tag(Event& ev, std::size_t start) {
    const char* const base = doc_.data();
    const std::size_t n = doc_.size();
    if (start + 1 >= n) [[unlikely]] {
        pos_ = start;
        return read_markup(ev);
    }
    const char c1 = base[start + 1];
    if (c1 == '/') {
        // Well-formed documents close the innermost element with a plain "</name>".
        if (!stack_.empty()) [[likely]] {
            const std::string_view top = stack_.back();
            const std::size_t close = start + 2 + top.size();
            if (close < n && base[close] == '>' && same_bytes(base + start + 2, top.data(), top.size(), base + n, block_readable(top.data()))) {
                stack_.pop_back();
                pos_ = close + 1;
                ev.kind = Kind::End;
                ev.raw = std::string_view(base + start, close + 1 - start);
                ev.name = top;
                ev.body = {};
                return true;
            }
        }
        pos_ = start;
        return read_markup(ev);
    }
    if (c1 == '!' || c1 == '?') [[unlikely]] {
        pos_ = start;
        return read_markup(ev);
    }
    // Scan the name; what stops it decides the tag's form.
    const std::size_t i = scan<NameEnd>(base, start + 1, n);
    if (i > start + 1 && i < n) [[likely]] {
        const std::string_view name(base + start + 1, i - start - 1);
        const char c = base[i];
        if (c == '>') {
            stack_.push_back(name);
            pos_ = i + 1;
            ev.kind = Kind::Start;
            ev.raw = std::string_view(base + start, i + 1 - start);
            ev.name = name;
            ev.body = std::string_view(base + i, 0);
            return true;
        }
        if (c != '/') {
            // A blank: the attribute area runs from here to the closing '>'.
            const std::size_t g = find_tag_end(base, i, n);
            if (g == std::string_view::npos) return fail_cut(start, "unclosed tag");
            const bool empty = base[g - 1] == '/';
            const std::size_t inner_end = empty ? g - 1 : g;
            if (!empty) stack_.push_back(name);
            pos_ = g + 1;
            ev.kind = empty ? Kind::Empty : Kind::Start;
            ev.raw = std::string_view(base + start, g + 1 - start);
            ev.name = name;
            ev.body = std::string_view(base + i, inner_end - i);
            return true;
        }
        if (i + 1 < n && base[i + 1] == '>') {
            pos_ = i + 2;
            ev.kind = Kind::Empty;
            ev.raw = std::string_view(base + start, i + 2 - start);
            ev.name = name;
            ev.body = std::string_view(base + i, 0);
            return true;
        }
    }
    pos_ = start;
    return read_markup(ev);
}

// A text run from `p` to the next '<' at `end`; its content starts at `t`, which holds
// no '<' (and, when trimming, no blank).
[[gnu::always_inline]] inline bool Reader::read_text(Event& ev, std::size_t p, std::size_t t, std::size_t end) {
    const char* const base = doc_.data();
    std::size_t body_end = end;
    if (trim_) {
        while (class_of(base[body_end - 1]) & kBlank) --body_end;  // stops at base[t], not a blank
    }
    pos_ = end;
    ev.kind = Kind::Text;
    ev.raw = std::string_view(base + p, end - p);
    ev.name = {};
    ev.body = std::string_view(base + t, body_end - t);
    return true;
}

// The common events (text, start, empty and end tags) are read here with the document
// held in locals: the event's string views could otherwise alias the reader's own and
// force reloads after every store. Everything rarer goes to read_markup.
bool Reader::next_here(Event& ev) {
    if (failed_) [[unlikely]] return false;
    const char* const base = doc_.data();
    const std::size_t n = doc_.size();
    const std::size_t p = pos_;
    std::size_t t = p;  // where a text run's content starts
    if (trim_) {
        // Indentation between tags is the most common text of all: skip it.
        t = scan<NonBlank>(base, p, n);
        if (t < n && base[t] == '<') return read_tag(ev, t);
    } else if (p < n && base[p] == '<') {
        return read_tag(ev, p);
    }
    if (t >= n) [[unlikely]] {
        pos_ = n;
        ev = Event{};
        ev.kind = Kind::Eof;
        return true;
    }
    return read_text(ev, p, t, find_lt(base, t, n));
}

// An event is taken from the window when it ends inside it. One that reaches the
// window's end (a text run, the end of input, markup cut off) may go on in what has not
// arrived yet: the window is refilled and the event read again from its start. Nothing
// but success changes the reader's state, so reading it again gives what one pass over
// the whole document gives.
[[gnu::flatten]] bool Reader::next_streamed(Event& ev) {
    for (;;) {
        if (failed_) return false;
        const std::size_t at = pos_;
        const bool ok = next_here(ev);
        if (src_done_ || (!ok && !cut_)) return ok;
        if (ok && ev.kind != Kind::Eof &&
            !(ev.kind == Kind::Text && ev.raw.data() + ev.raw.size() == doc_.data() + doc_.size()))
            return true;
        failed_ = false;
        error_.clear();
        pos_ = at;
        refill();
    }
}

// Everything the fast paths leave: comments, CDATA, declarations, processing
// instructions, the document type, end tags that do not plainly close the innermost
// element, and malformed tags.
bool Reader::read_markup(Event& ev) {
    const std::size_t start = pos_;
    const std::size_t n = doc_.size();
    std::string_view rest = doc_.substr(start);
    ev.name = {};
    if (rest.size() < 2) return fail_cut(start, "unexpected end of document inside markup");
    const char c1 = rest[1];

    if (c1 == '/') {
        const void* gt = std::memchr(doc_.data() + start + 2, '>', n - start - 2);
        if (!gt) return fail_cut(start, "unclosed end tag");
        const std::size_t g = static_cast<std::size_t>(static_cast<const char*>(gt) - doc_.data());
        std::string_view name = doc_.substr(start + 2, g - start - 2);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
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
            const auto e = doc_.find("-->", start + 4);
            if (e == std::string_view::npos) return fail_cut(start, "unclosed comment");
            ev.kind = Kind::Comment;
            ev.raw = doc_.substr(start, e + 3 - start);
            ev.body = doc_.substr(start + 4, e - start - 4);
            pos_ = e + 3;
            return true;
        }
        if (rest.substr(0, 9) == "<![CDATA[") {
            const auto e = doc_.find("]]>", start + 9);
            if (e == std::string_view::npos) return fail_cut(start, "unclosed CDATA section");
            ev.kind = Kind::CData;
            ev.raw = doc_.substr(start, e + 3 - start);
            ev.body = doc_.substr(start + 9, e - start - 9);
            pos_ = e + 3;
            return true;
        }
        if (starts_with_ci(rest.substr(2), "DOCTYPE")) {
            // The internal subset may hold '>' inside brackets and quotes.
            std::size_t i = start + 9;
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
            if (i >= n) return fail_cut(start, "unclosed document type declaration");
            std::size_t b = start + 9;
            while (b < i && is_blank(doc_[b])) ++b;
            ev.kind = Kind::DocType;
            ev.raw = doc_.substr(start, i + 1 - start);
            ev.body = doc_.substr(b, i - b);
            pos_ = i + 1;
            return true;
        }
        // "<!-" or "<![CDA" at the end of a window may still become known markup.
        if (rest.size() < 9) return fail_cut(start, "unknown markup after '<!'");
        return fail(start, "unknown markup after '<!'");
    }

    if (c1 == '?') {
        const auto e = doc_.find("?>", start + 2);
        if (e == std::string_view::npos) return fail_cut(start, "unclosed processing instruction");
        std::string_view content = doc_.substr(start + 2, e - start - 2);
        const bool decl = content.size() >= 3 && content.substr(0, 3) == "xml" &&
                          (content.size() == 3 || is_blank(content[3]));
        ev.kind = decl ? Kind::Decl : Kind::PI;
        ev.raw = doc_.substr(start, e + 2 - start);
        ev.body = content;
        pos_ = e + 2;
        return true;
    }

    // A malformed tag, or one the fast path does not take: the general rules decide.
    const char* base = doc_.data();
    std::size_t i = scan<NameEnd>(base, start + 1, n);
    const std::size_t g = i < n ? find_tag_end(base, i, n) : std::string_view::npos;
    if (g == std::string_view::npos) return fail_cut(start, "unclosed tag");
    const bool empty = doc_[g - 1] == '/' && g - 1 > start;
    const std::size_t inner_end = empty ? g - 1 : g;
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
    if (!empty) stack_.push_back(name);
    pos_ = g + 1;
    return true;
}

bool Attributes::next(Attribute& a) {
    if (!error_.empty()) return false;
    const std::size_t n = body_.size();
    const std::size_t before = pos_;
    while (pos_ < n && is_blank(body_[pos_])) ++pos_;
    if (pos_ >= n) return false;
    if (pos_ == before && before != 0) {
        error_ = "attributes must be separated by white space";
        return false;
    }
    const std::size_t ks = pos_;
    while (pos_ < n && !is_blank(body_[pos_]) && body_[pos_] != '=') ++pos_;
    std::string_view key = body_.substr(ks, pos_ - ks);
    if (key.empty()) {
        error_ = "attribute without a name";
        return false;
    }
    while (pos_ < n && is_blank(body_[pos_])) ++pos_;
    if (pos_ >= n || body_[pos_] != '=') {
        error_ = "attribute '" + utf8_lossy(key) + "' has no value";
        return false;
    }
    ++pos_;
    while (pos_ < n && is_blank(body_[pos_])) ++pos_;
    if (pos_ >= n || (body_[pos_] != '"' && body_[pos_] != '\'')) {
        error_ = "value of attribute '" + utf8_lossy(key) + "' is not quoted";
        return false;
    }
    const char q = body_[pos_++];
    const auto close = body_.find(q, pos_);
    if (close == std::string_view::npos) {
        error_ = "value of attribute '" + utf8_lossy(key) + "' is not closed";
        return false;
    }
    // Tags carry a handful of attributes; a crafted one with thousands must not cost
    // quadratic time, so past a few the keys move into a hash set.
    bool duplicate = false;
    if (seen_set_.empty()) {
        for (auto s : seen_) duplicate = duplicate || s == key;
        if (!duplicate) {
            seen_.push_back(key);
            if (seen_.size() > 16) seen_set_.insert(seen_.begin(), seen_.end());
        }
    } else {
        duplicate = !seen_set_.insert(key).second;
    }
    if (duplicate) {
        error_ = "duplicate attribute '" + utf8_lossy(key) + "'";
        return false;
    }
    a.key = key;
    a.value = body_.substr(pos_, close - pos_);
    pos_ = close + 1;
    return true;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool unescape_into(std::string_view raw, std::string& out) {
    out.clear();
    if (!is_valid_utf8(raw)) return false;
    std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
        out.assign(raw);
        return true;
    }
    out.reserve(raw.size());
    std::size_t i = 0;
    while (amp != std::string_view::npos) {
        out.append(raw.substr(i, amp - i));
        const auto semi = raw.find(';', amp + 1);
        if (semi == std::string_view::npos) return false;
        std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
        if (ent == "lt") out.push_back('<');
        else if (ent == "gt") out.push_back('>');
        else if (ent == "amp") out.push_back('&');
        else if (ent == "apos") out.push_back('\'');
        else if (ent == "quot") out.push_back('"');
        else if (ent.size() >= 2 && ent[0] == '#') {
            const bool hex = ent[1] == 'x';
            std::string_view digits = ent.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            std::uint32_t cp = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (ec != std::errc() || p != digits.data() + digits.size()) return false;
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            append_utf8(out, cp);
        } else {
            return false;
        }
        i = semi + 1;
        amp = raw.find('&', i);
    }
    out.append(raw.substr(i));
    return true;
}

std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    if (!unescape_into(raw, out)) return std::nullopt;
    return out;
}

std::string unescape_or_empty(std::string_view raw) {
    std::string out;
    if (!unescape_into(raw, out)) out.clear();
    return out;
}

void append_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\'': rep = "&apos;"; break;
            case '"': rep = "&quot;"; break;
            default: continue;
        }
        out.append(text.substr(run, i - run));
        out.append(rep);
        run = i + 1;
    }
    out.append(text.substr(run));
}

}  // namespace stationeers::xml
