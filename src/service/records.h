#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvane {

// Every record below is read and written by field name; the JSON keys are given beside each field,
// in declaration order, which is also the order of the positional (array) form.

struct UploadedReport {
    std::optional<std::string> code{};     // "code"
    std::optional<std::string> title{};    // "title"
    std::optional<std::int64_t> fights{};  // "fights"
    std::optional<std::int64_t> players{}; // "players"

    bool operator==(UploadedReport const&) const = default;
};

struct Conflict {
    std::optional<std::string> zone{};           // "zone"
    std::int64_t start_time = 0;                 // "startTime", milliseconds since 1970; null is refused
    std::optional<std::string> existing_code{};  // "existingCode"
    std::optional<std::string> existing_title{}; // "existingTitle"

    bool operator==(Conflict const&) const = default;
};

struct UploadResult {
    bool ok = false;                       // "ok", required
    std::vector<UploadedReport> reports{}; // "reports"
    std::optional<std::string> message{};  // "message", left out when written absent
    bool auth_failed = false;              // "auth_failed"
    bool duplicate = false;                // "duplicate"
    std::vector<Conflict> conflicts{};     // "conflicts"

    bool operator==(UploadResult const&) const = default;
};

struct Workspace {
    std::int64_t id = 0; // "id", required
    std::string name{};  // "name", required

    bool operator==(Workspace const&) const = default;
};

struct Group {
    std::int64_t id = 0; // "id", required
    std::string name{};  // "name", required

    bool operator==(Group const&) const = default;
};

// The service's reply to the sign-in code exchange.
struct ExchangeResp {
    bool ok = false;                      // "ok", required
    std::optional<std::string> token{};   // "token"
    std::optional<Workspace> workspace{}; // "workspace", null reads as absent
    std::optional<Group> group{};         // "group", null reads as absent
    std::optional<std::string> error{};   // "error"

    bool operator==(ExchangeResp const&) const = default;
};

// The body of the code exchange.
struct ExchangeRequest {
    std::string code{}; // "code"

    bool operator==(ExchangeRequest const&) const = default;
};

// The answer of `sign_in` to the page.
struct SignInResult {
    std::string token{};          // "token"
    std::string workspace{};      // "workspace", the workspace's name
    std::optional<Group> group{}; // "group", written as null when absent

    bool operator==(SignInResult const&) const = default;
};

// Why a reply is not the record that was asked for. The command shows only the text,
// "error decoding response body"; the cause is kept for diagnosis.
struct RecordFailure : Error {
    RecordFailure(std::string record, std::string detail);

    // The record being read, in the form it was given: "struct Conflict", or for the positional
    // form "struct Conflict with 4 elements".
    std::string record;
    // The rule the reply broke.
    std::string detail;

    // "RECORD: DETAIL".
    std::string cause() const;
};

// A record read from a reply, or why the reply holds none.
template <typename T> using RecordResult = Result<T, RecordFailure>;

// Readers: the whole reply text, one JSON value with only whitespace around it, all or nothing.
RecordResult<UploadResult> read_upload_result(std::string_view reply);
RecordResult<ExchangeResp> read_exchange_resp(std::string_view reply);

// Writers: compact JSON, keys in declaration order.
std::string write_upload_result(UploadResult const& result);
std::string write_uploaded_report(UploadedReport const& report);
std::string write_conflict(Conflict const& conflict);
std::string write_sign_in_result(SignInResult const& result);
std::string write_exchange_request(ExchangeRequest const& request);

} // namespace quarvane
