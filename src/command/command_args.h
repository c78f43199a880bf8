#pragma once

#include "base/result.h"
#include "command/command_call.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

// A call's arguments as its argument errors name them: the called name and the JSON arguments.
// A command call reads as one; a host operation makes one of its name and arguments.
struct CallArgs {
    CallArgs(std::string_view name, nlohmann::json const& args) : name(name), args(args) {}
    CallArgs(CommandCall const& call) : CallArgs(call.name, call.args) {}

    std::string_view name;
    nlohmann::json const& args;
};

// The one argument reader of every command and host operation. Errors carry the full argument error
// text, naming the key and the call. Nullable keys read absent and null alike, as no value.
Result<std::string> read_command_arg(CallArgs call, std::string_view key);
Result<std::int64_t> read_i64_arg(CallArgs call, std::string_view key);
Result<std::optional<std::string>> read_nullable_string_arg(CallArgs call, std::string_view key);
Result<std::optional<std::int64_t>> read_nullable_i64_arg(CallArgs call, std::string_view key);
Result<std::optional<bool>> read_nullable_bool_arg(CallArgs call, std::string_view key);
// An argument of a shape of its own (a name or a map), which the caller judges and refuses through
// invalid_arg: the value as sent, null included, or none when absent.
std::optional<nlohmann::json> read_json_arg(CallArgs call, std::string_view key);

// The same reader for the host's own operations, whose every argument error, a missing key or a value
// of another type, has the reason "expected WANTED". An optional key reads absent as no value, but
// null as a value of another type.
Result<std::string> read_string_arg(CallArgs call, std::string_view key, std::string_view wanted);
Result<std::uint64_t> read_u64_arg(CallArgs call, std::string_view key, std::string_view wanted);
Result<std::optional<std::string>> read_optional_string_arg(CallArgs call, std::string_view key,
                                                            std::string_view wanted);

// Every argument error reads "invalid args `KEY` for command `NAME`: REASON".
Error invalid_arg(CallArgs call, std::string_view key, std::string_view reason);

// How an argument error names a JSON value it did not expect: "integer `5`", "string \"x\"", "map".
std::string json_kind_text(nlohmann::json const& value);

} // namespace quarvane
