/*
 * Answers list_groups with the service's reply to a bearer-authorized GET of the groups path,
 * rewritten as compact JSON whatever its status, or else the failure.
 */
#include "service/http.h"
#include "service/service_commands.h"

namespace quarvane {
namespace {

Result<std::string> fetch_groups(CommandCall const& call) {
    auto const access = TRY(read_service_access(call));
    return fetch_json_answer(
        {"GET", trim_base_url(access.base_url).append(GROUPS_PATH), {bearer_header(access.token)}});
}

} // namespace

void list_groups(CommandCall const& call) {
    respond_command(call, fetch_groups(call));
}

} // namespace quarvane
