#include "host_operations/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quarvane {
namespace {

// Gone for good: collected, not merely ended (an ended child that nobody collects still answers).
bool collected(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The children a restart leaves: one that has ended already, one that ends later.
TEST(ReapInheritedChildren, CollectsEachChildThatIsThereOnceItEnds) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t const ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    pid_t const running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        ::close(gate[1]);
        char byte = 0;
        (void)::read(gate[0], &byte, 1);
        _exit(0);
    }
    ::close(gate[0]);

    reap_inherited_children();
    ::close(gate[1]);
    // Wakes the loop now and then, so that each check of the condition comes soon.
    guint const tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!(collected(ended) && collected(running)) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    EXPECT_TRUE(collected(ended));
    EXPECT_TRUE(collected(running));
}

} // namespace
} // namespace quarvane
