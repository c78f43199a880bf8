// Uploads a generated 1 GiB combat log to a loopback server that reads and discards the body, and
// sends the same file through `pigz -6 -c FILE | curl --data-binary @- URL` in the same run.
// Each side runs in a child process of its own, so its peak resident memory is its own.
//
//   upload_bench [--size BYTES] [--rounds N]

#include "command/command_call.h"
#include "command/runtime.h"
#include "log_generator.h"
#include "service/upload.h"
#include "shell/dispatch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so the server, upload child, pigz and curl get this process's
// environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1024 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE, an interrupted call is retried, and a zero or failing send returns
// false.
bool write_all(int fd, void const* data, std::size_t size) {
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        ssize_t const put = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Each char goes through unsigned char, since std::tolower needs a value representable as unsigned
// char.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The value of a header in a request head, by its lower-case name.
std::optional<std::string> header_value(std::string const& head, std::string const& name) {
    // Searching a lower-cased copy makes the name match in any case, while the value is cut from
    // the original head at the same offset, because lower-casing keeps the length.
    auto const lowered = lower(head);
    auto const at = lowered.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return std::nullopt;
    // Skips the leading "\r\n" and the colon (3 characters): in "\r\nexpect: 100-continue" start
    // lands on the space, which the loop below then steps over.
    auto start = at + name.size() + 3;
    auto const end = head.find("\r\n", start);
    while (start < end && head[start] == ' ')
        ++start;
    return head.substr(start, end - start);
}

// One request: the head, a 100 Continue when asked, the body read and dropped, a small JSON answer.
void serve_connection(int fd) {
    std::string head;
    // One 1 MiB buffer serves both the head and the body, which is read and dropped.
    std::vector<char> buffer(1 << 20);
    std::size_t head_end = std::string::npos;
    // Reads until the blank line that ends the head; the same recv may already carry the start of
    // the body.
    while (head_end == std::string::npos) {
        ssize_t const got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        head.append(buffer.data(), static_cast<std::size_t>(got));
        head_end = head.find("\r\n\r\n");
    }
    // Body bytes that came in with the head count as received: a 1,000-byte read whose head ends
    // at offset 296 already holds 700 body bytes.
    std::uint64_t received = head.size() - (head_end + 4);
    // Keeps the last header's "\r\n", so header_value finds the end of that value too.
    head.resize(head_end + 2);
    auto const length = header_value(head, "content-length");
    // A request without Content-Length is refused with 411 and the connection closed, since the
    // body length is needed to know when to stop reading.
    if (!length) {
        std::string const refusal =
            "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        write_all(fd, refusal.data(), refusal.size());
        ::close(fd);
        return;
    }
    auto const expected = std::stoull(*length);
    // A client that sent Expect: 100-continue waits for this interim reply before it sends the
    // body.
    if (auto expect = header_value(head, "expect"); expect && lower(*expect) == "100-continue") {
        std::string const go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        write_all(fd, go_on.data(), go_on.size());
    }
    // Stops early if the peer closes or errs; the answer then reports the smaller count.
    while (received < expected) {
        ssize_t const got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        received += static_cast<std::uint64_t>(got);
    }
    std::string const body = R"({"ok":true,"message":"discarded )" + std::to_string(received) + R"( bytes"})";
    std::string const answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    write_all(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Prints its port on a line of its own, then serves until it is killed.
int serve() {
    // Port 0, left by value-initialising the address, lets the kernel pick a free loopback port,
    // which getsockname then reads back.
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("discard server");
        return 1;
    }
    // Flushed at once because stdout is a pipe to the parent, which blocks on this line in
    // read_line before it can build the URL.
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        // Each connection runs on a detached thread; the loop ends only when the parent kills the
        // process.
        int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(serve_connection, fd).detach();
    }
}

// Counts the events of one upload, keeps the compressed size from "compressing" and the times at
// which "compressing" and "analyzing" came.
class CountingHost final : public quarvane::Host {
  public:
    // The counters are atomic, so reading them from the thread that waits on the answer is
    // well-defined whichever thread calls emit_event.
    explicit CountingHost(Clock::time_point start) : m_start(start) {}
    void emit_event(std::string_view, std::string const& payload_json) override {
        m_events.fetch_add(1);
        // Events are told apart by a substring of their JSON; a "compressing" payload must carry a
        // numeric "sent", or at() throws.
        if (payload_json.find("\"compressing\"") != std::string::npos) {
            // Each later "compressing" event overwrites both values, so the size and time kept are
            // those of the last one.
            m_compressed = nlohmann::json::parse(payload_json).at("sent").get<std::uint64_t>();
            m_compressed_after = seconds_since(m_start);
        } else if (payload_json.find("\"analyzing\"") != std::string::npos) {
            m_analyzing_after = seconds_since(m_start);
        }
    }
    std::uint64_t events() const { return m_events.load(); }
    std::uint64_t compressed() const { return m_compressed.load(); }
    double compressed_after() const { return m_compressed_after.load(); }
    double analyzing_after() const { return m_analyzing_after.load(); }

  private:
    Clock::time_point m_start;
    std::atomic<std::uint64_t> m_events{0};
    std::atomic<std::uint64_t> m_compressed{0};
    std::atomic<double> m_compressed_after{0};
    std::atomic<double> m_analyzing_after{0};
};

// One upload_log call through the dispatch; prints "C EVENTS SECONDS COMPRESSED_AT ANALYZING_AT ANSWER".
int upload(std::string const& path, std::string const& url) {
    auto const start = Clock::now();
    auto host = std::make_shared<CountingHost>(start);
    // Shared, so the callback's copy keeps the promise alive however long the command holds the
    // call.
    auto promise = std::make_shared<std::promise<quarvane::CommandAnswer>>();
    auto answered = promise->get_future();
    nlohmann::json args = {{"baseUrl", url}, {"token", "bench"}, {"path", path}};
    // A call handed back by dispatch_command was taken by no command and is answered as not found.
    if (auto declined = quarvane::dispatch_command(quarvane::CommandCall{
            "upload_log", args,
            [promise](quarvane::CommandAnswer answer) { promise->set_value(std::move(answer)); }, host}))
        quarvane::respond_error(*declined, quarvane::command_not_found_text(declined->name));
    // Blocks until the command's answer callback fills the promise.
    auto const answer = answered.get();
    double const wall = seconds_since(start);
    // This line's field order is what run_upload's sscanf reads back.
    std::printf("%llu %llu %.3f %.3f %.3f %s %s\n", static_cast<unsigned long long>(host->compressed()),
                static_cast<unsigned long long>(host->events()), wall, host->compressed_after(),
                host->analyzing_after(),
                answer.kind == quarvane::CommandAnswer::Kind::Result ? "ok" : "error", answer.text.c_str());
    std::fflush(stdout);
    // _Exit skips destructors and exit handlers, so stdout is flushed just before it.
    std::_Exit(0);
}

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output, when taken
};

// With take_stdout the child's stdout is a new pipe whose read end comes back in Child::out;
// otherwise stdout_fd, if given, becomes its stdout and stdin_fd its stdin. A child that cannot
// start ends the whole benchmark.
Child spawn(std::vector<std::string> const& argv, int stdin_fd = -1, int stdout_fd = -1,
            bool take_stdout = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out_pipe[2] = {-1, -1};
    if (take_stdout) {
        // Close-on-exec keeps these ends out of later children; the dup2 onto descriptor 1 gives
        // the child a copy without the flag.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    }
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (take_stdout) {
        ::close(out_pipe[1]);
        child.out = out_pipe[0];
    }
    return child;
}

// Reads to end of file or an error, retrying interrupted reads, and closes the descriptor.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Reads one byte at a time, so nothing past the newline is taken from the pipe; stops at the
// newline or end of file.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Waits for the child; its peak resident memory in bytes.
std::uint64_t wait_peak(pid_t pid, int* status = nullptr) {
    rusage usage{};
    int ignored;
    while (::wait4(pid, status ? status : &ignored, 0, &usage) < 0 && errno == EINTR) {
    }
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

struct UploadRun {
    double wall = 0;
    double compressed_after = 0;
    double analyzing_after = 0;
    std::uint64_t peak = 0;
    std::uint64_t compressed = 0;
    std::uint64_t events = 0;
    std::string answer;
};

struct PipelineRun {
    double wall = 0;
    std::uint64_t pigz_peak = 0;
    std::uint64_t curl_peak = 0;
    std::string status;
};

// Reads the child's output to end of file, which comes when it exits, then reaps it for its peak
// memory.
UploadRun run_upload(std::string const& self, std::string const& path, std::string const& url) {
    auto child = spawn({self, "--upload", path, url}, -1, -1, true);
    auto const output = read_all(child.out);
    UploadRun run;
    run.peak = wait_peak(child.pid);
    unsigned long long compressed = 0, events = 0;
    char kind[16] = {};
    // Six fields are required; %15s takes the "ok" or "error" word, and anything else is shown and
    // ends the run.
    if (std::sscanf(output.c_str(), "%llu %llu %lf %lf %lf %15s", &compressed, &events, &run.wall,
                    &run.compressed_after, &run.analyzing_after, kind) != 6) {
        std::fprintf(stderr, "the upload child printed: %s\n", output.c_str());
        std::exit(1);
    }
    run.compressed = compressed;
    run.events = events;
    // The answer text may hold spaces, so it is cut from the line instead: dropping five
    // space-separated fields from "9 14 4.1 3.0 3.9 ok {...}" leaves "ok {...}".
    auto line = output.substr(0, output.find('\n'));
    for (int field = 0; field < 5; ++field)
        line.erase(0, line.find(' ') + 1);
    run.answer = line;
    return run;
}

// pigz writes into a pipe that curl reads as its body; both run against the same server and file
// as the upload.
PipelineRun run_pipeline(std::string const& path, std::string const& url) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    auto const start = Clock::now();
    // Both pipe ends are close-on-exec, so each child gets only the end dup2 gave it.
    auto pigz = spawn({"pigz", "-6", "-c", path}, -1, pipe_fds[1]);
    // curl drops the response body and prints just the HTTP status code, which becomes status.
    auto curl =
        spawn({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer bench",
               "-H", "Content-Type: application/gzip", "--data-binary", "@-", url + "/api/uploader/upload"},
              pipe_fds[0], -1, true);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    PipelineRun run;
    run.status = read_all(curl.out);
    run.curl_peak = wait_peak(curl.pid);
    // The wall time stops once curl is reaped; pigz is reaped after it, outside the timed part.
    run.wall = seconds_since(start);
    run.pigz_peak = wait_peak(pigz.pid);
    return run;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(MiB);
}

// The upper middle value for an even count; rounds is at least 1, so runs is never empty.
template <typename T, typename Fn> double median_of(std::vector<T> const& runs, Fn value) {
    std::vector<double> values;
    for (auto const& run : runs)
        values.push_back(value(run));
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view{argv[1]} == "--serve")
        return serve();
    if (argc == 4 && std::string_view{argv[1]} == "--upload")
        return upload(argv[2], argv[3]);

    std::uint64_t size = 1024 * MiB;
    int rounds = 3;
    // Options are read in pairs; unknown names and a trailing lone argument are ignored, and
    // --rounds below 1 becomes 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const option{argv[i]};
        if (option == "--size")
            size = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    // The path of this binary, started again in --serve and --upload modes.
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();

    auto const folder =
        std::filesystem::temp_directory_path() / ("quarvane-upload-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto const path = (folder / "WoWCombatLog-100224_133400.txt").string();
    auto const generating = Clock::now();
    // CRLF line endings are asked of the generator for this log.
    auto generated =
        quarvane::write_combat_log(path, size, {.seed = 7, .line_ending = quarvane::LineEnding::CrLf});
    if (!generated) {
        std::fprintf(stderr, "cannot write the log: %s\n", generated.error_text().c_str());
        return 1;
    }
    std::printf("log: %llu bytes, %zu pulls, written in %.1f s; %u hardware threads\n",
                static_cast<unsigned long long>(generated->size), generated->encounters.size(),
                seconds_since(generating), quarvane::usable_cpu_count());

    // The discard server runs in a child of its own; its first output line is the port.
    auto server = spawn({self, "--serve"}, -1, -1, true);
    std::string const url = "http://127.0.0.1:" + read_line(server.out);

    std::vector<UploadRun> uploads;
    std::vector<PipelineRun> pipelines;
    std::printf("%-22s %9s %11s %9s %s\n", "round", "wall s", "peak MiB", "events", "answer");
    // Each round runs upload_log and then the pipeline against the same server.
    for (int round = 1; round <= rounds; ++round) {
        auto const run = run_upload(self, path, url);
        uploads.push_back(run);
        std::printf("%-22s %9.2f %11.1f %9llu %s\n", ("upload_log " + std::to_string(round)).c_str(),
                    run.wall, mib(run.peak), static_cast<unsigned long long>(run.events), run.answer.c_str());
        // The first span ends at the last "compressing" event, the second at the "analyzing"
        // event, and the third at the answer.
        std::printf("%-22s read+compress %.2f s, send until the reply's headers %.2f s, reply %.2f s\n", "",
                    run.compressed_after, run.analyzing_after - run.compressed_after,
                    run.wall - run.analyzing_after);
        auto const pipeline = run_pipeline(path, url);
        pipelines.push_back(pipeline);
        std::printf("%-22s %9.2f %5.1f+%5.1f %9s HTTP %s (peak: pigz+curl)\n",
                    ("pigz | curl " + std::to_string(round)).c_str(), pipeline.wall, mib(pipeline.pigz_peak),
                    mib(pipeline.curl_peak), "-", pipeline.status.c_str());
    }
    ::kill(server.pid, SIGTERM);
    // Reaps the server after SIGTERM so no zombie is left.
    wait_peak(server.pid);
    ::close(server.out);
    std::filesystem::remove_all(folder);

    // C comes from the first round.
    auto const compressed = uploads.front().compressed;
    // Five events plus one per chunk, rounded up: with 262,144-byte chunks, as the printed line
    // states, C = 600,000 gives 3 chunks and 8 events.
    auto const want_events = 5 + (compressed + quarvane::UPLOAD_CHUNK_SIZE - 1) / quarvane::UPLOAD_CHUNK_SIZE;
    double const upload_wall = median_of(uploads, [](UploadRun const& run) { return run.wall; });
    double const pipeline_wall = median_of(pipelines, [](PipelineRun const& run) { return run.wall; });
    auto const peak = static_cast<std::uint64_t>(
        median_of(uploads, [](UploadRun const& run) { return static_cast<double>(run.peak); }));
    // Every round must give exactly the expected count, not just the median.
    bool const events_ok = std::all_of(uploads.begin(), uploads.end(),
                                       [&](UploadRun const& run) { return run.events == want_events; });
    std::printf("compressed size C = %llu bytes (%.1f MiB)\n", static_cast<unsigned long long>(compressed),
                mib(compressed));
    std::printf("wall time (median): upload_log %.2f s, pigz | curl %.2f s: %s\n", upload_wall, pipeline_wall,
                upload_wall <= pipeline_wall ? "met" : "NOT met");
    std::printf("peak memory (median): %.1f MiB, limit C + 64 MiB = %.1f MiB: %s\n", mib(peak),
                mib(compressed + 64 * MiB), peak <= compressed + 64 * MiB ? "met" : "NOT met");
    std::printf("events: %llu in every round, 5 + ceil(C / 262144) = %llu: %s\n",
                static_cast<unsigned long long>(uploads.front().events),
                static_cast<unsigned long long>(want_events), events_ok ? "met" : "NOT met");
}
