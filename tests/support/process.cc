/*
 * Starts child programs through posix_spawnp with stdin, stdout and stderr on pipes, feeds the
 * input and gathers both outputs in one poll loop, then reaps the child for its exit status.
 * changed_environment builds the child's environment from this process's, and lines_of splits
 * collected output.
 */
#include "support/process.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarvane::testing {

std::vector<std::string> changed_environment(std::vector<std::string> const& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // Each change first removes every entry of its name; "PATH=/bin" then adds itself, while a
    // bare "PATH" only removes. Later changes apply over earlier ones.
    for (auto const& change : changes) {
        std::string const name = change.substr(0, change.find('='));
        std::erase_if(environment, [&](std::string const& entry) { return entry.starts_with(name + "="); });
        if (change.find('=') != std::string::npos)
            environment.push_back(change);
    }
    return environment;
}

ProcessOutput run_process(std::vector<std::string> const& argv, std::string const& input,
                          std::vector<std::string> const& environment_changes) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps this process's pipe ends out of the child; the copies that dup2 makes as 0,
    // 1 and 2 do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto environment = changed_environment(environment_changes);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid;
    int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so its reads see end of file once the child side has
    // closed its copies.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }

    ProcessOutput output;
    std::size_t written = 0;
    // Empty input closes stdin at once, so a child reading it sees end of file.
    if (input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    // The stdin slot comes last, so dropping it only shortens the count given to poll; serving
    // outputs and input together keeps a child blocked on one full pipe from stalling the parent
    // on another.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0) {
        int const count = in_pipe[1] >= 0 ? 3 : 2;
        if (poll(fds, count, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable too: read then returns 0 and the pipe is closed; a slot
            // set to -1 is ignored by poll.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[65536];
            ssize_t const got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_outputs;
            } else {
                (i == 0 ? output.out : output.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
        if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t const put = write(in_pipe[1], input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<std::size_t>(put);
            if (put <= 0 || written == input.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    // The loop ends when both outputs close, which can leave stdin open when the child never read
    // all of it.
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gets 128 plus its number, as shells report it, e.g. 137 for
    // SIGKILL.
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

// Splits at '\n' only: a final newline gives no empty last line, "a\n\nb" gives "a", "", "b", and
// empty text gives none.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace quarvane::testing
