#include "bridge.h"

#include "result_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmora::native {
namespace {

using Kind = DispatchResult::Kind;

// The bridge's two lambdas capture `this`, so a Recorder must stay alive and in place for as long
// as a bridge made from it handles requests.
struct Recorder {
    std::vector<std::pair<std::string, std::string>> calls;
    int restarts = 0;
    std::optional<std::string> restart_error;

    Bridge bridge() {
        // The two-parameter lambda selects the JsonDispatch constructor, so the form a request
        // asks for never reaches this dispatcher.
        return Bridge(
            "main",
            [this](std::string_view cmd, std::string_view args) -> DispatchResult {
                calls.emplace_back(cmd, args);
                if (cmd == "cmd_discover_saves") return {Kind::Ok, "{\"installs\":[],\"saves\":[]}"};
                if (cmd == "cmd_validate_restore") return {Kind::Ok, "null"};
                if (cmd == "cmd_load_world") return {Kind::Error, "save archive x does not contain \"world_meta.xml\""};
                // NotOurs is what the bridge turns into "Command … not found", so a name missing
                // from the list above tests that reply.
                return {Kind::NotOurs, ""};
            },
            [this]() -> std::optional<std::string> {
                // Counted before the outcome is returned, so a failed attempt counts too.
                // restart_error is read on each call, which lets a test change it between two
                // requests.
                ++restarts;
                return restart_error;
            });
    }
};

nlohmann::json parse(const std::string& envelope) {
    // With exceptions off, bad text gives a discarded value, and the check below fails with the
    // envelope printed instead of a throw. EXPECT does not stop the test, so the caller still
    // receives that value.
    auto j = nlohmann::json::parse(envelope, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << envelope;
    return j;
}

TEST(Bridge, ApplicationCommandsReachTheDispatcherWithTheirArgumentsVerbatim) {
    Recorder r;
    Bridge b = r.bridge();
    // Number spelling and member order must survive: the dispatcher reads the text itself.
    const std::string args = R"({"xMin":1.50, "zMax":"}\"{","list":[1,{"k":[]}],"big":12345678901234567890})";
    // Parsing and writing the arguments again would show here: 1.50 would become 1.5, the keys
    // would be sorted and the space after the comma would go. The quote and braces inside the zMax
    // string also catch a scan that counts braces without regard to strings.
    EXPECT_EQ(b.handle(R"({"cmd":"cmd_validate_restore","args":)" + args + "}"), R"({"ok":true,"value":null})");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].first, "cmd_validate_restore");
    EXPECT_EQ(r.calls[0].second, args);

    // Here "args" comes before "cmd": the order of the request's members must not matter.
    EXPECT_EQ(b.handle(R"({"args":{},"cmd":"cmd_discover_saves"})"),
              R"({"ok":true,"value":{"installs":[],"saves":[]}})");
    // Without arguments the command sees an empty object.
    EXPECT_EQ(b.handle(R"({"cmd":"cmd_discover_saves"})"), R"({"ok":true,"value":{"installs":[],"saves":[]}})");
    EXPECT_EQ(r.calls.back().second, "{}");
    // Through the entry that may answer later, they still answer at once.
    std::vector<std::string> replies;
    // The callback runs on this thread before handle returns, so the replies can be checked below
    // without waiting.
    b.handle(R"({"cmd":"cmd_discover_saves"})", [&](std::string e) { replies.push_back(std::move(e)); });
    b.handle("not json", [&](std::string e) { replies.push_back(std::move(e)); });
    // Two requests, two replies: a request that cannot be read also gets exactly one.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], R"({"ok":true,"value":{"installs":[],"saves":[]}})");
    EXPECT_TRUE(parse(replies[1])["error"].get<std::string>().starts_with("malformed IPC request"));
}

TEST(Bridge, ErrorTextsArriveUnchanged) {
    Recorder r;
    Bridge b = r.bridge();
    auto env = parse(b.handle(R"({"cmd":"cmd_load_world","args":{"savePath":"x"}})"));
    EXPECT_EQ(env["ok"], false);
    EXPECT_EQ(env["error"], "save archive x does not contain \"world_meta.xml\"");

    // Only the capital D differs from a known command, so names must be matched with their case.
    env = parse(b.handle(R"({"cmd":"cmd_Discover_saves","args":{}})"));
    EXPECT_EQ(env["error"], "Command cmd_Discover_saves not found");
}

TEST(Bridge, PluginCallsAreCheckedAgainstTheGrantBeforeAnythingRuns) {
    Recorder r;
    Bridge b = r.bridge();
    auto env = parse(b.handle(R"({"cmd":"plugin:app|version","args":{}})"));
    EXPECT_EQ(env["ok"], true);
    // The version is a literal here, so this line has to follow whatever version the bridge
    // reports.
    EXPECT_EQ(env["value"], "0.1.2");

    for (const char* refused : {"plugin:process|exit", "plugin:dialog|message", "plugin:dialog|confirm",
                                "plugin:window|set_title"}) {
        // The message must name the refused command as well as say that it is not allowed, so both
        // parts are looked for separately.
        env = parse(b.handle(std::string(R"({"cmd":")") + refused + R"(","args":{}})"));
        EXPECT_EQ(env["ok"], false) << refused;
        EXPECT_NE(env["error"].get<std::string>().find(refused), std::string::npos);
        EXPECT_NE(env["error"].get<std::string>().find("not allowed"), std::string::npos);
    }
    // No restart and no dispatcher call: the refusals came before either hook, and plug-in names
    // are not passed on to the dispatcher, not even the granted one above.
    EXPECT_EQ(r.restarts, 0);
    EXPECT_TRUE(r.calls.empty());

    // Granted, but without an updater attached there is nothing to answer them.
    for (const char* updater : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                                "plugin:updater|download_and_install"}) {
        // The channel argument is well formed, so the missing updater is the reason for the error
        // and not the arguments.
        const std::string request = std::string(R"({"cmd":")") + updater + R"(","args":{"onEvent":"__CHANNEL__:3"}})";
        env = parse(b.handle(request));
        EXPECT_EQ(env["ok"], false);
        EXPECT_EQ(env["error"], "the updater is not available here");
        std::vector<std::string> replies;
        // The entry that returns text cannot run updater commands in any case, so the same request
        // also goes through the one that may answer later. It must reply once, and before
        // returning, when no updater is attached.
        b.handle(request, [&](std::string e) { replies.push_back(std::move(e)); });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(parse(replies[0])["error"], "the updater is not available here");
    }
    EXPECT_TRUE(r.calls.empty());
}

TEST(Bridge, RestartRunsTheHookAndReportsItsFailure) {
    Recorder r;
    Bridge b = r.bridge();
    EXPECT_EQ(b.handle(R"({"cmd":"plugin:process|restart","args":{}})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(r.restarts, 1);
    // The hook reads this at its next call, so the same bridge now reports a failure.
    r.restart_error = "restart failed: no such file";
    auto env = parse(b.handle(R"({"cmd":"plugin:process|restart","args":{}})"));
    EXPECT_EQ(env["error"], "restart failed: no such file");
    // The second attempt did reach the hook; its error text came from there.
    EXPECT_EQ(r.restarts, 2);
}

TEST(Bridge, AnotherWindowIsGrantedNoPluginCall) {
    // Only the label decides the grant: a plug-in call allowed for "main" is refused for
    // "settings", while application commands still reach the dispatcher. The null restart hook is
    // an empty std::function, which neither request calls.
    Bridge b("settings", [](std::string_view, std::string_view) { return DispatchResult{Kind::Ok, "1"}; }, nullptr);
    EXPECT_EQ(parse(b.handle(R"({"cmd":"plugin:app|version","args":{}})"))["ok"], false);
    EXPECT_EQ(b.handle(R"({"cmd":"cmd_x","args":{}})"), R"({"ok":true,"value":1})");
}

TEST(Bridge, UnreadableRequestsGetAnErrorEnvelope) {
    Recorder r;
    Bridge b = r.bridge();
    // The cases run from text that is not JSON, through JSON of the wrong shape, to a "cmd" that
    // is a number or absent. The seventh has a readable command but no closing brace, and the
    // eighth holds a byte that is not valid UTF-8.
    for (const char* bad : {"", "not json", "[]", "\"cmd\"", R"({"cmd":5,"args":{}})", R"({"args":{}})",
                            "{\"cmd\":\"cmd_discover_saves\",\"args\":{}", "{\"cmd\":\"\xff\"}"}) {
        auto env = parse(b.handle(bad));
        EXPECT_EQ(env["ok"], false) << bad;
        EXPECT_TRUE(env["error"].get<std::string>().starts_with("malformed IPC request")) << bad;
    }
    // Even the cut-off request that names a known command must not run it.
    EXPECT_TRUE(r.calls.empty());
}

// A dispatcher whose answers have the sizes a test asks for.
Bridge sized_answers(std::vector<std::string>& calls) {
    return Bridge(
        "main",
        [&calls](std::string_view cmd, std::string_view args) -> DispatchResult {
            calls.emplace_back(cmd);
            // Answered before any size is read. These 11 bytes stay below the threshold of 32 used
            // in the world-loading test, so the reply carries the value itself.
            if (cmd == "cmd_load_world") return {Kind::Ok, R"({"meta":{}})"};
            auto n = nlohmann::json::parse(args, nullptr, false);
            // The size must be at least 2, since the two quotes count towards it and `size - 2` is
            // unsigned. Without a "size" argument the answer is the empty JSON string, 2 bytes
            // long.
            const std::size_t size = n.is_object() && n.contains("size") ? n["size"].get<std::size_t>() : 2;
            if (cmd == "cmd_fail") return {Kind::Error, std::string(size, 'e')};
            // A JSON text of exactly `size` bytes.
            return {Kind::Ok, "\"" + std::string(size - 2, 'v') + "\""};
        },
        nullptr);
}

std::string request_of(std::string_view cmd, std::size_t size) {
    // The command goes in unescaped, so it must need no escaping. For "cmd_x" and 100 the text is
    // {"cmd":"cmd_x","args":{"size":100}}.
    return std::string(R"({"cmd":")") + std::string(cmd) + R"(","args":{"size":)" + std::to_string(size) + "}}";
}

TEST(Bridge, LargeAnswersAreKeptForOneReadAndTheReplyNamesTheirAddress) {
    std::vector<std::string> calls;
    Bridge b = sized_answers(calls);
    ResultStore results;
    // The threshold counts the bytes of the JSON text, quotes included: 98 letters and two quotes
    // make 100 and are kept, while 97 letters make 99 and are not.
    b.attach_results(results, "velmora://localhost/__ipc/answer/", 100);

    // Below the threshold the value comes in the envelope, as always.
    EXPECT_EQ(b.handle(request_of("cmd_x", 99)), ok_envelope("\"" + std::string(97, 'v') + "\""));
    EXPECT_EQ(results.size(), 0u);

    // From it up, both entries reply with an address whose answer is the exact bytes.
    std::vector<std::string> replies;
    replies.push_back(b.handle(request_of("cmd_x", 100)));
    b.handle(request_of("cmd_x", 5000), [&](std::string e) { replies.push_back(std::move(e)); });
    ASSERT_EQ(replies.size(), 2u);
    const std::size_t sizes[] = {100, 5000};
    for (std::size_t i = 0; i < 2; ++i) {
        auto env = parse(replies[i]);
        // Exactly "ok" and "address": a kept JSON answer has no "form", "length" or "items".
        ASSERT_EQ(env.size(), 2u) << replies[i];
        EXPECT_EQ(env["ok"], true);
        const std::string address = env["address"];
        ASSERT_TRUE(address.starts_with("velmora://localhost/__ipc/answer/")) << address;
        // Cutting off the scheme and host leaves the path that kept_answer_id expects. The id is a
        // view into this string, so the string needs a name that lives as long as the id is used.
        const std::string path = address.substr(std::string_view("velmora://localhost").size());
        auto id = kept_answer_id(path);
        ASSERT_TRUE(id.has_value());
        auto text = results.take(*id);
        ASSERT_TRUE(text.has_value());
        // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of
        // letters.
        EXPECT_TRUE(*text == "\"" + std::string(sizes[i] - 2, 'v') + "\"") << text->size();
        // Taking an answer removes it, so the same id finds nothing the second time.
        EXPECT_EQ(results.take(*id), std::nullopt);
    }

    // An error text is never kept, however long.
    auto env = parse(b.handle(request_of("cmd_fail", 5000)));
    EXPECT_EQ(env["error"], std::string(5000, 'e'));
    EXPECT_EQ(results.size(), 0u);
}

// A dispatcher with one command that has a compact form ("cmd_veins", a few bytes that
// no envelope could carry) and one that has none; it records the form each call asked.
Bridge forms_answers(std::vector<std::pair<std::string, AnswerForm>>& calls) {
    // The three-parameter lambda selects the Dispatch constructor, which passes on the form asked
    // for.
    return Bridge(
        "main",
        [&calls](std::string_view cmd, std::string_view, AnswerForm asked) -> DispatchResult {
            calls.emplace_back(cmd, asked);
            if (cmd == "cmd_fail") return {Kind::Error, "no world loaded"};
            if (cmd == "cmd_veins" && asked == AnswerForm::Compact) {
                // The length is given because the bytes contain a NUL: built from the bare
                // literal, the string would end after the first 8 of its 12 bytes.
                DispatchResult r{Kind::Ok, std::string("VLMVEIN1\0\x01\"\n", 12)};
                // The dispatcher has to mark the answer itself. The bridge goes by this mark and
                // not by the form asked for, which is why "cmd_other" below is still answered as
                // JSON.
                r.form = AnswerForm::Compact;
                return r;
            }
            return {Kind::Ok, R"({"veins":[]})"};
        },
        nullptr);
}

TEST(Bridge, CompactAnswersAreKeptWhateverTheirSizeAndTheReplySaysSo) {
    std::vector<std::pair<std::string, AnswerForm>> calls;
    Bridge b = forms_answers(calls);
    ResultStore results;
    // The compact answer has 12 bytes against a threshold of 1000, so it can only be kept because
    // of its form.
    b.attach_results(results, "/__ipc/answer/", 1000);

    auto env = parse(b.handle(R"({"cmd":"cmd_veins","args":{},"form":"compact"})"));
    EXPECT_EQ(env["ok"], true);
    EXPECT_EQ(env["form"], "compact");
    // The id is a view into the temporary address string, which lives until the end of this
    // statement, long enough for take_answer to use it.
    auto kept = results.take_answer(*kept_answer_id(env["address"].get<std::string>()));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->form, AnswerForm::Compact);
    // The comparison covers all 12 bytes, so an answer cut at the NUL or escaped on the way would
    // fail.
    EXPECT_EQ(kept->whole(), std::string("VLMVEIN1\0\x01\"\n", 12));
    EXPECT_EQ(kept_answer_type(*kept), "application/octet-stream");

    // JSON when the request asks for it or names no form, and from a command without a
    // compact form: in the envelope below the threshold, as ever.
    for (const char* request : {R"({"cmd":"cmd_veins","args":{}})", R"({"cmd":"cmd_veins","args":{},"form":"json"})",
                                R"({"cmd":"cmd_other","args":{},"form":"compact"})"}) {
        EXPECT_EQ(b.handle(request), R"({"ok":true,"value":{"veins":[]}})") << request;
    }
    // An error is an error in either form.
    EXPECT_EQ(parse(b.handle(R"({"cmd":"cmd_fail","form":"compact"})"))["error"], "no world loaded");
    EXPECT_EQ(results.size(), 0u);
    // "cmd_other" and "cmd_fail" were asked for the compact form too: the bridge passes the
    // request's form on and leaves it to the dispatcher whether the command has one.
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, AnswerForm>>{{"cmd_veins", AnswerForm::Compact},
                                                                       {"cmd_veins", AnswerForm::Json},
                                                                       {"cmd_veins", AnswerForm::Json},
                                                                       {"cmd_other", AnswerForm::Compact},
                                                                       {"cmd_fail", AnswerForm::Compact}}));

    // A form that is neither is refused before anything runs.
    calls.clear();
    // An unknown name and a value that is not a string get the same error text.
    for (const char* bad : {R"({"cmd":"cmd_veins","form":"gzip"})", R"({"cmd":"cmd_veins","form":true})"}) {
        auto refused = parse(b.handle(bad));
        EXPECT_EQ(refused["error"], R"(malformed IPC request: "form" must be "json" or "compact")") << bad;
    }
    EXPECT_TRUE(calls.empty());

    // Where no answer can be kept, the compact form is not asked for at all.
    Bridge plain = forms_answers(calls);
    // This bridge has no result store and logs into the same `calls`, which is still empty from
    // the check above.
    EXPECT_EQ(plain.handle(R"({"cmd":"cmd_veins","args":{},"form":"compact"})"), R"({"ok":true,"value":{"veins":[]}})");
    // The request said "compact" but the dispatcher saw Json: the bridge changes the form before
    // the call, because an envelope could not carry compact bytes.
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, AnswerForm>>{{"cmd_veins", AnswerForm::Json}}));
}

TEST(Bridge, LoadingAWorldRefusesTheAnswersNotReadYet) {
    std::vector<std::string> calls;
    Bridge b = sized_answers(calls);
    ResultStore results;
    b.attach_results(results, "/__ipc/answer/", 32);
    // Copies the address out, since the parsed reply is gone when the lambda returns.
    auto address_of = [](const std::string& reply) { return std::string(parse(reply)["address"]); };
    const std::string unread = address_of(b.handle(request_of("cmd_x", 64)));
    const std::string other = address_of(b.handle(request_of("cmd_y", 64)));
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(b.handle(R"({"cmd":"cmd_load_world","args":{"savePath":"x"}})"), R"({"ok":true,"value":{"meta":{}}})");
    // The load emptied the whole store, not just the answers of one command.
    EXPECT_EQ(results.size(), 0u);
    // The path still yields an id; it is the store that no longer knows it.
    EXPECT_EQ(results.take(*kept_answer_id(unread)), std::nullopt);
    EXPECT_EQ(results.take(*kept_answer_id(other)), std::nullopt);
    // The new world's answers are kept again.
    const std::string fresh = address_of(b.handle(request_of("cmd_x", 64)));
    EXPECT_TRUE(results.take(*kept_answer_id(fresh)).has_value());
    EXPECT_EQ(calls, (std::vector<std::string>{"cmd_x", "cmd_y", "cmd_load_world", "cmd_x"}));
}

TEST(Bridge, KeptAnswerPaths) {
    EXPECT_EQ(kept_answer_id("/__ipc/answer/0a1b"), "0a1b");
    // The bare prefix gives an empty id, which is not the same as no id: the path is under
    // kAnswerPath but names no answer.
    EXPECT_EQ(kept_answer_id("/__ipc/answer/"), "");
    // One letter more in the last folder name is already another path, so the whole prefix has to
    // match, slash included.
    EXPECT_EQ(kept_answer_id("/__ipc/answers/0a1b"), std::nullopt);
    EXPECT_EQ(kept_answer_id("/__ipc"), std::nullopt);
    EXPECT_EQ(kept_answer_id("/index.html"), std::nullopt);
    EXPECT_EQ(kept_envelope("/__ipc/answer/\"x"), R"({"ok":true,"address":"/__ipc/answer/\"x"})");
    // A length of 0 and absent items, both the defaults, are left out of the reply.
    EXPECT_EQ(kept_envelope("/__ipc/answer/ab", AnswerForm::Compact), R"({"ok":true,"address":"/__ipc/answer/ab","form":"compact"})");
    EXPECT_EQ(kept_answer_type(DispatchResult{Kind::Ok, "{}"}), "application/json");
}

TEST(Bridge, RawMember) {
    // The first "]}" is inside a string and must not end the array or the object.
    EXPECT_EQ(raw_member(R"({"a":1,"b":{"c":[1,2,"]}"]},"d":"x"})", "b"), R"({"c":[1,2,"]}"]})");
    // The number keeps its spelling, and the spaces around it are not part of the value.
    EXPECT_EQ(raw_member(R"( { "a" : -1.5e3 , "b" : true } )", "a"), "-1.5e3");
    // An escaped quote does not end the string, but the quote after an escaped backslash does.
    EXPECT_EQ(raw_member(R"({"a":"q\"uote\\"})", "a"), R"("q\"uote\\")");
    EXPECT_EQ(raw_member(R"({"\u0061rgs":[]})", "args"), "[]");
    EXPECT_EQ(raw_member(R"({"a":1,"a":2})", "a"), "2");  // the last one, as the reader takes it
    EXPECT_EQ(raw_member(R"({"a":{"b":1}})", "b"), std::nullopt);  // only top-level members
    EXPECT_EQ(raw_member("[1]", "a"), std::nullopt);
    EXPECT_EQ(raw_member("{}", "a"), std::nullopt);
}

TEST(Bridge, EnvelopesAndChannelItems) {
    EXPECT_EQ(error_envelope("a \"b\"\n\\"), R"({"ok":false,"error":"a \"b\"\n\\"})");
    // JSON inside an error text stays text, so it comes back as one string and not as an object.
    EXPECT_EQ(parse(error_envelope("BLOCKED:{\"count\":2}"))["error"], "BLOCKED:{\"count\":2}");
    EXPECT_EQ(ok_envelope("[1,2]"), R"({"ok":true,"value":[1,2]})");
    // A message quoting a name that is not UTF-8 still makes a readable envelope.
    auto lossy = parse(error_envelope("cannot read /saves/\xff\xfe.save"));
    EXPECT_EQ(lossy["ok"], false);
    EXPECT_TRUE(lossy["error"].get<std::string>().starts_with("cannot read /saves/"));
    // The `&&` makes the script do nothing in a page that has not defined the receiving function.
    EXPECT_EQ(channel_delivery_script(7, 12, R"({"message":{"event":"Started"}})"),
              R"(window.__velmoraDeliver && window.__velmoraDeliver(7,12,{"message":{"event":"Started"}});)");
    EXPECT_EQ(channel_event_data(7, 0, R"({"end":true})"), R"({"channel":7,"index":0,"item":{"end":true}})");
}

}  // namespace
}  // namespace velmora::native
