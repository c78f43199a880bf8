/*
 * Handles process-level host work: finding and re-executing the running program, reaping children
 * that this process already has (for example ones kept across an exec), and the page's exit and
 * restart operations. The exit and restart operations hand off to functions that the caller
 * provides.
 */
#include "host_operations/process.h"

#include "base/os_error.h"
#include "command/command_args.h"
#include "host_operations/operation_support.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <unistd.h>

namespace quarvane {

std::filesystem::path running_program_file(std::filesystem::path const& fallback) {
    std::error_code error;
    auto file = std::filesystem::read_symlink("/proc/self/exe", error);
    // Any failure to read the link, such as a system without /proc, falls back to the given path.
    return error ? fallback : file;
}

Error exec_program(std::filesystem::path const& program, std::vector<std::string> const& arguments) {
    std::vector<char*> argv;
    std::string first = program.string();
    // When arguments are given they form the whole argv, the first being the program's name; only
    // an empty list puts the program path there.
    if (arguments.empty())
        argv.push_back(first.data());
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only when it has failed, so reaching this line means an error, with errno
    // still set by that call.
    return Error{"Cannot restart " + program.string() + ": " + io_error_text(errno)};
}

void reap_inherited_children() {
    pid_t const self = ::getpid();
    std::error_code error;
    for (std::filesystem::directory_iterator entry{"/proc", error}, end; !error && entry != end;
         entry.increment(error)) {
        auto const name = entry->path().filename().string();
        pid_t pid = 0;
        // Only wholly numeric names are processes, so "self" or "123x" is skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size())
            continue;
        std::ifstream in{entry->path() / "stat"};
        std::string stat;
        std::getline(in, stat);
        // "PID (NAME) STATE PARENT ...": the name may hold any character, the fields follow its last ')'.
        auto const name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        // For "42 (a) b) S 17 ..." the last ')' ends the name, and the fields read S and 17.
        std::istringstream fields{stat.substr(name_end + 1)};
        char state = 0;
        pid_t parent = 0;
        // A child whose parent is this process gets a child watch that closes it once it exits, so
        // it does not stay a zombie.
        if (fields >> state >> parent && parent == self)
            g_child_watch_add(
                pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    }
}

void add_process_operations(HostOperationTable& table, std::function<void(int code)> end_loop,
                            std::function<void()> request_restart) {
    table["plugin:process|exit"] = [end_loop](nlohmann::json const& args, HostAnswer answer) {
        auto code = read_nullable_i64_arg({"plugin:process|exit", args}, "code");
        if (!code)
            return answer_error(answer, code.error_text());
        if (!end_loop)
            return answer_error(answer, "This application cannot end from the page");
        auto const value = code->value_or(0);
        answer_value(answer, nullptr);
        // The answer goes out before the loop ends. A code outside int's range, such as
        // 5000000000, ends with 1, and no code ends with 0.
        end_loop(value < INT_MIN || value > INT_MAX ? 1 : static_cast<int>(value));
    };
    table["plugin:process|restart"] = [request_restart](nlohmann::json const&, HostAnswer answer) {
        if (!request_restart)
            return answer_error(answer, "This application cannot restart");
        answer_value(answer, nullptr);
        request_restart();
    };
}

} // namespace quarvane
