#include "host/operations/credentials.h"

#include "command/command_args.h"
#include "host/operations/operation_support.h"

#include <libsecret/secret.h>
#include <memory>

namespace quarvane {
namespace {

constexpr char const* AccountAttribute = "account";
constexpr char const* TokenAccount = "sign-in token";

struct GErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, GErrorDeleter>;

// One schema per application, so that no other program's entry is ever taken for the token.
SecretSchema token_schema(std::string const& identifier) {
    SecretSchema schema{};
    schema.name = identifier.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {AccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

Error keyring_error(char const* action, GError* raw) {
    OwnedError error{raw};
    return Error{std::string{"The system keyring could not "} + action +
                 " the sign-in: " + (error && error->message ? error->message : "no keyring answered")};
}

} // namespace

Result<std::optional<std::string>> read_credential(std::string const& identifier) {
    auto const schema = token_schema(identifier);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(&schema, nullptr, &error, AccountAttribute, TokenAccount, nullptr);
    if (error)
        return keyring_error("read", error);
    if (!secret)
        return std::optional<std::string>{};
    std::string token{secret};
    secret_password_free(secret);
    return std::optional<std::string>{std::move(token)};
}

Result<Done> store_credential(std::string const& identifier, std::string const& token) {
    auto const schema = token_schema(identifier);
    auto const label = identifier + " sign-in token";
    GError* error = nullptr;
    gboolean const stored =
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), nullptr,
                                   &error, AccountAttribute, TokenAccount, nullptr);
    if (error || !stored)
        return keyring_error("keep", error);
    return Done{};
}

Result<Done> delete_credential(std::string const& identifier) {
    auto const schema = token_schema(identifier);
    GError* error = nullptr;
    // FALSE without an error only says there was nothing to delete.
    secret_password_clear_sync(&schema, nullptr, &error, AccountAttribute, TokenAccount, nullptr);
    if (error)
        return keyring_error("forget", error);
    return Done{};
}

void add_credential_operations(HostOperationTable& table, std::string const& identifier) {
    // One worker keeps a set followed by a delete in the page's order.
    auto worker = std::make_shared<SerialWorker>();
    table["host:credential|get"] = [worker, identifier](nlohmann::json const&, HostAnswer answer) {
        worker->post([identifier, answer = std::move(answer)] {
            auto token = read_credential(identifier);
            if (!token)
                return answer_error(answer, token.error_text());
            answer_value(answer, *token ? nlohmann::json(**token) : nlohmann::json(nullptr));
        });
    };
    table["host:credential|set"] = [worker, identifier](nlohmann::json const& args, HostAnswer answer) {
        auto token = read_command_arg(host_call("host:credential|set", args), "token");
        if (!token)
            return answer_error(answer, token.error_text());
        worker->post([identifier, token = std::move(*token), answer = std::move(answer)] {
            auto stored = store_credential(identifier, token);
            stored ? answer_value(answer, nullptr) : answer_error(answer, stored.error_text());
        });
    };
    table["host:credential|delete"] = [worker, identifier](nlohmann::json const&, HostAnswer answer) {
        worker->post([identifier, answer = std::move(answer)] {
            auto deleted = delete_credential(identifier);
            deleted ? answer_value(answer, nullptr) : answer_error(answer, deleted.error_text());
        });
    };
}

} // namespace quarvane
