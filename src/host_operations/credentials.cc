#include "host_operations/credentials.h"

#include "command/command_args.h"
#include "host_operations/glib_owners.h"
#include "host_operations/operation_support.h"

#include <chrono>
#include <libsecret/secret.h>
#include <memory>

namespace quarvane {
namespace {

// A keyring that hangs would hold each call for the bus's time-out (25 s a round trip, and the
// first call makes two); past this the call is given up as for a keyring that is not there.
constexpr auto AnswerLimit = std::chrono::seconds{5};

constexpr char const* AccountAttribute = "account";
constexpr char const* TokenAccount = "sign-in token";

// libsecret wipes a password's memory before it frees it.
using OwnedSecret = GlibOwned<gchar, secret_password_free>;

// One schema per application, so that no other program's entry is ever taken for the token.
SecretSchema token_schema(std::string const& identifier) {
    SecretSchema schema{};
    schema.name = identifier.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {AccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

// One asynchronous libsecret call, run to its end on a main context of its own within AnswerLimit:
// when the limit passes the call is cancelled, and it ends at once.
class BoundedCall {
  public:
    BoundedCall() : m_context{g_main_context_new()}, m_cancellable{g_cancellable_new()} {
        g_main_context_push_thread_default(m_context.get());
    }
    ~BoundedCall() {
        // Ending the call may leave work for this context, such as GDBus handing back a failed
        // proxy's signal subscriptions. It runs here: a context that goes with sources still attached
        // frees them without running them, and what they were to release is lost.
        m_result.reset();
        while (g_main_context_iteration(m_context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(m_context.get());
    }
    BoundedCall(BoundedCall const&) = delete;
    BoundedCall& operator=(BoundedCall const&) = delete;

    GCancellable* cancellable() const { return m_cancellable.get(); }
    static void finished(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<BoundedCall*>(self)->m_result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    // The call's result once it has ended.
    GAsyncResult* wait() {
        GlibOwned<GSource, g_source_unref> const limit{g_timeout_source_new(
            static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(AnswerLimit).count()))};
        g_source_set_callback(
            limit.get(),
            [](gpointer self) -> gboolean {
                auto* call = static_cast<BoundedCall*>(self);
                call->m_timed_out = true;
                g_cancellable_cancel(call->m_cancellable.get());
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(limit.get(), m_context.get());
        while (!m_result)
            g_main_context_iteration(m_context.get(), TRUE);
        g_source_destroy(limit.get());
        return m_result.get();
    }
    bool timed_out() const { return m_timed_out; }

  private:
    GlibOwned<GMainContext, g_main_context_unref> m_context;
    OwnedObject<GCancellable> m_cancellable;
    OwnedObject<GAsyncResult> m_result;
    bool m_timed_out = false;
};

Error keyring_error(char const* action, GError const* error, BoundedCall const& call) {
    std::string reason = "no keyring answered";
    if (call.timed_out())
        reason = "the system keyring did not answer";
    else if (error && error->message)
        reason = error->message;
    return Error{std::string{"The system keyring could not "} + action + " the sign-in: " + reason};
}

} // namespace

Result<std::optional<std::string>> read_credential(std::string const& identifier) {
    auto const schema = token_schema(identifier);
    BoundedCall call;
    secret_password_lookup(&schema, call.cancellable(), BoundedCall::finished, &call, AccountAttribute,
                           TokenAccount, nullptr);
    OwnedError error;
    OwnedSecret const secret{secret_password_lookup_finish(call.wait(), ErrorOut{error})};
    if (error)
        return keyring_error("read", error.get(), call);
    if (!secret)
        return std::optional<std::string>{};
    return std::optional<std::string>{std::string{secret.get()}};
}

Result<Done> store_credential(std::string const& identifier, std::string const& token) {
    auto const schema = token_schema(identifier);
    auto const label = identifier + " sign-in token";
    BoundedCall call;
    secret_password_store(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(),
                          call.cancellable(), BoundedCall::finished, &call, AccountAttribute, TokenAccount,
                          nullptr);
    OwnedError error;
    gboolean const stored = secret_password_store_finish(call.wait(), ErrorOut{error});
    if (error || !stored)
        return keyring_error("keep", error.get(), call);
    return Done{};
}

Result<Done> delete_credential(std::string const& identifier) {
    auto const schema = token_schema(identifier);
    BoundedCall call;
    secret_password_clear(&schema, call.cancellable(), BoundedCall::finished, &call, AccountAttribute,
                          TokenAccount, nullptr);
    OwnedError error;
    // FALSE without an error only says there was nothing to delete.
    secret_password_clear_finish(call.wait(), ErrorOut{error});
    if (error)
        return keyring_error("forget", error.get(), call);
    return Done{};
}

void add_credential_operations(HostOperationTable& table, std::string const& identifier) {
    // One worker keeps a set followed by a delete in the page's order.
    auto worker = std::make_shared<SerialWorker>();
    table["host:credential|get"] = [worker, identifier](nlohmann::json const&, HostAnswer answer) {
        worker->post(std::move(answer), [identifier](HostAnswer const& answer) {
            auto token = read_credential(identifier);
            if (!token)
                return answer_error(answer, token.error_text());
            answer_value(answer, *token ? nlohmann::json(**token) : nlohmann::json(nullptr));
        });
    };
    table["host:credential|set"] = [worker, identifier](nlohmann::json const& args, HostAnswer answer) {
        auto token = read_command_arg({"host:credential|set", args}, "token");
        if (!token)
            return answer_error(answer, token.error_text());
        worker->post(std::move(answer), [identifier, token = std::move(*token)](HostAnswer const& answer) {
            auto stored = store_credential(identifier, token);
            stored ? answer_value(answer, nullptr) : answer_error(answer, stored.error_text());
        });
    };
    table["host:credential|delete"] = [worker, identifier](nlohmann::json const&, HostAnswer answer) {
        worker->post(std::move(answer), [identifier](HostAnswer const& answer) {
            auto deleted = delete_credential(identifier);
            deleted ? answer_value(answer, nullptr) : answer_error(answer, deleted.error_text());
        });
    };
}

} // namespace quarvane
