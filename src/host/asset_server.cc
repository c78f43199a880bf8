/*
 * Serves the files of the embedded page from a table built into the program. serve_asset finds the
 * entry whose path equals the request, decompresses its brotli data with decompress_brotli and
 * picks a content type from the file's extension; a missing path answers 404 and data that will
 * not decompress answers 500. decompress_brotli feeds the whole input at once and drains the
 * decoder through a fixed 16 KiB buffer until it reports success.
 */
#include "host/asset_server.h"

#include <algorithm>
#include <brotli/decode.h>
#include <memory>

namespace quarvane {

namespace {

// Lets unique_ptr destroy the decoder on every return path.
struct BrotliDecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

// The match is case-sensitive: ".HTML" or any extension not listed gives application/octet-stream.
std::string_view content_type_of(std::string_view path) {
    auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends_with(".html"))
        return "text/html";
    if (ends_with(".js"))
        return "text/javascript";
    if (ends_with(".css"))
        return "text/css";
    if (ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

} // namespace

std::optional<std::string> decompress_brotli(std::span<unsigned char const> data) {
    std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> state{
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
    if (!state)
        return std::nullopt;
    std::string out;
    std::size_t available_in = data.size();
    uint8_t const* next_in = data.data();
    // Each pass decodes at most 16384 bytes; a result of needs-more-output loops for the next
    // share.
    for (;;) {
        char buffer[16384];
        std::size_t available_out = sizeof buffer;
        auto* next_out = reinterpret_cast<uint8_t*>(buffer);
        auto const result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional{std::move(out)} : std::nullopt;
        // All input was given at the start, so needing more means the stream is cut short.
        if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return std::nullopt;
    }
}

ServedAsset serve_asset(EmbeddedAssetTable assets, std::string_view path) {
    // Linear search for an exact byte match: no normalising, so "index.html" does not find
    // "/index.html".
    auto const found = std::find_if(assets.begin(), assets.end(),
                                    [&](EmbeddedAsset const& asset) { return asset.path == path; });
    if (found != assets.end()) {
        if (auto body = decompress_brotli(found->data))
            return ServedAsset{200, std::string{content_type_of(path)}, std::move(*body)};
        // A table the build made cannot be corrupt; answer as a server would rather than crash.
        return ServedAsset{500, "text/plain", "Internal error"};
    }
    return ServedAsset{404, "text/plain", "Not found"};
}

} // namespace quarvane
