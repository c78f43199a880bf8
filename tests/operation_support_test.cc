#include "host_operations/operation_support.h"
#include "support/host_calls.h"

#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>

namespace quarvane {
namespace {

using testing::call_host;

// "task N panicked with message \"MESSAGE\"", N any task number.
bool is_panic_text(std::string const& text, std::string const& message) {
    return std::regex_match(text, std::regex{"task [1-9][0-9]* panicked with message \"" + message + "\""});
}

// An exception that left a worker's thread would end the whole program; it answers the call instead.
TEST(AnswerOffMain, AnExceptionOfTheWorkIsTheCallsPanicAnswer) {
    HostOperationTable table;
    table["plugin:test|throw"] = [](nlohmann::json const&, HostAnswer answer) {
        answer_off_main(std::move(answer), [](HostAnswer const&) { throw std::runtime_error("no room"); });
    };
    auto const answered = call_host(table, "plugin:test|throw");
    ASSERT_TRUE(answered.answered);
    EXPECT_FALSE(answered.ok);
    EXPECT_TRUE(is_panic_text(answered.error, "no room")) << answered.error;
}

TEST(SerialWorker, AJobsExceptionIsItsPanicAnswerAndTheNextJobsStillRun) {
    SerialWorker worker;
    HostOperationTable table;
    table["plugin:test|throw"] = [&worker](nlohmann::json const&, HostAnswer answer) {
        worker.post(std::move(answer), [](HostAnswer const&) { throw std::length_error("too long"); });
    };
    table["plugin:test|work"] = [&worker](nlohmann::json const&, HostAnswer answer) {
        // A job that answers nobody reports its panic where the program's other reports go.
        worker.post({}, [](HostAnswer const&) { throw std::runtime_error("unasked"); });
        worker.post(std::move(answer), [](HostAnswer const& answer) { answer_value(answer, 7); });
    };

    auto const thrown = call_host(table, "plugin:test|throw");
    ASSERT_TRUE(thrown.answered);
    EXPECT_TRUE(is_panic_text(thrown.error, "too long")) << thrown.error;

    ::testing::internal::CaptureStderr();
    auto const worked = call_host(table, "plugin:test|work");
    auto const reported = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worked.ok) << worked.error;
    EXPECT_EQ(worked.value, 7);
    ASSERT_TRUE(reported.ends_with('\n')) << reported;
    EXPECT_TRUE(is_panic_text(reported.substr(0, reported.size() - 1), "unasked")) << reported;
}

} // namespace
} // namespace quarvane
