#include "command/command_args.h"
#include "service/http.h"
#include "service/service_commands.h"

namespace quarvane {
namespace {

Result<std::string> fetch_groups(CommandCall const& call) {
    auto base_url = read_command_arg(call, "baseUrl");
    if (!base_url)
        return base_url.error();
    auto token = read_command_arg(call, "token");
    if (!token)
        return token.error();

    return fetch_json_answer({"GET", trim_base_url(*base_url).append(GROUPS_PATH), {bearer_header(*token)}});
}

} // namespace

void list_groups(CommandCall const& call) {
    respond_command(call, fetch_groups(call));
}

} // namespace quarvane
