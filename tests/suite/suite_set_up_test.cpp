// The suite's set-up steps that fail: every case fails with the step's own
// text and the system's error as the console shows it, and no child runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/process/built_executable.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/text/text.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// ---------------------------------------------------------------------------
// Set-up failures: every case fails with the step's own text, and no child runs

// What the suite does to start zarn, up to the run; and to open a case.
void locate_and_run_zarn() {
  testkit::built_executable_command("zarn").arg("plugin-session-start").run();
}
void create_temp_home() { testkit::TempDir::create(); }

// The diagnostic of what `step` raises in this process while the variable
// `name` holds `value`, the same conditions that the suite ran under.
std::string error_under(const std::string& name, const std::string& value, void (*step)()) {
  const test_support::SavedEnv saved(name);
  testkit::set_env(name, value);
  SCOPED_TRACE(name + "=" + value);
  return test_support::error_of(step);
}

// Why a failed start of a program cannot be told from its exit status here, or
// "": Windows reports it always.
std::string failed_starts_unavailable() {
#ifdef _WIN32
  return "";
#else
  return test_support::why_failed_starts_are_exit_statuses();
#endif
}

// A file at ZARN_BIN that the system refuses to run.
std::string zarn_that_cannot_be_executed(const Sandbox& sandbox) {
  const fs::path not_executable = sandbox.zarn_dir() / "zarn-without-x-bit";
#ifdef _WIN32
  // Windows runs a file by its format, not by a permission.
  testkit::write_file(not_executable, "not a program\n");
#else
  testkit::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
#endif
  return testkit::path_text(not_executable);
}

struct SetUpFailure {
  const char* name;
  const char* variable;
  // The variable's value for the suite, in the sandbox.
  std::string (*value)(const Sandbox& sandbox);
  const char* text;  // the suite's own text before ": " and the diagnostic
  void (*step)();
  const char* call;  // on the line that each failure stands at
  // Why this system cannot set the row up, or "".
  std::string (*unavailable)() = [] { return std::string(); };
};

void PrintTo(const SetUpFailure& failure, std::ostream* out) { *out << failure.name; }

class SuiteSetUp : public testing::TestWithParam<SetUpFailure> {};

TEST_P(SuiteSetUp, FailsEveryCaseWithTheStepsTextAndTheErrorAsTheConsoleShowsIt) {
  const SetUpFailure& failure = GetParam();
  if (const std::string why = failure.unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Sandbox sandbox;
  const std::string value = failure.value(sandbox);
  testkit::Command command = sandbox.suite_command();
  command.env(failure.variable, value);

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string diagnostic = error_under(failure.variable, value, failure.step);
  // The path that the diagnostic shows, whatever its bytes, shows as text.
  const std::string message =
      std::string(testkit::decode_utf8_lossy(concat({failure.text, ": ", diagnostic})).view());
  expect_outcome(sandbox, run, failing_with(message));
  EXPECT_NE(run.out.view().find(message), std::string_view::npos);
  EXPECT_TRUE(sandbox.situations_seen().empty());
  // At the step that failed, in the suite's own source, as an assertion's.
  for (const auto& [name, entry] : sandbox.report()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(entry.failures.size(), 1U);
    const FailureLocation location = location_of(entry.failures.front());
    EXPECT_EQ(location.file, entry.file);
    EXPECT_THAT(source_line(entry.file, location.line), testing::HasSubstr(failure.call));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SuiteSetUp,
    testing::Values(
        SetUpFailure{"zarn_missing_at_the_located_path", "ZARN_BIN",
                     [](const Sandbox& sandbox) {
                       return testkit::path_text(sandbox.zarn_dir() / "never-built" / "zarn");
                     },
                     "zarn binary must be built", locate_and_run_zarn, "fail("},
        SetUpFailure{"zarn_missing_at_a_path_that_is_not_utf8", "ZARN_BIN",
                     [](const Sandbox& sandbox) {
                       return testkit::path_text(
                           sandbox.zarn_dir() / platform_support::name_that_is_not_text() / "zarn");
                     },
                     "zarn binary must be built", locate_and_run_zarn, "fail("},
        SetUpFailure{"zarn_that_cannot_be_executed", "ZARN_BIN", zarn_that_cannot_be_executed,
                     "failed to run zarn plugin-session-start", locate_and_run_zarn, "fail(",
                     failed_starts_unavailable},
        SetUpFailure{
            "temporary_directory_missing", platform_support::kTempDirVariable,
            [](const Sandbox& sandbox) { return testkit::path_text(sandbox.tmp() / "gone"); },
            "test set-up failed", create_temp_home, "setup_step("},
        SetUpFailure{"temporary_directory_missing_at_a_path_that_is_not_utf8",
                     platform_support::kTempDirVariable,
                     [](const Sandbox& sandbox) {
                       return testkit::path_text(sandbox.tmp() /
                                                 platform_support::name_that_is_not_text());
                     },
                     "test set-up failed", create_temp_home, "setup_step("}),
    [](const testing::TestParamInfo<SetUpFailure>& info) { return info.param.name; });

}  // namespace
