#include "host/operations/notifications.h"
#include "support/desktop_peers.h"
#include "support/host_calls.h"

#include <csignal>
#include <gtest/gtest.h>

namespace quarvane {
namespace {

using testing::call_host;
using testing::PrivateSession;

HostOperationTable notification_table() {
    HostOperationTable table;
    add_notification_operations(table);
    return table;
}

TEST(Notifications, ReachTheServerWithTitleAndBodyExactly) {
    PrivateSession session;
    session.start_notification_daemon();
    auto const table = notification_table();
    EXPECT_EQ(call_host(table, "plugin:notification|is_permission_granted").value, true);
    EXPECT_EQ(call_host(table, "plugin:notification|request_permission").value, "granted");
    std::string const title = "Quarvane Uploader update";
    std::string const body = "Version 0.6.0 is available — <b>open</b> the uploader… ✓";
    auto const shown = call_host(table, "plugin:notification|notify", {{"title", title}, {"body", body}});
    ASSERT_TRUE(shown.ok) << shown.error;
    ASSERT_TRUE(show_notification("Upload complete", "2 reports").ok());
    auto const seen = session.notifications_shown();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(title, body));
    EXPECT_EQ(seen[1], std::make_pair(std::string{"Upload complete"}, std::string{"2 reports"}));
}

TEST(Notifications, AreNotPermittedAndFailWithoutAServer) {
    PrivateSession session;
    auto const table = notification_table();
    EXPECT_EQ(
        call_host(table, "plugin:notification|is_permission_granted", {}, std::chrono::seconds{5}).value,
        false);
    EXPECT_EQ(call_host(table, "plugin:notification|request_permission", {}, std::chrono::seconds{5}).value,
              "denied");
    auto const shown = call_host(table, "plugin:notification|notify", {{"title", "t"}, {"body", "b"}},
                                 std::chrono::seconds{5});
    ASSERT_TRUE(shown.answered);
    EXPECT_FALSE(shown.ok);
    EXPECT_TRUE(shown.error.starts_with("The notification could not be shown: ")) << shown.error;
}

TEST(Notifications, AHungServerDoesNotHoldTheCallerForTheBusTimeOut) {
    PrivateSession session;
    session.start_notification_daemon();
    kill(session.notification_daemon().pid(), SIGSTOP);
    auto const started = std::chrono::steady_clock::now();
    auto const shown = show_notification("Still running", "The uploader keeps running in the tray.");
    auto const waited = std::chrono::steady_clock::now() - started;
    kill(session.notification_daemon().pid(), SIGCONT);
    EXPECT_FALSE(shown.ok());
    EXPECT_EQ(shown.error_text(),
              "The notification could not be shown: the notification server did not answer");
    EXPECT_LT(waited, std::chrono::seconds{20});
}

} // namespace
} // namespace quarvane
