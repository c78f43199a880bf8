/*
 * Tests the notification host operations against a private session that runs a fake notification
 * server. Calls go either through the operation table (call_host) or through show_notification
 * with a callback, which show_and_wait drives on the main loop. The tests cover permission answers
 * and exact title and body delivery, failure with no server, and a server frozen with SIGSTOP that
 * must fail quickly. While it is frozen, one call waits and the rest are dropped without new
 * threads. Body escaping depends on whether the server advertises markup support.
 */
#include "host_operations/notifications.h"
#include "support/desktop_peers.h"
#include "support/host_calls.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quarvane {
namespace {

using testing::call_host;
using testing::PrivateSession;
using testing::run_main_until;

// Holds tags, an ampersand and both quote kinds, so every escape is exercised.
constexpr char MarkupBody[] =
    "<b>Raid</b> & <a href=\"https://x.example/\">more</a> <img src='file:///etc/passwd'>";

HostOperationTable notification_table() {
    HostOperationTable table;
    add_notification_operations(table);
    return table;
}

// Shows a notification as the tray hint does and runs the main loop until its outcome is in.
Result<Done> show_and_wait(std::string const& title, std::string const& body) {
    // Shared ownership lets the callback outlive this frame if it runs late; the mutex guards the
    // outcome between the callback and the main-loop check.
    struct Shared {
        std::mutex mutex;
        std::optional<Result<Done>> outcome;
    };
    auto shared = std::make_shared<Shared>();
    show_notification(title, body, [shared](Result<Done> outcome) {
        std::lock_guard lock{shared->mutex};
        shared->outcome = std::move(outcome);
    });
    run_main_until([&] {
        std::lock_guard lock{shared->mutex};
        return shared->outcome.has_value();
    });
    std::lock_guard lock{shared->mutex};
    // If the loop ended without a callback, the result is an error and not an empty value.
    return shared->outcome.value_or(Error{"no outcome"});
}

TEST(Notifications, ReachTheServerWithTitleAndBodyExactly) {
    PrivateSession session;
    // Without body-markup in the capabilities, the body must arrive unchanged, tags included.
    session.start_notification_daemon("body actions");
    auto const table = notification_table();
    EXPECT_EQ(call_host(table, "plugin:notification|is_permission_granted").value, true);
    EXPECT_EQ(call_host(table, "plugin:notification|request_permission").value, "granted");
    std::string const title = "Quarvane Uploader update";
    std::string const body = "Version 0.6.0 is available — <b>open</b> the uploader… ✓";
    auto const shown = call_host(table, "plugin:notification|notify", {{"title", title}, {"body", body}});
    ASSERT_TRUE(shown.ok) << shown.error;
    ASSERT_TRUE(show_and_wait("Upload complete", "2 reports").ok());
    auto const seen = session.notifications_shown();
    // Both delivery paths reach the same server, and it records the notifications in call order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(title, body));
    EXPECT_EQ(seen[1], std::make_pair(std::string{"Upload complete"}, std::string{"2 reports"}));
}

TEST(Notifications, AreNotPermittedAndFailWithoutAServer) {
    PrivateSession session;
    auto const table = notification_table();
    // With no server, the permission checks answer false and "denied" within the 5-second limit
    // rather than hanging.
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
    // SIGSTOP freezes the server, so calls get no answer; SIGCONT afterwards lets the session shut
    // it down.
    kill(session.notification_daemon().pid(), SIGSTOP);
    auto const started = std::chrono::steady_clock::now();
    auto const shown = show_and_wait("Still running", "The uploader keeps running in the tray.");
    auto const waited = std::chrono::steady_clock::now() - started;
    kill(session.notification_daemon().pid(), SIGCONT);
    EXPECT_FALSE(shown.ok());
    EXPECT_EQ(shown.error_text(),
              "The notification could not be shown: the notification server did not answer");
    // The failure must come well before 20 seconds, so the caller gives up on its own and does not
    // wait for the bus timeout.
    EXPECT_LT(waited, std::chrono::seconds{20});
}

// What a server with these capabilities receives as the body of a failure that holds markup.
std::string body_received(char const* capabilities) {
    PrivateSession session;
    session.start_notification_daemon(capabilities);
    auto const shown = call_host(notification_table(), "plugin:notification|notify",
                                 {{"title", "Quarvane — upload failed"}, {"body", MarkupBody}});
    EXPECT_TRUE(shown.ok) << shown.error;
    auto const seen = session.notifications_shown();
    EXPECT_EQ(seen.size(), 1u);
    if (seen.empty())
        return {};
    EXPECT_EQ(seen[0].first, "Quarvane — upload failed");
    return seen[0].second;
}

TEST(Notifications, BodiesAreEscapedForAServerThatReadsMarkup) {
    // All five markup characters become entities: &lt; &gt; &amp; &quot; &apos;.
    EXPECT_EQ(body_received("body body-markup"),
              "&lt;b&gt;Raid&lt;/b&gt; &amp; &lt;a href=&quot;https://x.example/&quot;&gt;more&lt;/a&gt; "
              "&lt;img src=&apos;file:///etc/passwd&apos;&gt;");
}

TEST(Notifications, BodiesGoAsTheyAreToAServerThatShowsPlainText) {
    EXPECT_EQ(body_received("body"), MarkupBody);
}

std::size_t thread_count() {
    // On Linux each entry in /proc/self/task is one thread of this process.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator{"/proc/self/task"},
                                                  std::filesystem::directory_iterator{}));
}

TEST(Notifications, AHungServerHoldsOneCallAndTheOthersAreDroppedMeanwhile) {
    PrivateSession session;
    session.start_notification_daemon();
    ASSERT_TRUE(show_and_wait("Before", "the hang").ok());
    {
        kill(session.notification_daemon().pid(), SIGSTOP);
        struct Resume {
            pid_t pid;
            // The destructor resumes the server even if an assertion returns early from this
            // block.
            ~Resume() { kill(pid, SIGCONT); }
        } resume{session.notification_daemon().pid()};
        // The first call takes the one waiting slot and fails once its wait runs out.
        EXPECT_FALSE(show_and_wait("First", "waits").ok());
        auto const threads = thread_count();
        for (int call = 0; call < 5; ++call) {
            auto const shown = show_and_wait("Later", "dropped");
            EXPECT_EQ(shown.error_text(),
                      "The notification could not be shown: the notification server did not answer");
            EXPECT_EQ(call_host(notification_table(), "plugin:notification|is_permission_granted").value,
                      false);
        }
        // Dropped calls must not start threads, so the count stays the same after five of them.
        EXPECT_EQ(thread_count(), threads);
    }
    // Once the server answers again, so do the calls.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    // Retries for up to 30 seconds, because the first calls after resuming may still fail.
    while (!show_and_wait("After", "the hang").ok() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    auto const seen = session.notifications_shown();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(std::string{"After"}, std::string{"the hang"}));
    // No dropped call reached the server, even after it resumed.
    for (auto const& [summary, body] : seen)
        EXPECT_NE(summary, "Later");
}

} // namespace
} // namespace quarvane
