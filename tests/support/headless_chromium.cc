/*
 * Runs headless Chromium in a process group of its own, with profile and log in a temporary
 * folder, and tears it down completely. open() spawns it with standard input from /dev/null and
 * output and errors going to chromium.log. stop() kills the whole group and reaps the leader. It
 * then scans /proc for survivors that are in the group or name the folder on their command line,
 * killing them until none remain or 20 seconds pass.
 */
#include "support/headless_chromium.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>

// posix_spawn passes this process's environment, so the browser inherits whatever the test has set
// there.
extern char** environ;

namespace quarvane::testing {
namespace {

constexpr char const* ChromiumPath = "/usr/bin/chromium";
constexpr auto StopLimit = std::chrono::seconds{20};

std::string read_file(std::string const& path) {
    std::ifstream file{path, std::ios::binary};
    std::ostringstream contents;
    // A missing or unreadable file yields an empty string, which callers treat as nothing found.
    contents << file.rdbuf();
    return contents.str();
}

// Processes still alive (not zombies) in `group` or whose command line names `marker`. The crash
// handler leaves the group, but its command line names the profile.
std::vector<pid_t> live_processes(pid_t group, std::string const& marker) {
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc{::opendir("/proc"), ::closedir};
    if (!proc)
        return found;
    while (auto* entry = ::readdir(proc.get())) {
        // Non-numeric entries such as "self" give 0 and are skipped.
        pid_t const pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string const base = "/proc/" + std::to_string(pid);
        auto const stat = read_file(base + "/stat");
        // The command name in stat is in parentheses and may hold spaces or ')', so fields are
        // read after the last ')': state, parent pid, process group.
        auto const name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields{stat.substr(name_end + 2)};
        char state = 0;
        pid_t parent = 0, process_group = 0;
        fields >> state >> parent >> process_group;
        if (state == 'Z' || state == 'X')
            continue;
        if (process_group == group || read_file(base + "/cmdline").find(marker) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

} // namespace

HeadlessChromium::~HeadlessChromium() {
    stop();
}

bool HeadlessChromium::open(std::string const& url) {
    // The flags keep it off the network beyond the address itself, which this machine needs.
    std::vector<std::string> argv = {ChromiumPath,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + m_folder.str() + "/profile",
                                     url};
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    std::string const log_path = m_folder.str() + "/chromium.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Order matters: descriptor 1 is opened on the log before 2 is duplicated from it, so both
    // reach chromium.log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child leader of a new group numbered by its own pid, which lets stop()
    // signal -m_pid.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int const spawned = ::posix_spawn(&m_pid, ChromiumPath, &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        // The spawn error is appended to the log so log() explains why open returned false.
        std::ofstream{log_path, std::ios::app} << "posix_spawn failed: " << std::strerror(spawned) << '\n';
        return false;
    }
    return true;
}

void HeadlessChromium::stop() {
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGKILL);
    // Reaps the group leader, retrying only when interrupted by a signal.
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    auto const deadline = std::chrono::steady_clock::now() + StopLimit;
    for (;;) {
        // The folder path catches processes that left the group but still name the profile.
        auto const left = live_processes(m_pid, m_folder.str());
        if (left.empty() || std::chrono::steady_clock::now() > deadline)
            break;
        for (pid_t pid : left)
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    m_pid = -1;
}

std::string HeadlessChromium::log() const {
    return read_file(m_folder.str() + "/chromium.log");
}

} // namespace quarvane::testing
