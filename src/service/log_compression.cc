#include "service/log_compression.h"

#include "base/file_descriptor.h"
#include "base/os_error.h"
#include "base/regular_file.h"
#include "command/runtime.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace quarvane {
namespace {

// Deflate looks back at most this far, so a block primed with the bytes before it compresses as if
// the stream had never been cut.
constexpr std::size_t DictionarySize = 32 * 1024;
constexpr std::size_t MaxBlockSize = std::size_t{1} << 30;
constexpr int RawDeflateWindowBits = -15;
constexpr int DeflateMemoryLevel = 8;

struct DeflateEnd {
    void operator()(z_stream* stream) const noexcept {
        deflateEnd(stream);
        delete stream;
    }
};
using DeflateStream = std::unique_ptr<z_stream, DeflateEnd>;

// A raw deflate stream at GZIP_LEVEL; null when there is no memory for it.
DeflateStream make_deflate_stream() {
    std::unique_ptr<z_stream> stream{new (std::nothrow) z_stream{}};
    if (!stream || deflateInit2(stream.get(), GZIP_LEVEL, Z_DEFLATED, RawDeflateWindowBits,
                                DeflateMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    return DeflateStream{stream.release()};
}

// The most one block's part of the stream can take: deflate's own worst case, the sync flush's
// empty stored block and a spare byte or two for the bits before it.
std::size_t compressed_bound(std::size_t length) {
    return static_cast<std::size_t>(deflateBound(nullptr, static_cast<uLong>(length))) + 64;
}

// One block of the file after the (up to) 32 KiB before it, then its part of the deflate stream:
// byte-aligned and left open by a sync flush, or finished if it is the last.
struct Block {
    std::unique_ptr<std::uint8_t[]> input;
    std::size_t dictionary = 0;
    std::size_t length = 0;
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t compressed = 0;
    std::uint32_t crc = 0;
    std::size_t index = 0;
    bool last = false;

    std::uint8_t const* data() const { return input.get() + dictionary; }
    std::size_t input_end() const { return dictionary + length; }
};

// False only when zlib fails, which it does not on sound arguments.
bool deflate_block(z_stream& stream, Block& block, std::size_t output_capacity) {
    if (deflateReset(&stream) != Z_OK)
        return false;
    if (block.dictionary > 0 &&
        deflateSetDictionary(&stream, block.input.get(), static_cast<uInt>(block.dictionary)) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(block.data());
    stream.avail_in = static_cast<uInt>(block.length);
    stream.next_out = block.output.get();
    stream.avail_out = static_cast<uInt>(output_capacity);
    int const status = deflate(&stream, block.last ? Z_FINISH : Z_SYNC_FLUSH);
    // With room for the worst case, one call ends the block.
    if (block.last ? status != Z_STREAM_END : (status != Z_OK || stream.avail_out == 0))
        return false;
    block.compressed = output_capacity - stream.avail_out;
    block.crc = libdeflate_crc32(0, block.data(), block.length);
    return true;
}

struct Filled {
    std::size_t length = 0;
    bool end = false;
    int error = 0;
};

// Reads until `into` is full or read() reports the end.
Filled fill(int fd, std::uint8_t* into, std::size_t capacity) {
    Filled filled;
    while (filled.length < capacity) {
        ssize_t const got = ::read(fd, into + filled.length, capacity - filled.length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            filled.error = errno;
            return filled;
        }
        if (got == 0) {
            filled.end = true;
            return filled;
        }
        filled.length += static_cast<std::size_t>(got);
    }
    return filled;
}

void append_le32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The calling thread reads the file block by block while the workers compress the blocks into parts
// of one deflate stream, which are appended in order to the result as soon as they are ready. Only
// the blocks in flight and the result are in memory.
class ParallelGzip {
  public:
    ParallelGzip(unsigned threads, std::size_t block_size)
        : m_threads(threads), m_block_size(block_size), m_output_capacity(compressed_bound(block_size)) {
        // Each worker holds one block and the reader one; the rest let the reader run ahead by about
        // a block per worker, so a moment without the processor does not leave the workers idle.
        m_blocks.resize(2 * std::size_t{threads} + 2);
        m_ready.resize(m_blocks.size());
        for (auto& block : m_blocks) {
            block.input = std::make_unique_for_overwrite<std::uint8_t[]>(DictionarySize + block_size);
            block.output = std::make_unique_for_overwrite<std::uint8_t[]>(m_output_capacity);
            m_free.push_back(&block);
        }
    }

    ~ParallelGzip() {
        {
            std::lock_guard lock{m_mutex};
            m_stopping = true;
        }
        m_work.notify_all();
        for (auto& worker : m_workers)
            worker.join();
    }

    ParallelGzip(ParallelGzip const&) = delete;
    ParallelGzip& operator=(ParallelGzip const&) = delete;

    Result<Bytes> run(FileDescriptor& file) {
        reserve_result(file.get());
        m_out.insert(m_out.end(), std::begin(GZIP_HEADER), std::end(GZIP_HEADER));

        // Started here rather than in the constructor, so that the destructor joins them on any exit.
        // A worker the system refuses leaves its share to the others, or to this thread when none
        // started.
        m_workers.reserve(m_threads);
        for (unsigned i = 0; i < m_threads; ++i) {
            try {
                m_workers.push_back(start_thread([this] { work(); }));
            } catch (std::system_error const&) {
                break;
            }
        }
        if (m_workers.empty()) {
            m_own_stream = make_deflate_stream();
            if (!m_own_stream)
                return Error{io_error_text(ENOMEM)};
        }

        int const read_error = read_all(file.get());
        file.close();
        {
            std::unique_lock lock{m_mutex};
            m_reading_done = true;
            if (read_error != 0)
                drop_queued_jobs();
            m_work.notify_all();
            m_progress.wait(lock, [this, read_error] {
                return m_busy == 0 && !m_appending && (m_failed || read_error != 0 || m_appended == m_handed);
            });
        }
        if (read_error != 0)
            return Error{io_error_text(read_error)};
        if (m_failed)
            return Error{io_error_text(ENOMEM)};
        append_le32(m_out, m_crc);
        append_le32(m_out, static_cast<std::uint32_t>(m_length));
        return std::move(m_out);
    }

  private:
    // Room for the worst case of the whole file is only address space: pages cost memory once
    // written, so the result grows without being copied, unless the file grows while it is read.
    // Where even that much address space is refused (a log larger than memory), a tenth of the file
    // is a start that a compressed log fits in, and the result grows by quarters past it.
    void reserve_result(int fd) {
        struct stat status {};
        std::uint64_t const size = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        std::uint64_t const blocks = size / m_block_size + 1;
        std::uint64_t const worst = sizeof GZIP_HEADER + size + size / 2048 + blocks * 64 + 8;
        try {
            m_out.reserve(static_cast<std::size_t>(worst));
        } catch (std::bad_alloc const&) {
            m_out.reserve(static_cast<std::size_t>(sizeof GZIP_HEADER + size / 10 + 8));
        }
    }

    // 0 once the file is read to its end and every block handed over; else the read's errno.
    int read_all(int fd) {
        Block* pending = nullptr;
        for (;;) {
            Block* const block = take_free_block();
            if (!block)
                return 0;
            block->dictionary = 0;
            if (pending) {
                std::size_t const keep = std::min(DictionarySize, pending->input_end());
                std::memcpy(block->input.get(), pending->input.get() + pending->input_end() - keep, keep);
                block->dictionary = keep;
            }
            Filled const filled = fill(fd, block->input.get() + block->dictionary, m_block_size);
            block->length = filled.length;
            if (filled.error != 0) {
                give_back(block);
                if (pending)
                    give_back(pending);
                return filled.error;
            }
            // A block is handed over once the next read tells whether it was the last.
            if (pending && filled.length == 0) {
                give_back(block);
                hand_over(pending, true);
                return 0;
            }
            if (pending)
                hand_over(pending, false);
            if (filled.end) {
                hand_over(block, true);
                return 0;
            }
            pending = block;
        }
    }

    // Null when compressing failed and reading should stop.
    Block* take_free_block() {
        std::unique_lock lock{m_mutex};
        m_progress.wait(lock, [this] { return m_failed || !m_free.empty(); });
        if (m_failed)
            return nullptr;
        Block* const block = m_free.back();
        m_free.pop_back();
        return block;
    }

    void give_back(Block* block) {
        std::lock_guard lock{m_mutex};
        m_free.push_back(block);
    }

    void hand_over(Block* block, bool last) {
        std::unique_lock lock{m_mutex};
        block->index = m_handed++;
        block->last = last;
        if (m_workers.empty()) {
            compress(*m_own_stream, block, lock);
            return;
        }
        m_jobs.push_back(block);
        lock.unlock();
        m_work.notify_one();
    }

    void drop_queued_jobs() {
        for (Block* block : m_jobs)
            m_free.push_back(block);
        m_jobs.clear();
    }

    void work() {
        DeflateStream const stream = make_deflate_stream();
        std::unique_lock lock{m_mutex};
        for (;;) {
            m_work.wait(lock, [this] { return m_stopping || !m_jobs.empty() || m_reading_done; });
            if (m_stopping || m_jobs.empty())
                return;
            Block* const block = m_jobs.front();
            m_jobs.pop_front();
            if (!stream) {
                // No memory for this worker's stream: the result is the memory failure.
                fail();
                m_free.push_back(block);
                m_progress.notify_one();
                continue;
            }
            compress(*stream, block, lock);
        }
    }

    // Compresses one block and appends what is next in order. Called and returns with the lock held.
    void compress(z_stream& stream, Block* block, std::unique_lock<std::mutex>& lock) {
        ++m_busy;
        lock.unlock();
        bool const ok = deflate_block(stream, *block, m_output_capacity);
        lock.lock();
        --m_busy;
        if (!ok)
            fail();
        if (m_failed || m_stopping) {
            m_free.push_back(block);
            m_progress.notify_one();
            return;
        }
        m_ready[block->index % m_ready.size()] = block;
        append_ready_blocks(lock);
        m_progress.notify_one();
    }

    // Appends every block that is next in order; one worker at a time, the others leave theirs to it.
    // Called and returns with the lock held.
    void append_ready_blocks(std::unique_lock<std::mutex>& lock) {
        if (m_appending)
            return;
        m_appending = true;
        for (;;) {
            Block*& slot = m_ready[m_appended % m_ready.size()];
            if (!slot || slot->index != m_appended || m_failed)
                break;
            Block* const block = std::exchange(slot, nullptr);
            lock.unlock();
            bool const appended = append(*block);
            lock.lock();
            if (!appended)
                fail();
            ++m_appended;
            m_free.push_back(block);
            m_progress.notify_one();
        }
        m_appending = false;
    }

    // Called with the lock held.
    void fail() {
        m_failed = true;
        drop_queued_jobs();
    }

    // Without the lock: only the one appending worker touches the result and the running sums.
    bool append(Block const& block) {
        std::size_t const needed = m_out.size() + block.compressed + 8;
        if (needed > m_out.capacity()) {
            // Past the room reserved: grow by a quarter, not double, to stay near the compressed size.
            try {
                m_out.reserve(std::max(needed, m_out.capacity() + m_out.capacity() / 4));
            } catch (std::bad_alloc const&) {
                return false;
            }
        }
        m_out.insert(m_out.end(), block.output.get(), block.output.get() + block.compressed);
        m_crc =
            static_cast<std::uint32_t>(crc32_combine(m_crc, block.crc, static_cast<z_off_t>(block.length)));
        m_length += block.length;
        return true;
    }

    unsigned const m_threads;
    std::size_t const m_block_size;
    std::size_t const m_output_capacity;
    std::vector<Block> m_blocks;
    std::vector<std::thread> m_workers;
    // The calling thread's own stream, only when no worker could start.
    DeflateStream m_own_stream;
    Bytes m_out;
    std::uint32_t m_crc = 0;
    std::uint64_t m_length = 0;

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_progress;
    std::vector<Block*> m_free;
    std::deque<Block*> m_jobs;
    // Compressed blocks waiting for their turn, at their index modulo the number of blocks: the
    // blocks in flight have consecutive indexes, so no two share a slot.
    std::vector<Block*> m_ready;
    std::size_t m_handed = 0;
    std::size_t m_appended = 0;
    unsigned m_busy = 0;
    bool m_appending = false;
    bool m_reading_done = false;
    bool m_failed = false;
    bool m_stopping = false;
};

} // namespace

unsigned default_compression_threads() {
    return usable_cpu_count();
}

Result<Bytes> read_and_gzip_log(std::string const& path) {
    return read_and_gzip_log(path, {});
}

Result<Bytes> read_and_gzip_log(std::string const& path, LogCompressionOptions const& options) {
    // Read-only, no lock: the game may go on writing, appending to or deleting its log meanwhile.
    auto file = open_regular_file(path.c_str());
    if (!file)
        return Error{io_error_text(errno)};
    // Only a hint for read-ahead; reading works the same without it.
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    unsigned const threads = options.threads > 0 ? options.threads : default_compression_threads();
    std::size_t const block_size = std::clamp<std::size_t>(options.block_size, 1, MaxBlockSize);
    try {
        ParallelGzip gzip{threads, block_size};
        return gzip.run(file);
    } catch (std::bad_alloc const&) {
        // The result of a huge log may not fit in memory; that is a failure to show, not a crash.
        return Error{io_error_text(ENOMEM)};
    }
}

} // namespace quarvane
