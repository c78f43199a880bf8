/*
 * Reads minisign public keys and checks minisign signatures with libsodium. Both parsers split
 * text with lines_of and decode lines with decode_base64. verify_minisign then checks the key id,
 * the data's signature and the global signature over the trusted comment in that order, stopping
 * at the first failure. sodium_ready initialises libsodium on first use.
 */
#include "host_operations/minisign.h"

#include <algorithm>
#include <sodium.h>
#include <vector>

namespace quarvane {
namespace {

constexpr std::string_view UntrustedPrefix = "untrusted comment:";
constexpr std::string_view TrustedPrefix = "trusted comment: ";

bool sodium_ready() {
    // A function-local static runs sodium_init only on the first call; later calls reuse its
    // outcome, even when it failed.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

// A trailing '\r' is dropped so CRLF files read alike, and a final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b". Empty lines in the middle stay, so line positions keep their
// meaning.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

Result<std::string> decode_base64(std::string_view text) {
    if (!sodium_ready())
        return Error{"the signature check is not available"};
    // Every 4 characters decode to at most 3 bytes, and the 3 spare bytes cover unpadded input.
    // For 8 characters the buffer holds 9 bytes, and length then trims it to what was decoded.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    // Decoding stops at the first character that is not base64, so end must reach the text's end;
    // otherwise trailing text would pass unnoticed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Error{"not base64"};
    bytes.resize(length);
    return bytes;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view text) {
    Error const unusable{"the update key is not a minisign public key"};
    auto lines = lines_of(text);
    std::erase_if(lines, [](std::string_view line) { return line.empty(); });
    if (!lines.empty() && lines.front().starts_with(UntrustedPrefix))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        return unusable;
    auto bytes = decode_base64(lines.front());
    // The 42 bytes are the 2-byte "Ed" tag, the 8-byte key id and the 32-byte key, matching the
    // offsets copied below.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0)
        return unusable;
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<std::string> verify_minisign(std::span<std::uint8_t const> data, std::string_view signature_text,
                                    MinisignPublicKey const& key) {
    Error const unreadable{"the update's signature is not a minisign signature"};
    if (!sodium_ready())
        return Error{"the signature check is not available"};
    auto const lines = lines_of(signature_text);
    if (lines.size() < 4 || !lines[0].starts_with(UntrustedPrefix) || !lines[2].starts_with(TrustedPrefix))
        return unreadable;
    auto signature = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // The 74 bytes are the 2-byte tag, the 8-byte key id and a 64-byte signature; the global line
    // holds only a signature.
    if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return unreadable;
    bool const prehashed = signature->compare(0, 2, "ED") == 0;
    if (!prehashed && signature->compare(0, 2, "Ed") != 0)
        return unreadable;
    auto const* signed_key_id = reinterpret_cast<std::uint8_t const*>(signature->data() + 2);
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signed_key_id))
        return Error{"the update is signed with another key"};
    auto const* signature_bytes = reinterpret_cast<unsigned char const*>(signature->data() + 10);

    int verified = -1;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature_bytes, data.data(), data.size(), key.key.data());
    }
    if (verified != 0)
        return Error{"the update's signature does not match the package"};

    // The trusted comment is signed together with the data's signature.
    auto const comment = lines[2].substr(TrustedPrefix.size());
    std::string signed_text(reinterpret_cast<char const*>(signature_bytes), crypto_sign_BYTES);
    signed_text.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global->data()),
                                    reinterpret_cast<unsigned char const*>(signed_text.data()),
                                    signed_text.size(), key.key.data()) != 0)
        return Error{"the update's trusted comment does not match its signature"};
    return std::string{comment};
}

} // namespace quarvane
