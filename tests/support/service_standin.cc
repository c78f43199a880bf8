#include "support/service_standin.h"

#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarvane::testing {
namespace {

constexpr auto StartLimit = std::chrono::seconds{30};

} // namespace

ServiceStandin::ServiceStandin(std::vector<std::string> const& arguments) {
    std::vector<std::string> argv{"python3", QUARVANE_SOURCE_DIR "/tools/service_standin.py", "--port", "0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_tls = std::find(arguments.begin(), arguments.end(), "--tls-cert") != arguments.end();

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // The child gets this process's environment unchanged and only its stdout redirected; stderr
    // stays shared with this process.
    int const spawned = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        throw std::runtime_error("cannot start the service stand-in");
    }

    // The first line is the port; the rest of its output is not needed.
    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + StartLimit;
    // The deadline covers all reads together, so the wait never passes 30 s however the line
    // arrives in pieces; anything read after the first newline is dropped.
    while (line.find('\n') == std::string::npos) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{out_pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[64];
        ssize_t const got = ::read(out_pipe[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out_pipe[0]);
    try {
        // stoi stops at the newline, so "41235\n" gives 41235; text without leading digits throws
        // and becomes 0.
        m_port = std::stoi(line);
    } catch (std::exception const&) {
        m_port = 0;
    }
    // The child is killed and reaped here because a throwing constructor means the destructor
    // never runs.
    if (m_port <= 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("the service stand-in printed no port: " + line);
    }
}

ServiceStandin::~ServiceStandin() {
    ::kill(m_pid, SIGTERM);
    // waitpid is retried when a signal interrupts it, so an interruption cannot leave the child
    // unreaped.
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string ServiceStandin::base_url() const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

void ServiceStandin::set_fault(std::string const& mode) const {
    // --insecure accepts the script's own certificate when it serves TLS, and --fail turns an
    // error status into a non-zero exit.
    auto const output = run_process({"curl", "--silent", "--show-error", "--fail", "--insecure",
                                     "--data-binary", mode, base_url() + "/standin/fault"});
    if (output.exit_code != 0)
        throw std::runtime_error("the stand-in refused the fault " + mode + ": " + output.err);
}

} // namespace quarvane::testing
