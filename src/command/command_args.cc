/*
 * Reads typed values out of a call's JSON arguments and builds the texts for argument errors.
 * Every reader starts from find_arg, which yields nothing both for a missing key and for arguments
 * that are not an object. The command readers report problems through missing_key and
 * invalid_type, describing the value they found with json_kind_text. The host-operation readers
 * use not_wanted with the caller's wanted text. Every error ends in invalid_arg's single format.
 */
#include "command/command_args.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace quarvane {
namespace {

Error missing_key(CallArgs call, std::string_view key) {
    std::string reason = "command ";
    reason.append(call.name).append(" missing required key ").append(key);
    // For call "save" and key "path" this gives: invalid args `path` for command `save`: command
    // save missing required key path.
    return invalid_arg(call, key, reason);
}

Error invalid_type(CallArgs call, std::string_view key, nlohmann::json const& found,
                   std::string_view expected) {
    std::string reason = "invalid type: ";
    // A number 5 where a string was wanted reads "invalid type: integer `5`, expected a string".
    reason.append(json_kind_text(found)).append(", expected ").append(expected);
    return invalid_arg(call, key, reason);
}

// Quoted the way a debug print quotes text: escapes for quotes, backslashes and control characters.
std::string quoted(std::string const& text) {
    std::string out = "\"";
    // Reading the bytes as unsigned char keeps those above 0x7F non-negative, so they pass through
    // unchanged. Only control bytes and DEL are escaped.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// Shortest digits that read back to the same double, never in exponent form, always with a point.
std::string float_text(double value) {
    char buffer[400];
    // Fixed format without a precision gives the shortest digits that read back to the same
    // double, and 400 bytes fit the widest fixed double. If the conversion still fails,
    // to_string's six-decimal text is used instead.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = ec == std::errc{} ? std::string(buffer, end) : std::to_string(value);
    // Whole numbers get ".0" added: 3 is written "3" and becomes "3.0".
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

// The key's value, or none when the arguments are not an object or do not hold the key.
nlohmann::json const* find_arg(CallArgs call, std::string_view key) {
    if (!call.args.is_object())
        return nullptr;
    auto it = call.args.find(key);
    // The pointer refers into call.args and is valid only while those arguments live.
    return it == call.args.end() ? nullptr : &*it;
}

Error not_wanted(CallArgs call, std::string_view key, std::string_view wanted) {
    std::string reason = "expected ";
    reason.append(wanted);
    return invalid_arg(call, key, reason);
}

} // namespace

Error invalid_arg(CallArgs call, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(call.name).append("`: ").append(reason);
    return Error{std::move(text)};
}

std::string json_kind_text(nlohmann::json const& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
        return "null";
    case Type::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
        return "floating point `" + float_text(value.get<double>()) + "`";
    case Type::string:
        return "string " + quoted(value.get_ref<std::string const&>());
    case Type::array:
        return "sequence";
    case Type::object:
        return "map";
    case Type::binary:
        return "byte array";
    // Discarded values are named like null, as is any type the switch does not list.
    case Type::discarded:
        return "null";
    }
    return "null";
}

Result<std::string> read_command_arg(CallArgs call, std::string_view key) {
    auto const* value = find_arg(call, key);
    if (!value)
        return missing_key(call, key);
    // A null value counts as a wrong type here, named "null", not as a missing key.
    if (!value->is_string())
        return invalid_type(call, key, *value, "a string");
    return value->get<std::string>();
}

Result<std::int64_t> read_i64_arg(CallArgs call, std::string_view key) {
    // Going through the nullable reader turns both absent and null into a missing-key error. A
    // wrong type or an out-of-range number keeps that reader's error.
    auto const value = TRY(read_nullable_i64_arg(call, key));
    if (!value)
        return missing_key(call, key);
    return *value;
}

Result<std::optional<std::string>> read_nullable_string_arg(CallArgs call, std::string_view key) {
    auto const* value = find_arg(call, key);
    if (!value || value->is_null())
        return std::optional<std::string>{};
    if (!value->is_string())
        return invalid_type(call, key, *value, "a string");
    return std::optional<std::string>{value->get<std::string>()};
}

Result<std::optional<std::int64_t>> read_nullable_i64_arg(CallArgs call, std::string_view key) {
    auto const* value = find_arg(call, key);
    if (!value || value->is_null())
        return std::optional<std::int64_t>{};
    // nlohmann's is_number_integer also holds for unsigned values. So only signed numbers are
    // taken here, and unsigned ones are range-checked below.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return std::optional<std::int64_t>{value->get<std::int64_t>()};
    if (value->is_number_unsigned()) {
        auto const number = value->get<std::uint64_t>();
        // An unsigned value above 9223372036854775807 cannot fit in i64; 18446744073709551615
        // gives "invalid value: integer `18446744073709551615`, expected i64".
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid_arg(call, key, "invalid value: " + json_kind_text(*value) + ", expected i64");
        return std::optional<std::int64_t>{static_cast<std::int64_t>(number)};
    }
    // Floats are refused even when they are whole: 5.0 gives "invalid type: floating point `5.0`,
    // expected i64".
    return invalid_type(call, key, *value, "i64");
}

Result<std::optional<bool>> read_nullable_bool_arg(CallArgs call, std::string_view key) {
    auto const* value = find_arg(call, key);
    if (!value || value->is_null())
        return std::optional<bool>{};
    if (!value->is_boolean())
        return invalid_type(call, key, *value, "a boolean");
    return std::optional<bool>{value->get<bool>()};
}

std::optional<nlohmann::json> read_json_arg(CallArgs call, std::string_view key) {
    auto const* value = find_arg(call, key);
    if (!value)
        return std::nullopt;
    // A null argument comes back as a JSON null, which the caller can tell apart from an absent
    // one.
    return *value;
}

Result<std::string> read_string_arg(CallArgs call, std::string_view key, std::string_view wanted) {
    // An absent key becomes not_wanted here, so a missing key and a wrong type give the same
    // "expected WANTED" reason.
    auto value = TRY(read_optional_string_arg(call, key, wanted));
    if (!value)
        return not_wanted(call, key, wanted);
    return std::move(*value);
}

Result<std::uint64_t> read_u64_arg(CallArgs call, std::string_view key, std::string_view wanted) {
    auto const* value = find_arg(call, key);
    // Only values nlohmann holds as unsigned pass. A negative number, a float and a missing key
    // all give the same error.
    if (!value || !value->is_number_unsigned())
        return not_wanted(call, key, wanted);
    return value->get<std::uint64_t>();
}

Result<std::optional<std::string>> read_optional_string_arg(CallArgs call, std::string_view key,
                                                            std::string_view wanted) {
    auto const* value = find_arg(call, key);
    if (!value)
        return std::optional<std::string>{};
    // Null is refused here, unlike in the nullable readers.
    if (!value->is_string())
        return not_wanted(call, key, wanted);
    return std::optional<std::string>{value->get<std::string>()};
}

} // namespace quarvane
