/*
 * Runs one page command by name: the name is looked up in a fixed table, and the entry's function
 * decodes the arguments it needs, calls the command's own cmd_ function and turns the outcome into
 * a DispatchResult. Bad arguments and refused commands come back as Error texts without an
 * exception. What is thrown, from parsing the arguments onward, is caught in run_guarded and
 * handed to the environment's fatal. A name outside the table gives NotOurs before the arguments
 * are looked at. Nothing is kept here between calls; lasting state lives in the AppState.
 */
#include "dispatcher.h"

#include <array>
#include <exception>
#include <utility>

#include "app_state.h"
#include "args.h"
#include "compact_veins.h"
#include "edit_commands.h"
#include "map_commands.h"
#include "map_records.h"
#include "records.h"
#include "text.h"
#include "world_commands.h"
#include "world_detail_json.h"

namespace velmora {

using stationeers::fill;

namespace {

using Kind = DispatchResult::Kind;

DispatchResult ok(std::string json) { return {Kind::Ok, std::move(json)}; }
DispatchResult error(std::string text) { return {Kind::Error, std::move(text)}; }

// Writes a record once into one buffer; a path that is not UTF-8 rejects the call.
template <class T>
DispatchResult answer(const T& record) {
    JsonOut out;
    write_json(out, record);
    // The error is asked for after the record is written and before the text is taken, so a record
    // that failed part-way gives the error alone and no cut-off JSON.
    if (out.error()) return error(fill("JSON error: {}", {*out.error()}));
    return ok(out.take());
}

template <class T>
DispatchResult answer(const stationeers::Result<T, std::string>& r) {
    // Overload resolution prefers this template for a Result, as the more specialised one. A
    // command's own refusal goes out word for word, without the JSON error prefix; a value goes on
    // to the template above.
    if (!r) return error(r.error());
    return answer(r.value());
}

DispatchResult run_discover_saves(AppState& state, const CallArgs&) { return answer(cmd_discover_saves(state)); }

DispatchResult run_load_world(AppState& state, const CallArgs& args) {
    auto save_path = decode_text(args, "savePath");
    if (!save_path) return error(save_path.error());
    return answer(cmd_load_world(state, *save_path));
}

DispatchResult run_read_world_meta(AppState& state, const CallArgs& args) {
    auto save_path = decode_text(args, "savePath");
    if (!save_path) return error(save_path.error());
    auto meta = cmd_read_world_meta(state, *save_path);
    if (!meta) return error(meta.error());
    // The metadata is written with a plain JsonWriter, so this answer has no JSON error branch as
    // answer() has.
    std::string out;
    stationeers::JsonWriter w(out);
    meta->write_json(w);
    return ok(std::move(out));
}

DispatchResult run_load_world_detail(AppState& state, const CallArgs& args) {
    auto save_path = decode_text(args, "savePath");
    if (!save_path) return error(save_path.error());
    auto detail = cmd_load_world_detail(state, *save_path);
    if (!detail) return error(detail.error());
    return ok(std::move(detail).value());
}

DispatchResult run_load_recipes(AppState& state, const CallArgs& args) {
    auto install_root = decode_optional_text(args, "installRoot");
    if (!install_root) return error(install_root.error());
    return answer(cmd_load_recipes(state, *install_root));
}

DispatchResult run_get_world_overlay(AppState& state, const CallArgs&) { return answer(cmd_get_world_overlay(state)); }

DispatchResult run_get_battery_overlay(AppState& state, const CallArgs&) {
    return answer(cmd_get_battery_overlay(state));
}

DispatchResult run_get_simulated_veins(AppState& state, const CallArgs&) {
    auto r = cmd_get_simulated_veins(state);
    if (!r) return error(r.error());
    return simulated_veins_answer(*r);
}

DispatchResult run_get_simulated_veins_compact(AppState& state, const CallArgs&) {
    auto r = cmd_get_simulated_veins(state, AnswerForm::Compact);
    if (!r) return error(r.error());
    // A prediction that the compact form cannot carry comes with its JSON text instead.
    return r->vein_patterns ? compact_veins_answer(*r) : simulated_veins_answer(*r);
}

DispatchResult run_get_terrain_snapshot(AppState& state, const CallArgs&) {
    return answer(cmd_get_terrain_snapshot(state));
}

struct Command {
    std::string_view name;
    DispatchResult (*run)(AppState&, const CallArgs&);
    // The answer in the command's compact form, for a command that has one.
    DispatchResult (*run_compact)(AppState&, const CallArgs&) = nullptr;
};

// The size and the entries must change together: with one entry too few, the array ends in a
// Command with an empty name and a null run, which an empty command name would then find and call.
constexpr std::array<Command, 11> kCommands{{
    {"cmd_discover_saves", run_discover_saves},
    {"cmd_load_world", run_load_world},
    {"cmd_read_world_meta", run_read_world_meta},
    {"cmd_load_world_detail", run_load_world_detail},
    {"cmd_load_recipes", run_load_recipes},
    {"cmd_validate_restore", run_validate_restore_command},
    {"cmd_apply_edits", run_apply_edits_command},
    {"cmd_get_world_overlay", run_get_world_overlay},
    {"cmd_get_battery_overlay", run_get_battery_overlay},
    {"cmd_get_simulated_veins", run_get_simulated_veins, run_get_simulated_veins_compact},
    {"cmd_get_terrain_snapshot", run_get_terrain_snapshot},
}};

const Command* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// make_args is called inside the try, so that a throw while the arguments are parsed counts as a
// fault of the command, like one from the command itself. Asked for Compact, a command whose
// run_compact is null runs its JSON function.
template <class MakeArgs>
DispatchResult run_guarded(AppState& state, const Command& cmd, AnswerForm asked, MakeArgs make_args) {
    std::string fault;
    try {
        if (asked == AnswerForm::Compact && cmd.run_compact) return cmd.run_compact(state, make_args());
        return cmd.run(state, make_args());
    } catch (const std::exception& e) {
        fault = fill("command {} failed: {}", {cmd.name, e.what()});
    } catch (...) {
        fault = fill("command {} failed", {cmd.name});
    }
    // A fault ends the process; only a test's replacement of `fatal` comes back here.
    if (state.env().fatal) state.env().fatal(fault);
    return error(std::move(fault));
}

}  // namespace

bool is_app_command(std::string_view command) { return find_command(command) != nullptr; }

DispatchResult dispatch(AppState& state, std::string_view command, std::string_view args_json, AnswerForm asked) {
    const Command* cmd = find_command(command);
    if (!cmd) return {Kind::NotOurs, {}};
    // The arguments get the table's own name, equal in bytes to the caller's and alive as long as
    // the program.
    return run_guarded(state, *cmd, asked, [&] { return CallArgs::parse(cmd->name, args_json); });
}

DispatchResult dispatch_bytes(AppState& state, std::string_view command) {
    const Command* cmd = find_command(command);
    if (!cmd) return {Kind::NotOurs, {}};
    return run_guarded(state, *cmd, AnswerForm::Json, [&] {
        CallArgs args;
        args.command = cmd->name;
        // Says that there is no JSON: a command that needs an argument then refuses with the text
        // about a bytes payload, while one that takes none runs as usual.
        args.bytes_payload = true;
        return args;
    });
}

std::string command_not_found_text(std::string_view command) {
    return fill("Command {} not found", {command});
}

}  // namespace velmora
