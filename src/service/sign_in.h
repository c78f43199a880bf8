#pragma once

#include "base/result.h"
#include "command/command_call.h"
#include "service/loopback_server.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

constexpr std::size_t SIGN_IN_STATE_LENGTH = 24;
constexpr std::string_view SIGN_IN_STATE_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view LOOPBACK_BIND_ADDRESS = "127.0.0.1:0";
constexpr std::string_view CONNECT_PATH = "/uploader/connect";
constexpr std::string_view EXCHANGE_PATH = "/api/uploader/exchange";
constexpr std::chrono::seconds SIGN_IN_TIMEOUT_SECS{300};
constexpr std::chrono::seconds SIGN_IN_POLL_SECS{1};
constexpr std::string_view SIGN_IN_CONNECTED_PAGE =
    "Connected! You can close this tab and return to the Quarvane Uploader.";
constexpr std::string_view SIGN_IN_REJECTED_PAGE = "Sign-in could not be completed. You can close this tab.";
constexpr std::string_view SIGN_IN_TIMEOUT_TEXT = "Timed out waiting for sign-in.";
constexpr std::string_view EXCHANGE_FAILED_TEXT = "Exchange failed.";

// A 64-bit value from the operating system's cryptographically secure source.
std::uint64_t secure_random();

// SIGN_IN_STATE_LENGTH characters, each uniform over SIGN_IN_STATE_ALPHABET.
std::string generate_sign_in_state();
// The same over another source of 64-bit values, so the sampling can be checked value by value.
std::string generate_sign_in_state(std::function<std::uint64_t()> const& random);

// The two pairs of a callback's query that count, decoded; the last of a repeated key wins.
struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
};

// Reads the query of a request address (everything after its first "?").
CallbackQuery read_callback_query(std::string_view target);

// "+" is a blank, "%" with two hex digits is that byte, everything else stays; then lossy UTF-8.
std::string decode_query_value(std::string_view value);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool same_sign_in_state(std::string_view given, std::string_view expected);

// The code of a callback that carries one and the expected state; nothing otherwise.
std::optional<std::string> matching_code(CallbackQuery const& query, std::string_view expected_state);

// The trimmed base URL, "/uploader/connect?port=", the port, "&state=" and the state.
std::string sign_in_browser_address(std::string_view trimmed_base_url, std::uint16_t port,
                                    std::string_view state);

// Answers every request until one matches and yields its code, or the timeout text once `timeout`
// has passed. Takes the server and stops it on every way out.
Result<std::string> wait_for_sign_in_callback(LoopbackServer server, std::string expected_state,
                                              std::chrono::milliseconds timeout = SIGN_IN_TIMEOUT_SECS);

// The sign_in command: browser, loopback callback, code exchange; answers a SignInResult.
void sign_in(CommandCall const& call);
// The same with another wait for the callback than SIGN_IN_TIMEOUT_SECS.
void sign_in(CommandCall const& call, std::chrono::milliseconds callback_timeout);

} // namespace quarvane
