/*
 * Exercises the store through its public calls: ids, single reads, shared parts, limits on count
 * and age, and encoding in the background. Each test builds its own store, so none depends on
 * another. Time is moved by an injected clock instead of sleeping, and the encoder tests hold
 * their encoder back with a promise to control when it finishes.
 */
#include "result_store.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace velmora::native {
namespace {

using namespace std::chrono_literals;

TEST(ResultStore, HandsAnAnswerOutOnceAndOnlyForItsExactId) {
    ResultStore store;
    const std::string text = R"({"veins":[{"x":1.5}],"name":"\u00e9"})";
    const std::string id = store.keep(text);
    ASSERT_EQ(id.size(), 32u);

    std::string upper = id;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    // Well formed and one digit off, so only the comparison with the kept id can refuse it.
    std::string neighbour = id;
    neighbour.back() = neighbour.back() == '0' ? '1' : '0';
    // The 31- and 33-character ids fail on length. The one ending in "/" has the right length and
    // fails on its last character, the one just below '0' in ASCII.
    for (const std::string& wrong : {std::string(), id.substr(0, 31), id + "0", neighbour, id.substr(1) + "/",
                                     std::string(32, '0'), std::string("../") + id}) {
        EXPECT_EQ(store.take(wrong), std::nullopt) << wrong;
    }
    // An id drawn without any letter has no upper-case form; taking it here would use up the real
    // answer.
    if (upper != id) {
        EXPECT_EQ(store.take(upper), std::nullopt);
    }
    // The refused reads must not have removed the entry.
    EXPECT_EQ(store.size(), 1u);

    EXPECT_EQ(store.take(id), text);
    EXPECT_EQ(store.take(id), std::nullopt);
    EXPECT_EQ(store.size(), 0u);
}

TEST(ResultStore, KeepsAnAnswerOfSharedPartsWithoutCopyingThem) {
    auto shared = std::make_shared<const std::string>(R"({"a":1},{"a":2})");
    DispatchResult r{DispatchResult::Kind::Ok, R"({"veins":[,{"a":3}],"n":3})"};
    // Each part is inserted at an offset into the text: 10 is just after the "[", 26 is the end of
    // the text. The empty part must not show up as a piece.
    r.parts = {{10, std::string_view(*shared)}, {10, std::string_view()}, {26, "!"}};
    r.keep = shared;
    // Joined before the answer is moved into the store, as the reference for what comes back.
    const std::string whole = r.whole();
    ResultStore store;
    const std::string id = store.keep(std::move(r));
    auto answer = store.take_answer(id);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(store.take_answer(id), std::nullopt);
    std::string joined;
    bool shares = false;
    for (std::string_view piece : answer->pieces()) {
        EXPECT_FALSE(piece.empty());
        joined += piece;
        // Equal addresses, not equal contents, show that the piece still points into the shared
        // string.
        shares = shares || piece.data() == shared->data();
    }
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(whole, R"({"veins":[{"a":1},{"a":2},{"a":3}],"n":3}!)");
    EXPECT_TRUE(shares) << "the shared bytes were copied";

    // Keeps a copy of the answer and reads it through take, which has to join the parts into one
    // text.
    const std::string again = store.keep(*answer);
    EXPECT_EQ(store.take(again), whole);
}

TEST(ResultStore, IdsAreRandomHexThatNeverRepeat) {
    ResultStore store;
    std::set<std::string> seen;
    // Every digit shows up in every place: the ids are drawn, not counted.
    std::array<std::set<char>, 32> digits_at;
    // With 2000 draws, the chance that a given digit is missing from a given place is
    // (15/16)^2000, about 10^-56, so the check below does not fail by bad luck.
    for (int i = 0; i < 2000; ++i) {
        std::string id = store.keep("x");
        for (std::size_t k = 0; k < id.size(); ++k) {
            const char c = id[k];
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
            digits_at[k].insert(c);
        }
        EXPECT_TRUE(seen.insert(id).second) << id;
        // Reading each answer at once keeps the store from filling up to its limit.
        store.take(id);
    }
    for (const auto& at : digits_at) EXPECT_EQ(at.size(), 16u);
}

TEST(ResultStore, ClearingRefusesEveryUnreadAnswer) {
    ResultStore store;
    const std::string a = store.keep("[1]"), b = store.keep("[2]");
    // Both ids are still well formed afterwards; they are refused because their entries are gone.
    store.clear();
    EXPECT_EQ(store.take(a), std::nullopt);
    EXPECT_EQ(store.take(b), std::nullopt);
    // Later answers are kept as before.
    EXPECT_EQ(store.take(store.keep("[3]")), "[3]");
}

TEST(ResultStore, UnreadAnswersAreBoundedInNumberAndAge) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock reads the local variable by reference, so changing `now` ages the kept answers at
    // once.
    ResultStore store({.max_kept = 3, .max_age = 10min}, [&now] { return now; });

    const std::string first = store.keep("1");
    const std::string second = store.keep("2");
    const std::string third = store.keep("3");
    const std::string fourth = store.keep("4");  // the oldest unread one makes room
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.take(first), std::nullopt);
    EXPECT_EQ(store.take(third), "3");

    // Exactly at the limit an answer is still there; past it, it is gone.
    now += 10min;
    EXPECT_EQ(store.take(second), "2");
    // The fourth answer is now 10 minutes and 1 second old. The take that is refused also removes
    // it, which leaves the store empty.
    now += 1s;
    EXPECT_EQ(store.take(fourth), std::nullopt);
    EXPECT_EQ(store.size(), 0u);

    // Each answer ages on its own.
    const std::string old = store.keep("old");
    now += 6min;
    const std::string fresh = store.keep("fresh");
    // The old answer is now 11 minutes old and the fresh one 5, so only the first is past the
    // limit of 10.
    now += 5min;
    EXPECT_EQ(store.take(old), std::nullopt);
    EXPECT_EQ(store.take(fresh), "fresh");
}

TEST(ResultStore, AnEncoderRunsAsTheAnswerIsKeptAndItsBytesAreWhatIsTaken) {
    // The encoder waits until the test lets it go: keeping must not wait for it.
    std::promise<void> go;
    std::shared_future<void> allowed = go.get_future().share();
    ResultStore store({}, &std::chrono::steady_clock::now, [allowed](const DispatchResult& answer) {
        allowed.wait();
        if (answer.whole() == "fails") throw std::runtime_error("no room");
        return "<" + answer.whole() + ">";
    });
    // A form other than the default, so the check below shows it is carried over from the answer.
    DispatchResult compact{DispatchResult::Kind::Ok, "VLM"};
    compact.form = AnswerForm::Compact;
    const std::string a = store.keep(std::move(compact));
    const std::string b = store.keep("[1,2]");
    const std::string c = store.keep("fails");
    // Released only after all three calls to keep have returned. Had any of them waited for its
    // encoder, the test would hang before this line.
    go.set_value();

    // Taken encoded only, once, by the exact id.
    EXPECT_EQ(store.take_answer(a), std::nullopt);
    EXPECT_EQ(store.take_encoded(a.substr(1) + "0"), std::nullopt);
    auto got = store.take_encoded(a);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "<VLM>");
    EXPECT_EQ(got->form, AnswerForm::Compact);
    // Counts the three characters of "VLM", not the five the encoder returned.
    EXPECT_EQ(got->length, 3u);
    EXPECT_EQ(store.take_encoded(a), std::nullopt);
    got = store.take_encoded(b);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "<[1,2]>");
    EXPECT_EQ(got->form, AnswerForm::Json);
    // What the encoder threw reaches the reader, and the answer is gone.
    EXPECT_THROW(store.take_encoded(c), std::runtime_error);
    // The entry was removed before the exception was raised, so a second read finds nothing
    // instead of throwing again.
    EXPECT_EQ(store.take_encoded(c), std::nullopt);
    EXPECT_EQ(store.size(), 0u);
}

TEST(ResultStore, AnswersDroppedWhileTheirEncoderRunsAreLetGo) {
    std::promise<void> go;
    std::shared_future<void> allowed = go.get_future().share();
    auto store = std::make_unique<ResultStore>(ResultStoreLimits{.max_kept = 1}, &std::chrono::steady_clock::now,
                                               [allowed](const DispatchResult& answer) {
                                                   // The wait is bounded because dropping an entry
                                                   // whose encoder runs on its own thread waits for
                                                   // that thread, and the promise is set only at the
                                                   // very end. An unbounded wait would block the test
                                                   // for good.
                                                   allowed.wait_for(std::chrono::milliseconds(50));
                                                   return answer.whole();
                                               });
    const std::string first = store->keep("1");
    const std::string second = store->keep("2");  // makes room by dropping the first
    EXPECT_EQ(store->take_encoded(first), std::nullopt);
    store->keep("3");
    store->clear();
    // Already pushed out by the third answer, before the store was cleared.
    EXPECT_EQ(store->take_encoded(second), std::nullopt);
    store->keep("4");
    // Destroying the store destroys its futures, which joins the encoder's thread.
    store.reset();  // with an encoder still running
    go.set_value();
}

// ResultStore without an encoder never encodes.
TEST(ResultStore, WithoutAnEncoderNothingIsTakenEncoded) {
    ResultStore store;
    const std::string id = store.keep("[1]");
    // The refusal must leave the answer in place, as the plain read that follows still needs it.
    EXPECT_EQ(store.take_encoded(id), std::nullopt);
    EXPECT_EQ(store.take(id), "[1]");
}

}  // namespace
}  // namespace velmora::native
