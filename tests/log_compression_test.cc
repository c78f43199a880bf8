/*
 * Checks that read_and_gzip_log turns a log file into exactly one gzip member that holds the
 * file's bytes. Each result is checked twice: zlib confirms the header, the single member and the
 * CRC/length trailer, and then gzip -dc, zcat and a Python script must all give back the same
 * bytes. expect_gzip_of does the structural checks and then calls expect_readers_give. The cases
 * cover many block sizes and thread counts, workers that fail to start, and a file that another
 * process (Appender) appends to during the read. Error texts are checked through dispatch_command,
 * using the command that reads a log first.
 */
#include "command/runtime.h"
#include "fakes/recording_host.h"
#include "log_generator.h"
#include "service/log_compression.h"
#include "shell/dispatch.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Passed to posix_spawnp so the appender process inherits the test's environment.
extern char** environ;

namespace quarvane {
namespace {

using testing::run_process;
using testing::TempDir;

// Binary mode keeps carriage returns and NUL bytes, so the string can be compared byte for byte
// with what the readers decompress.
std::string read_file(std::filesystem::path const& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

// Reads four bytes little-endian starting at `at`, which is how the gzip trailer stores its CRC
// and length; the caller must keep at + 3 inside the buffer.
std::uint32_t le32(Bytes const& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// How many bytes one gzip member takes from the front of `bytes`; 0 if it is not a whole member.
std::size_t first_member_size(Bytes const& bytes) {
    // Value-initialised so the allocator fields are null and zlib uses its default allocator.
    z_stream stream{};
    // Window bits 15 plus 16 makes zlib accept only a gzip wrapper, not a raw or zlib stream.
    if (inflateInit2(&stream, 16 + 15) != Z_OK)
        return 0;
    std::vector<std::uint8_t> out(1 << 16);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    // The output buffer is reused and thrown away; only how far the input advanced matters. The
    // loop ends at Z_STREAM_END once the first member is done, or on an error or buffer error when
    // the input ends mid-member.
    while (status == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
    }
    // Bytes after the first member stay in avail_in, so a second concatenated member makes `used`
    // smaller than the buffer.
    std::size_t const used = bytes.size() - stream.avail_in;
    inflateEnd(&stream);
    // A truncated or corrupt stream gives 0, which can never equal the buffer size that callers
    // compare it with.
    return status == Z_STREAM_END ? used : 0;
}

// Python's gzip module, which also refuses anything after the one member.
constexpr char const* PythonGunzip = R"(
import gzip, sys, zlib
data = open(sys.argv[1], 'rb').read()
out = gzip.decompress(data)
member = zlib.decompressobj(wbits=31)
if member.decompress(data) != out or not member.eof or member.unused_data:
    sys.exit('not exactly one gzip member')
sys.stdout.buffer.write(out)
)";

// The bytes that each real gzip reader gets back from `gzipped`, which is written to `scratch`.
void expect_readers_give(Bytes const& gzipped, std::string const& raw, std::filesystem::path const& scratch) {
    {
        // Kept in its own block so the file is flushed and closed before any reader opens it.
        std::ofstream out{scratch, std::ios::binary};
        out.write(reinterpret_cast<char const*>(gzipped.data()),
                  static_cast<std::streamsize>(gzipped.size()));
    }
    struct Reader {
        char const* name;
        std::vector<std::string> argv;
    };
    std::vector<Reader> const readers{
        {"gzip -dc", {"gzip", "-dc", scratch.string()}},
        {"zcat", {"zcat", scratch.string()}},
        {"python3 gzip", {"python3", "-c", PythonGunzip, scratch.string()}},
    };
    for (auto const& reader : readers) {
        SCOPED_TRACE(reader.name);
        auto const result = run_process(reader.argv);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Sizes are compared first so that a mismatch does not print two multi-megabyte strings;
        // the content check then only prints a short message.
        ASSERT_EQ(result.out.size(), raw.size());
        EXPECT_TRUE(result.out == raw) << "decompressed bytes differ";
    }
}

// Header, one whole member, trailer, and the real readers' view of it.
void expect_gzip_of(Bytes const& gzipped, std::string const& raw, std::filesystem::path const& scratch) {
    // The empty file's output is 20 bytes, the smallest here, and this size also keeps the trailer
    // reads at size - 8 and size - 4 in range.
    ASSERT_GE(gzipped.size(), 20u);
    EXPECT_TRUE(std::equal(std::begin(GZIP_HEADER), std::end(GZIP_HEADER), gzipped.begin()));
    // Compares against a literal as well, so a change to GZIP_HEADER itself is caught and not just
    // copied into both sides.
    EXPECT_EQ(Bytes(gzipped.begin(), gzipped.begin() + 10),
              (Bytes{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
    // The member must use the whole output, which rules out trailing bytes and several
    // concatenated members.
    EXPECT_EQ(first_member_size(gzipped), gzipped.size());
    // The trailer holds the CRC-32 of the uncompressed bytes and then their length modulo 2^32;
    // every input in these tests is far below 4 GiB.
    auto const crc = crc32(0, reinterpret_cast<Bytef const*>(raw.data()), static_cast<uInt>(raw.size()));
    EXPECT_EQ(le32(gzipped, gzipped.size() - 8), static_cast<std::uint32_t>(crc));
    EXPECT_EQ(le32(gzipped, gzipped.size() - 4), static_cast<std::uint32_t>(raw.size()));
    expect_readers_give(gzipped, raw, scratch);
}

// Seed 11 gives the same content on every run. A generator failure is recorded, but the test goes
// on with whatever the file holds.
std::string generated_log(TempDir const& folder, std::uint64_t size, LineEnding ending) {
    auto const path = folder.path() / "generated.txt";
    auto const written = write_combat_log(path.string(), size, {.seed = 11, .line_ending = ending});
    if (!written)
        ADD_FAILURE() << written.error_text();
    return read_file(path);
}

// A fixed seed keeps the data the same on every run; each byte is the low 8 bits of a 64-bit draw,
// so deflate finds nothing to shrink.
std::string random_bytes(std::size_t size) {
    std::mt19937_64 random{42};
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

TEST(ReadAndGzipLog, EmptyFileIsTheHeaderAnEmptyFinalBlockAndAZeroTrailer) {
    TempDir folder;
    auto const path = folder.write("WoWCombatLog-empty.txt");
    auto const gzipped = read_and_gzip_log(path.string());
    ASSERT_TRUE(gzipped) << gzipped.error_text();
    // Ten header bytes, two bytes for the empty final block, then a zero CRC (the CRC of no bytes)
    // and a zero length.
    EXPECT_EQ(*gzipped, (Bytes{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                               0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    expect_readers_give(*gzipped, "", folder.path() / "empty.gz");
}

TEST(ReadAndGzipLog, EveryReaderGetsBackExactlyTheFilesBytes) {
    TempDir folder;
    struct Row {
        char const* name;
        std::string contents;
        LogCompressionOptions options;
    };
    // 3 << 20 is 3 MiB and 6 << 20 is 6 MiB; the larger one is meant to span several blocks at the
    // default block size.
    std::string const crlf_log = generated_log(folder, 3 << 20, LineEnding::CrLf);
    std::string const lf_log = generated_log(folder, 6 << 20, LineEnding::Lf);
    // Worked sizes: "exactly two blocks" is 131072 bytes in 65536-byte blocks, with no remainder.
    // The 1000-byte blocks give 200 blocks, each smaller than deflate's 32 KiB look-back window.
    // The random 700000 bytes make two 262144-byte blocks plus a final 175712-byte block.
    std::vector<Row> const rows{
        {"one line without a final line break", "1/3 19:06:32.739  COMBAT_LOG_VERSION,17", {}},
        {"byte-order mark and CRLF lines",
         "\xEF\xBB\xBF"
         "1/3 19:06:32.739  COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1\r\n"
         "1/3 19:06:32.739  ZONE_CHANGE,2222,\"Ardenweald\",0\r\n"
         "1/3 19:06:33.001  SPELL_AURA_APPLIED,Player-47-07C2EF5A,\"\xC3\x9F"
         "a\xC3\x9F"
         "e-Whitemane\"\r\n",
         {}},
        {"lone carriage returns and NUL bytes", std::string{"a\rb\0c\r\r\n\0", 9}, {}},
        {"CRLF log of many small blocks on three threads", crlf_log, {.threads = 3, .block_size = 64 << 10}},
        {"exactly two blocks", crlf_log.substr(0, 2 << 16), {.threads = 2, .block_size = 1 << 16}},
        {"blocks shorter than the 32 KiB dictionary",
         crlf_log.substr(0, 200'000),
         {.threads = 4, .block_size = 1000}},
        {"one thread", crlf_log.substr(0, 500'000), {.threads = 1, .block_size = 100'000}},
        {"incompressible bytes", random_bytes(700'000), {.threads = 2, .block_size = 1 << 18}},
        {"log of several default blocks", lf_log, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const path = folder.write("WoWCombatLog-row.txt", row.contents);
        auto const gzipped = read_and_gzip_log(path.string(), row.options);
        ASSERT_TRUE(gzipped) << gzipped.error_text();
        expect_gzip_of(*gzipped, row.contents, folder.path() / "row.gz");
    }
}

TEST(ReadAndGzipLog, RealSamplesRoundTrip) {
    TempDir folder;
    std::size_t samples = 0;
    // The directory comes from a build-time macro; only .txt entries count as samples.
    for (auto const& entry : std::filesystem::directory_iterator{QUARVANE_SAMPLES_DIR}) {
        if (entry.path().extension() != ".txt")
            continue;
        ++samples;
        SCOPED_TRACE(entry.path().filename().string());
        auto const gzipped = read_and_gzip_log(entry.path().string());
        ASSERT_TRUE(gzipped) << gzipped.error_text();
        std::string const raw = read_file(entry.path());
        expect_gzip_of(*gzipped, raw, folder.path() / "sample.gz");
        // Level 6 on a real log: well under a tenth of its size.
        EXPECT_LT(gzipped->size(), raw.size() / 10);
    }
    // Requires at least two samples, so an empty or misconfigured directory cannot pass silently.
    EXPECT_GE(samples, 2u);
}

// The same 2 MiB log in 128 KiB blocks (16 blocks) must give byte-identical output on one thread
// and on five, so the way blocks are shared between threads must not change the stream.
TEST(ReadAndGzipLog, OutputDoesNotDependOnTheThreadCount) {
    TempDir folder;
    std::string const log = generated_log(folder, 2 << 20, LineEnding::CrLf);
    auto const path = folder.write("WoWCombatLog-threads.txt", log);
    auto const one = read_and_gzip_log(path.string(), {.threads = 1, .block_size = 128 << 10});
    auto const five = read_and_gzip_log(path.string(), {.threads = 5, .block_size = 128 << 10});
    ASSERT_TRUE(one && five);
    EXPECT_TRUE(*one == *five);
}

// The reference run uses all four workers on 24 blocks of 128 KiB. Each limited run lets only 0, 1
// or 3 workers start and must match it byte for byte; with 0, the reading thread does all the
// work.
TEST(ReadAndGzipLog, WorkersThatCannotStartLeaveTheWorkToTheOthersOrTheReader) {
    TempDir folder;
    std::string const log = generated_log(folder, 3 << 20, LineEnding::CrLf);
    auto const path = folder.write("WoWCombatLog-few-threads.txt", log);
    auto const all = read_and_gzip_log(path.string(), {.threads = 4, .block_size = 128 << 10});
    ASSERT_TRUE(all) << all.error_text();
    for (int const allowed : {0, 1, 3}) {
        SCOPED_TRACE(allowed);
        limit_threads_for_testing(allowed);
        auto const gzipped = read_and_gzip_log(path.string(), {.threads = 4, .block_size = 128 << 10});
        // -1 removes the limit again before any assertion, so the next iteration and later tests
        // start unrestricted.
        limit_threads_for_testing(-1);
        ASSERT_TRUE(gzipped) << gzipped.error_text();
        EXPECT_TRUE(*gzipped == *all);
        expect_gzip_of(*gzipped, log, folder.path() / "few-threads.gz");
    }
}

TEST(ReadAndGzipLog, StartsOneWorkerPerCpuTheProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Builds a mask holding only the first CPU the process was allowed to use.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // The saved mask is restored right after this call and before any expectation, so a failed
    // check cannot leave the process pinned to one CPU.
    unsigned const pinned = default_compression_threads();
    ::sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(pinned, 1u);
    // A CPU quota of the control group may lower it further.
    EXPECT_GE(default_compression_threads(), 1u);
    // The upper bound is the number of CPUs in the saved mask, capped at 64.
    EXPECT_LE(default_compression_threads(), static_cast<unsigned>(std::min(CPU_COUNT(&saved), 64)));
}

// A second process appending lines in a loop, as the game does while it logs.
class Appender {
  public:
    // Spawns Python with an unbuffered append-mode file, so each line reaches the file as soon as
    // it is written. It loops until killed. If the spawn fails, the pid stays -1 and started()
    // reports false.
    explicit Appender(std::filesystem::path const& path) {
        std::string const script = R"(
import sys
out = open(sys.argv[1], 'ab', buffering=0)
n = 0
while True:
    out.write(b'10/2/2024 13:40:00.%03d-4  SPELL_AURA_APPLIED,Player-1-0000%04X,"Olive-Hyjal",0x512,0x0\r\n' % (n % 1000, n % 65536))
    n += 1
)";
        std::vector<std::string> const argv{"python3", "-c", script, path.string()};
        std::vector<char*> args;
        for (auto const& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, "python3", nullptr, nullptr, args.data(), environ) != 0)
            m_pid = -1;
    }
    // Stopping in the destructor means a test that returns early on a failed assertion still ends
    // the child.
    ~Appender() { stop(); }
    // Copying is deleted so that two objects can never kill and reap the same pid.
    Appender(Appender const&) = delete;
    Appender& operator=(Appender const&) = delete;

    bool started() const { return m_pid > 0; }
    // Kills and then reaps the child so no zombie is left. Resetting the pid makes a second call,
    // such as the one from the destructor, do nothing.
    void stop() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

TEST(ReadAndGzipLog, FileAppendedWhileReadGivesWhatWasThereWhenReadEnded) {
    TempDir folder;
    std::string const start = generated_log(folder, 4 << 20, LineEnding::CrLf);
    auto const path = folder.write("WoWCombatLog-live.txt", start);
    Appender appender{path};
    ASSERT_TRUE(appender.started());
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    // Busy-waits until the file grows, which proves the appender is writing before the read
    // starts; the deadline keeps a silent child from hanging the test.
    while (std::filesystem::file_size(path) == start.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the appender never wrote";
        std::this_thread::yield();
    }
    // The sizes before and after the call bound how much of the file the read can have seen.
    auto const size_before = std::filesystem::file_size(path);
    auto const gzipped = read_and_gzip_log(path.string(), {.threads = 2, .block_size = 64 << 10});
    auto const size_after = std::filesystem::file_size(path);
    appender.stop();
    ASSERT_TRUE(gzipped) << gzipped.error_text();

    // The appender only appends, so the first `length` bytes of the final file are the bytes the
    // read saw; `length` comes from the trailer's size field.
    std::string const final_bytes = read_file(path);
    std::size_t const length = le32(*gzipped, gzipped->size() - 4);
    EXPECT_GE(length, size_before);
    EXPECT_LE(length, size_after);
    expect_gzip_of(*gzipped, final_bytes.substr(0, length), folder.path() / "live.gz");
}

TEST(ReadAndGzipLog, FailuresAreTheSystemsMessageAndNoResult) {
    TempDir folder;
    struct Row {
        char const* name;
        std::string path;
        char const* text;
    };
    // The FIFO and symlink rows are created through rows[3] and rows[4], so reordering this table
    // breaks their setup.
    std::vector<Row> const rows{
        {"missing file", (folder.path() / "WoWCombatLog-missing.txt").string(),
         "No such file or directory (os error 2)"},
        {"folder", folder.str(), "Is a directory (os error 21)"},
        // Opens, then fails at the first read: its offset 0 is an address nothing is mapped at.
        {"file whose reads fail", "/proc/self/mem", "Input/output error (os error 5)"},
        // Named like a log, but its open would wait for a writer, or its reads would never end.
        {"FIFO", (folder.path() / "WoWCombatLog-fifo.txt").string(),
         "No such device or address (os error 6)"},
        {"link to a device", (folder.path() / "WoWCombatLog-zero.txt").string(),
         "No such device or address (os error 6)"},
    };
    ASSERT_EQ(::mkfifo(rows[3].path.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", rows[4].path);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Through the command that reads a log first: the file fails before any request is made. The
        // slot is shared with the call, so a read that never ends cannot answer into a test gone by.
        auto const slot = std::make_shared<testing::AnswerSlot>();
        EXPECT_FALSE(dispatch_command(
            CommandCall{"preview_log",
                        {{"baseUrl", "http://127.0.0.1:9"}, {"token", "t"}, {"path", row.path}},
                        [slot](CommandAnswer answer) { slot->channel()(std::move(answer)); },
                        std::make_shared<testing::RecordingHost>()}));
        auto const answer = slot->wait();
        ASSERT_TRUE(answer) << "still reading";
        // An error answer is the word "error" followed by the system's message and its errno in
        // the form "(os error N)".
        EXPECT_EQ(testing::answer_line(answer), std::string{"error "} + row.text);
    }
}

TEST(ReadAndGzipLog, FileWithoutReadPermissionIsPermissionDenied) {
    TempDir folder;
    auto const path = folder.write("WoWCombatLog-locked.txt", "1/3 19:06:32.739  COMBAT_LOG_VERSION,17\n");
    // Removes every permission bit from the file.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    // Permission bits do not bind root; a file-system user id of nobody's on this thread does, and the
    // file is opened on the calling thread.
    bool const root = ::geteuid() == 0;
    constexpr uid_t Nobody = 65534;
    if (root) {
        ::setfsuid(Nobody);
        // setfsuid returns the previous id and changes nothing for an invalid id such as -1, so
        // this reads back whether the switch to nobody took effect.
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != Nobody)
            GTEST_SKIP() << "running as root without the right to change the file-system user id";
    }
    auto const gzipped = read_and_gzip_log(path.string());
    // Restores root's file-system id so later tests on this thread are unaffected.
    if (root)
        ::setfsuid(0);
    ASSERT_FALSE(gzipped);
    EXPECT_EQ(gzipped.error_text(), "Permission denied (os error 13)");
}

} // namespace
} // namespace quarvane
