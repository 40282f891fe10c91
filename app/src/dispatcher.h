// The one entry point for page commands: a command name and its JSON arguments in,
// a JSON result text or a plain error text out. Both the window's bridge and the
// browser test bridge call it; it knows nothing of GTK or WebKit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class AppState;

// The encodings an answer can be asked in. Every command answers JSON; a command with a
// compact form of its own (the predicted veins) answers in that form instead when asked
// for it, for the one reader that asks: the window's page, through its reader thread.
enum class AnswerForm { Json, Compact };

struct DispatchResult {
    enum class Kind {
        Ok,       // text is the command's JSON value ("null" included)
        Error,    // text is the plain error text shown to the user
        NotOurs,  // not one of the application's commands (a shell or plug-in command)
    };
    DispatchResult() : DispatchResult(Kind::Error) {}
    DispatchResult(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}

    Kind kind;
    std::string text;
    // What the bytes of an Ok answer are: JSON, or the command's compact form.
    AnswerForm form = AnswerForm::Json;

    // A large answer can share bytes that the loaded world keeps instead of copying them
    // into `text`: the answer is then `text` with each part put in at its place, in order.
    struct Part {
        std::size_t at;  // offset in `text`
        std::string_view bytes;
    };
    std::vector<Part> parts;
    std::shared_ptr<const void> keep;  // owns the bytes the parts view

    // The length and the bytes of the whole answer.
    std::size_t size() const;
    void append_to(std::string& out) const;
    std::string whole() const;
    // The whole answer as the stretches that make it up, in order, none copied.
    std::vector<std::string_view> pieces() const;
};

inline std::size_t DispatchResult::size() const {
    std::size_t n = text.size();
    for (const Part& p : parts) n += p.bytes.size();
    return n;
}

inline void DispatchResult::append_to(std::string& out) const {
    out.reserve(out.size() + size());
    std::size_t from = 0;
    for (const Part& p : parts) {
        out.append(text, from, p.at - from);
        out.append(p.bytes);
        from = p.at;
    }
    out.append(text, from, std::string::npos);
}

inline std::vector<std::string_view> DispatchResult::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(2 * parts.size() + 1);
    const std::string_view all(text);
    std::size_t from = 0;
    for (const Part& p : parts) {
        if (p.at > from) out.push_back(all.substr(from, p.at - from));
        if (!p.bytes.empty()) out.push_back(p.bytes);
        from = p.at;
    }
    if (from < all.size()) out.push_back(all.substr(from));
    return out;
}

inline std::string DispatchResult::whole() const {
    if (parts.empty()) return text;
    std::string out;
    append_to(out);
    return out;
}

// Never throws. An empty `args_json` carries no arguments; a text that is not JSON is
// taken as a raw byte body. A fault inside a command ends the process through the
// state's environment. Asked for the compact form, a command that has none answers
// JSON; the result's `form` tells which it is.
DispatchResult dispatch(AppState& state, std::string_view command, std::string_view args_json,
                        AnswerForm asked = AnswerForm::Json);

// The same for a call whose body is raw bytes instead of JSON arguments.
DispatchResult dispatch_bytes(AppState& state, std::string_view command);

// Whether the name is one of the application's eleven commands (exact bytes).
bool is_app_command(std::string_view command);

// The shell's rejection of a call that names no command: "Command {} not found".
std::string command_not_found_text(std::string_view command);

}  // namespace velmora
