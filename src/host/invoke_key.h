#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarvane {

// Z85 text of data whose length is a multiple of 4 (ZeroMQ RFC 32).
std::string z85_encode(std::span<std::uint8_t const> data);

// 16 bytes from the system's random source as 20 Z85 characters, made once per run.
std::string make_invoke_key();

} // namespace quarvane
