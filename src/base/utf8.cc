/*
 * Validates or repairs UTF-8 with one decoder, sequence_length, which measures the sequence at the
 * front of the remaining text. lossy_utf8 copies each valid sequence and writes one U+FFFD per
 * invalid part. is_valid_utf8 stops at the first invalid part.
 */
#include "base/utf8.h"

namespace quarvane {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of `rest`, or, as a negative number, how many bytes
// form the invalid part to replace.
int sequence_length(std::string_view rest) {
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    unsigned char const lead = byte(0);
    if (lead < 0x80)
        return 1;
    int length;
    // low and high bound only the second byte. The E0, ED, F0 and F4 leads narrow that range to
    // refuse overlong forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, so that one byte is
        // replaced.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // A sequence cut off at the end, or a bad byte at position i, makes the i bytes before it
        // one invalid part, and the offending byte is read again as a new lead. For E2 41 the
        // result is -1: E2 is replaced and 41 is kept.
        if (static_cast<std::size_t>(i) >= rest.size())
            return -i;
        unsigned char const c = byte(i);
        bool const in_range = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!in_range)
            return -i;
    }
    return length;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int const length = sequence_length(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            out.append(Replacement);
            bytes.remove_prefix(-length);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int const length = sequence_length(bytes);
        if (length < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

} // namespace quarvane
