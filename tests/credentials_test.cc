/*
 * Checks the credential operations, which keep one sign-in token in the system keyring, alongside
 * the store operations in a single table. One test round-trips a token and then scans every file
 * under the session's home to prove the token was never written there. The other tests check the
 * error prefixes when no secret service runs. They also check that a keyring whose process is
 * stopped is given up on with a fixed message, and works again once it resumes.
 */
#include "host_operations/credentials.h"
#include "host_operations/store.h"
#include "support/desktop_peers.h"
#include "support/host_calls.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace quarvane {
namespace {

using testing::call_host;
using testing::PrivateSession;

// This value goes to the credential operations and also names the store's folder under the
// session's data home.
constexpr char Identifier[] = "com.quarvane.uploader";

// Both sets of operations share one table, so a test can save store data and then look for the
// token in what was written.
HostOperationTable credential_table(std::filesystem::path const& data_folder) {
    HostOperationTable table;
    add_credential_operations(table, Identifier);
    add_store_operations(table, data_folder);
    return table;
}

TEST(Credentials, KeepOneTokenInTheKeyringAndNowhereElse) {
    PrivateSession session;
    session.start_keyring();
    auto const data = session.data_home() / Identifier;
    auto const table = credential_table(data);

    // Before any set, get answers ok with null rather than an error.
    auto const absent = call_host(table, "host:credential|get");
    ASSERT_TRUE(absent.ok) << absent.error;
    EXPECT_EQ(absent.value, nullptr);
    std::string const token = "tok-3f9a2c81e7d64b05a1c2";
    // A second set replaces the first token; get must answer only the later one.
    ASSERT_TRUE(call_host(table, "host:credential|set", {{"token", "first-token-value"}}).ok);
    auto const set = call_host(table, "host:credential|set", {{"token", token}});
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(call_host(table, "host:credential|get").value, token);

    // The rid from load addresses the store in set and save. Saving forces a config file onto
    // disk, so the scan below has a real store file to search.
    auto const rid = call_host(table, "plugin:store|load", {{"path", "config.json"}}).value;
    ASSERT_TRUE(
        call_host(table, "plugin:store|set", {{"rid", rid}, {"key", "cfg"}, {"value", {{"watch", true}}}})
            .ok);
    ASSERT_TRUE(call_host(table, "plugin:store|save", {{"rid", rid}}).ok);
    // Every regular file under home is read byte for byte, whatever wrote it. The token must
    // appear in none of them.
    for (auto const& entry : std::filesystem::recursive_directory_iterator{session.home()}) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in{entry.path(), std::ios::binary};
        std::string const contents{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        EXPECT_EQ(contents.find(token), std::string::npos) << entry.path();
    }

    auto const deleted = call_host(table, "host:credential|delete");
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_EQ(call_host(table, "host:credential|get").value, nullptr);
    // Deleting when nothing is stored still answers ok.
    auto const again = call_host(table, "host:credential|delete");
    EXPECT_TRUE(again.ok) << again.error;
}

// No keyring is started here. The 5 s limit makes a call that never answers fail the answered
// check, not hang the test.
TEST(Credentials, FailPromptlyWithoutASecretService) {
    PrivateSession session;
    auto const table = credential_table(session.data_home() / Identifier);
    struct Row {
        char const* name;
        nlohmann::json args;
        char const* want;
    };
    Row const rows[] = {
        {"host:credential|get", nlohmann::json::object(), "The system keyring could not read the sign-in: "},
        {"host:credential|set", {{"token", "t"}}, "The system keyring could not keep the sign-in: "},
        {"host:credential|delete", nlohmann::json::object(),
         "The system keyring could not forget the sign-in: "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const answer = call_host(table, row.name, row.args, std::chrono::seconds{5});
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.error.starts_with(row.want)) << answer.error;
    }
}

// Stops a peer until the end of the scope, however the test ends.
class Stopped {
  public:
    // SIGSTOP freezes the keyring process, and the destructor's SIGCONT resumes it even when an
    // ASSERT leaves the scope early. Copying is deleted so only one object ever resumes the peer.
    explicit Stopped(pid_t pid) : m_pid{pid} { kill(m_pid, SIGSTOP); }
    ~Stopped() { kill(m_pid, SIGCONT); }
    Stopped(Stopped const&) = delete;
    Stopped& operator=(Stopped const&) = delete;

  private:
    pid_t m_pid;
};

TEST(Credentials, AKeyringThatHangsIsGivenUpAfterAFewSecondsAndUsedAgainOnceItAnswers) {
    PrivateSession session;
    session.start_keyring();
    auto const table = credential_table(session.data_home() / Identifier);
    // A working set before the hang shows the keyring answered normally, so the later failures
    // come from the stop alone.
    auto const kept = call_host(table, "host:credential|set", {{"token", "kept-token"}});
    ASSERT_TRUE(kept.ok) << kept.error;
    struct Row {
        char const* name;
        nlohmann::json args;
        char const* want;
    };
    Row const rows[] = {
        {"host:credential|get", nlohmann::json::object(),
         "The system keyring could not read the sign-in: the system keyring did not answer"},
        {"host:credential|set",
         {{"token", "t"}},
         "The system keyring could not keep the sign-in: the system keyring did not answer"},
        {"host:credential|delete", nlohmann::json::object(),
         "The system keyring could not forget the sign-in: the system keyring did not answer"},
    };
    {
        // The inner block ends the stop before the recovery calls below.
        Stopped hung{session.keyring().pid()};
        for (auto const& row : rows) {
            SCOPED_TRACE(row.name);
            // The bus itself would give up only after 25 s.
            auto const answer = call_host(table, row.name, row.args, std::chrono::seconds{15});
            ASSERT_TRUE(answer.answered);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.error, row.want);
        }
    }
    // After SIGCONT both set and get succeed, so a past hang leaves no lasting failure.
    auto const again = call_host(table, "host:credential|set", {{"token", "after-the-hang"}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(call_host(table, "host:credential|get").value, "after-the-hang");
}

} // namespace
} // namespace quarvane
