#include "xml.h"

#include <charconv>
#include <cstring>

#include "text.h"

namespace stationeers::xml {

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string offset_text(std::size_t at) { return std::to_string(at); }

// Finds the '>' that closes a tag starting at `from`, skipping quoted values.
std::size_t find_tag_end(std::string_view doc, std::size_t from) {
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
    char quote = 0;
    for (std::size_t i = from; i < n; ++i) {
        const char c = base[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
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

bool Reader::fail(std::size_t at, std::string_view msg) {
    failed_ = true;
    error_.assign(msg);
    error_ += " at byte " + offset_text(at);
    return false;
}

bool Reader::fail_end_tag(std::size_t at, std::string_view name) {
    if (stack_.empty()) return fail(at, "end tag </" + utf8_lossy(name) + "> with no open element");
    return fail(at, "mismatched end tag: expected </" + utf8_lossy(stack_.back()) + ">, found </" +
                        utf8_lossy(name) + ">");
}

bool Reader::next(Event& ev) {
    if (failed_) return false;
    const std::size_t n = doc_.size();
    for (;;) {
        if (pos_ >= n) {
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
            if (i == n || base[i] == '<') {
                pos_ = i;
                continue;
            }
        }
        const void* lt = std::memchr(base + pos_, '<', n - pos_);
        const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - base) : n;
        std::string_view run = doc_.substr(pos_, end - pos_);
        pos_ = end;
        std::string_view body = run;
        if (trim_) {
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

bool Reader::read_markup(Event& ev) {
    const std::size_t start = pos_;
    const std::size_t n = doc_.size();
    std::string_view rest = doc_.substr(start);
    ev.name = {};
    if (rest.size() < 2) return fail(start, "unexpected end of document inside markup");
    const char c1 = rest[1];

    if (c1 == '/') {
        // Well-formed documents close the innermost element with a plain "</name>".
        if (!stack_.empty()) {
            const std::string_view top = stack_.back();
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
        const void* gt = std::memchr(doc_.data() + start + 2, '>', n - start - 2);
        if (!gt) return fail(start, "unclosed end tag");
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
            if (e == std::string_view::npos) return fail(start, "unclosed comment");
            ev.kind = Kind::Comment;
            ev.raw = doc_.substr(start, e + 3 - start);
            ev.body = doc_.substr(start + 4, e - start - 4);
            pos_ = e + 3;
            return true;
        }
        if (rest.substr(0, 9) == "<![CDATA[") {
            const auto e = doc_.find("]]>", start + 9);
            if (e == std::string_view::npos) return fail(start, "unclosed CDATA section");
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
            if (i >= n) return fail(start, "unclosed document type declaration");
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
    if (i < n && base[i] == '>' && i > start + 1) {
        ev.kind = Kind::Start;
        ev.raw = doc_.substr(start, i + 1 - start);
        ev.name = doc_.substr(start + 1, i - start - 1);
        ev.body = doc_.substr(i, 0);
        stack_.push_back(ev.name);
        pos_ = i + 1;
        return true;
    }
    const std::size_t g = find_tag_end(doc_, i < n ? i : n);
    if (g == std::string_view::npos) return fail(start, "unclosed tag");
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
    for (auto s : seen_) {
        if (s == key) {
            error_ = "duplicate attribute '" + utf8_lossy(key) + "'";
            return false;
        }
    }
    seen_.push_back(key);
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
