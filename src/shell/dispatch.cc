/*
 * Routes a page's command call by name through a fixed table whose rows say how each command runs
 * and which function serves it. Inline rows run on the caller's thread inside a guard that turns
 * any exception into the call's error answer. Task rows move the call into a spawned task, which
 * answers it later. A name the table lacks comes back to the caller unanswered, and names outside
 * the table's range of lengths are turned away before any row is looked at.
 */
#include "shell/dispatch.h"

#include "command/runtime.h"
#include "service/service_commands.h"
#include "service/sign_in.h"
#include "service/upload.h"
#include "shell/local_commands.h"

#include <algorithm>
#include <array>
#include <exception>

namespace quarvane {
namespace {

enum class Runs { Inline, Task };

struct CommandRow {
    std::string_view name;
    Runs runs;
    void (*serve)(CommandCall const&);
};

// Tried in this order; only names of the call's length are compared.
constexpr std::array CommandTable = {
    CommandRow{"sign_in", Runs::Task, sign_in},
    CommandRow{"open_url", Runs::Inline, run_open_url},
    CommandRow{"list_logs", Runs::Inline, run_list_logs},
    CommandRow{"upload_log", Runs::Task, upload_log},
    CommandRow{"preview_log", Runs::Task, preview_log},
    CommandRow{"list_groups", Runs::Task, list_groups},
    CommandRow{"guess_log_dir", Runs::Inline, run_guess_log_dir},
    CommandRow{"find_latest_log", Runs::Inline, run_find_latest_log},
    CommandRow{"default_base_url", Runs::Inline, run_default_base_url},
};

// Worked out at compile time from the table, so a new row with a longer or shorter name widens
// these bounds by itself.
constexpr auto NameLengths = std::minmax_element(
    CommandTable.begin(), CommandTable.end(),
    [](CommandRow const& a, CommandRow const& b) { return a.name.size() < b.name.size(); });
constexpr std::size_t ShortestName = NameLengths.first->name.size();
constexpr std::size_t LongestName = NameLengths.second->name.size();

void serve_inline(CommandRow const& row, CommandCall const& call) {
    try {
        row.serve(call);
    } catch (std::exception const& e) {
        respond_error(call, e.what());
    } catch (...) {
        // An exception of unknown type has no text to give, so the answer falls back to the text
        // for an unanswered call of this command.
        respond_error(call, unanswered_call_text(call.name));
    }
}

} // namespace

std::optional<CommandCall> dispatch_command(CommandCall call) {
    auto const length = call.name.size();
    // With the rows above, only names of 7 ("sign_in") to 16 ("default_base_url") characters reach
    // the scan.
    if (length < ShortestName || length > LongestName)
        return call;
    for (auto const& row : CommandTable) {
        // The size test is a cheap filter before the full compare: "sign_in" is compared in full
        // only with rows whose names are also 7 long.
        if (row.name.size() != length || row.name != call.name)
            continue;
        if (row.runs == Runs::Inline)
            serve_inline(row, call);
        else
            spawn_command_task(std::move(call), row.serve);
        return std::nullopt;
    }
    return call;
}

std::string command_not_found_text(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

} // namespace quarvane
