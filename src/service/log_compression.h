#pragma once

#include "command/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarvane {

using Bytes = std::vector<std::uint8_t>;

// 1f 8b, deflate, no flags, no time, no extra flags, no operating system named.
inline constexpr std::uint8_t GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
inline constexpr int GZIP_LEVEL = 6;

// The whole file as it stands, compressed into one gzip member; or the I/O error's display text.
// Blocks: run it on the pool for blocking work.
Result<Bytes> read_and_gzip_log(std::string const& path);

} // namespace quarvane
