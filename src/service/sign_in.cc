/*
 * Runs the browser sign-in: it makes a random state, starts a loopback server, opens the service's
 * connect page with the server's port and that state, waits for a callback that carries the same
 * state, and trades the callback's code for a token over HTTP. The callback's query is split and
 * percent-decoded here, and the state is compared in time that does not depend on where it
 * differs. run_sign_in chains these steps in order; each TRY returns the first failure, and
 * sign_in hands either outcome to respond_command as the answer.
 */
#include "service/sign_in.h"

#include "base/secure_random.h"
#include "base/utf8.h"
#include "command/command_args.h"
#include "service/http.h"
#include "service/records.h"

#include <span>

namespace quarvane {
namespace {

// Products whose low half reaches 62 * 2^58 are refused; what stays holds every index equally often.
constexpr std::uint64_t SampleLimit = std::uint64_t{62} << 58;

// Gives 0 to 15 for a hex digit in either case, or -1, which makes decode_query_value keep the "%"
// and the characters after it as they are.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Trades the browser's code for the sign-in at the service.
Result<SignInResult> exchange_code(std::string const& trimmed_base_url, std::string const& code, Host& host) {
    auto client = TRY(HttpClient::create());
    HttpRequest request;
    request.method = "POST";
    request.url = trimmed_base_url + std::string{EXCHANGE_PATH};
    request.headers = {{"Content-Type", "application/json"}};
    auto const body = write_exchange_request(ExchangeRequest{code});
    request.body = Bytes(body.begin(), body.end());
    // The HTTP status is not looked at; whatever body comes back goes to read_exchange_resp, which
    // fails with a RecordFailure unless it is an ExchangeResp.
    auto const response = TRY(client.send(request));

    // With ok false, the service's own error text becomes the failure, or EXCHANGE_FAILED_TEXT
    // when it sent none.
    auto const exchanged = TRY(read_exchange_resp(as_text(response.body)));
    if (!exchanged.ok)
        return Error{exchanged.error.value_or(std::string{EXCHANGE_FAILED_TEXT})};

    // The page the user returns to is this window; the host drops what it cannot do.
    host.show_window();
    host.focus_window();
    // An absent token or workspace becomes an empty string, not a failure; the group is passed on
    // as it came, absent or not.
    return SignInResult{exchanged.token.value_or(""),
                        exchanged.workspace ? exchanged.workspace->name : std::string{}, exchanged.group};
}

// The server must be started before the address is built, because the address carries its port;
// the state goes both into the address and to the wait that checks it.
Result<std::string> run_sign_in(CommandCall const& call, std::chrono::milliseconds callback_timeout) {
    auto const base_url = TRY(read_command_arg(call, "baseUrl"));
    auto const trimmed_base_url = trim_base_url(base_url);
    auto const state = generate_sign_in_state();

    auto server = TRY(loopback_server_start(LOOPBACK_BIND_ADDRESS));
    auto const address = sign_in_browser_address(trimmed_base_url, server.port(), state);

    Host& host = call.host();
    // On failure the server goes out of scope here, which stops it.
    TRY(host.open_url_in_browser(address));

    // The server is moved into the wait, which owns it from here on.
    auto const code = TRY(wait_for_sign_in_callback(std::move(server), state, callback_timeout));
    auto const signed_in = TRY(exchange_code(trimmed_base_url, code, host));
    return write_sign_in_result(signed_in);
}

} // namespace

std::uint64_t secure_random() {
    std::uint64_t value = 0;
    // A failure throws; the task's panic text reports it.
    fill_secure_random(std::as_writable_bytes(std::span{&value, 1}));
    return value;
}

std::string generate_sign_in_state() {
    return generate_sign_in_state(secure_random);
}

// Rejection sampling: x * 62 = high * 2^64 + low with high in 0..61. For each index k, exactly
// 2^58 values of x give high == k with low below SampleLimit, so every accepted draw picks each
// character equally often; 62/64 of draws are accepted, so about one in 32 is drawn again.
std::string generate_sign_in_state(std::function<std::uint64_t()> const& random) {
    std::uint64_t const alphabet_size = SIGN_IN_STATE_ALPHABET.size();
    std::string state;
    state.reserve(SIGN_IN_STATE_LENGTH);
    while (state.size() < SIGN_IN_STATE_LENGTH) {
        // The 128-bit product x * 62 in two halves; x is split so that no partial product overflows.
        std::uint64_t const x = random();
        std::uint64_t const low = x * alphabet_size;
        // With x = a * 2^32 + b, high is ((a * 62) + (b * 62 >> 32)) >> 32; each product stays
        // below 2^38. Example: x = 2^63 gives a = 2^31, b = 0, high = 31, low = 0, so 'f' is
        // appended.
        std::uint64_t const high =
            ((x >> 32) * alphabet_size + (((x & 0xFFFFFFFFu) * alphabet_size) >> 32)) >> 32;
        if (low >= SampleLimit)
            continue;
        state.push_back(SIGN_IN_STATE_ALPHABET[high]);
    }
    return state;
}

// Example: "a%2Fb+c" becomes "a/b c"; "%zz" and a "%4" at the very end stay as written.
std::string decode_query_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char const c = value[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        if (c == '%' && i + 2 < value.size()) {
            int const high = hex_digit_value(value[i + 1]);
            int const low = hex_digit_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                // Decoded bytes may not form valid UTF-8, which is why the result passes through
                // lossy_utf8.
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    return lossy_utf8(bytes);
}

// Example: "/cb?code=a%20b&state=XYZ&flag" yields code "a b" and state "XYZ"; a piece without "="
// and any other key are skipped, and a later "code" or "state" overwrites an earlier one.
CallbackQuery read_callback_query(std::string_view target) {
    CallbackQuery query;
    auto const question = target.find('?');
    if (question == std::string_view::npos)
        return query;
    std::string_view rest = target.substr(question + 1);
    for (;;) {
        auto const amp = rest.find('&');
        std::string_view const piece = rest.substr(0, amp);
        auto const equals = piece.find('=');
        if (equals != std::string_view::npos) {
            auto const key = piece.substr(0, equals);
            auto const value = piece.substr(equals + 1);
            if (key == "code")
                query.code = decode_query_value(value);
            else if (key == "state")
                query.state = decode_query_value(value);
        }
        // A query with no "&" is handled as one piece; "?" alone gives one empty piece, which is
        // skipped.
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

bool same_sign_in_state(std::string_view given, std::string_view expected) {
    // The length is no secret: every state has SIGN_IN_STATE_LENGTH characters.
    if (given.size() != expected.size())
        return false;
    // Differences are ORed over every position, so the loop always runs the full length instead of
    // stopping at the first mismatch.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

std::optional<std::string> matching_code(CallbackQuery const& query, std::string_view expected_state) {
    // A callback missing either value, or with a different state, yields nothing, even when it
    // carries a code.
    if (!query.code || !query.state || !same_sign_in_state(*query.state, expected_state))
        return std::nullopt;
    return query.code;
}

std::string sign_in_browser_address(std::string_view trimmed_base_url, std::uint16_t port,
                                    std::string_view state) {
    std::string address{trimmed_base_url};
    address.append(CONNECT_PATH).append("?port=").append(std::to_string(port));
    address.append("&state=").append(state);
    return address;
}

Result<std::string> wait_for_sign_in_callback(LoopbackServer server, std::string expected_state,
                                              std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A receive that fails ends the wait with its error; one that returns no request just goes
        // on to the deadline check.
        if (auto request = TRY(loopback_server_receive(server, SIGN_IN_POLL_SECS))) {
            auto code = matching_code(read_callback_query(request->target), expected_state);
            // A request that does not match, from a stray page load for instance, still gets an
            // answer page, and the wait goes on.
            auto const page = code ? SIGN_IN_CONNECTED_PAGE : SIGN_IN_REJECTED_PAGE;
            // A browser that went away before the page was written changes nothing.
            [[maybe_unused]] auto const answered = loopback_server_respond(
                std::move(*request), 200, {{"Content-Type", "text/html; charset=utf-8"}}, page);
            if (code)
                return std::move(*code);
        }
        // The deadline is checked only after each receive returns, and only when strictly passed,
        // so even a zero timeout gets one receive.
        if (std::chrono::steady_clock::now() > deadline)
            return Error{std::string{SIGN_IN_TIMEOUT_TEXT}};
    }
}

void sign_in(CommandCall const& call) {
    // SIGN_IN_TIMEOUT_SECS, 300 seconds, is the default wait for the callback.
    sign_in(call, SIGN_IN_TIMEOUT_SECS);
}

void sign_in(CommandCall const& call, std::chrono::milliseconds callback_timeout) {
    // Either the written SignInResult or the first failure's error answers the call.
    respond_command(call, run_sign_in(call, callback_timeout));
}

} // namespace quarvane
