/*
 * Checks the close guard as a table of event runs. Each run of page reports and save answers is
 * folded into an EditsSeen by seen_after, and decide_close is then asked twice, before and after
 * the wait for a save has run out. Separate tests cover the reading of report texts and the
 * wording of the question.
 */
#include "close_guard.h"

#include <charconv>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::native {

// A failing case names the decision, not its bytes.
std::string count_text(std::uint32_t n) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}
// GoogleTest finds PrintTo through the namespace of the argument's type, so these overloads stand
// outside the unnamed namespace that holds the tests.
void PrintTo(const CloseDecision& d, std::ostream* os) {
    *os << (d.step == CloseStep::Close ? "Close(" : d.step == CloseStep::Wait ? "Wait(" : "Ask(") + count_text(d.edits) + ")";
}
void PrintTo(const PageEdits& p, std::ostream* os) { *os << "{" + count_text(p.pending) + (p.saving ? ", saving}" : "}"); }

namespace {

TEST(CloseGuard, ReadsThePagesReport) {
    struct Case {
        const char* text;
        std::optional<PageEdits> want;
    };
    // 4294967295 is the largest 32-bit count. One more must be refused, since a plain cast would
    // turn it into 0 and the window would close without asking.
    const Case cases[] = {
        {R"({"pending":0,"saving":false})", PageEdits{0, false}},
        {R"({"pending":3,"saving":true})", PageEdits{3, true}},
        {R"({"saving":false,"pending":1,"more":"ignored"})", PageEdits{1, false}},
        {R"({"pending":4294967295,"saving":false})", PageEdits{4294967295u, false}},
        {R"({"pending":4294967296,"saving":false})", std::nullopt},
        {R"({"pending":-1,"saving":false})", std::nullopt},
        {R"({"pending":1.5,"saving":false})", std::nullopt},
        {R"({"pending":"1","saving":false})", std::nullopt},
        {R"({"pending":1,"saving":0})", std::nullopt},
        {R"({"pending":1})", std::nullopt},
        {R"({"saving":true})", std::nullopt},
        {R"([1,false])", std::nullopt},
        {R"({"pending":1,"saving":false)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_page_edits(c.text), c.want);
    }
}

// What is seen after a run of events, a report of the page or the bridge's answer to a save.
struct Event {
    // When set, the event is a page report and `written` is ignored; when empty, it is the
    // bridge's answer to a save.
    std::optional<PageEdits> report;
    bool written = false;
};
Event report(std::uint32_t pending, bool saving) { return {PageEdits{pending, saving}}; }
Event answered(bool written) { return {std::nullopt, written}; }

EditsSeen seen_after(const std::vector<Event>& events) {
    // Starts as a page that never reported: nothing pending and no save. A first report with
    // saving set therefore begins a save and is not taken for a change during one.
    EditsSeen seen;
    for (const Event& e : events) seen = e.report ? after_report(seen, *e.report) : after_save_answered(seen, e.written);
    return seen;
}

TEST(CloseGuard, DecidesFromWhatItSaw) {
    const CloseDecision close{CloseStep::Close}, wait{CloseStep::Wait};
    auto ask = [](std::uint32_t n) { return CloseDecision{CloseStep::Ask, n}; };
    struct Case {
        const char* what;
        std::vector<Event> events;
        CloseDecision now, waited_out;
    };
    // In the queued-edit case, report(2, true) begins the save, report(3, true) marks a change and
    // the answer sets save_written. Waited out, the written save does not cover the third edit, so
    // the result is Ask with 3. In the second-save case, report(1, false) clears the earlier
    // failure, so only the new answer counts.
    const Case cases[] = {
        {"a page that never reported", {}, close, close},
        {"nothing pending", {report(0, false)}, close, close},
        {"one pending", {report(1, false)}, ask(1), ask(1)},
        {"two pending", {report(1, false), report(2, false)}, ask(2), ask(2)},
        {"edits discarded", {report(2, false), report(0, false)}, close, close},
        {"saving, the bridge not yet answered", {report(2, false), report(2, true)}, wait, ask(2)},
        {"saving, the save written, the page not yet told", {report(2, true), answered(true)}, wait, close},
        {"saving, the save failed, the page not yet told", {report(2, true), answered(false)}, wait, ask(2)},
        {"saved: the page's edits went with it", {report(2, true), answered(true), report(0, true), report(0, false)},
         close, close},
        {"the save failed: the page keeps its edits", {report(2, true), answered(false), report(2, false)}, ask(2), ask(2)},
        {"an edit queued while saving, the page quiet after", {report(2, true), report(3, true), answered(true)}, wait,
         ask(3)},
        {"an edit replaced while saving (same count), the page quiet after",
         {report(2, true), report(2, true), answered(true)}, wait, ask(2)},
        {"an edit queued while saving, then the save ended", {report(2, true), report(3, true), answered(true), report(1, false)},
         ask(1), ask(1)},
        {"a second save after a failed one starts afresh",
         {report(1, true), answered(false), report(1, false), report(1, true), answered(true)}, wait, close},
        {"an answer with no save under way changes nothing", {report(1, false), answered(true)}, ask(1), ask(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EditsSeen seen = seen_after(c.events);
        // Both questions go to the same `seen`: decide_close changes nothing, so their order does
        // not matter.
        EXPECT_EQ(decide_close(seen, false), c.now);
        EXPECT_EQ(decide_close(seen, true), c.waited_out);
    }
}

TEST(CloseGuard, TheQuestionCountsTheEdits) {
    EXPECT_EQ(close_question(1), "Discard 1 pending edit and close?");
    EXPECT_EQ(close_question(2), "Discard 2 pending edits and close?");
    EXPECT_EQ(close_question(11), "Discard 11 pending edits and close?");
    // Only a count of 1 takes the singular. decide_close does not ask with 0, so this checks the
    // wording alone.
    EXPECT_EQ(close_question(0), "Discard 0 pending edits and close?");
}

}  // namespace
}  // namespace velmora::native
