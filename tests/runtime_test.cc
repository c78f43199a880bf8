/*
 * Tests how command calls get exactly one answer: spawn_command_task when its thread cannot start
 * or its task returns silently, CommandCall copies sharing one answer, and dispatch_command
 * handling a call inline, turning a host's exception into the answer, or handing the call back.
 * Each test waits on an AnswerSlot and checks its delivery count. ThreadLimit and AffinityScope
 * put process-wide state back in their destructors, so a failed assertion leaves later tests
 * unaffected.
 */
#include "command/runtime.h"
#include "fakes/recording_host.h"
#include "shell/dispatch.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <unistd.h>

namespace quarvane {
namespace {

using testing::AnswerSlot;

// Lifts the thread limit however the test ends.
struct ThreadLimit {
    // Zero lets no new thread start; the destructor passes -1 to lift the limit.
    explicit ThreadLimit(int allowed) { limit_threads_for_testing(allowed); }
    ~ThreadLimit() { limit_threads_for_testing(-1); }
};

// Restores this thread's CPU affinity however the test ends.
class AffinityScope {
  public:
    // Pid 0 means the calling thread; m_ok records whether the mask was read, so the destructor
    // never writes back an unread mask.
    AffinityScope() { m_ok = ::sched_getaffinity(0, sizeof m_saved, &m_saved) == 0; }
    ~AffinityScope() {
        if (m_ok)
            ::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    // The first `count` CPUs of the saved mask; false when it has fewer.
    bool keep_first(int count) {
        // Builds from the saved mask, not the current one, so a later call can widen it again:
        // with saved CPUs 1, 3 and 5, a count of 2 keeps 1 and 3.
        cpu_set_t set;
        CPU_ZERO(&set);
        int kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
            if (CPU_ISSET(cpu, &m_saved)) {
                CPU_SET(cpu, &set);
                ++kept;
            }
        }
        return m_ok && kept == count && ::sched_setaffinity(0, sizeof set, &set) == 0;
    }

  private:
    cpu_set_t m_saved{};
    bool m_ok = false;
};

TEST(SpawnCommandTask, AnswersTheTasksErrorWhenItsThreadCannotStart) {
    AnswerSlot slot;
    bool ran = false;
    {
        // The limit lasts only for the spawn and is lifted before waiting; the answer must still
        // be a task error carrying the OS failure text, and the task body never runs.
        ThreadLimit none{0};
        spawn_command_task(testing::make_call("list_groups", {}, slot),
                           [&](CommandCall const&) { ran = true; });
    }
    auto const answer = testing::answer_line(slot.wait());
    EXPECT_TRUE(answer.starts_with("error task ")) << answer;
    EXPECT_NE(answer.find(" panicked with message \""), std::string::npos) << answer;
    EXPECT_NE(answer.find("Resource temporarily unavailable"), std::string::npos) << answer;
    EXPECT_FALSE(ran);
    EXPECT_EQ(slot.deliveries(), 1);
}

TEST(SpawnCommandTask, ATaskThatEndsWithoutAnsweringStillSettlesItsCall) {
    AnswerSlot slot;
    // The task returns without responding, so the call is settled with an error once its last copy
    // is gone.
    spawn_command_task(testing::make_call("upload_log", {}, slot), [](CommandCall const&) {});
    EXPECT_EQ(testing::answer_line(slot.wait()), "error command upload_log ended without an answer");
    EXPECT_EQ(slot.deliveries(), 1);
}

TEST(CommandCall, AnswersOnceAcrossCopiesAndWhenTheLastCopyGoesUnanswered) {
    AnswerSlot answered;
    {
        auto const call = testing::make_call("open_url", {}, answered);
        CommandCall const copy = call;
        // Copies share one answer: the first response wins and the later respond_error is dropped.
        respond_result(copy, "null");
        respond_error(call, "late");
    }
    EXPECT_EQ(testing::answer_line(answered.wait()), "ok null");
    EXPECT_EQ(answered.deliveries(), 1);

    AnswerSlot dropped;
    {
        auto const call = testing::make_call("sign_in", {}, dropped);
        CommandCall const copy = call;
    }
    EXPECT_EQ(testing::answer_line(dropped.wait()), "error command sign_in ended without an answer");
    EXPECT_EQ(dropped.deliveries(), 1);

    // Without a host the call has one that opens no browser.
    AnswerSlot hostless;
    // dispatch_command returns an empty result when it handled the call itself, and the call back
    // when it declines it.
    EXPECT_FALSE(
        dispatch_command(CommandCall{"open_url", {{"url", "https://x.example/"}}, hostless.channel()}));
    EXPECT_EQ(testing::answer_line(hostless.wait()), "error no browser is available");
}

class ThrowingBrowserHost final : public Host {
  public:
    Result<Done> open_url_in_browser(std::string const&) override {
        throw std::runtime_error("launcher crashed");
    }
};

TEST(DispatchCommand, AnInlineCommandsExceptionIsItsErrorAnswer) {
    AnswerSlot slot;
    EXPECT_FALSE(dispatch_command(testing::make_call("open_url", {{"url", "https://x.example/"}}, slot,
                                                     std::make_shared<ThrowingBrowserHost>())));
    EXPECT_EQ(slot.deliveries(), 1);
    EXPECT_EQ(testing::answer_line(slot.wait()), "error launcher crashed");
}

TEST(DispatchCommand, HandsADeclinedCallBackUnanswered) {
    AnswerSlot slot;
    auto declined = dispatch_command(testing::make_call("list_logz", {}, slot));
    ASSERT_TRUE(declined);
    EXPECT_EQ(slot.deliveries(), 0);
    // A declined call is still unanswered, so the caller owes it an answer.
    respond_error(*declined, command_not_found_text(declined->name));
    EXPECT_EQ(testing::answer_line(slot.wait()), "error Command list_logz not found");
}

TEST(UsableCpuCount, FollowsTheAffinityMask) {
    AffinityScope scope;
    // At least one CPU is always usable, so this step must succeed; a machine with a single CPU
    // skips the two-CPU check.
    ASSERT_TRUE(scope.keep_first(1));
    EXPECT_EQ(usable_cpu_count(), 1u);
    if (scope.keep_first(2)) {
        EXPECT_EQ(usable_cpu_count(), 2u);
    }
}

// The real limit: a user allowed one thread in all (root is exempt from the limit, so the child
// runs as nobody). The task's thread cannot start, and the call is answered all the same.
TEST(SpawnCommandTask, AnswersThroughInvokeUnderAProcessLimitOfOneThread) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the child as another user";
    // setpriv drops to an unprivileged uid and gid before prlimit caps that user at one process,
    // so the invoke program's task thread fails to start and the service address is never
    // contacted.
    auto const run = testing::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "prlimit", "--nproc=1", "--", QUARVANE_INVOKE, "list_groups",
                                           R"({"baseUrl":"http://127.0.0.1:9","token":"t"})"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(run.out.starts_with("error task 1 panicked with message \"")) << run.out << run.err;
    EXPECT_NE(run.out.find("Resource temporarily unavailable"), std::string::npos) << run.out;
}

} // namespace
} // namespace quarvane
