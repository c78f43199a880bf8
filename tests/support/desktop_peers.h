#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quarvane::testing {

// A peer program run by a test. It gets SIGKILL if the test process dies first; the destructor
// stops it (SIGTERM, then SIGKILL) and waits for it.
class ChildProcess {
  public:
    // `input` is written to its standard input, which is then closed. When `ready_fd` is set, the
    // child's descriptor 3 is a pipe whose first line `ready_line()` gives.
    ChildProcess(std::vector<std::string> const& argv, std::string const& input = {}, bool ready_fd = false);
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits (at most 20 s) for the first line on descriptor 3.
    std::string ready_line();
    void stop();

  private:
    pid_t m_pid = -1;
    int m_ready = -1;
};

// The whole test's private desktop session: fresh HOME and XDG folders, and a session bus of its
// own that starts nothing by itself, set in this process's environment.
class PrivateSession {
  public:
    PrivateSession();
    ~PrivateSession();

    std::filesystem::path const& home() const { return m_home.path(); }
    std::filesystem::path data_home() const { return m_home.path() / ".local/share"; }

    // gnome-keyring's Secret Service, unlocked.
    void start_keyring();
    ChildProcess& keyring() { return *m_keyring; }
    // python3-dbusmock's notification daemon; `capabilities` (space-separated) replaces its own.
    void start_notification_daemon(std::string const& capabilities = {});
    ChildProcess& notification_daemon() { return *m_notifications; }
    // The (summary, body) of every notification the daemon was asked to show.
    std::vector<std::pair<std::string, std::string>> notifications_shown() const;
    // An X display (Xvfb); sets DISPLAY and answers it.
    std::string start_display();

  private:
    void wait_for_name(std::string const& name) const;

    TempDir m_home;
    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_keyring;
    std::unique_ptr<ChildProcess> m_notifications;
    std::unique_ptr<ChildProcess> m_display;
};

} // namespace quarvane::testing
