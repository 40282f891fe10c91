/*
 * Turns what is known of the page's edits into a decision to close, wait or ask. The caller folds
 * reports and save answers into a new EditsSeen in the order they happen, then gives the latest to
 * decide_close. These functions keep no state of their own.
 */
#include "close_guard.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora::native {

std::optional<PageEdits> parse_page_edits(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto pending = j.find("pending");
    auto saving = j.find("saving");
    // is_number_unsigned turns away -1 and 1.5, so the read below cannot wrap or round.
    if (pending == j.end() || !pending->is_number_unsigned() || saving == j.end() || !saving->is_boolean())
        return std::nullopt;
    const auto n = pending->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return PageEdits{static_cast<std::uint32_t>(n), saving->get<bool>()};
}

EditsSeen after_report(const EditsSeen& seen, const PageEdits& report) {
    if (!report.saving) return EditsSeen{report, false, std::nullopt};
    // The report that begins a save counts the edits it sends.
    if (!seen.page.saving) return EditsSeen{report, false, std::nullopt};
    // A repeated count still marks a change: an edit replaced during the save leaves 2 at 2, yet
    // the save does not hold it.
    return EditsSeen{report, true, seen.save_written};
}

EditsSeen after_save_answered(const EditsSeen& seen, bool written) {
    if (!seen.page.saving) return seen;
    EditsSeen next = seen;
    next.save_written = written;
    return next;
}

CloseDecision decide_close(const EditsSeen& seen, bool waited_out) {
    const PageEdits& page = seen.page;
    if (!page.saving) return page.pending == 0 ? CloseDecision{CloseStep::Close} : CloseDecision{CloseStep::Ask, page.pending};
    if (!waited_out) return {CloseStep::Wait};
    // The page went quiet while saving. A save written of the very edits it counted
    // loses nothing; anything else may.
    if (seen.save_written == true && !seen.changed_while_saving) return {CloseStep::Close};
    // Reached when the save failed, is unanswered or misses a later edit, so the count decides.
    return page.pending == 0 ? CloseDecision{CloseStep::Close} : CloseDecision{CloseStep::Ask, page.pending};
}

std::string close_question(std::uint32_t edits) {
    // A 32-bit count has at most 10 digits, so to_chars cannot run out of room.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, edits);
    std::string text = "Discard ";
    text.append(buf, r.ptr);
    text += edits == 1 ? " pending edit and close?" : " pending edits and close?";
    return text;
}

}  // namespace velmora::native
