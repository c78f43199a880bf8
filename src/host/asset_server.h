#pragma once

#include "config/app_config.h"

#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

struct ServedAsset {
    int status;
    std::string content_type;
    std::string body;
};

// The whole brotli stream decompressed; nothing when it is not one.
std::optional<std::string> decompress_brotli(std::span<unsigned char const> data);

// The file at exactly `path`, decompressed, or 404.
ServedAsset serve_asset(EmbeddedAssetTable assets, std::string_view path);

} // namespace quarvane
