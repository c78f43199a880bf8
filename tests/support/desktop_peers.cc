/*
 * Starts and stops the outside programs a desktop test talks to. ChildProcess forks and execs one
 * program, gives it a fixed standard input and, on request, reads its first line from descriptor
 * 3. Its stop() sends SIGTERM, polls for exit for up to five seconds, then sends SIGKILL.
 * PrivateSession builds a fresh home with XDG folders and points this process's environment at it.
 * It starts a dbus-daemon whose printed address becomes DBUS_SESSION_BUS_ADDRESS, so the
 * constructor must run before the keyring, notification daemon or display are started into that
 * environment. Its destructor stops those peers before the bus.
 */
#include "support/desktop_peers.h"

#include "host_operations/glib_owners.h"
#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quarvane::testing {
namespace {

// Grace period stop() gives a child after SIGTERM before it sends SIGKILL.
constexpr auto StopLimit = std::chrono::seconds{5};

// Session bus configuration: a unix socket under /tmp, EXTERNAL authentication, and a policy
// letting every client send anywhere, eavesdrop and own any name.
char const* const BusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> const& argv, std::string const& input, bool ready_fd) {
    int in_pipe[2] = {-1, -1}, ready_pipe[2] = {-1, -1};
    // Both pipes are close-on-exec, so the child keeps only the ends that dup2 places on 0 and 3;
    // the ready pipe is made only when asked for.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || (ready_fd && pipe2(ready_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    // execvp wants a null-terminated array of char*; these pointers refer into argv, which
    // outlives the exec.
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Saved before fork so the child can tell whether its parent already died before
    // PR_SET_PDEATHSIG took effect.
    pid_t const parent = getpid();
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent exited between fork and prctl, the death signal would never come; getppid
        // then differs from the saved pid and the child gives up.
        if (getppid() != parent)
            _exit(127);
        // dup2 gives copies without O_CLOEXEC, so descriptors 0 and 3 survive execvp while the
        // original pipe ends close.
        dup2(in_pipe[0], 0);
        if (ready_fd)
            dup2(ready_pipe[1], 3);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    close(in_pipe[0]);
    // Input is written once and the pipe closed, so the child sees end of file after it; an empty
    // input just closes the pipe.
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0)
        throw std::runtime_error("cannot write to " + argv[0]);
    close(in_pipe[1]);
    if (ready_fd) {
        // Dropping the parent's write end lets read() in ready_line return 0 once the child exits,
        // instead of blocking.
        close(ready_pipe[1]);
        m_ready = ready_pipe[0];
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::stop() {
    // The ready descriptor is released even when the child is already gone.
    if (m_ready >= 0)
        close(m_ready);
    m_ready = -1;
    // m_pid is -1 after an earlier stop, so the destructor's call after an explicit stop() does
    // nothing.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + StopLimit;
    for (;;) {
        // Polls with WNOHANG every 10 ms; an error other than EINTR, such as ECHILD for an already
        // reaped child, also ends the wait.
        pid_t const done = waitpid(m_pid, nullptr, WNOHANG);
        if (done == m_pid || (done < 0 && errno != EINTR))
            break;
        // After five seconds the child is killed and reaped with a blocking wait, which SIGKILL
        // keeps short.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    m_pid = -1;
}

// Collects bytes from descriptor 3 until a newline arrives, within one 20-second deadline for all
// reads; anything after the newline is dropped, so reading "99\n" returns "99".
std::string ChildProcess::ready_line() {
    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (line.find('\n') == std::string::npos) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{m_ready, POLLIN, 0};
        // poll gets only the time left, so several short reads cannot stretch the total wait; a
        // timeout or poll error throws.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("no ready line from a peer");
        char buffer[256];
        ssize_t const got = read(m_ready, buffer, sizeof buffer);
        // Zero means the child closed descriptor 3 or exited without writing a full line.
        if (got <= 0)
            throw std::runtime_error("a peer ended before it was ready");
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

PrivateSession::PrivateSession() {
    auto const home = m_home.path();
    for (auto const* folder : {".local/share", ".config", ".cache", "runtime"})
        std::filesystem::create_directories(home / folder);
    // XDG_RUNTIME_DIR must be owned by the user and private to them, hence owner-only permissions.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    // These setenv calls change the whole test process, so every later child and GLib code in this
    // process sees the private folders.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    // Keeps GLib and GTK away from the accessibility bus, the real settings backend and gvfs;
    // DISPLAY stays unset until start_display sets one.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_VFS", "local", 1);
    unsetenv("DISPLAY");

    auto const config = m_home.write("bus.conf", BusConfig);
    // --print-address=3 makes the daemon write its address to the ready pipe; --nofork keeps it
    // the very pid that ChildProcess stops.
    m_bus = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--nofork",
                                                                    "--config-file=" + config.string(),
                                                                    "--print-address=3"},
                                           "", true);
    // Must be set before any g_bus_get_sync so GLib's shared session connection goes to this bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", m_bus->ready_line().c_str(), 1);
    // The bus goes away with the test; the library's shared connection must not end the process then.
    OwnedError error;
    OwnedObject<GDBusConnection> const bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, ErrorOut{error})};
    if (!bus)
        throw std::runtime_error(std::string{"cannot reach the private bus: "} + error->message);
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
}

PrivateSession::~PrivateSession() {
    // Peers go first and the bus last, so none loses its bus while still running; the temporary
    // home, declared first, is destroyed after these.
    m_display.reset();
    m_notifications.reset();
    m_keyring.reset();
    m_bus.reset();
}

void PrivateSession::wait_for_name(std::string const& name) const {
    // gdbus wait blocks until the name is owned or 20 seconds pass; a non-zero exit becomes an
    // exception carrying its stderr.
    auto const waited = run_process({"gdbus", "wait", "--session", "--timeout", "20", name});
    if (waited.exit_code != 0)
        throw std::runtime_error(name + " did not appear on the bus: " + waited.err);
}

void PrivateSession::start_keyring() {
    // With --unlock the daemon reads the keyring password from standard input, which is why it is
    // passed as input.
    m_keyring = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        "test-password");
    wait_for_name("org.freedesktop.secrets");
}

void PrivateSession::start_notification_daemon(std::string const& capabilities) {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock",
                                  "--session",        "-t", "notification_daemon"};
    // The capabilities string goes into dbusmock's -p JSON parameters as one value; "body actions"
    // gives {"capabilities": "body actions"}.
    if (!capabilities.empty())
        argv.insert(argv.end(), {"-p", R"({"capabilities": ")" + capabilities + R"("})"});
    m_notifications = std::make_unique<ChildProcess>(argv);
    wait_for_name("org.freedesktop.Notifications");
}

// Reads dbusmock's GetCalls reply, typed (a(tsav)): each call is a timestamp, method name and
// argument list. Only Notify calls count, and their arguments 3 and 4 are summary and body.
std::vector<std::pair<std::string, std::string>> PrivateSession::notifications_shown() const {
    using OwnedVariant = GlibOwned<GVariant, g_variant_unref>;
    OwnedError error;
    OwnedObject<GDBusConnection> const bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, ErrorOut{error})};
    if (!bus)
        throw std::runtime_error(std::string{"no bus: "} + error->message);
    OwnedVariant const reply{g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, ErrorOut{error})};
    if (!reply)
        throw std::runtime_error(std::string{"GetCalls failed: "} + error->message);
    std::vector<std::pair<std::string, std::string>> shown;
    OwnedVariant const calls{g_variant_get_child_value(reply.get(), 0)};
    for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
        OwnedVariant const call{g_variant_get_child_value(calls.get(), i)};
        OwnedVariant const method{g_variant_get_child_value(call.get(), 1)};
        if (g_strcmp0(g_variant_get_string(method.get(), nullptr), "Notify") == 0) {
            OwnedVariant const args{g_variant_get_child_value(call.get(), 2)};
            auto text = [&](gsize index) {
                OwnedVariant const boxed{g_variant_get_child_value(args.get(), index)};
                // Each recorded argument is boxed in a variant, so the string is unwrapped once
                // more; every step's reference is released by OwnedVariant.
                OwnedVariant const value{g_variant_get_variant(boxed.get())};
                return std::string{g_variant_get_string(value.get(), nullptr)};
            };
            shown.emplace_back(text(3), text(4));
        }
    }
    return shown;
}

std::string PrivateSession::start_display() {
    // -displayfd 3 makes Xvfb pick a free display number and write it to the ready pipe; "99"
    // becomes ":99".
    m_display =
        std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                                "1280x800x24", "-nolisten", "tcp"},
                                       "", true);
    std::string const display = ":" + m_display->ready_line();
    setenv("DISPLAY", display.c_str(), 1);
    return display;
}

} // namespace quarvane::testing
