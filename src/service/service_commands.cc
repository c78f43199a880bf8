/*
 * Reads the two arguments every service command shares into one ServiceAccess, stopping at the
 * first that fails.
 */
#include "service/service_commands.h"

#include "command/command_args.h"

namespace quarvane {

Result<ServiceAccess> read_service_access(CommandCall const& call) {
    auto base_url = TRY(read_command_arg(call, "baseUrl"));
    auto token = TRY(read_command_arg(call, "token"));
    return ServiceAccess{std::move(base_url), std::move(token)};
}

} // namespace quarvane
