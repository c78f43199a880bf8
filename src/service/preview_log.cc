/*
 * Sends a gzipped log file to the service's preview path with the caller's bearer token, and
 * answers the command with the JSON reply or the failure.
 */
#include "command/command_args.h"
#include "service/http.h"
#include "service/log_compression.h"
#include "service/service_commands.h"

namespace quarvane {
namespace {

Result<std::string> fetch_preview(CommandCall const& call) {
    auto const access = TRY(read_service_access(call));
    auto const path = TRY(read_command_arg(call, "path"));

    HttpRequest request{
        "POST", trim_base_url(access.base_url).append(PREVIEW_PATH), {bearer_header(access.token)}};
    set_gzip_content_type(request);
    // The log is read and gzipped whole into the request body before anything is sent.
    request.body = TRY(read_and_gzip_log(path));
    return fetch_json_answer(request);
}

} // namespace

void preview_log(CommandCall const& call) {
    respond_command(call, fetch_preview(call));
}

} // namespace quarvane
