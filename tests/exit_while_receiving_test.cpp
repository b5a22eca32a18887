// Once a process has begun to exit, nothing of its network thread runs but
// the callback it was in: the exit_while_receiving program leaves while
// answers and messages stream in on the lines of eight instances, two of
// them reconnecting all the time, and reports a read of another line than
// the one it was in that ran after the library's exit handler had begun.
// Each way of leaving is run 20 times: every run must end by itself with
// status 0 and no sanitizer report, and most runs must have seen a read
// come in while the exit began.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_program.h"
#include "support/local_service_process.h"
#include "support/own_address.h"

namespace {

constexpr int kRuns = 20;
constexpr int kAtOnce = 4;
constexpr int kRunTimeoutMs = 90000;

class ExitWhileReceiving : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitWhileReceiving, NoOtherReadRunsOnceTheExitBegan) {
    const std::string ip = nuvra_test::own_loopback_ip();
    nuvra_test::LocalServiceProcess service(
        {"--address", ip, "--line-port", "0", "--drop-lines", "drop-", "--drop-after-ms", "0"});
    ASSERT_TRUE(service.wait_ready()) << service.error_output();
    int held = 0;
    nuvra_test::run_children(
        EXIT_WHILE_RECEIVING, kRuns, kAtOnce, kRunTimeoutMs,
        [&](int seed) { return std::vector<std::string>{ip, GetParam(), std::to_string(seed)}; },
        [&](int seed, const nuvra_test::ChildRun& run, const std::string& output) {
            EXPECT_EQ(nuvra_test::unclean_end(run, output), "") << "run " << seed << ":\n" << output;
            if (output.find("held line ") != std::string::npos) ++held;
        });
    // Most runs caught a read in the exit's way: the check had something to see.
    EXPECT_GE(held, kRuns / 2);
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWhileReceiving, ::testing::Values("return", "exit-on-thread"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return nuvra_test::way_name(info.param);
                         });

}  // namespace
