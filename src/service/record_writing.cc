/*
 * Turns upload results, uploaded reports, conflicts, sign-in results and exchange requests into
 * JSON text through a JsonWriter. The two helpers in the unnamed namespace write a report or a
 * conflict into a writer that is already in use, so write_upload_result can nest them inside its
 * arrays while the public overloads emit them as stand-alone values. Each public function makes a
 * fresh writer, writes exactly one complete value, and moves the finished text out with take().
 */
#include "base/json_writer.h"
#include "service/records.h"

namespace quarvane {
namespace {

// Field order here sets the key order of every report object, whether it is nested in an upload
// result or written alone.
void write_report(JsonWriter& json, UploadedReport const& report) {
    json.begin_object();
    json.key("code").optional_text(report.code);
    json.key("title").optional_text(report.title);
    json.key("fights").optional_integer(report.fights);
    json.key("players").optional_integer(report.players);
    json.end_object();
}

void write_conflict(JsonWriter& json, Conflict const& conflict) {
    json.begin_object();
    json.key("zone").optional_text(conflict.zone);
    json.key("startTime").integer(conflict.start_time);
    json.key("existingCode").optional_text(conflict.existing_code);
    json.key("existingTitle").optional_text(conflict.existing_title);
    json.end_object();
}

} // namespace

std::string write_upload_result(UploadResult const& result) {
    JsonWriter json;
    json.begin_object();
    json.key("ok").boolean(result.ok);
    json.key("reports").begin_array();
    for (auto const& report : result.reports)
        write_report(json, report);
    json.end_array();
    // The message key is left out entirely when the result has none, rather than written with a
    // value.
    if (result.message)
        json.key("message").text(*result.message);
    json.key("auth_failed").boolean(result.auth_failed);
    json.key("duplicate").boolean(result.duplicate);
    json.key("conflicts").begin_array();
    for (auto const& conflict : result.conflicts)
        write_conflict(json, conflict);
    json.end_array();
    json.end_object();
    // take is called on the writer as an rvalue, and the writer is not touched afterwards.
    return std::move(json).take();
}

std::string write_uploaded_report(UploadedReport const& report) {
    JsonWriter json;
    write_report(json, report);
    return std::move(json).take();
}

std::string write_conflict(Conflict const& conflict) {
    JsonWriter json;
    write_conflict(json, conflict);
    return std::move(json).take();
}

std::string write_sign_in_result(SignInResult const& result) {
    JsonWriter json;
    json.begin_object();
    json.key("token").text(result.token);
    json.key("workspace").text(result.workspace);
    // The key is written before the branch so that each branch supplies only its value: a group
    // object when one is set, JSON null otherwise.
    json.key("group");
    if (result.group)
        json.begin_object()
            .key("id")
            .integer(result.group->id)
            .key("name")
            .text(result.group->name)
            .end_object();
    else
        json.null();
    json.end_object();
    return std::move(json).take();
}

std::string write_exchange_request(ExchangeRequest const& request) {
    JsonWriter json;
    json.begin_object().key("code").text(request.code).end_object();
    return std::move(json).take();
}

} // namespace quarvane
