#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

// What becomes of a container that would open deeper than the bound.
enum class DeeperValues {
    Refused,    // the whole text is refused
    ReadAsNull, // it is read as null, and the reading tells that it cut one
};

template <typename Json> struct ParsedJson {
    Json value;
    bool cut = false; // a container deeper than the bound was read as null
};

// The one JSON value that TEXT holds, with only whitespace around it and containers nested at most
// MAX_DEPTH levels; nothing when it holds none. Copying, comparing and writing a value recurse once
// per level, hence the bound. Parsed in time and memory linear in the text's length. Json is
// nlohmann::json or nlohmann::ordered_json.
template <typename Json>
std::optional<ParsedJson<Json>> parse_json(std::string_view text, int max_depth,
                                           DeeperValues deeper = DeeperValues::Refused);

// The value that TEXT holds (as parse_json takes it, deeper containers refused) written anew as
// compact JSON, exactly as writing the parsed nlohmann::json would: object members in the byte order
// of their keys, of a key given twice only the last value. No value is built, so memory stays within
// a small multiple of the text's length.
std::optional<std::string> rewrite_json(std::string_view text, int max_depth);

} // namespace quarvane
