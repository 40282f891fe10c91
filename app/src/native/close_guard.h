// Closing the window while edits are pending: what the window knows of the page's edits,
// and what a close does with it. The page reports its pending-edit count and whether a
// save is being written each time they change; the window decides from the last report
// (and, while a save is written, from how the bridge answered it) when it is asked to
// close. Closing asks only in the window's own dialog, never through the page, so a page
// that no longer answers cannot keep the window open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::native {

// One report of the page: {"pending":n,"saving":b}.
struct PageEdits {
    std::uint32_t pending = 0;
    bool saving = false;

    bool operator==(const PageEdits&) const = default;
};

// The report read from the page's message text; nothing when it is not one.
std::optional<PageEdits> parse_page_edits(std::string_view text);

// What the window knows of the page's edits.
struct EditsSeen {
    PageEdits page;
    // While the page saves: whether it reported again after it began (an edit queued or
    // replaced meanwhile, which the save does not hold), and how the bridge answered the
    // save's cmd_apply_edits, once it has.
    bool changed_while_saving = false;
    std::optional<bool> save_written;

    bool operator==(const EditsSeen&) const = default;
};

EditsSeen after_report(const EditsSeen& seen, const PageEdits& report);
// The bridge answered a cmd_apply_edits: `written` when the save was written.
EditsSeen after_save_answered(const EditsSeen& seen, bool written);

enum class CloseStep {
    Close,  // nothing would be lost
    Wait,   // a save is being written: decide again once the page says it ended
    Ask,    // `edits` pending edits would be lost: ask first
};

struct CloseDecision {
    CloseStep step;
    std::uint32_t edits = 0;

    bool operator==(const CloseDecision&) const = default;
};

// What a close does now. `waited_out`: the page has not said that its save ended within
// the time a close waits for it, and has perhaps stopped answering: the window decides
// from what it saw of the save itself.
CloseDecision decide_close(const EditsSeen& seen, bool waited_out);

// The question asked before `edits` pending edits are dropped with the window.
std::string close_question(std::uint32_t edits);

}  // namespace velmora::native
