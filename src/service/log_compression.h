#pragma once

#include "base/bytes.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarvane {

// 1f 8b, deflate, no flags, no time, no extra flags, no operating system named.
inline constexpr std::uint8_t GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
inline constexpr int GZIP_LEVEL = 6;

struct LogCompressionOptions {
    // Threads that compress while the calling thread reads; 0 means default_compression_threads().
    unsigned threads = 0;
    // Bytes of the file compressed as one piece of the deflate stream.
    std::size_t block_size = 1 << 20;
};

// One worker per CPU the process may run on (its affinity and CPU quota), so that a program held
// to one CPU does not hold eight workers' blocks in memory.
unsigned default_compression_threads();

// The whole file up to its end at the moment of reading, compressed into one gzip member; or the
// I/O error's display text. Blocks: run it on a command task's thread, never on the main loop.
Result<Bytes> read_and_gzip_log(std::string const& path);
Result<Bytes> read_and_gzip_log(std::string const& path, LogCompressionOptions const& options);

} // namespace quarvane
