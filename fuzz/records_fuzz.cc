// Any reply: reading never crashes; whatever reads writes back as JSON that reads again to the same
// record and writes to the same text; and the reader agrees with a plain reading of the library's
// document tree, which cannot see duplicate keys (it keeps the last), a byte order mark (skipped)
// or a NUL byte (taken for the end).

#include "base/utf8.h"
#include "service/records.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quarvane;

// Aborts with the message so the fuzzing engine records the input as a failing case; every check
// in this file goes through it.
void require(bool condition, char const* what) {
    if (!condition) {
        std::fprintf(stderr, "records_fuzz: %s\n", what);
        std::abort();
    }
}

// The document-tree reading: throws Refused where a rule is broken.
struct Refused {};
using Json = nlohmann::json;

Json const* member(Json const& object, char const* key) {
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool tree_bool(Json const& value) {
    if (!value.is_boolean())
        throw Refused{};
    return value.get<bool>();
}

// A value parsed as unsigned is read only up to the signed 64-bit maximum, so 9223372036854775808
// is refused; a float such as 1.0 is never an integer here and is refused too.
std::int64_t tree_integer(Json const& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw Refused{};
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (!value.is_number_integer())
        throw Refused{};
    return value.get<std::int64_t>();
}

std::string tree_text(Json const& value) {
    if (!value.is_string())
        throw Refused{};
    return value.get<std::string>();
}

// An absent field and an explicit null both read as empty; any other value must pass READ or the
// whole record is refused.
template <typename T, typename Read> std::optional<T> tree_optional(Json const* value, Read read) {
    if (value == nullptr || value->is_null())
        return std::nullopt;
    return read(*value);
}

// The fields of a record in declaration order: from an object by key, from an array by position.
template <typename Fill>
void tree_record(Json const& value, std::initializer_list<char const*> keys, std::size_t fewest, Fill fill) {
    // Keys the record does not name are ignored in an object, and a missing key leaves a null
    // pointer in its slot.
    std::vector<Json const*> fields;
    if (value.is_object()) {
        for (char const* key : keys)
            fields.push_back(member(value, key));
    } else if (value.is_array()) {
        // An array must hold at least FEWEST values and at most one per key; positions past its
        // end count as absent, so for an upload result [true,[],"m"] leaves auth_failed, duplicate
        // and conflicts absent.
        if (value.size() < fewest || value.size() > keys.size())
            throw Refused{};
        for (std::size_t i = 0; i < keys.size(); ++i)
            fields.push_back(i < value.size() ? &value[i] : nullptr);
    } else {
        // Strings, numbers, booleans and null cannot stand for a record.
        throw Refused{};
    }
    fill(fields);
}

template <typename T, typename Read> std::vector<T> tree_list(Json const* value, Read read) {
    std::vector<T> list;
    // An absent list reads as empty, but an explicit null is not an array and is refused, unlike
    // an optional field.
    if (value == nullptr)
        return list;
    if (!value->is_array())
        throw Refused{};
    for (auto const& element : *value)
        list.push_back(read(element));
    return list;
}

UploadedReport tree_report(Json const& value) {
    UploadedReport report;
    tree_record(value, {"code", "title", "fights", "players"}, 4, [&](auto const& f) {
        report.code = tree_optional<std::string>(f[0], tree_text);
        report.title = tree_optional<std::string>(f[1], tree_text);
        report.fights = tree_optional<std::int64_t>(f[2], tree_integer);
        report.players = tree_optional<std::int64_t>(f[3], tree_integer);
    });
    return report;
}

Conflict tree_conflict(Json const& value) {
    Conflict conflict;
    tree_record(value, {"zone", "startTime", "existingCode", "existingTitle"}, 4, [&](auto const& f) {
        conflict.zone = tree_optional<std::string>(f[0], tree_text);
        // startTime defaults to 0 only when absent; a null there reaches tree_integer and is
        // refused.
        conflict.start_time = f[1] ? tree_integer(*f[1]) : 0;
        conflict.existing_code = tree_optional<std::string>(f[2], tree_text);
        conflict.existing_title = tree_optional<std::string>(f[3], tree_text);
    });
    return conflict;
}

UploadResult tree_upload_result(Json const& value) {
    UploadResult result;
    tree_record(value, {"ok", "reports", "message", "auth_failed", "duplicate", "conflicts"}, 3,
                [&](auto const& f) {
                    // ok is the one field that must be present; auth_failed and duplicate read as
                    // false when absent, yet a null in either is refused by tree_bool.
                    if (!f[0])
                        throw Refused{};
                    result.ok = tree_bool(*f[0]);
                    result.reports = tree_list<UploadedReport>(f[1], tree_report);
                    result.message = tree_optional<std::string>(f[2], tree_text);
                    result.auth_failed = f[3] && tree_bool(*f[3]);
                    result.duplicate = f[4] && tree_bool(*f[4]);
                    result.conflicts = tree_list<Conflict>(f[5], tree_conflict);
                });
    return result;
}

template <typename T> T tree_named(Json const& value) {
    T named;
    tree_record(value, {"id", "name"}, 2, [&](auto const& f) {
        // Used for both Workspace and Group; both fields are required and neither may be null.
        if (!f[0] || !f[1])
            throw Refused{};
        named.id = tree_integer(*f[0]);
        named.name = tree_text(*f[1]);
    });
    return named;
}

ExchangeResp tree_exchange_resp(Json const& value) {
    ExchangeResp resp;
    // With FEWEST equal to the key count, the array form needs all five positions.
    tree_record(value, {"ok", "token", "workspace", "group", "error"}, 5, [&](auto const& f) {
        if (!f[0])
            throw Refused{};
        resp.ok = tree_bool(*f[0]);
        resp.token = tree_optional<std::string>(f[1], tree_text);
        resp.workspace = tree_optional<Workspace>(f[2], tree_named<Workspace>);
        resp.group = tree_optional<Group>(f[3], tree_named<Group>);
        resp.error = tree_optional<std::string>(f[4], tree_text);
    });
    return resp;
}

// Whether some object of the reply names a key twice; the tree keeps only the last.
bool has_duplicate_keys(std::string_view reply) {
    // One set of seen keys per open object, pushed and popped with it, so the same key in sibling
    // or nested objects is not a duplicate.
    std::vector<std::set<std::string>> objects;
    bool duplicate = false;
    auto const note = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            objects.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            objects.pop_back();
        else if (event == Json::parse_event_t::key &&
                 !objects.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    (void)Json::parse(reply, note, false);
    return duplicate;
}

// Checks the reader against the tree reading where the library could build the tree.
template <typename T, typename Read>
void compare_with_tree(std::string_view reply, RecordResult<T> const& read, Read tree_read) {
    Json const tree = Json::parse(reply, nullptr, false);
    if (tree.is_discarded()) {
        // The library refuses numbers beyond the double range, which the reader skips.
        return;
    }
    // A Refused from the tree reading leaves this empty and means the tree side refuses the reply.
    std::optional<T> from_tree;
    try {
        from_tree = tree_read(tree);
    } catch (Refused const&) {
    }
    if (read) {
        require(from_tree.has_value(), "the reader accepts what the tree reading refuses");
        require(*from_tree == *read, "the reader and the tree reading disagree");
    } else if (from_tree) {
        std::string const& detail = read.error().detail;
        require(has_duplicate_keys(reply) || detail == "a byte order mark before the value" ||
                    detail == "a NUL byte in the reply",
                "the reader refuses what the tree reading accepts");
    }
}

void check_upload_result(std::string_view reply) {
    auto const read = read_upload_result(reply);
    compare_with_tree(reply, read, tree_upload_result);
    // Every failure must name the record it was reading and carry the one fixed text.
    if (!read) {
        require(read.error().record.starts_with("struct "), "a failure names no record");
        require(read.error().text == "error decoding response body", "a failure has another text");
        return;
    }
    // Writing then reading again must give the same record, and writing that one must give
    // byte-identical text, so the writer has one output per record.
    std::string const written = write_upload_result(*read);
    require(nlohmann::json::accept(written), "a written UploadResult is not JSON");
    auto const again = read_upload_result(written);
    require(again.ok(), "a written UploadResult does not read");
    require(*again == *read, "a written UploadResult reads as another record");
    require(write_upload_result(*again) == written, "an UploadResult writes two ways");
}

void check_exchange_resp(std::string_view reply) {
    auto const read = read_exchange_resp(reply);
    compare_with_tree(reply, read, tree_exchange_resp);
    if (!read) {
        require(read.error().record.starts_with("struct "), "a failure names no record");
        return;
    }
    // Absent token and workspace become empty texts, so those are what the written JSON must hold.
    // at throws when a key is missing, and the uncaught exception ends the run as a failure as
    // well.
    SignInResult const result{read->token.value_or(""), read->workspace ? read->workspace->name : "",
                              read->group};
    std::string const written = write_sign_in_result(result);
    auto const json = nlohmann::json::parse(written, nullptr, false);
    require(!json.is_discarded(), "a written SignInResult is not JSON");
    require(json.at("token") == result.token && json.at("workspace") == result.workspace,
            "a written SignInResult holds other texts");
    if (result.group) {
        // The group goes back to the service's form and reads as the same group.
        auto const group = read_exchange_resp(R"({"ok":true,"group":)" + json.at("group").dump() + "}");
        require(group.ok() && group->group == result.group, "a written Group reads as another group");
    } else {
        require(json.at("group").is_null(), "an absent group is not written as null");
    }
}

void check_exchange_request(std::string_view text) {
    std::string const written = write_exchange_request({std::string{text}});
    auto const json = nlohmann::json::parse(written, nullptr, false);
    require(!json.is_discarded(), "a written ExchangeRequest is not JSON");
    // Any bytes serve as a code; the written code must equal the input passed through lossy_utf8,
    // not the raw bytes.
    require(json.at("code") == lossy_utf8(text), "a written ExchangeRequest holds another code");
}

} // namespace

// The fuzzing engine's entry point: the same bytes, viewed as text without copying, go to all
// three checks; returning 0 tells the engine the run finished.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const reply{reinterpret_cast<char const*>(data), size};
    check_upload_result(reply);
    check_exchange_resp(reply);
    check_exchange_request(reply);
    return 0;
}
