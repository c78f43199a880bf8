// Compresses one generated 1 GiB combat log with read_and_gzip_log, `gzip -6` and `pigz -6 -p N`
// on the same thread counts, each in a process of its own, and compares wall time, output size and
// peak resident memory:
//   log_compression_bench [--dir FOLDER] [--size BYTES] [--runs N] [--block-size BYTES]
// Exits 1 when a target is missed.

#include "log_generator.h"
#include "service/log_compression.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so each measured child gets this process's environment.
extern char** environ;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
// The peak-memory target is the compressed size plus this 64 MiB.
constexpr std::uint64_t MemoryAllowance = 64ull << 20;
// Our output may be up to 0.5% larger than gzip -6's: a gzip output of 200,000,000 bytes allows
// 201,000,000.
constexpr double SizeAllowance = 1.005;

struct Settings {
    std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::uint64_t size = 1ull << 30;
    int runs = 3;
    // Defaults to the block size the library's own options default to, unless --block-size is
    // given.
    std::size_t block_size = quarvane::LogCompressionOptions{}.block_size;
};

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t peak_rss_bytes = 0;
};

// The runs of one tool at one thread count; gzip's object collects runs only on the first thread
// count and is reused in every later comparison.
struct Measured {
    std::string tool;
    std::vector<Run> runs;

    // The middle of the sorted times: the 2nd of 3 runs, and with an even count the upper of the
    // two middle values; --runs rejects 0, so runs is never empty here.
    double median_seconds() const {
        std::vector<double> seconds;
        for (auto const& run : runs)
            seconds.push_back(run.seconds);
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    }
    double best_seconds() const {
        double best = runs.front().seconds;
        for (auto const& run : runs)
            best = std::min(best, run.seconds);
        return best;
    }
    double median_cpu_seconds() const {
        std::vector<double> seconds;
        for (auto const& run : runs)
            seconds.push_back(run.cpu_seconds);
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    }
    // The last run's size stands for the tool; the size and memory targets use this value.
    std::uint64_t output_bytes() const { return runs.back().output_bytes; }
    // The largest peak over all runs, so the memory target is checked against the worst run.
    std::uint64_t peak_rss_bytes() const {
        std::uint64_t peak = 0;
        for (auto const& run : runs)
            peak = std::max(peak, run.peak_rss_bytes);
        return peak;
    }
};

// Accepts only text that is wholly a decimal number that fits: "12x", "" and values beyond 64 bits
// fail.
bool parse(std::string_view text, std::uint64_t& value) {
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// The child of a measurement: compress and report the size, so that its memory is its own.
int compress_child(char const* path, char const* threads, char const* block_size) {
    // Threads and block size arrive as argv text; a bad value exits with 2, which measure reports
    // as a failure like any nonzero exit.
    std::uint64_t thread_count = 0, block = 0;
    if (!parse(threads, thread_count) || !parse(block_size, block))
        return 2;
    // The compressed result is kept in memory and only its size is printed, so this child's peak
    // resident memory includes the whole output, which is what the memory target compares it with.
    auto const gzipped = quarvane::read_and_gzip_log(path, {.threads = static_cast<unsigned>(thread_count),
                                                            .block_size = static_cast<std::size_t>(block)});
    if (!gzipped) {
        std::cerr << gzipped.error_text() << '\n';
        return 1;
    }
    std::cout << gzipped->size() << '\n';
    return 0;
}

enum class Output { Gzip, SizeText };

// Runs argv with stdout sent to `output`, and measures it from start to exit. The output is the
// compressed file, or for our own child the decimal size of what it compressed in memory.
std::optional<Run> measure(std::vector<std::string> const& argv, std::filesystem::path const& output,
                           Output kind) {
    // O_TRUNC so the previous measurement's bytes are gone; O_CLOEXEC so the descriptor reaches
    // the child only as its standard output.
    int const fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 has no close-on-exec flag, so the child keeps it as descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The clock starts before the spawn, so process start-up counts in the wall time of every tool
    // alike.
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (spawned != 0) {
        std::cerr << "cannot start " << argv[0] << ": " << std::strerror(spawned) << '\n';
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    // wait4 also returns the child's resource usage, the source of its CPU time and peak resident
    // memory.
    if (::wait4(pid, &status, 0, &usage) != pid)
        return std::nullopt;
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A signal or a nonzero exit gives no Run, and main then stops with exit code 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << argv[0] << " failed\n";
        return std::nullopt;
    }
    Run run;
    run.seconds = seconds;
    auto const cpu = [](timeval const& time) {
        return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
    };
    run.cpu_seconds = cpu(usage.ru_utime) + cpu(usage.ru_stime);
    // ru_maxrss is in kilobytes on Linux, the platform /proc/self/exe below assumes.
    run.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    // For gzip and pigz the file is the compressed data itself, so its size is the output size.
    if (kind == Output::Gzip) {
        run.output_bytes = std::filesystem::file_size(output);
        return run;
    }
    // For our own child the file holds only the decimal size printed by compress_child.
    std::FILE* const text = std::fopen(output.c_str(), "r");
    unsigned long long size = 0;
    bool const read = text && std::fscanf(text, "%llu", &size) == 1;
    if (text)
        std::fclose(text);
    if (!read)
        return std::nullopt;
    run.output_bytes = size;
    return run;
}

// The vs-gzip column is the size difference in percent: 201,000,000 bytes against 200,000,000
// prints +0.500%.
void print_row(Measured const& measured, Measured const& gzip, char const* verdict) {
    std::printf(
        "  %-20s %7.2f s %7.2f s %7.2f s %12llu %+8.3f%% %8.1f MiB  %s\n", measured.tool.c_str(),
        measured.median_seconds(), measured.best_seconds(), measured.median_cpu_seconds(),
        static_cast<unsigned long long>(measured.output_bytes()),
        100.0 * (static_cast<double>(measured.output_bytes()) / static_cast<double>(gzip.output_bytes()) - 1),
        static_cast<double>(measured.peak_rss_bytes()) / MiB, verdict);
}

} // namespace

int main(int argc, char** argv) {
    // Child mode, started by measure as `self --compress PATH THREADS BLOCK_SIZE`.
    if (argc == 5 && std::string_view{argv[1]} == "--compress")
        return compress_child(argv[2], argv[3], argv[4]);

    Settings settings;
    // Any unknown flag, missing value or bad number prints the usage and exits with 2; --runs and
    // --block-size also reject 0.
    for (int i = 1; i < argc; ++i) {
        std::string_view const flag = argv[i];
        std::uint64_t number = 0;
        bool const has_value = i + 1 < argc;
        if (flag == "--dir" && has_value) {
            settings.folder = argv[++i];
        } else if (flag == "--size" && has_value && parse(argv[++i], number)) {
            settings.size = number;
        } else if (flag == "--runs" && has_value && parse(argv[++i], number) && number > 0) {
            settings.runs = static_cast<int>(number);
        } else if (flag == "--block-size" && has_value && parse(argv[++i], number) && number > 0) {
            settings.block_size = static_cast<std::size_t>(number);
        } else {
            std::cerr << "usage: log_compression_bench [--dir FOLDER] [--size BYTES] [--runs N] "
                         "[--block-size BYTES]\n";
            return 2;
        }
    }

    // The process id keeps simultaneous runs in the same folder apart.
    auto const folder = settings.folder / ("quarvane-gzip-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Its destructor runs on every return from main after this point, including the early
    // failures, so the 1 GiB log is removed.
    struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            std::error_code ignored; // the figures are printed already; a leftover folder is no failure
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{folder};

    auto const log = folder / "WoWCombatLog-bench.txt";
    auto const generated = quarvane::write_combat_log(log.string(), settings.size, {.seed = 2024});
    if (!generated) {
        std::cerr << "cannot write " << log << ": " << generated.error_text() << '\n';
        return 1;
    }
    std::printf("log: %s, %llu bytes, %zu pulls; block size %zu; %d runs each\n", log.c_str(),
                static_cast<unsigned long long>(generated->size), generated->encounters.size(),
                settings.block_size, settings.runs);

    // The library's default count comes first, then 2 unless that default is already 2: a default
    // of 8 gives {8, 2}, a default of 2 gives {2}.
    std::vector<unsigned> thread_counts{quarvane::default_compression_threads()};
    if (thread_counts.front() != 2)
        thread_counts.push_back(2);

    // The path of this binary, so measure can start it again in --compress mode.
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    // One output file serves every measurement; each run truncates it.
    auto const output = folder / "out.gz";
    bool all_met = true;
    // gzip has one thread whatever the count, so it is measured once.
    Measured gzip{"gzip -6", {}};
    for (unsigned const threads : thread_counts) {
        std::string const count = std::to_string(threads);
        Measured ours{"read_and_gzip_log", {}};
        Measured pigz{"pigz -6 -p " + count, {}};
        for (int run = 0; run < settings.runs; ++run) {
            // Alternating the order spreads the machine's other load over all three.
            struct Step {
                Measured* measured;
                std::vector<std::string> command;
                Output kind;
            };
            std::vector<Step> plan{
                {&ours,
                 {self, "--compress", log.string(), count, std::to_string(settings.block_size)},
                 Output::SizeText},
                {&pigz, {"pigz", "-6", "-p", count, "-c", log.string()}, Output::Gzip},
            };
            // gzip joins only on the first thread count, so it gets exactly settings.runs runs.
            if (threads == thread_counts.front())
                plan.push_back({&gzip, {"gzip", "-6", "-c", log.string()}, Output::Gzip});
            // Odd runs reverse the plan: run 0 is ours, pigz, gzip; run 1 is gzip, pigz, ours.
            if (run % 2 == 1)
                std::reverse(plan.begin(), plan.end());
            for (auto& [measured, command, kind] : plan) {
                auto const result = measure(command, output, kind);
                // A failed measurement ends the benchmark with exit code 1, and Cleanup removes
                // the folder.
                if (!result)
                    return 1;
                measured->runs.push_back(*result);
            }
        }

        // Compares medians against pigz at the same thread count.
        bool const fast = ours.median_seconds() <= pigz.median_seconds();
        bool const small = static_cast<double>(ours.output_bytes()) <=
                           static_cast<double>(gzip.output_bytes()) * SizeAllowance;
        // A 200 MiB output allows a peak of 264 MiB.
        bool const lean = ours.peak_rss_bytes() <= ours.output_bytes() + MemoryAllowance;
        // Accumulates over all thread counts: one missed target at any count makes the exit code
        // 1.
        all_met = all_met && fast && small && lean;

        std::printf(
            "\n%-2u threads          wall median  wall best  cpu median  output bytes  vs gzip  peak RSS\n",
            threads);
        std::string const verdict = std::string{fast ? "time ok" : "TIME MISSED"} + ", " +
                                    (small ? "size ok" : "SIZE MISSED") + ", " +
                                    (lean ? "memory ok" : "MEMORY MISSED");
        print_row(ours, gzip, verdict.c_str());
        print_row(pigz, gzip, "");
        // The gzip row is compared with itself and so shows +0.000%.
        print_row(gzip, gzip, "");
        std::printf("  targets: time <= %.2f s (pigz), output <= %llu bytes (gzip -6 + 0.5%%), "
                    "peak RSS <= %.1f MiB (output + 64 MiB)\n",
                    pigz.median_seconds(),
                    static_cast<unsigned long long>(static_cast<double>(gzip.output_bytes()) * SizeAllowance),
                    static_cast<double>(ours.output_bytes() + MemoryAllowance) / MiB);
    }
    std::printf("\n%s\n", all_met ? "all targets met" : "SOME TARGETS MISSED");
    return all_met ? 0 : 1;
}
