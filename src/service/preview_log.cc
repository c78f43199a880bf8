#include "command/command_args.h"
#include "command/runtime.h"
#include "service/http.h"
#include "service/log_compression.h"
#include "service/service_commands.h"

namespace quarvane {
namespace {

Result<std::string> fetch_preview(CommandCall const& call) {
    auto base_url = read_command_arg(call, "baseUrl");
    if (!base_url)
        return base_url.error();
    auto token = read_command_arg(call, "token");
    if (!token)
        return token.error();
    auto path = read_command_arg(call, "path");
    if (!path)
        return path.error();

    auto task = spawn_blocking_task([path = *path] { return read_and_gzip_log(path); });
    auto joined = await_blocking_task(task);
    if (!joined)
        return joined.error();
    auto compressed = std::move(joined).value();
    if (!compressed)
        return compressed.error();

    HttpRequest request{"POST", trim_base_url(*base_url).append(PREVIEW_PATH), {bearer_header(*token)}};
    set_gzip_content_type(request);
    request.body = std::move(compressed).value();
    return fetch_json_answer(request);
}

} // namespace

void preview_log(CommandCall const& call) {
    respond_command(call, fetch_preview(call));
}

} // namespace quarvane
