#include "xml_rewrite.h"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "numbers.h"
#include "text.h"

namespace stationeers {

// ---------------------------------------------------------------------------------------
// Slots and errors

std::string Slot::display() const {
    switch (kind) {
        case Kind::WorldTime:
        case Kind::MetaTime: return a;
        case Kind::ThingChild: return fill("thing {} {}", {a, b});
        case Kind::ThingNested: return fill("thing {} {}/{}", {a, b, c});
        case Kind::AtmosphereChild: return fill("atmosphere {} {}", {a, b});
    }
    return {};
}

std::size_t SlotHash::operator()(const SlotView& s) const {
    std::hash<std::string_view> h;
    std::size_t v = static_cast<std::size_t>(s.kind) * 0x9E3779B97F4A7C15ull;
    for (std::string_view part : {s.a, s.b, s.c}) v = (v ^ h(part)) * 0x100000001B3ull + part.size();
    return v;
}

std::string EditError::message() const {
    switch (kind) {
        case Kind::Archive: return fill("save archive: {}", {archive ? archive->message() : std::string()});
        case Kind::Xml: return fill("xml rewrite: {}", {text});
        case Kind::Terrain: return fill("terrain: {}", {text});
        case Kind::Validation: return fill("validation: {}", {text});
    }
    return {};
}

XmlCharCheck check_xml_chars(std::string_view s) {
    if (!is_valid_utf8(s)) return {false, std::nullopt};
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        char32_t cp;
        const unsigned char c = *p;
        if (c < 0x80) {
            cp = c;
            p += 1;
        } else if (c < 0xE0) {
            cp = (char32_t{c} & 0x1F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else if (c < 0xF0) {
            cp = (char32_t{c} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
            p += 3;
        } else {
            cp = (char32_t{c} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 | char32_t{p[2] & 0x3Fu} << 6 |
                 (p[3] & 0x3F);
            p += 4;
        }
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) return {false, cp};
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// The pass

namespace rewrite {

const SlotMap::value_type* match_slot(std::string_view name, std::size_t depth, const xml::Reader& open,
                                      const RecordContext* record, const SlotMap& slots) {
    auto find = [&](SlotView key) -> const SlotMap::value_type* {
        auto it = slots.find(key);
        return it == slots.end() ? nullptr : &*it;
    };
    if (!record) {
        if (depth != 2 || (name != "DateTime" && name != "DaysPast")) return nullptr;
        if (auto* hit = find({Slot::Kind::WorldTime, name, {}, {}})) return hit;
        return find({Slot::Kind::MetaTime, name, {}, {}});
    }
    if (!record->reference_id) return nullptr;
    const std::string_view ref = *record->reference_id;
    if (record->kind == RecordContext::Kind::Thing) {
        if (depth == record->depth + 1) return find({Slot::Kind::ThingChild, ref, name, {}});
        if (depth == record->depth + 2) return find({Slot::Kind::ThingNested, ref, open.open_name(record->depth), name});
        return nullptr;
    }
    if (depth == record->depth + 1) return find({Slot::Kind::AtmosphereChild, ref, name, {}});
    return nullptr;
}

}  // namespace rewrite

namespace {

// Collects a rewrite's output in one string.
class StringSink : public ByteSink {
public:
    explicit StringSink(std::size_t reserve) { out.reserve(reserve); }
    void append(std::string_view bytes) override { out.append(bytes); }
    std::string out;
};

// What a rewrite found to replace.
struct Touched {
    std::unordered_set<std::string> things, atmospheres;
    bool time_set = false;
    SlotSet matched;

    void absorb(Touched&& later) {
        things.merge(later.things);
        atmospheres.merge(later.atmospheres);
        time_set = time_set || later.time_set;
        matched.merge(later.matched);
    }
    RewriteResult result() && {
        RewriteResult r;
        r.things_touched = static_cast<std::uint32_t>(std::min<std::size_t>(things.size(), UINT32_MAX));
        r.atmospheres_touched = static_cast<std::uint32_t>(std::min<std::size_t>(atmospheres.size(), UINT32_MAX));
        r.time_set = time_set;
        r.matched = std::move(matched);
        return r;
    }
};

// Where a rewrite stands between two events: the open elements and the open record.
struct RewriteState {
    std::vector<std::string> open;
    std::optional<rewrite::RecordContext> record;
    bool record_live = false;

    friend bool operator==(const RewriteState& a, const RewriteState& b) {
        if (a.open != b.open || a.record.has_value() != b.record.has_value()) return false;
        if (!a.record) return true;
        return a.record->kind == b.record->kind && a.record->depth == b.record->depth &&
               a.record->reference_id == b.record->reference_id && a.record_live == b.record_live;
    }
};

class Rewriter {
public:
    Rewriter(std::string_view doc, const SlotMap& slots, ByteSink& out) : Rewriter(doc, 0, doc.size(), nullptr, slots, out) {}
    // The stretch [begin, end) of the document, read from `state` at `begin` (null: the
    // document's start) as one pass over the whole document would read it; its end is
    // taken as the document's.
    Rewriter(std::string_view doc, std::size_t begin, std::size_t end, const RewriteState* state,
             const SlotMap& slots, ByteSink& out)
        : doc_(doc),
          end_(end),
          slots_(slots),
          reader_(state ? xml::Reader(doc.substr(begin, end - begin), {}, begin, state->open)
                        : xml::Reader(doc.substr(0, end))),
          out_(out),
          flushed_(begin),
          handled_(begin) {
        if (state) {
            record_ = state->record;
            record_live_ = state->record_live;
        }
        for (const auto& [slot, text] : slots) {
            switch (slot.kind) {
                case Slot::Kind::WorldTime:
                case Slot::Kind::MetaTime: has_time_ = true; break;
                case Slot::Kind::ThingChild:
                case Slot::Kind::ThingNested: thing_refs_.insert(slot.a); break;
                case Slot::Kind::AtmosphereChild: atmosphere_refs_.insert(slot.a); break;
            }
        }
        // The reader skips a leading byte-order mark, and so does the output.
        if (!state && end >= 3 && doc.substr(0, 3) == "\xEF\xBB\xBF") flushed_ = handled_ = 3;
    }

    Result<RewriteResult, EditError> run() {
        if (!pass()) return Err{EditError::xml(error_)};
        return std::move(touched_).result();
    }

    // The pass without its result: false on a failure, which error() and cut_off() describe.
    bool pass() {
        xml::Event ev;
        for (;;) {
            if (!reader_.next(ev)) {
                error_ = reader_.error();
                cut_ = reader_.failed_at_end();
                return false;
            }
            // What lies before the end of the last event is settled: no later event changes
            // it. Handing it on as the pass goes lets the consumer work alongside.
            if (handled_ > flushed_ + kFlushStep) {
                out_.append(doc_.substr(flushed_, handled_ - flushed_));
                flushed_ = handled_;
            }
            if (ev.kind != xml::Kind::Eof) handled_ = reader_.offset_of(ev.raw) + ev.raw.size();
            switch (ev.kind) {
                case xml::Kind::Eof:
                    out_.append(doc_.substr(flushed_, end_ - flushed_));
                    return true;
                case xml::Kind::Start:
                    if (!check_name(ev)) return false;
                    on_start(ev);
                    break;
                case xml::Kind::End: on_end(ev); break;
                case xml::Kind::Empty:
                    if (!check_name(ev)) return false;
                    on_empty(ev);
                    break;
                case xml::Kind::Text:
                    if (!on_text(ev)) return false;
                    break;
                case xml::Kind::DocType: on_doctype(ev); break;
                case xml::Kind::CData:
                case xml::Kind::Comment:
                case xml::Kind::Decl:
                case xml::Kind::PI: break;
            }
        }
    }

    const std::string& error() const { return error_; }
    // Whether the failure was markup cut off by the end of the stretch.
    bool cut_off() const { return cut_; }
    // The state after the last event.
    RewriteState state() const {
        RewriteState s;
        s.open.reserve(reader_.depth());
        for (std::size_t i = 0; i < reader_.depth(); ++i) s.open.emplace_back(reader_.open_name(i));
        s.record = record_;
        s.record_live = record_live_;
        return s;
    }
    Touched take_touched() { return std::move(touched_); }

private:
    // Everything between the last replaced piece and `ev` is copied as it was read.
    void replace(const xml::Event& ev) {
        const std::size_t at = reader_.offset_of(ev.raw);
        out_.append(doc_.substr(flushed_, at - flushed_));
        flushed_ = at + ev.raw.size();
    }

    bool check_name(const xml::Event& ev) {
        if (is_valid_utf8(ev.name)) return true;
        error_ = "invalid UTF-8 in element name at byte " + decimal_text(reader_.offset_of(ev.raw));
        return false;
    }

    void on_start(const xml::Event& ev) {
        if (record_) return;
        if (ev.name == "ThingSaveData")
            open_record(rewrite::RecordContext::Kind::Thing);
        else if (ev.name == "AtmosphereSaveData")
            open_record(rewrite::RecordContext::Kind::Atmosphere);
    }

    void open_record(rewrite::RecordContext::Kind kind) {
        record_.emplace(rewrite::RecordContext{kind, reader_.depth(), std::nullopt});
        record_live_ = false;
    }

    void on_end(const xml::Event& ev) {
        // The element just closed stood at the depth before the pop.
        if (record_ && record_->depth == reader_.depth() + 1) record_.reset();
        // "</name>" unless the tag carried blanks before its '>'.
        if (ev.raw.size() != ev.name.size() + 3) {
            replace(ev);
            scratch_.assign("</").append(ev.name).append(">");
            out_.append(scratch_);
        }
    }

    const SlotMap::value_type* lookup(std::string_view name, std::size_t depth) {
        if (record_) {
            if (!record_live_) return nullptr;
        } else if (!has_time_ || depth != 2) {
            return nullptr;
        }
        return rewrite::match_slot(name, depth, reader_, record_ ? &*record_ : nullptr, slots_);
    }

    void touch(const Slot& slot) {
        switch (slot.kind) {
            case Slot::Kind::WorldTime:
            case Slot::Kind::MetaTime: touched_.time_set = true; break;
            case Slot::Kind::ThingChild:
            case Slot::Kind::ThingNested: touched_.things.insert(slot.a); break;
            case Slot::Kind::AtmosphereChild: touched_.atmospheres.insert(slot.a); break;
        }
        touched_.matched.insert(slot);
    }

    void on_empty(const xml::Event& ev) {
        const auto* hit = lookup(ev.name, reader_.depth() + 1);
        if (!hit) return;
        touch(hit->first);
        replace(ev);
        // The attributes stay as written; only the blanks before "/>" go.
        std::string_view attrs = ev.body;
        while (!attrs.empty() && (attrs.back() == ' ' || attrs.back() == '\t' || attrs.back() == '\r' ||
                                  attrs.back() == '\n'))
            attrs.remove_suffix(1);
        scratch_.assign("<").append(ev.name).append(attrs).append(">");
        xml::append_escaped(scratch_, hit->second);
        scratch_.append("</").append(ev.name).append(">");
        out_.append(scratch_);
    }

    bool on_text(const xml::Event& ev) {
        const std::size_t depth = reader_.depth();
        if (depth == 0) return true;
        const std::string_view name = reader_.open_name(depth - 1);
        if (name == "ReferenceId") {
            if (!xml::unescape_into(ev.raw, decoded_)) {
                error_ = "ReferenceId text at byte " + decimal_text(reader_.offset_of(ev.raw)) +
                         " is not valid UTF-8 or holds an undefined or malformed reference";
                return false;
            }
            if (record_ && depth == record_->depth + 1) {
                record_->reference_id = decoded_;
                const auto& refs =
                    record_->kind == rewrite::RecordContext::Kind::Thing ? thing_refs_ : atmosphere_refs_;
                record_live_ = refs.count(decoded_) != 0;
            }
        }
        const auto* hit = lookup(name, depth);
        if (!hit) return true;
        touch(hit->first);
        replace(ev);
        scratch_.clear();
        xml::append_escaped(scratch_, hit->second);
        out_.append(scratch_);
        return true;
    }

    void on_doctype(const xml::Event& ev) {
        std::string written = "<!DOCTYPE ";
        written.append(ev.body);
        written += '>';
        if (written == ev.raw) return;
        replace(ev);
        out_.append(written);
    }

    static constexpr std::size_t kFlushStep = std::size_t{1} << 20;
    std::string_view doc_;
    std::size_t end_;
    const SlotMap& slots_;
    xml::Reader reader_;
    ByteSink& out_;
    std::string scratch_;
    std::size_t flushed_;   // the document is written out up to here
    std::size_t handled_;   // the end of the last event handled
    std::string error_;
    bool cut_ = false;
    std::string decoded_;

    // Reference ids that any slot names: a record whose id is not among them needs no
    // look-ups at all, which keeps the pass over a large world a plain copy.
    std::unordered_set<std::string> thing_refs_, atmosphere_refs_;
    bool has_time_ = false;
    std::optional<rewrite::RecordContext> record_;
    bool record_live_ = false;

    Touched touched_;
};

// The rewrite of a large document on the pool: it is cut just before thing records
// ("<ThingSaveData") into pieces, which are rewritten at once, each from the state the
// first piece ended in, and handed on in order. A piece is handed on only once the one
// before it ended in the state it assumed; from the first that did not (a cut inside a
// comment, a record left open) the rest is rewritten in one pass from the state that
// is known. So the output, its failures included, is always the single pass's.
Result<RewriteResult, EditError> rewrite_in_pieces(const DocumentFeed& feed, const SlotMap& slots, ByteSink& out,
                                                   std::size_t piece_bytes) {
    constexpr std::string_view kCut = "<ThingSaveData";
    constexpr std::size_t kNone = std::string_view::npos;
    piece_bytes = std::max<std::size_t>(piece_bytes, 64);
    auto unreadable = [] { return Err{EditError::xml("the document could not be read to its end")}; };
    // Where the piece from `begin` ends: the document's end when little is left, else the
    // first cut past a piece's length; none when no cut comes soon after it (a long
    // stretch without records is rewritten in one pass, streamed, not held as a piece).
    // With it, the document as far as it has arrived. Nothing when it cannot be read.
    struct Cut {
        std::size_t end;
        std::string_view doc;
        bool last;
    };
    auto piece_end = [&](std::size_t begin) -> std::optional<Cut> {
        const std::size_t want = begin + 5 * piece_bytes + kCut.size();
        const DocumentSoFar so_far = feed(want);
        if (so_far.failed || (!so_far.complete && so_far.bytes.size() < want)) return std::nullopt;
        const std::string_view doc = so_far.bytes;
        if (so_far.complete && doc.size() - begin <= piece_bytes + piece_bytes / 2) return Cut{doc.size(), doc, true};
        const std::size_t window = std::min(doc.size() - begin - piece_bytes, 4 * piece_bytes);
        const std::size_t cut = doc.substr(begin + piece_bytes, window + kCut.size()).find(kCut);
        return Cut{cut == kNone ? kNone : begin + piece_bytes + cut, doc, false};
    };
    // A piece's output, handed on in steps of the size a single pass hands on.
    auto hand_on = [&](std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += piece_bytes) out.append(bytes.substr(at, piece_bytes));
    };

    struct Piece {
        std::size_t begin = 0, end = 0;
        std::string_view doc;
        bool last = false;
        StringSink out{0};
        Touched touched;
        std::optional<std::string> error;
        bool cut_off = false;
        std::optional<RewriteState> state;  // where it ended, when it ended well
    };
    auto rewrite_piece = [&](Piece& p, const RewriteState* from) {
        p.out.out.reserve(p.end - p.begin + 256);
        Rewriter r(p.doc, p.begin, p.end, from, slots, p.out);
        if (r.pass()) {
            p.state = r.state();
        } else {
            p.error = r.error();
            p.cut_off = r.cut_off();
        }
        p.touched = r.take_touched();
    };

    Touched touched;
    // The rest of the document in one pass, from a state known to be the single pass's.
    auto rest_in_one_pass = [&](std::size_t begin, const RewriteState* from,
                                ByteSink& sink) -> Result<RewriteResult, EditError> {
        const DocumentSoFar all = feed(kNone);
        if (!all.complete) return unreadable();
        Rewriter r(all.bytes, begin, all.bytes.size(), from, slots, sink);
        const bool ok = r.pass();
        touched.absorb(r.take_touched());
        if (!ok) return Err{EditError::xml(r.error())};
        return std::move(touched).result();
    };

    // The first piece is read from the document's start, so it is the single pass's from
    // the outset and goes straight out.
    const std::optional<Cut> first = piece_end(0);
    if (!first) return unreadable();
    if (first->end == kNone || first->last) return rest_in_one_pass(0, nullptr, out);
    struct Counting : ByteSink {
        ByteSink& to;
        std::size_t n = 0;
        explicit Counting(ByteSink& t) : to(t) {}
        void append(std::string_view b) override {
            n += b.size();
            to.append(b);
        }
    } counted(out);
    Rewriter head(first->doc, 0, first->end, nullptr, slots, counted);
    if (!head.pass()) {
        if (!head.cut_off()) return Err{EditError::xml(head.error())};
        // Cut off by the piece's end: the single pass reads on. What went out is what it
        // hands on first (only settled events are handed on), so that much is skipped.
        struct Skipping : ByteSink {
            ByteSink& to;
            std::size_t skip;
            Skipping(ByteSink& t, std::size_t n) : to(t), skip(n) {}
            void append(std::string_view b) override {
                const std::size_t drop = std::min(skip, b.size());
                skip -= drop;
                if (drop < b.size()) to.append(b.substr(drop));
            }
        } skipping(out, counted.n);
        return rest_in_one_pass(0, nullptr, skipping);
    }
    touched.absorb(head.take_touched());
    const RewriteState from = head.state();
    if (from.record) return rest_in_one_pass(first->end, &from, out);

    // Where the pieces stopped joining: the rest goes in one pass from there, from the state
    // the single pass has there.
    std::optional<std::size_t> again_at;
    std::optional<RewriteState> again_from;
    std::optional<std::string> failure;
    bool cannot_read = false;
    std::atomic<bool> stop{false};
    std::size_t next_begin = first->end;
    bool done = false;                   // the last piece is out
    std::optional<std::size_t> tail_at;  // no cut soon after it: the rest in one pass
    const std::size_t tokens = static_cast<std::size_t>(std::max(2, 2 * tbb::this_task_arena::max_concurrency()));
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Piece*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Piece* {
                                           if (stop.load() || done) {
                                               fc.stop();
                                               return nullptr;
                                           }
                                           const std::optional<Cut> cut = piece_end(next_begin);
                                           if (!cut || cut->end == kNone) {
                                               if (cut) tail_at = next_begin;
                                               cannot_read = !cut;
                                               fc.stop();
                                               return nullptr;
                                           }
                                           auto p = std::make_unique<Piece>();
                                           p->begin = next_begin;
                                           p->end = next_begin = cut->end;
                                           p->doc = cut->doc;
                                           p->last = done = cut->last;
                                           return p.release();
                                       }) &
            tbb::make_filter<Piece*, Piece*>(tbb::filter_mode::parallel,
                                             [&](Piece* p) {
                                                 if (!stop.load()) rewrite_piece(*p, &from);
                                                 return p;
                                             }) &
            tbb::make_filter<Piece*, void>(tbb::filter_mode::serial_in_order, [&](Piece* raw) {
                std::unique_ptr<Piece> p(raw);
                if (stop.load()) return;
                if (p->error && p->cut_off && !p->last) {
                    // Cut off by its own end: the single pass would have read on.
                    again_at = p->begin;
                    stop = true;
                    return;
                }
                hand_on(p->out.out);
                touched.absorb(std::move(p->touched));
                if (p->error) {
                    failure = std::move(p->error);
                    stop = true;
                } else if (!p->last && !(*p->state == from)) {
                    again_at = p->end;
                    again_from = std::move(p->state);
                    stop = true;
                }
            }));
    if (failure) return Err{EditError::xml(std::move(*failure))};
    if (again_at) return rest_in_one_pass(*again_at, again_from ? &*again_from : &from, out);
    if (cannot_read) return unreadable();
    if (tail_at) return rest_in_one_pass(*tail_at, &from, out);
    return std::move(touched).result();
}

}  // namespace

namespace detail {
Result<RewriteResult, EditError> rewrite_xml_in_pieces(std::string_view doc, const SlotMap& slots, ByteSink& out,
                                                       std::size_t piece_bytes) {
    if (slots.empty()) {
        out.append(doc);
        return RewriteResult{};
    }
    return rewrite_in_pieces([doc](std::size_t) { return DocumentSoFar{doc, true, false}; }, slots, out, piece_bytes);
}
}  // namespace detail

Result<RewriteResult, EditError> rewrite_xml(const DocumentFeed& feed, const SlotMap& slots, ByteSink& out) {
    if (slots.empty()) {
        const DocumentSoFar all = feed(std::string_view::npos);
        if (!all.complete) return Err{EditError::xml("the document could not be read to its end")};
        out.append(all.bytes);
        return RewriteResult{};
    }
    return rewrite_in_pieces(feed, slots, out, kRewritePieceBytes);
}

Result<RewriteResult, EditError> rewrite_xml(std::string_view doc, const SlotMap& slots) {
    if (slots.empty()) {
        RewriteResult r;
        r.bytes.assign(doc);
        return r;
    }
    StringSink sink(doc.size() + 256);
    auto r = Rewriter(doc, slots, sink).run();
    if (r) r->bytes = std::move(sink.out);
    return r;
}

Result<RewriteResult, EditError> rewrite_xml(std::string_view doc, const SlotMap& slots, ByteSink& out) {
    return detail::rewrite_xml_in_pieces(doc, slots, out, kRewritePieceBytes);
}

}  // namespace stationeers
