#pragma once

#include "base/result.h"
#include "command/command_call.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

// The one argument reader of every command. Errors carry the full argument error text, naming the
// key and the command. Nullable keys read absent and null alike, as no value.
Result<std::string> read_command_arg(CommandCall const& call, std::string_view key);
Result<std::optional<std::string>> read_nullable_string_arg(CommandCall const& call, std::string_view key);
Result<std::optional<std::int64_t>> read_nullable_i64_arg(CommandCall const& call, std::string_view key);
Result<std::optional<bool>> read_nullable_bool_arg(CommandCall const& call, std::string_view key);

// How an argument error names a JSON value it did not expect: "integer `5`", "string \"x\"", "map".
std::string json_kind_text(nlohmann::json const& value);

} // namespace quarvane
