/*
 * Keeps the application's sign-in token in the system keyring through libsecret and serves get,
 * set and delete of it as host operations. Each keyring call is asynchronous, but BoundedCall runs
 * it on a main context of its own and blocks until it ends or AnswerLimit cancels it, so
 * read_credential, store_credential and delete_credential block their thread. The operations post
 * that work onto one shared SerialWorker and answer from there. Entries are found by the
 * application's schema name plus the attribute account = "sign-in token".
 */
#include "host/operations/credentials.h"

#include "command/command_args.h"
#include "host/operations/operation_support.h"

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

struct GErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, GErrorDeleter>;

// One schema per application, so that no other program's entry is ever taken for the token.
SecretSchema token_schema(std::string const& identifier) {
    SecretSchema schema{};
    // The name points into `identifier`'s buffer, so the string must outlive every use of the
    // schema; each caller keeps it for the whole call.
    schema.name = identifier.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {AccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends libsecret's attribute list.
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

// One asynchronous libsecret call, run to its end on a main context of its own within AnswerLimit:
// when the limit passes the call is cancelled, and it ends at once.
class BoundedCall {
  public:
    BoundedCall() : m_context{g_main_context_new()}, m_cancellable{g_cancellable_new()} {
        // As the thread-default context it receives the async call's completion instead of the
        // context the thread had before; the destructor pops it again.
        g_main_context_push_thread_default(m_context);
    }
    ~BoundedCall() {
        if (m_result)
            g_object_unref(m_result);
        g_main_context_pop_thread_default(m_context);
        g_object_unref(m_cancellable);
        g_main_context_unref(m_context);
    }
    BoundedCall(BoundedCall const&) = delete;
    BoundedCall& operator=(BoundedCall const&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    static void finished(GObject*, GAsyncResult* result, gpointer self) {
        // The reference keeps the result after libsecret's callback returns; the destructor drops
        // it.
        static_cast<BoundedCall*>(self)->m_result = G_ASYNC_RESULT(g_object_ref(result));
    }

    // The call's result once it has ended.
    GAsyncResult* wait() {
        GSource* limit = g_timeout_source_new(
            static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(AnswerLimit).count()));
        // On time-out the call is cancelled rather than abandoned, so it still ends with a result,
        // a cancellation error, and the loop below exits. With AnswerLimit at 5 s the source is
        // set for 5000 ms.
        g_source_set_callback(
            limit,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<BoundedCall*>(self);
                call->m_timed_out = true;
                g_cancellable_cancel(call->m_cancellable);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(limit, m_context);
        while (!m_result)
            g_main_context_iteration(m_context, TRUE);
        // The source is destroyed before this object can go away, so it never fires on a freed
        // BoundedCall.
        g_source_destroy(limit);
        g_source_unref(limit);
        return m_result;
    }
    bool timed_out() const { return m_timed_out; }

  private:
    GMainContext* m_context;
    GCancellable* m_cancellable;
    GAsyncResult* m_result = nullptr;
    bool m_timed_out = false;
};

Error keyring_error(char const* action, GError* raw, BoundedCall const& call) {
    // Takes ownership of the GError so it is freed on each path; it may be null, as when a store
    // answers FALSE without one.
    OwnedError error{raw};
    std::string reason = "no keyring answered";
    // A time-out wins over the cancellation's own message: a read stalled for 5 s fails as "The
    // system keyring could not read the sign-in: the system keyring did not answer".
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
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(call.wait(), &error);
    if (error)
        return keyring_error("read", error, call);
    // Null without an error means there is no entry, answered as an empty optional rather than an
    // error.
    if (!secret)
        return std::optional<std::string>{};
    std::string token{secret};
    // libsecret allocated the text, so it is freed with its own function once copied.
    secret_password_free(secret);
    return std::optional<std::string>{std::move(token)};
}

Result<Done> store_credential(std::string const& identifier, std::string const& token) {
    auto const schema = token_schema(identifier);
    auto const label = identifier + " sign-in token";
    BoundedCall call;
    secret_password_store(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(),
                          call.cancellable(), BoundedCall::finished, &call, AccountAttribute, TokenAccount,
                          nullptr);
    GError* error = nullptr;
    gboolean const stored = secret_password_store_finish(call.wait(), &error);
    if (error || !stored)
        return keyring_error("keep", error, call);
    return Done{};
}

Result<Done> delete_credential(std::string const& identifier) {
    auto const schema = token_schema(identifier);
    BoundedCall call;
    secret_password_clear(&schema, call.cancellable(), BoundedCall::finished, &call, AccountAttribute,
                          TokenAccount, nullptr);
    GError* error = nullptr;
    // FALSE without an error only says there was nothing to delete.
    secret_password_clear_finish(call.wait(), &error);
    if (error)
        return keyring_error("forget", error, call);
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
            // No entry answers JSON null; a found token answers its text.
            answer_value(answer, *token ? nlohmann::json(**token) : nlohmann::json(nullptr));
        });
    };
    table["host:credential|set"] = [worker, identifier](nlohmann::json const& args, HostAnswer answer) {
        // The token argument is read on the calling thread, so a bad one is answered at once
        // without queueing work.
        auto token = read_command_arg({"host:credential|set", args}, "token");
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
