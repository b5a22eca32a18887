// Exit-time code calls into the library, and exit() cuts a waiting
// callbackSet short: every run must end by itself with status 0 and no
// sanitizer report, through either binding.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/child_program.h"

namespace {

constexpr int kRuns = 10;
constexpr int kAtOnce = 2;
constexpr int kRunTimeoutMs = 10000;

using Way = std::tuple<const char*, const char*>;

class ExitTimeCalls : public ::testing::TestWithParam<Way> {};

TEST_P(ExitTimeCalls, EveryRunEndsCleanly) {
    // Every run of one parameter gets the same two arguments, and the lambda ignores the run
    // index.
    const std::vector<std::string> args{std::get<0>(GetParam()), std::get<1>(GetParam())};
    nuvra_test::run_children(
        EXIT_TIME_CALLS, kRuns, kAtOnce, kRunTimeoutMs, [&](int) { return args; },
        [](int run_number, const nuvra_test::ChildRun& run, const std::string& output) {
            // Any non-empty text from unclean_end fails that run, and the run number and the
            // child's output are attached.
            EXPECT_EQ(nuvra_test::unclean_end(run, output), "") << "run " << run_number << ":\n" << output;
        });
}

// in-line-then-release is left out here because the C++ target's release does nothing; only the C
// table has one.
const char* const kBothBindings[] = {"atexit-stop", "in-line-then-stop", "in-line-then-callbackSet",
                                     "cut-short-created", "cut-short-process"};

std::string name_of(const ::testing::TestParamInfo<Way>& info) {
    return std::string(std::get<0>(info.param)) + "_" + nuvra_test::way_name(std::get<1>(info.param));
}

// Combine yields 2 × 5 = 10 binding-and-way pairs, each a separate test.
INSTANTIATE_TEST_SUITE_P(BothBindings, ExitTimeCalls,
                         ::testing::Combine(::testing::Values("cpp", "c"), ::testing::ValuesIn(kBothBindings)),
                         name_of);
// The C-only way gets an instantiation of its own with a single pair.
INSTANTIATE_TEST_SUITE_P(CTable, ExitTimeCalls, ::testing::Values(Way{"c", "in-line-then-release"}), name_of);

}  // namespace
