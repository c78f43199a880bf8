#pragma once

#include "base/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarvane {

// Standard base64 to bytes; nothing when the text is not base64.
Result<std::string> decode_base64(std::string_view text);

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A minisign public key file's text: an optional "untrusted comment:" line, then the key line.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view text);

// Checks a minisign signature file's text for `data` against `key`: the key id, the signature of
// the data (plain, or of its BLAKE2b-512 digest for the prehashed form) and the global signature
// that binds the trusted comment to it. Answers the trusted comment, which is only trustworthy
// once all three hold. Every failure is its own text.
Result<std::string> verify_minisign(std::span<std::uint8_t const> data, std::string_view signature_text,
                                    MinisignPublicKey const& key);

} // namespace quarvane
