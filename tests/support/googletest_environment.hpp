// The environment through which GoogleTest takes its options. A test that
// judges what a test program prints, runs or reports clears it all for the
// program: a developer's GTEST_BRIEF=1 or GTEST_FAIL_FAST=1 would otherwise
// change what the test judges.
#pragma once

#include <string_view>

#include "testkit/process/command.hpp"

namespace test_support {

// Every variable that GoogleTest 1.12 reads which changes what a program
// selects, in which order and how often it runs it, what it prints, or where
// it reports: GTEST_<flag> for each such flag, the sharding pair, the
// report's other name and Bazel's names for a filter and for failing fast.
inline constexpr std::string_view kGoogleTestVariables[] = {
    "GTEST_ALSO_RUN_DISABLED_TESTS",
    "GTEST_BREAK_ON_FAILURE",
    "GTEST_BRIEF",
    "GTEST_CATCH_EXCEPTIONS",
    "GTEST_COLOR",
    "GTEST_FAIL_FAST",
    "GTEST_FILTER",
    "GTEST_FLAGFILE",
    "GTEST_INSTALL_FAILURE_SIGNAL_HANDLER",
    "GTEST_OUTPUT",
    "GTEST_PRINT_TIME",
    "GTEST_PRINT_UTF8",
    "GTEST_RANDOM_SEED",
    "GTEST_RECREATE_ENVIRONMENTS_WHEN_REPEATING",
    "GTEST_REPEAT",
    "GTEST_SHARD_INDEX",
    "GTEST_SHUFFLE",
    "GTEST_STACK_TRACE_DEPTH",
    "GTEST_STREAM_RESULT_TO",
    "GTEST_THROW_ON_FAILURE",
    "GTEST_TOTAL_SHARDS",
    "TESTBRIDGE_TEST_ONLY",
    "TESTBRIDGE_TEST_RUNNER_FAIL_FAST",
    "XML_OUTPUT_FILE",
};

inline testkit::Command& without_googletest_environment(testkit::Command& command) {
  for (const std::string_view name : kGoogleTestVariables) command.env_remove(name);
  return command;
}

}  // namespace test_support
